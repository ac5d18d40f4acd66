// The transmit road against the board simulator on virtual time: letting go
// while the board's start request is in flight leaves the board disarmed,
// with the start and then the stop at the board in that order.

#include "station/station_screen_state.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.61.7"));

struct PeerStation {
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    FakeSecureStore secrets;
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName, publisherPreviewChannelName}};
    VirtualClock clock;
    std::unique_ptr<sim::BoardSim> board;
    std::unique_ptr<StationScreenState> state;

    bool start()
    {
        sim::BoardSimOptions options;
        options.address = simAddress;
        options.udpPort = 0;
        board = std::make_unique<sim::BoardSim>(options, clock, clock);
        if (!board->start())
            return false;
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &clock;
        services.preferences = preferences.get();
        services.secrets = &secrets;
        services.messenger = &messenger;
        services.player = std::make_unique<FakeStationPlayer>();
        services.effects = std::make_unique<FakeStationPlayer>();
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [](const QString &, const QString &) {};
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.receptionOff = true;
        state = std::make_unique<StationScreenState>(std::move(services));
        state->dvb.setToken(board->host(), board->addPairing(QStringLiteral("station")));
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
    ~PeerStation()
    {
        if (state && !state->shutdownFinished()) {
            state->teardown();
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 10000);
        }
    }
};

}  // namespace

class StationTransmitPeerTest : public QObject {
    Q_OBJECT
private slots:
    void releaseWhileTheStartIsInFlight();
};

void StationTransmitPeerTest::releaseWhileTheStartIsInFlight()
{
    PeerStation station;
    QVERIFY(station.start());
    StationScreenState &state = *station.state;
    sim::Fault slowStart;
    slowStart.beforeHead = 2s;
    station.board->controlServer().setFault(QStringLiteral("/api/tx/start"), slowStart);

    state.pressDvbPtt();
    QTRY_VERIFY(!station.board->controlServer().requestsTo(QStringLiteral("/api/tx/start")).isEmpty());
    station.clock.advance(500ms);
    state.dvbPttUp();
    ScriptedHost::settle();
    QVERIFY(!state.dvbPttDown);
    // The stop waits for the start's answer; then it reaches the board.
    QCOMPARE(station.controlRequests(), QStringList{"start"});
    station.clock.advance(2s);
    QTRY_COMPARE(station.controlRequests(), (QStringList{"start", "stop"}));
    QTRY_VERIFY(!state.pttBusy);
    QVERIFY(!station.board->armed());
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
}

QTEST_MAIN(StationTransmitPeerTest)
#include "tst_station_transmit_peer.moc"
