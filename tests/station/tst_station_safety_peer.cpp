// What the screen does when the board cannot be trusted to end or to show a
// transmission, against the board simulator on virtual time: the board drops
// the pairing while the station is on the air, whichever request hears it
// first; the board keys up at once but answers the start late; and a
// broadcast message arrives while the operator holds the push-to-talk.

#include "peer_station.h"

#include "station/station_controls.h"
#include "station/station_controls_model.h"
#include "station/station_screen.h"
#include "station/station_view_model.h"

#include <QtTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.61.34"));
const QString pairingSentence = QStringLiteral("The DVB board no longer accepts this app's pairing, so it will stop "
                                               "transmitting. Pair the board again in Settings.");

StationView viewOf(const StationScreenState &state) { return stationView(StationSnapshot::of(state)); }

bool released(const StationScreenState &state)
{
    return state.ptt.state() == Connection::idle && !state.dvbPttDown && !state.heartbeats.any()
           && !state.dvbTransmitting;
}

sim::Fault refusal()
{
    sim::Fault fault;
    fault.status = 401;
    fault.body = QByteArray(R"({"ok":false,"auth_required":true})");
    fault.acts = false;
    return fault;
}

}  // namespace

class StationSafetyPeerTest : public QObject {
    Q_OBJECT
private slots:
    void pairingRefusedOnTheAirEndsTheTransmission_data();
    void pairingRefusedOnTheAirEndsTheTransmission();
    void lateStartAnswerShowsTheStart();
    void receivedMessageWaitsForTheRelease();
};

void StationSafetyPeerTest::pairingRefusedOnTheAirEndsTheTransmission_data()
{
    QTest::addColumn<QString>("refusing");  // the one route that refuses; empty: the board dropped the pairing
    QTest::newRow("every route") << QString();
    QTest::newRow("transmit status") << QStringLiteral("/api/tx/status");
    QTest::newRow("heartbeat") << QStringLiteral("/api/tx/heartbeat");
    QTest::newRow("board readout") << QStringLiteral("/rx/api/status");
}

// Whichever request hears the refusal first, the transmission ends within
// 3 s with the pairing sentence, as a refused heartbeat ends it, and its
// stop carries the token that armed the board: a board that refused one
// route takes it and disarms at once; one that dropped the pairing is left
// to its dead-man, and the screen does not show it on the air meanwhile.
void StationSafetyPeerTest::pairingRefusedOnTheAirEndsTheTransmission()
{
    QFETCH(QString, refusing);
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    StationScreenState &state = *station.state;
    QVERIFY(finish(station.state->applyBoardPairing())->value);
    QVERIFY(state.boardMonitor);
    QVERIFY(station.goOnAir());
    const QString bearer = QStringLiteral("Bearer ") + station.token;

    if (refusing.isEmpty())
        station.board->removePairing(station.token);
    else
        station.board->controlServer().setFault(refusing, refusal());
    const Nanos refusedAt = station.clock.now();
    for (int second = 0; second < 3 && !released(state); ++second) {
        station.clock.advance(1s);
        station.tick(200);
    }
    QTRY_VERIFY_WITH_TIMEOUT(released(state), 2000);
    QVERIFY(station.clock.now() - refusedAt <= 3s);
    QCOMPARE(state.message.value_or(QString()), pairingSentence);
    QVERIFY(state.pairingLost);
    QVERIFY(!state.pairing);
    QCOMPARE(viewOf(state).transmitSlot.text(), QStringLiteral("IDLE"));
    QTRY_COMPARE(station.requestsTo(QStringLiteral("/api/tx/stop")), 1);
    const sim::SeenRequest stop = station.board->controlServer().requestsTo(QStringLiteral("/api/tx/stop")).constLast();
    QCOMPARE(stop.header("authorization").value_or(QByteArray()), bearer.toUtf8());
    // Requests after the stop go without the refused token.
    QTRY_VERIFY(station.state->dvb.token(station.board->host()).isEmpty());

    if (!refusing.isEmpty()) {
        QTRY_VERIFY(!station.board->armed());
        QCOMPARE(station.board->unkeyReason(), QStringLiteral("stop"));
        return;
    }
    const Nanos lastBeat = station.board->controlServer().requestsTo(QStringLiteral("/api/tx/heartbeat")).constLast().at;
    while (station.board->armed() && station.clock.now() < lastBeat + 16s) {
        station.clock.advance(1s);
        station.tick(50);
        QVERIFY(viewOf(state).transmitSlot.text() != QStringLiteral("ON AIR"));
    }
    QVERIFY(!station.board->armed());
    QCOMPARE(station.board->unkeyReason(), QStringLiteral("deadman"));
    QCOMPARE(state.message.value_or(QString()), pairingSentence);
}

// The board keys up on the start at once but answers it only 4 s later:
// meanwhile the screen says that a transmission is starting, and the held
// button is not drawn as a dead one.
void StationSafetyPeerTest::lateStartAnswerShowsTheStart()
{
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    StationScreenState &state = *station.state;
    sim::Fault late;
    late.beforeHead = 4s;
    station.board->controlServer().setFault(QStringLiteral("/api/tx/start"), late);

    state.pressDvbPtt();
    QTRY_VERIFY(station.board->onAir());
    for (int tenth = 0; tenth < 39; ++tenth) {
        const StationView view = viewOf(state);
        QCOMPARE(view.transmitSlot.text(), QStringLiteral("STARTING"));
        QCOMPARE(view.connectionWord, QStringLiteral("STARTING"));
        QVERIFY(view.transmitSlot.border);
        const PttView ptt = pttView(ControlsSnapshot::of(state));
        QVERIFY(ptt.starting);
        station.clock.advance(100ms);
        QTest::qWait(5);
    }
    QVERIFY(!station.host.last(QStringLiteral("start")));
    station.clock.advance(100ms);
    QTRY_VERIFY(station.host.last(QStringLiteral("start")));
    station.host.send(publisherStateChannelName, QStringLiteral("streaming"));
    QTRY_COMPARE(viewOf(state).transmitSlot.text(), QStringLiteral("ON AIR"));
    QVERIFY(!pttView(ControlsSnapshot::of(state)).starting);
}

// The station's own message comes back through the board while the
// operator holds the button: its dialog would take the focus (and with it
// the hold) and block the window, so it waits for the release.
void StationSafetyPeerTest::receivedMessageWaitsForTheRelease()
{
    PeerStation station;
    QVERIFY(station.start(boardAddress));
    for (const auto &[key, value] : std::vector<std::pair<QString, PreferenceValue>>{
             {QStringLiteral("dvbtMode"), true},
             {QStringLiteral("dvbtUdp"), true},
             {QStringLiteral("dvbtHost"), station.board->host()},
             {QStringLiteral("dvbtUuid"), station.board->options().uuid}})
        QVERIFY(station.preferences->set(key, value));
    StationScreenState *state = station.state.get();
    auto screen = std::make_unique<StationScreen>(std::move(station.state), StationScreen::VideoViewFactory{});
    screen->resize(1100, 800);
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get()));
    QTRY_VERIFY(state->loaded);
    QVERIFY(state->dvbDevice);
    auto *hold = screen->findChild<DvbPttControl *>(QStringLiteral("dvb-ptt-control"));
    QVERIFY(hold && hold->holding());
    QTRY_VERIFY(hold->pressEnabled());

    QTest::mousePress(hold, Qt::LeftButton, {}, hold->rect().center());
    QTRY_VERIFY(station.host.last(QStringLiteral("start")));
    station.host.send(publisherStateChannelName, QStringLiteral("streaming"));
    QTRY_COMPARE(state->ptt.state(), Connection::streaming);
    QVERIFY(station.board->onAir());

    state->receivedBroadcastMessage(BroadcastMessage(QStringLiteral("N0CALL testing"), std::nullopt));
    for (int second = 0; second < 6; ++second) {
        station.clock.advance(1s);
        QTest::qWait(50);
        QVERIFY(hold->held());
        QVERIFY(state->dvbPttDown);
        QCOMPARE(state->ptt.state(), Connection::streaming);
        QVERIFY(station.board->onAir());
        QVERIFY(!QApplication::activeModalWidget());
    }

    QTest::mouseRelease(hold, Qt::LeftButton, {}, hold->rect().center());
    QTRY_VERIFY(!station.board->armed());
    // Let go, the operator reads the message.
    for (int tick = 0; tick < 10 && !QApplication::activeModalWidget(); ++tick) {
        station.clock.advance(250ms);
        QTest::qWait(20);
    }
    QWidget *dialog = QApplication::activeModalWidget();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Received broadcast message"));
    dialog->close();
    screen.reset();
    ScriptedHost::settle(50);
}

QTEST_MAIN(StationSafetyPeerTest)
#include "tst_station_safety_peer.moc"
