#pragma once

// A station screen state for the board connection, recording and capture
// tests: the other roads are recorders, the settings dialog is the test's
// stand-in for the operator, and the secure store can hold its reads.

#include "station/station_screen_state.h"
#include "station_peers.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"

#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QSet>
#include <QTest>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>

namespace tolvex::testing {

// The fake store, whose reads can be held until the test lets them go.
class SlowReadSecureStore final : public SecureStore {
public:
    FakeSecureStore inner;
    std::shared_ptr<Completion> holdReads;

    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (const std::shared_ptr<Completion> hold = holdReads)
            co_await *hold;
        co_return co_await inner.read(key);
    }
    QCoro::Task<> write(QString key, QString value) override { return inner.write(key, value); }
    QCoro::Task<> remove(QString key) override { return inner.remove(key); }
    QCoro::Task<bool> contains(QString key) override { return inner.contains(key); }
};

class BoardState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;

    QStringList calls;
    std::map<QString, std::shared_ptr<Completion>> holds;
    QSet<QString> failing;
    // What the operator changes in the settings dialog before it closes.
    std::function<void(StationSettings &)> operatorEdits;
    // Runs the real dialog instead of the stand-in.
    bool realDialog = false;

    QCoro::Task<> applyBoardPairing() override
    {
        calls << QStringLiteral("applyBoardPairing");
        co_await StationScreenState::applyBoardPairing();
    }
    QCoro::Task<> loadDvbDevice() override
    {
        calls << QStringLiteral("loadDvbDevice");
        co_await StationScreenState::loadDvbDevice();
    }
    QCoro::Task<> stopReceive() override { return seam(QStringLiteral("stopReceive")); }
    QCoro::Task<> setReceiveVolume(double) override { return seam(QStringLiteral("setReceiveVolume")); }
    void stopTxHeartbeats() override { calls << QStringLiteral("stopTxHeartbeats"); }
    void clearTxStopCheck() override { calls << QStringLiteral("clearTxStopCheck"); }

protected:
    QCoro::Task<> seam(QString name)
    {
        calls << name;
        if (const auto it = holds.find(name); it != holds.end())
            co_await *it->second;
        if (failing.contains(name))
            throw StationError(name + QStringLiteral(" failed"));
    }
    QCoro::Task<> openReceive() override { return seam(QStringLiteral("openReceive")); }
    QCoro::Task<> closeDvbReceiver() override { return seam(QStringLiteral("closeDvbReceiver")); }
    QCoro::Task<> applySpeaker() override { return seam(QStringLiteral("applySpeaker")); }
    QCoro::Task<> runSettingsDialog() override
    {
        if (realDialog) {
            co_await StationScreenState::runSettingsDialog();
            co_return;
        }
        co_await seam(QStringLiteral("dialog"));
        if (operatorEdits)
            operatorEdits(settings);
    }
};

struct BoardStation : StationPeers {
    SlowReadSecureStore secrets;
    FakeStationPlayer *player = nullptr;  // none with a player of the test's own
    std::unique_ptr<BoardState> state;

    // `receive` stands in for the steered fake player when given.
    explicit BoardStation(std::unique_ptr<StationPlayer> receive = nullptr)
    {
        host.script[QStringLiteral("previewStart")] = {QVariant(qint64(7)), std::nullopt};
        StationScreenState::Services services = stationServices(secrets);
        if (!receive) {
            auto fake = std::make_unique<FakeStationPlayer>();
            player = fake.get();
            receive = std::move(fake);
        }
        services.player = std::move(receive);
        services.effects = std::make_unique<FakeStationPlayer>();
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [](const QString &, const QString &) {};
        services.reportError = [](std::exception_ptr, const QString &) {};
        state = std::make_unique<BoardState>(std::move(services));
    }

    ~BoardStation()
    {
        if (state && !state->shutdownFinished()) {
            state->teardown();
            // The shutdown stops the board's transmitter over the network;
            // the state must not go while that request is still answered.
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 10000);
        }
    }
};

}  // namespace tolvex::testing
