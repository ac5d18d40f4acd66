// Fault drills for the DVB transmit road against the board simulator on
// virtual time: the board out of reach mid-transmission, the board
// restarting, and heartbeat and status calls meeting the errors a board
// gives. After each, the operator has been told what happened, the board is
// not left armed, the next transmission goes out without a restart, and the
// settings file and the stored pairing are as they were.

#include "peer_station.h"

#include "station/station_view_model.h"

#include <QtTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.61.8"));
const QString heartbeatPath = QStringLiteral("/api/tx/heartbeat");
const QString statusPath = QStringLiteral("/api/tx/status");
const QString linkLost = QStringLiteral("Transmit stopped: link to the board was lost for more than 15 s");

bool warned(const PeerStation &station)
{
    return !station.effects->opens.isEmpty()
        && station.effects->opens.first().url.path().endsWith(QStringLiteral("assets/ptt_off.wav"));
}

}  // namespace

class StationBoardFaultsPeerTest : public QObject {
    Q_OBJECT
private slots:
    void boardOutOfReachIsCutByItsDeadman();
    void releaseWhileTheBoardIsOutOfReach();
    void boardTakesTheStartThenFallsSilent();
    void boardRestartsMidTransmission_data();
    void boardRestartsMidTransmission();
    void anotherBoardTakesTheAddress();
    void heartbeatAndStatusFaults_data();
    void heartbeatAndStatusFaults();
};

// The board stops answering for 20 s while the operator holds the press:
// the warning sounds in the last 5 s before the board's dead-man, and the
// board cuts its carrier by itself. The screen knows that deadline: once it
// has passed with no heartbeat accepted, the transmission ends and the
// screen says why, without waiting for the board, which agrees once it
// answers again.
void StationBoardFaultsPeerTest::boardOutOfReachIsCutByItsDeadman()
{
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    const QStringList settingsBefore = station.keptFiles();
    const QString uuid = station.board->options().uuid;
    QVERIFY(station.goOnAir());
    StationScreenState &state = *station.state;
    sim::SimHttpServer &control = station.board->controlServer();
    QVERIFY(!state.message);

    control.setSilent(true);
    const Nanos boardDeadline = control.requestsTo(heartbeatPath).constLast().at + 15s;
    std::optional<Nanos> warnedBy;
    bool onAirWhenWarned = false;
    std::optional<Nanos> offTheScreenBy;
    for (int second = 0; second < 20; ++second) {
        station.clock.advance(1s);
        // Out of reach, no poll ends before its time limit.
        station.tick(50);
        if (!warnedBy && warned(station)) {
            warnedBy = station.clock.now();
            onAirWhenWarned = station.board->onAir();
        }
        const StationView view = stationView(StationSnapshot::of(state));
        if (!offTheScreenBy && view.transmitSlot.text() != QStringLiteral("ON AIR")) {
            offTheScreenBy = station.clock.now();
            QCOMPARE(view.connectionWord, QStringLiteral("IDLE"));
            QCOMPARE(view.toast ? view.toast->text : QString(), linkLost);
        }
    }
    QVERIFY(control.unanswered() > 0);
    QVERIFY(warnedBy);
    QVERIFY(onAirWhenWarned);
    QVERIFY(*warnedBy >= boardDeadline - 5s);
    QVERIFY(*warnedBy <= boardDeadline);
    QVERIFY(offTheScreenBy);
    QVERIFY(*offTheScreenBy >= boardDeadline);
    QVERIFY(*offTheScreenBy <= boardDeadline + 1s);
    QVERIFY(!station.board->onAir());
    QCOMPARE(station.board->unkeyReason(), QStringLiteral("deadman"));
    QCOMPARE(station.board->tripped(), 1);
    QCOMPARE(station.log.filter(QStringLiteral("dvb: tx heartbeat failed: ")).size(), 1);
    // The stop the release sends cannot get through, and says nothing the
    // sentence does not already say.
    QCOMPARE(state.message.value_or(QString()), linkLost);
    QCOMPARE(state.ptt.state(), Connection::idle);
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
    QVERIFY(state.txStopCheck && state.txStopCheck->retry);

    control.setSilent(false);
    QTRY_VERIFY(!station.ticking || station.ticking->done);
    station.poll();
    QCOMPARE(state.message.value_or(QString()), linkLost);
    QVERIFY(!state.txStopCheck);
    QVERIFY(!station.board->armed());

    QVERIFY(station.transmitAgain());
    QCOMPARE(station.keptFiles(), settingsBefore);
    QCOMPARE(station.storedToken(uuid), station.token);
}

// The operator lets go while the board does not answer: the stop cannot be
// delivered and the screen says so; no warning sounds for a press no longer
// held; the board's dead-man cuts the carrier, and once the board answers
// again the stop check finds it off the air and the screen says why.
void StationBoardFaultsPeerTest::releaseWhileTheBoardIsOutOfReach()
{
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    const QStringList settingsBefore = station.keptFiles();
    const QString uuid = station.board->options().uuid;
    QVERIFY(station.goOnAir());
    StationScreenState &state = *station.state;
    sim::SimHttpServer &control = station.board->controlServer();

    control.setSilent(true);
    for (int second = 0; second < 20; ++second) {
        station.clock.advance(1s);
        if (second == 5)
            state.dvbPttUp();
        station.tick(50);
    }
    QVERIFY(station.requestsTo(QStringLiteral("/api/tx/stop")) == 0);
    QVERIFY(state.message.value_or(QString()).startsWith(QStringLiteral("Could not stop DVB transmission: ")));
    qInfo().noquote() << "the operator sees:" << *state.message;
    QVERIFY(state.txStopCheck && state.txStopCheck->retry);
    QVERIFY(!warned(station));
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
    QVERIFY(!station.board->onAir());
    QCOMPARE(station.board->unkeyReason(), QStringLiteral("deadman"));

    control.setSilent(false);
    QTRY_VERIFY(!station.ticking || station.ticking->done);
    station.poll();
    QVERIFY(!state.txStopCheck);
    QCOMPARE(state.message.value_or(QString()), linkLost);
    QVERIFY(!station.board->armed());

    QVERIFY(station.transmitAgain());
    QCOMPARE(station.keptFiles(), settingsBefore);
    QCOMPARE(station.storedToken(uuid), station.token);
}

// The board keys up on the start but its answer never comes, and it stays
// out of reach: the start fails and the stop cannot be delivered, so the
// screen keeps sending it until the board is seen off the air; meanwhile the
// board's dead-man, without heartbeats, cuts the carrier.
void StationBoardFaultsPeerTest::boardTakesTheStartThenFallsSilent()
{
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    const QStringList settingsBefore = station.keptFiles();
    const QString uuid = station.board->options().uuid;
    StationScreenState &state = *station.state;
    sim::SimHttpServer &control = station.board->controlServer();
    sim::Fault unanswered;
    unanswered.beforeHead = sim::Fault::never;
    control.setFault(QStringLiteral("/api/tx/start"), unanswered);

    state.pressDvbPtt();
    QTRY_VERIFY(station.board->onAir());
    control.setSilent(true);
    for (int second = 0; second < 20; ++second) {
        station.clock.advance(1s);
        station.tick(50);
    }
    QVERIFY(!state.pttBusy);
    QVERIFY(state.message);
    qInfo().noquote() << "the operator sees:" << *state.message;
    QVERIFY(state.txStopCheck && state.txStopCheck->retry);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
    QVERIFY(!station.board->onAir());
    QCOMPARE(station.board->unkeyReason(), QStringLiteral("deadman"));

    control.setSilent(false);
    control.clearFaults();
    QTRY_VERIFY(!station.ticking || station.ticking->done);
    station.poll();
    QVERIFY(!state.txStopCheck);
    QCOMPARE(state.message.value_or(QString()), linkLost);
    QVERIFY(!station.board->armed());

    station.clock.advance(500ms);
    state.dvbPttUp();
    QVERIFY(station.transmitAgain());
    QCOMPARE(station.keptFiles(), settingsBefore);
    QCOMPARE(station.storedToken(uuid), station.token);
}

// The board restarts while it is on the air, as another board (a new uuid)
// or as itself with its clock gone back. It comes back disarmed without a
// report: the screen ends the transmission, and the next one goes out to
// the board at that address. Only when the board is read again (after the
// settings) does a new uuid count: the configured board is then missing.
void StationBoardFaultsPeerTest::boardRestartsMidTransmission_data()
{
    QTest::addColumn<QString>("uuid");  // empty: the same board
    QTest::newRow("new uuid") << QStringLiteral("0b7c4d2e-1f3a-4b5c-8d6e-7f8091a2b3c4");
    QTest::newRow("same uuid, clock back") << QString();
}

void StationBoardFaultsPeerTest::boardRestartsMidTransmission()
{
    QFETCH(QString, uuid);
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    StationScreenState &state = *station.state;
    const QString configured = station.board->options().uuid;
    state.settings.dvbtHost = station.board->host();
    state.settings.dvbtUuid = configured;
    const QStringList settingsBefore = station.keptFiles();
    QVERIFY(station.goOnAir());
    for (int second = 0; second < 4; ++second) {
        station.clock.advance(1s);
        station.tick();
    }
    QTRY_VERIFY(station.ticking->done);
    QVERIFY(state.txSafety);
    const double onAirBefore = state.txSafety->onAirSec;
    QVERIFY(onAirBefore >= 1);

    station.board->restart(uuid.isEmpty() ? std::nullopt : std::optional(uuid));
    // A request on a connection the restart reset waits out its time limit.
    for (int second = 0; second < 15 && state.ptt.state() != Connection::idle; ++second) {
        station.clock.advance(1s);
        station.tick();
    }
    QCOMPARE(state.ptt.state(), Connection::idle);
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
    QVERIFY(!station.board->armed());
    // The board gave no reason, so there is no sentence to show; the log
    // tells what the screen saw.
    QVERIFY(!state.message);
    QCOMPARE(station.log.filter(QStringLiteral("dvb: board left the air: reason= tripped=0")).size(), 1);
    QCOMPARE(station.log.filter(QStringLiteral("dvb: board transmitter disarmed; releasing transmit")).size(), 1);

    // The next transmission counts its time from the board's new start.
    QVERIFY(station.settle());
    station.host.calls.clear();
    QVERIFY(station.goOnAir());
    QVERIFY(state.txSafety);
    QVERIFY(state.txSafety->onAirSec < onAirBefore);
    // The board's figures are spans, not times of its clock: the warning
    // still counts down to the board's dead-man from now.
    const auto heartbeat = state.heartbeats.current(state.dvbDevice->uuid());
    QVERIFY(heartbeat && heartbeat->warning().deadline());
    QVERIFY(*heartbeat->warning().deadline() > station.clock.now());
    QVERIFY(*heartbeat->warning().deadline() <= station.clock.now() + 15s);
    station.clock.advance(500ms);
    state.dvbPttUp();
    QTRY_VERIFY(!state.pttBusy);
    QTRY_VERIFY(!station.board->armed());
    QVERIFY(station.settle());

    // The settings are applied again: the board is read anew. The stop of
    // the last transmission is still being confirmed until then.
    QVERIFY(state.txStopCheck);
    auto reloaded = launch(state.reloadDvbDevice());
    QTRY_VERIFY(reloaded->done);
    QVERIFY(reloaded->value);
    if (uuid.isEmpty()) {
        QVERIFY(state.dvbDevice);
        QCOMPARE(state.dvbDevice->uuid(), configured);
        QVERIFY(!state.message);
        QVERIFY(state.pairing);
        QVERIFY(state.txStopCheck);
        QVERIFY(station.transmitAgain());
    } else {
        QVERIFY(!state.dvbDevice);
        QCOMPARE(state.message.value_or(QString()), QStringLiteral("Could not connect to the configured DVB board."));
        QVERIFY(!state.txStopCheck);
    }
    QVERIFY(!station.board->armed());
    QCOMPARE(station.keptFiles(), settingsBefore);
    QCOMPARE(station.storedToken(configured), station.token);
}

// The board goes off the network mid-transmission and another board, which
// never paired with this station, takes its address. It refuses the
// heartbeat: the screen drops the pairing it uses and ends the transmission,
// but keeps the stored pairing of the board it was configured with, which
// the other board had no say over. When that board is back and the settings
// are applied again, it transmits without being paired again.
void StationBoardFaultsPeerTest::anotherBoardTakesTheAddress()
{
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    StationScreenState &state = *station.state;
    const sim::BoardSimOptions configured = station.board->options();
    state.settings.dvbtHost = station.board->host();
    state.settings.dvbtUuid = configured.uuid;
    const QStringList settingsBefore = station.keptFiles();
    QVERIFY(station.goOnAir());

    sim::BoardSimOptions other = configured;
    other.uuid = QStringLiteral("0b7c4d2e-1f3a-4b5c-8d6e-7f8091a2b3c4");
    station.board.reset();
    station.board = std::make_unique<sim::BoardSim>(other, station.clock, station.clock);
    QVERIFY(station.board->start());
    for (int second = 0; second < 15 && state.ptt.state() != Connection::idle; ++second) {
        station.clock.advance(1s);
        station.tick();
    }
    QCOMPARE(state.ptt.state(), Connection::idle);
    QCOMPARE(state.message.value_or(QString()),
             QStringLiteral("The DVB board no longer accepts this app's pairing, so it will stop transmitting. "
                            "Pair the board again in Settings."));
    QVERIFY(state.pairingLost);
    QVERIFY(!state.pairing);
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
    QVERIFY(!station.board->armed());
    // The screen asks who is at the address before it forgets anything.
    QTRY_VERIFY(station.board->descriptionServer().answered() > 0);
    QVERIFY(station.settle());
    ScriptedHost::settle();
    QCOMPARE(station.storedToken(configured.uuid), station.token);

    // The configured board is back at its address.
    station.board.reset();
    station.board = std::make_unique<sim::BoardSim>(configured, station.clock, station.clock);
    QVERIFY(station.board->start());
    station.board->addPairing(QStringLiteral("station"), station.token);
    auto reloaded = launch(state.reloadDvbDevice());
    QTRY_VERIFY(reloaded->done);
    QVERIFY(reloaded->value);
    QVERIFY(state.dvbDevice);
    QVERIFY(state.pairing);
    QVERIFY(!state.pairingLost);
    QVERIFY(station.transmitAgain());
    QCOMPARE(station.keptFiles(), settingsBefore);
    QCOMPARE(station.storedToken(configured.uuid), station.token);
}

// Heartbeats or status reads meet an error or a reset connection for 20 s
// while the operator holds the press. A heartbeat the board refused leaves
// its dead-man to cut the carrier, and the screen says so; one it took
// before the answer was lost, or a status it could not deliver, leaves the
// transmission on the air until the operator lets go.
void StationBoardFaultsPeerTest::heartbeatAndStatusFaults_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");  // 0: the connection is reset
    QTest::addColumn<QByteArray>("body");  // empty: the board's own
    QTest::addColumn<int>("drop");
    QTest::addColumn<bool>("acts");   // the board acts on the call before the fault
    QTest::addColumn<bool>("cut");    // the board's dead-man cuts the carrier
    const auto none = int(sim::Fault::Drop::None);
    const auto onRequest = int(sim::Fault::Drop::OnRequest);
    const auto afterHead = int(sim::Fault::Drop::AfterHead);
    const QByteArray own;
    const QByteArray page("<html>busy</html>");
    QTest::newRow("heartbeat 500") << heartbeatPath << 500 << own << none << false << true;
    QTest::newRow("heartbeat 409") << heartbeatPath << 409 << own << none << false << true;
    QTest::newRow("heartbeat 429") << heartbeatPath << 429 << own << none << false << true;
    QTest::newRow("heartbeat 200 not JSON") << heartbeatPath << 200 << page << none << false << true;
    QTest::newRow("heartbeat reset before") << heartbeatPath << 0 << own << onRequest << false << true;
    QTest::newRow("heartbeat reset after") << heartbeatPath << 0 << own << afterHead << true << false;
    QTest::newRow("status 500") << statusPath << 500 << own << none << true << false;
    QTest::newRow("status 409") << statusPath << 409 << own << none << true << false;
    QTest::newRow("status 429") << statusPath << 429 << own << none << true << false;
    QTest::newRow("status 200 not JSON") << statusPath << 200 << page << none << true << false;
    QTest::newRow("status reset before") << statusPath << 0 << own << onRequest << true << false;
    QTest::newRow("status reset after") << statusPath << 0 << own << afterHead << true << false;
}

void StationBoardFaultsPeerTest::heartbeatAndStatusFaults()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, drop);
    QFETCH(bool, acts);
    QFETCH(bool, cut);
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    const QStringList settingsBefore = station.keptFiles();
    const QString uuid = station.board->options().uuid;
    QVERIFY(station.goOnAir());
    StationScreenState &state = *station.state;
    QVERIFY(state.txLatencySummary);

    sim::Fault fault;
    if (status != 0)
        fault.status = status;
    if (!body.isEmpty())
        fault.body = body;
    fault.drop = sim::Fault::Drop(drop);
    fault.acts = acts;
    station.board->controlServer().setFault(path, fault);
    for (int second = 0; second < 20; ++second) {
        station.clock.advance(1s);
        station.tick();
    }
    QTRY_VERIFY(!station.ticking || station.ticking->done);

    const int heartbeatFailures = path == heartbeatPath ? 1 : 0;
    QCOMPARE(station.log.filter(QStringLiteral("dvb: tx heartbeat failed: ")).size(), heartbeatFailures);
    if (cut) {
        QVERIFY(warned(station));
        QCOMPARE(station.board->unkeyReason(), QStringLiteral("deadman"));
        QCOMPARE(state.message.value_or(QString()), linkLost);
        QTRY_COMPARE(state.ptt.state(), Connection::idle);
        QVERIFY(!state.dvbPttDown);
        QVERIFY(!state.heartbeats.any());
        QVERIFY(!state.dvbTransmitting);
    } else {
        // Nothing went wrong on the air: no warning, no sentence.
        QVERIFY(station.board->onAir());
        QVERIFY(!warned(station));
        QVERIFY(!state.message);
        QCOMPARE(state.ptt.state(), Connection::streaming);
        // Without a status the transmit details lose the board's figures.
        if (path == statusPath)
            QVERIFY(!state.txLatencySummary);
        station.clock.advance(500ms);
        state.dvbPttUp();
        QTRY_VERIFY(!state.pttBusy);
        QTRY_VERIFY(!station.board->onAir());
    }
    QVERIFY(!station.board->armed());

    station.board->controlServer().clearFaults();
    QVERIFY(station.transmitAgain());
    QCOMPARE(station.keptFiles(), settingsBefore);
    QCOMPARE(station.storedToken(uuid), station.token);
}

QTEST_MAIN(StationBoardFaultsPeerTest)
#include "tst_station_board_faults_peer.moc"
