#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace tolvex {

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

signals:
    void errorOccurred(const QString &text);
    void endOfStream(bool ended);
    void positionChanged(double seconds);
    void bufferingChanged(bool buffering);
};

}  // namespace tolvex
