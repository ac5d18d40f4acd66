// The transmit road against the board simulator on virtual time: letting go
// at each wait of the DVB start leaves the board disarmed, with the start and
// then the stop at the board in that order; the board's dead-man, a disarm on
// the board, a stop that fails and a heartbeat the board refuses.

#include "peer_station.h"

#include "board/onair_dvb_receiver.h"

#include <QtTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

class StationTransmitPeerTest : public QObject {
    Q_OBJECT
private slots:
    void releaseWhileTheStartIsInFlight();
    void releaseAtEachWaitOfTheStart_data();
    void releaseAtEachWaitOfTheStart();
    void deadmanTripsWhenHeartbeatsFail();
    void disarmOnTheBoardEndsTheTransmission();
    void failedStopIsRepeatedWhileTheBoardIsOnAir();
    void refusedHeartbeatEndsTheTransmission();
    void controlCallFaultsLeaveTheBoardUsable_data();
    void controlCallFaultsLeaveTheBoardUsable();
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

void StationTransmitPeerTest::releaseAtEachWaitOfTheStart_data()
{
    QTest::addColumn<QString>("heldAt");  // the host call or board request the start waits on
    QTest::addColumn<QStringList>("atBoard");
    QTest::newRow("H.265 probe") << "supportsHevc" << QStringList{};
    QTest::newRow("start click") << "click" << QStringList{"start", "stop"};
    QTest::newRow("publisher start") << "start" << QStringList{"start", "stop"};
}

void StationTransmitPeerTest::releaseAtEachWaitOfTheStart()
{
    QFETCH(QString, heldAt);
    QFETCH(QStringList, atBoard);
    PeerStation station;
    QVERIFY(station.start());
    StationScreenState &state = *station.state;
    state.settings.dvbtHevc = heldAt == "supportsHevc";
    station.host.script[heldAt].hold = true;

    state.pressDvbPtt();
    QTRY_VERIFY(station.host.last(heldAt).has_value());
    station.clock.advance(500ms);
    state.dvbPttUp();
    QVERIFY(station.host.answerHeld(heldAt, QVariant(true)));
    QTRY_VERIFY(!state.pttBusy);
    QTRY_COMPARE(station.controlRequests(), atBoard);
    QVERIFY(!station.board->armed());
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
    QCOMPARE(state.ptt.state(), Connection::idle);
}

void StationTransmitPeerTest::deadmanTripsWhenHeartbeatsFail()
{
    PeerStation station;
    QVERIFY(station.start());
    QVERIFY(station.goOnAir());
    StationScreenState &state = *station.state;
    // The heartbeats no longer reach the transmitter.
    station.board->controlServer().route("POST", QStringLiteral("/api/tx/heartbeat"), [](const sim::SeenRequest &) {
        return sim::Reply::json(502, QByteArray(R"({"ok":false,"error":"Link down."})"));
    });
    station.pass(16);
    QVERIFY(!station.board->onAir());
    QCOMPARE(station.board->unkeyReason(), QStringLiteral("deadman"));
    // The first failure of the run is logged, the later ones are not; the
    // warning sound played while the press was still down.
    QCOMPARE(station.log.filter(QStringLiteral("dvb: tx heartbeat failed: ")).size(), 1);
    QVERIFY(!station.effects->opens.isEmpty());
    QVERIFY(station.effects->opens.first().url.path().endsWith(QStringLiteral("assets/ptt_off.wav")));

    station.poll();
    QCOMPARE(state.message.value_or(QString()),
             QStringLiteral("Transmit stopped: link to the board was lost for more than 15 s"));
    QTRY_COMPARE(state.ptt.state(), Connection::idle);
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
}

void StationTransmitPeerTest::disarmOnTheBoardEndsTheTransmission()
{
    PeerStation station;
    QVERIFY(station.start());
    QVERIFY(station.goOnAir());
    StationScreenState &state = *station.state;
    QVERIFY(finish(state.dvb.setInhibit(*state.dvbDevice, true))->value);
    QVERIFY(!station.board->armed());

    station.poll();
    QCOMPARE(state.message.value_or(QString()), QStringLiteral("Transmit inhibited on the board"));
    QTRY_COMPARE(state.ptt.state(), Connection::idle);
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
}

void StationTransmitPeerTest::failedStopIsRepeatedWhileTheBoardIsOnAir()
{
    PeerStation station;
    QVERIFY(station.start());
    StationScreenState &state = *station.state;
    // IQ reception from the board's own IQ output, paused while it transmits.
    state.iqReceiver = std::make_unique<OnAirDvbReceiver>(QStringLiteral(FAKE_ONAIR_CLI),
                                                          PlutoIqRadio{station.board->host(), false},
                                                          DvbIqReceive(), station.clock, station.clock);
    QVERIFY(finish(state.iqReceiver->start())->value);
    QVERIFY(state.iqReceiver->isRunning());
    QVERIFY(station.goOnAir());
    QVERIFY(!state.iqReceiver->isRunning());
    // The board refuses the stop and stays on the air.
    station.board->controlServer().route("POST", QStringLiteral("/api/tx/stop"), [](const sim::SeenRequest &) {
        return sim::Reply::json(503, QByteArray(R"({"ok":false,"error":"Busy."})"));
    });

    station.clock.advance(500ms);
    state.dvbPttUp();
    QTRY_VERIFY(state.message.value_or(QString()).startsWith(QStringLiteral("Could not stop DVB transmission: ")));
    QTRY_VERIFY(state.txStopCheck && state.txStopCheck->retry);
    QCOMPARE(station.requestsTo(QStringLiteral("/api/tx/stop")), 1);

    // The polls that find the board on the air send the stop again, one
    // repeat at a time (a poll while one is still unanswered sends none).
    for (int i = 2; i <= 4; ++i) {
        for (int poll = 0; poll < 50 && station.requestsTo(QStringLiteral("/api/tx/stop")) < i; ++poll) {
            station.clock.advance(1s);
            station.poll();
            // A repeat the poll sent reaches the board before the next poll,
            // however slow the machine, so no poll overtakes it.
            (void)QTest::qWaitFor([&] { return station.requestsTo(QStringLiteral("/api/tx/stop")) >= i; }, 2000);
        }
        QCOMPARE(station.requestsTo(QStringLiteral("/api/tx/stop")), i);
    }
    QVERIFY(station.board->onAir());
    // The board still transmits from its IQ output: reception stays paused.
    QVERIFY(finish(state.iqReceiver->readStatus())->value);
    QVERIFY(!state.iqReceiver->isRunning());

    // The board takes the next one: the check shortens to 30 s and ends once
    // the board is seen off the air.
    station.board->controlServer().route("POST", QStringLiteral("/api/tx/stop"), [](const sim::SeenRequest &) {
        return sim::Reply::json(200, QByteArray(R"({"ok":true})"));
    });
    for (int poll = 0; poll < 50 && station.requestsTo(QStringLiteral("/api/tx/stop")) < 5; ++poll) {
        station.clock.advance(1s);
        station.poll();
        (void)QTest::qWaitFor([&] { return station.requestsTo(QStringLiteral("/api/tx/stop")) >= 5; }, 2000);
    }
    QCOMPARE(station.requestsTo(QStringLiteral("/api/tx/stop")), 5);
    QTRY_VERIFY(state.txStopCheck && !state.txStopCheck->retry);
    // The stop went through at last: IQ reception runs again.
    QVERIFY(finish(state.iqReceiver->readStatus())->value);
    QVERIFY(state.iqReceiver->isRunning());
    QVERIFY(state.txStopCheck->deadline <= station.clock.now() + 30s);
    QVERIFY(finish(state.dvb.setInhibit(*state.dvbDevice, true))->value);
    station.clock.advance(1s);
    station.poll();
    QVERIFY(!state.txStopCheck);
    QCOMPARE(station.requestsTo(QStringLiteral("/api/tx/stop")), 5);
}

void StationTransmitPeerTest::refusedHeartbeatEndsTheTransmission()
{
    PeerStation station;
    QVERIFY(station.start());
    QVERIFY(station.goOnAir());
    StationScreenState &state = *station.state;
    sim::Fault refused;
    refused.status = 401;
    refused.body = QByteArray(R"({"ok":false,"auth_required":true})");
    station.board->controlServer().setFault(QStringLiteral("/api/tx/heartbeat"), refused);
    station.pass(4);

    QCOMPARE(state.message.value_or(QString()),
             QStringLiteral("The DVB board no longer accepts this app's pairing, so it will stop transmitting. "
                            "Pair the board again in Settings."));
    QVERIFY(state.pairingLost);
    QVERIFY(!state.pairing);
    QTRY_COMPARE(state.ptt.state(), Connection::idle);
    QVERIFY(!state.dvbPttDown);
    QVERIFY(!state.heartbeats.any());
    QVERIFY(!state.dvbTransmitting);
}

// The board answers a control call with an error or resets the connection
// (after acting on it or not): the operator is told, the board is never left
// armed, nothing the operator keeps is touched, and once the board behaves
// the station transmits again without a restart.
void StationTransmitPeerTest::controlCallFaultsLeaveTheBoardUsable_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");  // 0: the connection is reset
    QTest::addColumn<int>("drop");
    const auto none = int(sim::Fault::Drop::None);
    const auto onRequest = int(sim::Fault::Drop::OnRequest);
    const auto afterHead = int(sim::Fault::Drop::AfterHead);
    for (const QString &path : {QStringLiteral("/api/tx/start"), QStringLiteral("/api/tx/stop")}) {
        const QByteArray call = path.section('/', -1).toLatin1();
        QTest::newRow(call + " 500") << path << 500 << none;
        QTest::newRow(call + " 409") << path << 409 << none;
        QTest::newRow(call + " 429") << path << 429 << none;
        QTest::newRow(call + " reset before") << path << 0 << onRequest;
        QTest::newRow(call + " reset after") << path << 0 << afterHead;
    }
}

void StationTransmitPeerTest::controlCallFaultsLeaveTheBoardUsable()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(int, drop);
    PeerStation station;
    QVERIFY(station.start());
    StationScreenState &state = *station.state;
    const QStringList before = station.keptFiles();

    sim::Fault fault;
    if (status != 0)
        fault.status = status;
    fault.drop = sim::Fault::Drop(drop);
    const bool startFails = path.endsWith(QStringLiteral("start"));
    if (startFails) {
        station.board->controlServer().setFault(path, fault);
        state.pressDvbPtt();
        QTRY_VERIFY(!station.board->controlServer().requestsTo(path).isEmpty());
        QTRY_VERIFY(state.message.has_value());
        station.clock.advance(500ms);
        state.dvbPttUp();
    } else {
        QVERIFY(station.goOnAir());
        station.board->controlServer().setFault(path, fault);
        station.clock.advance(500ms);
        state.dvbPttUp();
        QTRY_VERIFY(state.message.has_value());
    }
    qInfo().noquote() << "the operator sees:" << *state.message;
    QVERIFY(!state.message->isEmpty());
    QTRY_VERIFY(!state.pttBusy);

    // The board behaves again: whatever it was left in is undone by the
    // station's own repeats, and a new transmission goes out and ends.
    station.board->controlServer().clearFaults();
    for (int poll = 0; poll < 60 && (station.board->armed() || station.board->onAir()); ++poll) {
        station.clock.advance(1s);
        station.poll();
        QTest::qWait(10);
    }
    QVERIFY(!station.board->armed());
    QVERIFY(!station.board->onAir());
    QVERIFY(!state.heartbeats.any());
    // The controller's own teardown runs on the screen's clock.
    for (int second = 0; second < 30 && (state.ptt.busy() || state.pttBusy); ++second)
        station.pass(1);
    QVERIFY(!state.ptt.busy());
    station.host.calls.clear();
    QVERIFY(station.goOnAir());
    station.clock.advance(500ms);
    state.dvbPttUp();
    QTRY_VERIFY(!state.pttBusy);
    QTRY_VERIFY(!station.board->armed());
    QCOMPARE(station.keptFiles(), before);
}

QTEST_MAIN(StationTransmitPeerTest)
#include "tst_station_transmit_peer.moc"
