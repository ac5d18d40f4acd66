// The station screen's transmit road on virtual time: the DVB press-and-hold
// latch, the sentences of a failed start, and the publish request the
// screen builds in each mode.

#include "station/station_screen_state.h"
#include "station_peers.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/endpoints.h"
#include "foundation/morse.h"
#include "foundation/http_exchange.h"
#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// Identity of the device that publishRequests builds by hand; no simulator answers to it.
const QString boardUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");

// The state with its release and settings dialog replaced by recorders.
class TransmitState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    // Counts entries into the release, and the real release then runs, so the tests can also check
    // the flags it leaves behind.
    int releases = 0;
    int dialogs = 0;

protected:
    QCoro::Task<> releaseDvbPtt() override
    {
        ++releases;
        co_await StationScreenState::releaseDvbPtt();
    }
    // Returns at once. A start that finds no board opens the settings, and with the real dialog it
    // would wait for an operator.
    QCoro::Task<> runSettingsDialog() override
    {
        ++dialogs;
        co_return;
    }
};

// The state is built by the constructor but not started. Tests that need only the press logic or a
// request set its fields directly, and goOnAir calls create() for the others. The state is
// declared last so that it goes before the log its callback writes to.
struct TransmitStation : StationPeers {
    FakeSecureStore secrets;
    QStringList logged;
    std::unique_ptr<TransmitState> state;

    TransmitStation()
    {
        StationScreenState::Services services = stationServices(secrets);
        services.player = std::make_unique<FakeStationPlayer>();
        services.effects = std::make_unique<FakeStationPlayer>();
        // An empty list is a valid answer, so the start-up completes without a camera.
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [this](const QString &tag, const QString &text) { logged << tag + QStringLiteral(": ") + text; };
        services.reportError = [](std::exception_ptr, const QString &) {};
        // Reception stays off in this fixture, so that only the transmit side acts on the host and
        // the clock.
        services.receptionOff = true;
        state = std::make_unique<TransmitState>(std::move(services));
    }
    ~TransmitStation()
    {
        if (state && !state->shutdownFinished()) {
            // Tasks of the state may still be running, so it is kept until the shutdown is
            // finished, for at most 10 seconds. The result is dropped because a destructor has no
            // test step left to fail.
            state->teardown();
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 10000);
        }
    }
};

// Builds one exception for each branch of the sentence chooser. A kind not listed, such as
// "other", becomes a plain runtime_error.
std::exception_ptr failureOf(const QString &kind)
{
    if (kind == "401")
        return std::make_exception_ptr(
            DvbApiException(401, QStringLiteral("Pair this app with the DVB board in Settings."), true));
    if (kind == "403")
        return std::make_exception_ptr(DvbApiException(403, QStringLiteral("Not allowed by the DVB board."), false));
    if (kind == "format")
        return std::make_exception_ptr(FormatError(QStringLiteral("DVB board transmitter is unavailable.")));
    if (kind == "protocol")
        return std::make_exception_ptr(HttpConnectionFailure(QStringLiteral("The board spoke no HTTP.")));
    if (kind == "timeout")
        return std::make_exception_ptr(HttpTimeout(HttpStep::Head, QStringLiteral("The board did not answer.")));
    return std::make_exception_ptr(std::runtime_error("something else"));
}

// The fields of a request as one text, so a whole request compares at once.
QStringList fields(const PublishRequest &r)
{
    // The order is shared with the rows of publishRequests_data, which are compared entry by
    // entry; the test also replaces entry 2, the mux bit rate, by position. A new field needs its
    // place in both rows.
    return {r.endpoint.toString(),
            r.message ? r.message->text() : QStringLiteral("no message"),
            QString::number(r.muxBitrate),
            r.quality.name(),
            r.serviceName,
            QStringLiteral("camera=%1").arg(r.camera),
            QString::fromLatin1(r.overlay),
            QStringLiteral("slideshow=%1").arg(r.slideshow),
            QStringLiteral("front=%1").arg(r.frontCamera),
            QStringLiteral("spectrum=%1").arg(r.spectrum.has_value()),
            r.dvbProfile ? r.dvbProfile->name() : QStringLiteral("no profile"),
            QStringLiteral("hevc=%1").arg(r.hevc),
            QStringLiteral("stamp=%1").arg(r.latencyStamp),
            QStringLiteral("low=%1").arg(r.lowLatency),
            QStringLiteral("cap=%1").arg(r.dvbLowLatency)};
}

}  // namespace

class StationTransmitTest : public QObject {
    Q_OBJECT
private slots:
    void dvbLatch_data();
    void dvbLatch();
    void latchedPressEndsAndItsReleaseIsIgnored();
    void startFailureSentences_data();
    void startFailureSentences();
    void publishRequests_data();
    void publishRequests();
    void identificationSpellsTheCallsign();
    void repeaterTransmissionCanBeEndedWhileConnecting();
    void silentClickDoesNotStopTheTransmission();
    void summaryOfTheEndedSession_data();
    void summaryOfTheEndedSession();
};

void StationTransmitTest::dvbLatch_data()
{
    // Held time is given in microseconds because the two rows at the limit lie 1 us apart.
    QTest::addColumn<qint64>("heldUs");
    QTest::addColumn<bool>("latched");
    QTest::addColumn<int>("releases");
    QTest::newRow("quick tap") << qint64(1) << true << 0;
    QTest::newRow("399,999 us") << qint64(399'999) << true << 0;
    // The limit itself counts as a hold: 399,999 us latches the press, and 400,000 us releases it.
    QTest::newRow("400,000 us") << qint64(400'000) << false << 1;
    QTest::newRow("held 5 s") << qint64(5'000'000) << false << 1;
}

void StationTransmitTest::dvbLatch()
{
    QFETCH(qint64, heldUs);
    QFETCH(bool, latched);
    QFETCH(int, releases);
    TransmitStation station;
    TransmitState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.callsign = QStringLiteral("N0CALL");
    state.pressDvbPtt();
    ScriptedHost::settle();
    // No board: the start opens the settings and leaves the press down.
    QCOMPARE(state.dialogs, 1);
    QVERIFY(state.dvbPttDown);
    // Only virtual time passes between press and release, so the measured hold is exact however
    // slowly the machine runs.
    station.clock.advance(std::chrono::microseconds(heldUs));
    state.dvbPttUp();
    ScriptedHost::settle();
    QCOMPARE(state.dvbPttLatched, latched);
    QCOMPARE(state.releases, releases);
    // A latched press stays down after the finger is gone; a long hold has been released by now.
    QCOMPARE(state.dvbPttDown, latched);
}

void StationTransmitTest::latchedPressEndsAndItsReleaseIsIgnored()
{
    TransmitStation station;
    TransmitState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.callsign = QStringLiteral("N0CALL");
    state.pressDvbPtt();
    // 100 ms is under the latch limit, so the coming release latches the transmission.
    station.clock.advance(100ms);
    state.dvbPttUp();
    QVERIFY(state.dvbPttLatched);

    // Pressing while latched ends the transmission at once, without waiting for the button to come
    // up.
    state.pressDvbPtt();
    ScriptedHost::settle();
    QCOMPARE(state.releases, 1);
    // Remembers that this press was the one that ended the latch, so that its own release can be
    // told from that of a new press.
    QVERIFY(state.dvbPttUnlatching);
    QVERIFY(!state.dvbPttLatched);
    QVERIFY(!state.dvbPttDown);
    // Two seconds would count as a long hold and release again, were the flag not set. The count
    // stays at 1, and the flag is cleared for the next press.
    station.clock.advance(2s);
    state.dvbPttUp();
    ScriptedHost::settle();
    QCOMPARE(state.releases, 1);
    QVERIFY(!state.dvbPttUnlatching);
}

void StationTransmitTest::startFailureSentences_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("dvb");
    QTest::addColumn<QString>("sentence");
    const QString pairAgain =
        QStringLiteral("This DVB board requires authentication. Pair this app with the DVB board in Settings.");
    QTest::newRow("401") << "401" << true << pairAgain;
    QTest::newRow("403") << "403" << true << "DVB board: Not allowed by the DVB board.";
    QTest::newRow("format") << "format" << true << "DVB board transmitter is unavailable.";
    // The same failure in both modes: DVB mode puts the board in front of the exception's text,
    // and repeater mode shows the text alone.
    QTest::newRow("protocol, dvb") << "protocol" << true
                                   << "DVB board control request failed: The board spoke no HTTP.";
    QTest::newRow("protocol, repeater") << "protocol" << false << "The board spoke no HTTP.";
    // A time-out gets the general sentence, not the board's control sentence, even in DVB mode.
    QTest::newRow("time-out") << "timeout" << true << "Could not prepare broadcast media.";
    QTest::newRow("anything else") << "other" << false << "Could not prepare broadcast media.";
}

void StationTransmitTest::startFailureSentences()
{
    QFETCH(QString, kind);
    QFETCH(bool, dvb);
    QFETCH(QString, sentence);
    // Called on the class, so neither a station nor an event loop is needed.
    const QString shown = StationScreenState::startFailureSentence(failureOf(kind), dvb);
    QCOMPARE(shown, sentence);
    // The board's authentication stays on: the operator is never told to
    // turn it off.
    QVERIFY(!shown.contains(QStringLiteral("token-free")));
}

void StationTransmitTest::publishRequests_data()
{
    QTest::addColumn<bool>("dvb");
    QTest::addColumn<QStringList>("expected");
    const QString spectrum = QStringLiteral("spectrum=1");
    // The DVB settings are filled in for this row too, but the request must carry no profile, go
    // to the repeater's endpoint and use the quality that was set.
    QTest::newRow("repeater") << false
                              << QStringList{rtmpEndpoint(repeaterRtmpServer(), "key-123").toString(),
                                             "no message", "0", "high", " N0CALL ", "camera=0", "png",
                                             "slideshow=1", "front=0", spectrum, "no profile", "hevc=1",
                                             "stamp=1", "low=1", "cap=1"};
    // The quality is "low" although the settings say high, and the profile is present. The
    // endpoint takes its host from the device and the udp scheme because dvbtUdp is on.
    QTest::newRow("dvb over udp") << true
                                  << QStringList{"udp://127.0.77.5:5000", "no message", "MUX", "low", " N0CALL ",
                                                 "camera=0", "png", "slideshow=1", "front=0", spectrum,
                                                 "software720", "hevc=1", "stamp=1", "low=1", "cap=1"};
}

void StationTransmitTest::publishRequests()
{
    QFETCH(bool, dvb);
    QFETCH(QStringList, expected);
    TransmitStation station;
    TransmitState &state = *station.state;
    StationSettings &s = state.settings;
    s.dvbtMode = dvb;
    // The spaces around the callsign are deliberate input: the service name is expected to carry
    // them unchanged.
    s.callsign = QStringLiteral(" N0CALL ");
    s.streamKey = QStringLiteral("key-123");
    s.quality = Quality::high;
    s.dvbtProfile = DvbProfile::software720;
    s.dvbtHevc = true;
    s.dvbtUdp = true;
    s.latencyTools = true;
    s.repeaterLowLatencyTransmit = true;
    s.dvbtLowLatency = true;
    // With the camera off, the request is expected to be a slideshow with the given overlay.
    state.cameraOn = false;
    state.frontCamera = false;
    // Assigned directly, so no board has to be found or connected before the request can be built.
    state.dvbDevice = DvbDevice::forTaskManager(boardUuid, QStringLiteral("Bench"), QStringLiteral("127.0.77.5"),
                                                QUrl(QStringLiteral("http://127.0.77.5:8088/api/tx/")));
    // Entry 2 is overwritten in both rows with the rate computed from the settings. The "0" and
    // "MUX" in the table only keep its place.
    expected.replace(2, QString::number(s.dvbtTx.muxrateBps()));
    QCOMPARE(fields(state.publishRequest("png", true)), expected);
}

// Starts a repeater transmission against the scripted host and brings it to
// streaming.
static void goOnAir(TransmitStation &station)
{
    TransmitState &state = *station.state;
    state.create();
    QTRY_VERIFY(state.loaded);
    // Set after loading, because the start-up reads the stored settings and would otherwise
    // replace these.
    state.settings.callsign = QStringLiteral("K1A");
    state.settings.streamKey = QStringLiteral("key");
    state.settings.wpm = 20;
    state.cameraOn = false;
    auto started = launch(state.togglePtt());
    QTRY_VERIFY(started->done);
    QVERIFY2(!state.message, qPrintable(state.message.value_or(QString())));
    // The finished start leaves the connection at connecting. Only the publisher's own notice,
    // sent next, makes it streaming.
    QCOMPARE(state.ptt.state(), Connection::connecting);
    station.host.send(publisherStateChannelName, QStringLiteral("streaming"));
    QTRY_COMPARE(state.ptt.state(), Connection::streaming);
}

void StationTransmitTest::identificationSpellsTheCallsign()
{
    TransmitStation station;
    TransmitState &state = *station.state;
    // Held so that the identification lasts as long as the test needs; the callsign then advances
    // by the virtual clock alone.
    station.host.script[QStringLiteral("identification")].hold = true;
    goOnAir(station);
    const auto overlays = [&station] { return station.host.methods().count(QStringLiteral("overlay")); };
    // Taken before the ending begins, so that overlays rendered on the way to the air are not
    // counted and the one for the first letter is.
    const int overlaysBefore = overlays();

    // The same toggle that started the transmission ends it. Since it is streaming, the callsign
    // is sent first.
    auto ending = launch(state.togglePtt());
    QTRY_VERIFY(station.host.last(QStringLiteral("identification")).has_value());
    QVERIFY(state.identifying);
    // Uses the callsign and the speed set by goOnAir; other values would shift the expected
    // letters.
    const std::vector<std::chrono::microseconds> offsets = morseCharacterOffsets(QStringLiteral("K1A"), 20);
    QStringList seen;
    const Nanos start = station.clock.now();
    // 60 ticks of 40 ms cover 2.4 s, enough for all three letters to appear.
    for (int tick = 0; tick < 60; ++tick) {
        station.clock.advance(40ms);
        qsizetype sent = 0;
        // A letter counts from the very moment its offset is reached. With one offset passed the
        // text is "K", with two "K1".
        for (const auto offset : offsets)
            sent += offset <= station.clock.now() - start ? 1 : 0;
        QCOMPARE(state.cwText, QStringLiteral("K1A").left(sent));
        if (seen.isEmpty() || seen.last() != state.cwText)
            seen << state.cwText;
        // One render for each new prefix, none while it stays the same.
        QTRY_COMPARE(overlays() - overlaysBefore, seen.size());
    }
    QCOMPARE(seen, (QStringList{"K", "K1", "K1A"}));

    // The ending waits for this answer; only then may the text be cleared and the connection
    // become idle.
    QVERIFY(station.host.answerHeld(QStringLiteral("identification")));
    QTRY_VERIFY(ending->done);
    QVERIFY(!state.identifying);
    QVERIFY(state.cwText.isEmpty());
    QCOMPARE(state.ptt.state(), Connection::idle);
    // The last click the host was asked for is the one for the end of the transmission.
    QCOMPARE(station.host.last(QStringLiteral("click"))->arguments.toMap().value("on"), QVariant(false));
}

// A start still being worked through (the host has not yet answered) does
// not keep the operator from ending the transmission.
void StationTransmitTest::repeaterTransmissionCanBeEndedWhileConnecting()
{
    TransmitStation station;
    TransmitState &state = *station.state;
    // Keeps the first toggle unfinished, so the second one meets a start that is still under way.
    station.host.script[QStringLiteral("start")].hold = true;
    state.create();
    QTRY_VERIFY(state.loaded);
    state.settings.callsign = QStringLiteral("K1A");
    state.settings.streamKey = QStringLiteral("key");
    state.cameraOn = false;
    auto starting = launch(state.togglePtt());
    QTRY_VERIFY(station.host.last(QStringLiteral("start")).has_value());
    QVERIFY(state.pttBusy);
    QCOMPARE(state.ptt.state(), Connection::connecting);

    // The busy flag is still set here. It must not turn this press away, or the operator could not
    // stop a start that hangs.
    auto ending = launch(state.togglePtt());
    QTRY_VERIFY(ending->done);
    QCOMPARE(state.ptt.state(), Connection::idle);
    // Still connecting: no identification.
    QVERIFY(!station.host.last(QStringLiteral("identification")));
    // The answer comes after the end. It may finish the first toggle and clear the busy flag, but
    // it must not bring the connection back.
    station.host.answerHeld(QStringLiteral("start"));
    QTRY_VERIFY(starting->done);
    QVERIFY(!state.pttBusy);
    QCOMPARE(state.ptt.state(), Connection::idle);
}

// A machine without a sound output cannot play the click; the transmission
// goes out all the same, and so does its end.
void StationTransmitTest::silentClickDoesNotStopTheTransmission()
{
    TransmitStation station;
    TransmitState &state = *station.state;
    // The error stays scripted for the whole test, so the click at the end fails as well as the
    // one at the start.
    station.host.script[QStringLiteral("click")].errorMessage = QStringLiteral("No audio output device.");
    goOnAir(station);
    QVERIFY(station.host.last(QStringLiteral("start")).has_value());
    // The failure goes to the log alone; goOnAir has already checked that no message is shown to
    // the operator.
    QVERIFY2(station.logged.contains(QStringLiteral("audio: push-to-talk click unavailable: failed: No audio output device.")),
             qPrintable(station.logged.join(u'\n')));
    station.host.send(publisherStateChannelName, QStringLiteral("streaming"));
    QTRY_COMPARE(state.ptt.state(), Connection::streaming);

    // Without the identification the ending has no host answer to wait for beyond the stop itself.
    state.settings.cwEnabled = false;
    auto ending = launch(state.togglePtt());
    QTRY_VERIFY(ending->done);
    QVERIFY(!ending->error);
    QCOMPARE(state.ptt.state(), Connection::idle);
    QVERIFY(!state.message);
    // The closing click is still asked for although the opening one failed.
    QCOMPARE(station.host.last(QStringLiteral("click"))->arguments.toMap().value("on"), QVariant(false));
}

void StationTransmitTest::summaryOfTheEndedSession_data()
{
    QTest::addColumn<int>("endedAgoMs");
    QTest::addColumn<bool>("pressDuringFetch");
    QTest::addColumn<bool>("shown");
    QTest::newRow("just ended") << 0 << false << true;
    // This row and the next lie on either side of the ten-second age up to which a summary is
    // shown.
    QTest::newRow("9.5 s ago") << 9500 << false << true;
    QTest::newRow("10.5 s ago") << 10500 << false << false;
    // The session has only just ended, so its age cannot hide the summary; only the press can.
    QTest::newRow("a press during the fetch") << 0 << true << false;
}

void StationTransmitTest::summaryOfTheEndedSession()
{
    QFETCH(int, endedAgoMs);
    QFETCH(bool, pressDuringFetch);
    QFETCH(bool, shown);
    TransmitStation station;
    TransmitState &state = *station.state;
    sim::BoardSimOptions options;
    options.address = QHostAddress(QStringLiteral("127.0.61.9"));
    options.requireToken = false;
    options.udpPort = 0;
    sim::BoardSim board(options, station.clock, station.clock);
    QVERIFY(board.start());
    auto described = finish(state.dvb.connect(board.descriptionUrl()));
    QVERIFY(described->value);
    state.dvbDevice = *described->value;
    state.settings.dvbtMode = true;
    state.settings.dvbtShowTxSummary = true;
    // The session is run through the board client, not through the push-to-talk, so the board has
    // a finished transmission while the screen's own state is untouched.
    QVERIFY(finish(state.dvb.startTx(*state.dvbDevice, "K1A", state.settings.dvbtTx, true, -10, 0))->value);
    // Board and client share the virtual clock, so this is exactly the 5.0 s the summary must
    // report.
    station.clock.advance(5s);
    QVERIFY(finish(state.dvb.stopTx(*state.dvbDevice))->value);
    station.clock.advance(std::chrono::milliseconds(endedAgoMs));
    if (pressDuringFetch) {
        sim::Fault slow;
        // Delays the answer so that the press falls between the request and its reply.
        slow.beforeHead = 200ms;
        board.controlServer().setFault(QStringLiteral("/api/tx/status"), slow);
    }

    auto fetching = launch(state.showTxSummary());
    if (pressDuringFetch) {
        // Waits until the board has the request; closing earlier would not test a fetch in flight.
        QTRY_VERIFY(!board.controlServer().requestsTo(QStringLiteral("/api/tx/status")).isEmpty());
        state.closeTxSummary();
    }
    // The virtual clock drives the delays, and the short real wait lets the sockets move. Each
    // turn also ages the session by 100 ms, so the 9.5 s row has about five turns before it would
    // pass ten seconds. The loop stops as soon as the fetch is done.
    for (int i = 0; i < 20 && !fetching->done; ++i) {
        station.clock.advance(100ms);
        ScriptedHost::settle();
        QTest::qWait(5);
    }
    QTRY_VERIFY(fetching->done);
    QCOMPARE(state.txSummary.has_value(), shown);
    if (shown) {
        QCOMPARE(state.txSummary->unkeyReason, QStringLiteral("stop"));
        QCOMPARE(state.txSummary->durationS, 5.0);
        // The panel's close removes the summary it showed, and only that one.
        state.txSummaryClosed(state.txSummaryShownAt + 1);
        QVERIFY(state.txSummary);
        state.txSummaryClosed(state.txSummaryShownAt);
        QVERIFY(!state.txSummary);
    }
}

QTEST_MAIN(StationTransmitTest)
#include "tst_station_transmit.moc"
