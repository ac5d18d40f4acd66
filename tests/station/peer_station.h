#pragma once

// The station screen on a virtual clock against the board simulator in the
// same process, with a scripted publisher host, for the transmit road's peer
// tests and fault drills. The board's pairing is in the secure store and the
// settings file holds the callsign, so a test can check both are kept.

#include "station/station_screen_state.h"
#include "station_peers.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/preferences_store.h"
#include "foundation/settings.h"
#include "messenger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace tolvex::testing {

inline const QHostAddress peerStationBoardAddress(QStringLiteral("127.0.61.7"));

// The screen with its status poll at hand.
class PeerState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    using StationScreenState::applyBoardPairing;
    using StationScreenState::pollTxStatus;
};

struct PeerStation : StationPeers {
    FakeSecureStore secrets;
    std::unique_ptr<sim::BoardSim> board;
    std::unique_ptr<PeerState> state;
    QString token;
    FakeStationPlayer *effects = nullptr;
    QStringList log;
    std::shared_ptr<Outcome<void>> ticking;

    // Programs that may run at once each take their own board address.
    bool start(const QHostAddress &address = peerStationBoardAddress)
    {
        sim::BoardSimOptions options;
        options.address = address;
        options.udpPort = 0;
        board = std::make_unique<sim::BoardSim>(options, clock, clock);
        if (!board->start())
            return false;
        StationScreenState::Services services = stationServices(secrets);
        services.player = std::make_unique<FakeStationPlayer>();
        auto sounds = std::make_unique<FakeStationPlayer>();
        effects = sounds.get();
        services.effects = std::move(sounds);
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.receptionOff = true;
        state = std::make_unique<PeerState>(std::move(services));
        token = board->addPairing(QStringLiteral("station"));
        state->dvb.setToken(board->host(), token);
        state->pairing = SdrPairing{token, QStringLiteral("0123abcd"), QStringLiteral("station")};
        if (!finish(StationSettings::saveBoardPairing(secrets, board->options().uuid, *state->pairing))->value)
            return false;
        if (!preferences->set(QStringLiteral("callsign"), QStringLiteral("N0CALL")))
            return false;
        auto described = finish(state->dvb.connect(board->descriptionUrl()));
        if (!described->value)
            return false;
        state->dvbDevice = *described->value;
        state->settings.dvbtMode = true;
        state->settings.callsign = QStringLiteral("N0CALL");
        state->settings.dvbtUdp = true;
        state->cameraOn = false;
        return true;
    }
    // Presses, lets the start reach the board and the host, and brings the
    // transmission to streaming with the board on the air.
    bool goOnAir()
    {
        state->pressDvbPtt();
        if (!QTest::qWaitFor([this] { return host.last(QStringLiteral("start")).has_value(); }, 10000))
            return false;
        host.send(publisherStateChannelName, QStringLiteral("streaming"));
        if (!QTest::qWaitFor([this] { return state->ptt.state() == Connection::streaming && !state->pttBusy; }, 10000))
            return false;
        poll();
        return board->onAir() && state->boardWasOnAir && state->heartbeats.any();
    }
    void poll()
    {
        auto polled = launch(state->pollTxStatus());
        (void)QTest::qWaitFor([&polled] { return polled->done; }, 10000);
    }
    // The screen's own once-a-second poll: started without waiting for the
    // one before, which the poll itself skips while a request is out. It
    // gets up to `waitMs` to finish, so an answering board's status is seen
    // at the virtual time it was asked for, however slow the machine.
    void tick(int waitMs = 1000)
    {
        if (!ticking || ticking->done)
            ticking = launch(state->pollTxStatus());
        (void)QTest::qWaitFor([this] { return ticking->done; }, waitMs);
    }
    // Virtual seconds pass one at a time, each with its heartbeat answered.
    void pass(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(std::chrono::seconds(1));
            QTest::qWait(20);
        }
    }
    // Lets the screen's teardown of the last transmission run out on its clock.
    bool settle()
    {
        for (int second = 0; second < 30 && (state->ptt.busy() || state->pttBusy); ++second)
            pass(1);
        return !state->ptt.busy() && !state->pttBusy;
    }
    // A whole transmission: press, on the air, release, off the air again.
    bool transmitAgain()
    {
        if (!settle())
            return false;
        host.calls.clear();
        if (!goOnAir())
            return false;
        clock.advance(std::chrono::milliseconds(500));
        state->dvbPttUp();
        if (!QTest::qWaitFor([this] { return !state->pttBusy && !board->armed(); }, 10000))
            return false;
        return !board->onAir() && !state->heartbeats.any();
    }
    int requestsTo(const QString &path) const { return int(board->controlServer().requestsTo(path).size()); }
    QStringList controlRequests() const
    {
        QStringList paths;
        for (const sim::SeenRequest &request : board->controlServer().requests()) {
            const QString path = QString::fromLatin1(request.path());
            if (path == "/api/tx/start" || path == "/api/tx/stop")
                paths << path.section('/', -1);
        }
        return paths;
    }
    // The files of the settings folder, name and content.
    QStringList keptFiles() const
    {
        QStringList files;
        for (const QFileInfo &file : QDir(folder.path()).entryInfoList(QDir::Files)) {
            QFile f(file.filePath());
            files << file.fileName() + "=" + (f.open(QIODevice::ReadOnly) ? f.readAll().toBase64() : QByteArray());
        }
        return files;
    }
    // The pairing token the secure store holds for the board `uuid`.
    QString storedToken(const QString &uuid)
    {
        auto stored = finish(StationSettings::loadBoardPairing(secrets, uuid));
        return stored->value && *stored->value ? (*stored->value)->token : QString();
    }
    ~PeerStation()
    {
        if (state && !state->shutdownFinished()) {
            state->teardown();
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 10000);
        }
    }
};

}  // namespace tolvex::testing
