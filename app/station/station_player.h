#pragma once

#include "foundation/http_exchange.h"

#include <QByteArray>
#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace tolvex {

// One audio output as the player lists it: the name it is chosen by
// ("auto", "pulse/alsa_output...") and the description people read.
struct AudioOutput {
    QString name;
    QString description;
    bool operator==(const AudioOutput &) const = default;
};

// A media player as the station screen uses it: the receive player and the
// second player for short local sounds. The libmpv player serves the station;
// tests hand in one they steer.
class StationPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool playing() const = 0;
    virtual bool buffering() const = 0;
    // Seconds.
    virtual double position() const = 0;
    virtual double duration() const = 0;

    // The output devices' names, the automatic one ("auto") first.
    virtual QCoro::Task<QStringList> audioDevices() = 0;
    virtual QCoro::Task<> setAudioDevice(QString name) = 0;
    virtual void setVolume(double percent) = 0;
    virtual QCoro::Task<> stop() = 0;
    // The picture shown now as PNG, or none without one.
    virtual QCoro::Task<std::optional<QByteArray>> snapshotPng() { co_return std::nullopt; }
    virtual QCoro::Task<> dispose() = 0;

    // What reception asks of the receive player; every failure is a
    // StationError with the player's own text.

    // Plays `url`, each request carrying `headers`.
    virtual QCoro::Task<> openStream(QUrl url, QList<HttpHeader> headers) = 0;
    // One of the player's own options, by its name ("cache-pause-wait").
    virtual QCoro::Task<> setOption(QString name, QString value) = 0;
    // One of the player's own commands ("seek" "3.500" "relative").
    virtual QCoro::Task<> command(QStringList arguments) = 0;
    // One of the player's own properties as text; a structured one as JSON.
    virtual QCoro::Task<QString> property(QString name) = 0;
    // The picture's size; empty until a picture is known.
    virtual QSize videoSize() const = 0;
    // Seconds: the stream time up to which the player has buffered, 0 when
    // nothing is.
    virtual double bufferedEnd() const = 0;
    // The current picture at its own size (ARGB32: BGRA bytes in memory),
    // or none while there is no picture.
    virtual QCoro::Task<std::optional<QImage>> currentFrame() = 0;
    // The output devices with their descriptions, in the player's order; a
    // player that knows only names describes each by its name, except the
    // automatic one, which has no description.
    virtual QCoro::Task<QList<AudioOutput>> audioOutputs();

signals:
    void errorOccurred(const QString &text);
    void endOfStream(bool ended);
    void positionChanged(double seconds);
    void bufferingChanged(bool buffering);
    // The player's list of output devices changed; it now has `count` entries.
    void audioOutputsChanged(int count);
};

}  // namespace tolvex
