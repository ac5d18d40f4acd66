#pragma once

// A player the test steers: its state is set directly, its events are sent
// by emitting the base class's signals, and any operation can be held or
// made to fail.

#include "station/station_player.h"

#include "foundation/completion.h"
#include "foundation/errors.h"

#include <QMap>

#include <functional>
#include <memory>

namespace tolvex::testing {

class FakeStationPlayer final : public StationPlayer {
public:
    bool isPlaying = false;
    bool isBuffering = false;
    double at = 0.0;
    double length = 0.0;
    QStringList devices{QStringLiteral("auto"), QStringLiteral("Speakers")};
    QString device;
    double volume = 100.0;
    bool failDevices = false;
    bool failDispose = false;
    bool disposed = false;
    // When set, audioDevices() waits for it.
    std::shared_ptr<Completion> holdDevices;
    // What reception asked: each open as its URL and headers, each option
    // as "name=value", each command as its words joined by blanks; and
    // "stop" among the commands for a stop.
    struct Open {
        QUrl url;
        QList<HttpHeader> headers;
    };
    QList<Open> opens;
    QStringList options;
    QStringList commands;
    // Properties by name; a missing one fails.
    QMap<QString, QString> properties;
    QSize size;
    double bufferedTo = 0.0;
    std::optional<QImage> frame;
    // A command (or an open, "loadfile <url>") for which this holds fails.
    std::function<bool(const QString &)> failCommand;
    // When set, openStream() waits for it.
    std::shared_ptr<Completion> holdOpen;
    // The picture a snapshot gives; none: no picture yet.
    std::optional<QByteArray> snapshot;

    bool playing() const override { return isPlaying; }
    bool buffering() const override { return isBuffering; }
    double position() const override { return at; }
    double duration() const override { return length; }

    QCoro::Task<QStringList> audioDevices() override
    {
        if (const std::shared_ptr<Completion> hold = holdDevices)
            co_await *hold;
        if (failDevices)
            throw StationError(QStringLiteral("no audio output"));
        // A copy: g++ 12 moves from a member named in co_return.
        QStringList listed = devices;
        co_return listed;
    }
    QCoro::Task<> setAudioDevice(QString name) override
    {
        device = name;
        co_return;
    }
    void setVolume(double percent) override { volume = percent; }
    QCoro::Task<> stop() override
    {
        commands << QStringLiteral("stop");
        if (failCommand && failCommand(QStringLiteral("stop")))
            throw StationError(QStringLiteral("stop failed"));
        co_return;
    }
    QCoro::Task<std::optional<QByteArray>> snapshotPng() override
    {
        // A copy: g++ 12 moves from a member named in co_return.
        std::optional<QByteArray> shown = snapshot;
        co_return shown;
    }
    QCoro::Task<> dispose() override
    {
        disposed = true;
        if (failDispose)
            throw StationError(QStringLiteral("player dispose failed"));
        co_return;
    }

    QCoro::Task<> openStream(QUrl url, QList<HttpHeader> headers) override
    {
        if (const std::shared_ptr<Completion> hold = holdOpen)
            co_await *hold;
        const QString words = QStringLiteral("loadfile ") + url.toString();
        if (failCommand && failCommand(words))
            throw StationError(QStringLiteral("loadfile failed"));
        opens << Open{url, headers};
        commands << words;
    }
    QCoro::Task<> setOption(QString name, QString value) override
    {
        options << name + QLatin1Char('=') + value;
        co_return;
    }
    QCoro::Task<> command(QStringList arguments) override
    {
        const QString words = arguments.join(QLatin1Char(' '));
        if (failCommand && failCommand(words))
            throw StationError(arguments.value(0) + QStringLiteral(" failed"));
        commands << words;
        co_return;
    }
    QCoro::Task<QString> property(QString name) override
    {
        if (!properties.contains(name))
            throw StationError(QStringLiteral("no property ") + name);
        co_return properties.value(name);
    }
    QSize videoSize() const override { return size; }
    double bufferedEnd() const override { return bufferedTo; }
    QCoro::Task<std::optional<QImage>> currentFrame() override { co_return frame; }
};

}  // namespace tolvex::testing
