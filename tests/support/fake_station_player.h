#pragma once

// A player the test steers: its state is set directly, its events are sent
// by emitting the base class's signals, and any operation can be held or
// made to fail.

#include "station/station_player.h"

#include "foundation/completion.h"
#include "foundation/errors.h"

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
    // The picture a snapshot gives; none: no picture yet.
    std::optional<QByteArray> frame;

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
        co_return devices;
    }
    QCoro::Task<> setAudioDevice(QString name) override
    {
        device = name;
        co_return;
    }
    void setVolume(double percent) override { volume = percent; }
    QCoro::Task<> stop() override { co_return; }
    QCoro::Task<std::optional<QByteArray>> snapshotPng() override
    {
        // A copy: g++ 12 moves from a member named in co_return.
        std::optional<QByteArray> shown = frame;
        co_return shown;
    }
    QCoro::Task<> dispose() override
    {
        disposed = true;
        if (failDispose)
            throw StationError(QStringLiteral("player dispose failed"));
        co_return;
    }
};

}  // namespace tolvex::testing
