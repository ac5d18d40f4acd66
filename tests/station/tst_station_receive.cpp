// The station screen's reception road on virtual time, with a player the
// test steers: opens in turn, the source each mode and board lead to, the
// receive buffer and its live start index, the live-edge chase, the
// acquisition that a signal starts, the latency scan, the return to the live
// edge, the receive port switch and IQ reception around a transmission.

#include "station/station_screen_state.h"
#include "station_peers.h"

#include "board_fixtures.h"
#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "latency_stamp_drawing.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/preferences_store.h"
#include "messenger.h"
#include "transmit/host_publisher.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// A loopback address of the simulated board's own; startSim() binds the board to it and stores its
// token under it.
const QHostAddress simAddress(QStringLiteral("127.0.12.41"));
const QUrl hlsUrl(QStringLiteral("http://127.0.0.1:9/hls/test.m3u8"));
// The wall clock stands still at this value, in milliseconds, so a latency computed against it
// does not depend on how long a test really takes.
constexpr qint64 wallNow = 1'781'000'000'000;

// The state with the reception road's own steps within reach.
class ReceiveState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    using StationScreenState::closeDvbReceiver;
    using StationScreenState::openDvbStream;
    using StationScreenState::openReceive;
    using StationScreenState::pollRxStatus;
    using StationScreenState::resumeReceive;
    using StationScreenState::scanRxLatency;

    int overlayUpdates = 0;

protected:
    // Stands in for the station's overlay work and completes at once, so no test here has to wait
    // for it.
    QCoro::Task<> updateOverlay() override
    {
        ++overlayUpdates;
        co_return;
    }
};

// A board description with no one behind its addresses.
DvbDevice boardOf(bool receiver, const QString &model)
{
    // Every address in the description hangs off one port where no answer is expected, so a
    // request to this board fails and a test can count on the failure path.
    const std::string root = "http://127.0.0.1:9";
    Json json = Json::object();
    json["uuid"] = "0f0e0d0c-0b0a-4908-8706-050403020100";
    json["friendly_name"] = "Fabricated board";
    json["ip"] = "127.0.0.1";
    // When the board has no receiver of its own, the model tells whether its IQ samples can be
    // received: the tests below expect that of "pluto-plus" and not of "sim-dvbt".
    json["model"] = model.toStdString();
    json["services"]["rx"] = {{"present", receiver}, {"status", root + "/rx/api/status"},
                              {"stream", root + "/rx/stream.ts"}};
    json["services"]["tx"] = {{"present", true}, {"status", root + "/api/tx/status"}, {"api_base", root + "/api/tx/"}};
    json["services"]["ingest"] = {{"rtmp", "rtmp://127.0.0.1/live"}};
    return DvbDevice::fromJson(json, QStringLiteral("127.0.0.1"));
}

// Builds receive settings from a source and a bandwidth alone. The other fields keep their
// defaults, which is where the 1255.0 MHz expected after tuning comes from.
DvbIqReceive receiveFrom(DvbRxSource source, double bandwidthMhz = 6.0)
{
    DvbIqReceive::Fields fields;
    fields.source = source;
    fields.bandwidthMhz = bandwidthMhz;
    return DvbIqReceive(fields);
}

// One station with its peers, virtual clock and fakes; a test builds its own and steers it through
// the members. The state is declared after the things its callbacks write to, so it is destroyed
// before them, and the simulated board, declared last, goes first.
struct Station : StationPeers {
    FakeSecureStore secrets;
    // Not owned here: the state's services hold the player, so this pointer is good only as long
    // as the state lives.
    FakeStationPlayer *player = nullptr;
    // One entry per log call, as "tag: text"; logged() searches it by the start of the line.
    QStringList log;
    QStringList reported;
    int rebuilds = 0;
    std::unique_ptr<ReceiveState> state;
    // Null unless startSim() was called, so a test that also runs without the simulator has to
    // check it.
    std::unique_ptr<sim::BoardSim> sim;

    // Replaces the services before the state is made, because the state takes them over in its
    // constructor. Nothing is opened here; a test calls open() or create() when its settings are
    // in place.
    explicit Station(bool receptionOff = false)
    {
        StationScreenState::Services services = stationServices(secrets);
        auto receive = std::make_unique<FakeStationPlayer>();
        // The raw pointer has to be taken before the move below empties the unique_ptr.
        player = receive.get();
        services.player = std::move(receive);
        services.effects = std::make_unique<FakeStationPlayer>();
        services.log = [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
        services.reportError = [this](std::exception_ptr error, const QString &context) {
            // An exception_ptr cannot be read directly, so it is thrown again to get at its text,
            // which is kept together with the context.
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                reported << QString::fromUtf8(e.what()) + " | " + context;
            }
        };
        services.receptionOff = receptionOff;
        services.repeaterHls = hlsUrl;
        services.onAirCli = QStringLiteral(FAKE_ONAIR_CLI);
        services.wallClockMs = [] { return wallNow; };
        state = std::make_unique<ReceiveState>(std::move(services));
        // Counts requests to redraw the screen, so a test can tell a change that was announced
        // from a call that changed nothing.
        QObject::connect(state.get(), &StationScreenState::rebuild, [this] { ++rebuilds; });
    }

    // The simulated board, paired, as the screen's configured board.
    void startSim(const sim::BoardSimOptions &given = {})
    {
        // Copied because the address is fixed here whatever the test passed in.
        sim::BoardSimOptions options = given;
        options.address = simAddress;
        // The board runs on the same virtual clock as the state, so one advance() moves the
        // board's acquisition and the station's timers together.
        sim = std::make_unique<sim::BoardSim>(options, clock, clock);
        QString error;
        // A failed check returns from this helper only, not from the test that called it. Callers
        // therefore look at QTest::currentTestFailed() after startSim() and leave by themselves.
        QVERIFY2(sim->start(&error), qPrintable(error));
        // The board grants the pairing directly and the client gets its token under the board's
        // address, which takes the place of entering a code.
        state->dvb.setToken(simAddress.toString(), sim->addPairing(QStringLiteral("station")));
        auto described = finish(state->dvb.connect(sim->descriptionUrl()));
        QTRY_VERIFY(described->done);
        QVERIFY2(described->value, qPrintable(described->errorText()));
        state->dvbDevice = *described->value;
    }

    // Runs a whole openReceive() and waits for its end. A failed open ends too: it shows in
    // receiveFailed and message, which the caller checks.
    void open()
    {
        auto opened = finish(state->openReceive());
        QTRY_VERIFY(opened->done);
    }

    // The prefix is escaped and anchored, so it is matched literally and only at the start of a
    // line.
    QStringList logged(const QString &prefix) const { return log.filter(QRegularExpression("^" + QRegularExpression::escape(prefix))); }

    // Teardown is asynchronous, so the destructor keeps the event loop running until it is
    // finished. This has to happen in the body, while the clock, the player and the simulated
    // board still exist; the members are destroyed only afterwards.
    ~Station()
    {
        if (!state->shutdownFinished()) {
            state->teardown();
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 30000);
        }
    }
};

}  // namespace

// The slots ending in _data fill the table for the slot of the same name, which then runs once per
// row, each time with a fresh Station.
class StationReceiveTest : public QObject {
    Q_OBJECT
private slots:
    void opensRunInTurn();
    void sourceFollowsModeAndBoard_data();
    void sourceFollowsModeAndBoard();
    void boardStreamOpensWithTheBoardsToken();
    void endOfTheRepeaterStreamIsAFailure();
    void failedOpensShowTheModesText_data();
    void failedOpensShowTheModesText();
    void liveStartIndexIsSentOnlyWhenItChanges();
    void chaseSkipsToTheLiveEdge_data();
    void chaseSkipsToTheLiveEdge();
    void signalAfterSilenceStartsAnAcquisition_data();
    void signalAfterSilenceStartsAnAcquisition();
    void latencyScanReadsTheStamp();
    void noReceiveOpensNothing();
    void resumeReturnsToTheLiveEdge_data();
    void resumeReturnsToTheLiveEdge();
    void rxPortIsStoredOnlyOnceTheBoardTookIt_data();
    void rxPortIsStoredOnlyOnceTheBoardTookIt();
    void boardIqWaitsOutTheBoardsTransmission();
};

// Starts two opens at once and holds the first at the player, to show that the second touches the
// player only after the first has finished.
void StationReceiveTest::opensRunInTurn()
{
    Station station;
    // Shared with the player, so the test can still finish it after taking it off the player.
    auto hold = std::make_shared<Completion>();
    station.player->holdOpen = hold;
    auto first = launch(station.state->openReceive());
    auto second = launch(station.state->openReceive());
    // Lets both tasks run as far as they can. Without this, finding them unfinished would prove
    // nothing.
    ScriptedHost::settle();
    // The second waits for the first, which waits at the player.
    QVERIFY(!first->done && !second->done);
    // The hold comes before the command goes out, so not even the first loadfile has been recorded
    // yet.
    QVERIFY(station.player->commands.filter(QRegularExpression("^(loadfile|stop)")).isEmpty());
    QVERIFY(station.state->receiveOpening);

    // Taken off the player before it is finished, so that the second open does not meet the hold.
    station.player->holdOpen.reset();
    hold->finish();
    QTRY_VERIFY(first->done && second->done);
    const QString load = "loadfile " + hlsUrl.toString();
    // The second open finds the first one's stream playing and stops it before loading again,
    // hence load, stop, load. Interleaved opens would give another order.
    QCOMPARE(station.player->commands.filter(QRegularExpression("^(loadfile|stop)")),
             (QStringList{load, "stop", load}));
    QCOMPARE(station.state->receiveUri, std::optional<QUrl>(hlsUrl));
    QVERIFY(!station.state->receiveOpening);
    QVERIFY(station.reported.isEmpty());
}

// The repeater mode ignores the source setting. In DVB mode, automatic takes the board's own
// receiver if it has one, then its IQ samples, and otherwise shows a toast. An explicit IQ source
// wins over the board's receiver, and an RTL-SDR needs no board at all.
void StationReceiveTest::sourceFollowsModeAndBoard_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<DvbRxSource>("source");
    QTest::addColumn<QString>("board");  // "receiver" (the simulator), "iq only", "neither", "none"
    // Any value other than the three names is itself the exact message expected on screen.
    QTest::addColumn<QString>("outcome");  // "hls", "board", "iq" or the toast

    const QString unavailable = boardReceiverUnavailableToast;
    using S = DvbRxSource;
    QTest::newRow("repeater") << false << S::automatic << "none" << "hls";
    QTest::newRow("repeater ignores the IQ source") << false << S::boardIq << "iq only" << "hls";
    QTest::newRow("dvb, own receiver") << true << S::automatic << "receiver" << "board";
    QTest::newRow("dvb, IQ only") << true << S::automatic << "iq only" << "iq";
    QTest::newRow("dvb, neither") << true << S::automatic << "neither" << unavailable;
    QTest::newRow("dvb, no board") << true << S::automatic << "none" << unavailable;
    QTest::newRow("dvb, board IQ of a receiving board") << true << S::boardIq << "receiver" << "iq";
    QTest::newRow("dvb, board IQ without a board")
        << true << S::boardIq << "none" << "Connect the DVB board to receive its IQ samples.";
    QTest::newRow("dvb, RTL-SDR") << true << S::rtlSdr << "none" << "iq";
}

// Sets up the board of the row, opens once and checks which of the receivers exist. A board of
// "none" matches no branch below and leaves dvbDevice unset.
void StationReceiveTest::sourceFollowsModeAndBoard()
{
    QFETCH(bool, dvbMode);
    QFETCH(DvbRxSource, source);
    QFETCH(QString, board);
    QFETCH(QString, outcome);

    Station station;
    ReceiveState &state = *station.state;
    state.settings.dvbtMode = dvbMode;
    // An RTL-SDR takes channels of up to 2 MHz.
    state.settings.dvbtRx = receiveFrom(source, source == DvbRxSource::rtlSdr ? 2.0 : 6.0);
    if (board == "receiver") {
        station.startSim();
        if (QTest::currentTestFailed())
            return;
    } else if (board == "iq only") {
        state.dvbDevice = boardOf(false, "pluto-plus");
    } else if (board == "neither") {
        state.dvbDevice = boardOf(false, "sim-dvbt");
    }
    station.open();

    if (outcome == "hls") {
        QCOMPARE(state.receiveUri, std::optional<QUrl>(hlsUrl));
        QCOMPARE(station.player->opens.size(), 1);
        // The repeater is opened without headers; the authorization header belongs to the board's
        // stream alone.
        QVERIFY(station.player->opens.first().headers.isEmpty());
        QVERIFY(!state.dvbReceiver && !state.iqReceiver);
    } else if (outcome == "board") {
        QVERIFY(state.dvbReceiver && !state.iqReceiver);
        // Tuned to the stored receive settings before anything else.
        QCOMPARE(station.sim->rxFrequencyMhz(), 1255.0);
        // The bandwidth has been to the board and back, so it is compared within 0.001 MHz, that
        // is 1 kHz, and not for equality.
        QVERIFY(qAbs(station.sim->rxBandwidthMhz() - 6.0) < 1e-3);
        QCOMPARE(station.logged("dvb: board receiver"), QStringList{"dvb: board receiver tuned to 1255.0 MHz, 6.0 MHz BW"});
    } else if (outcome == "iq") {
        // IQ reception has both objects: the supervisor that polls, and the receiver whose program
        // turns the samples into a stream.
        QVERIFY(state.dvbReceiver && state.iqReceiver);
        QTRY_VERIFY(state.iqReceiver->isRunning());
        // The stream to play comes from this machine, even when the samples come from a board
        // elsewhere.
        QCOMPARE(state.iqReceiver->streamUri().host(), QString("127.0.0.1"));
    } else {
        QVERIFY(!state.dvbReceiver && !state.receiveUri);
        QCOMPARE(state.message, std::optional<QString>(outcome));
        // Having nothing to receive from is reported as a message but is not a failed stream, so
        // the failure flag stays down.
        QVERIFY(!state.receiveFailed);
        QVERIFY(station.player->opens.isEmpty());
    }
    // The rows that expect a toast are done here, since the last check wants no message at all.
    if (outcome != "hls" && outcome != "board" && outcome != "iq")
        return;
    QVERIFY(!state.receiveFailed);
    QVERIFY(!state.message);
}

// Opening reception in DVB mode only creates the supervisor. The player gets the stream, with the
// board's token, once a poll has seen the receiver locked.
void StationReceiveTest::boardStreamOpensWithTheBoardsToken()
{
    Station station;
    ReceiveState &state = *station.state;
    state.settings.dvbtMode = true;
    sim::BoardSimOptions options;
    // Gives the simulated receiver a signal; without one it would have nothing to lock to.
    options.rxSignal = true;
    station.startSim(options);
    if (QTest::currentTestFailed())
        return;
    station.open();
    QVERIFY(state.dvbReceiver);
    // The receiver passes its acquisition stages, then a poll opens the stream.
    station.clock.advance(5s);
    QTRY_VERIFY(station.sim->rxLocked());
    // Set by hand because this test does not go through create(), which otherwise brings the state
    // to loaded.
    state.loaded = true;
    // Polls until the stream is opened, at most 40 times. If it never is, the count of opens below
    // fails instead of the loop running forever.
    for (int i = 0; i < 40 && station.player->opens.isEmpty(); ++i) {
        auto polled = finish(state.pollRxStatus());
        QTRY_VERIFY(polled->done);
    }
    QCOMPARE(station.player->opens.size(), 1);
    const FakeStationPlayer::Open &opened = station.player->opens.first();
    QCOMPARE(opened.url, state.dvbDevice->rxStream());
    QCOMPARE(opened.headers.size(), 1);
    QCOMPARE(opened.headers.first().first, QByteArray("authorization"));
    QVERIFY(opened.headers.first().second.startsWith("Bearer "));
    QCOMPARE(state.receiveUri, std::optional<QUrl>(opened.url));
    // Opening the board's stream also starts the data receiver and the live-edge chase; closing
    // the supervisor has to end both.
    QVERIFY(state.dataReceiver);
    QVERIFY(state.latencyChase);
    // The wait of 0.25 s belongs to the board's stream at the normal latency setting; the repeater
    // uses 0.5 s and the low latency setting 0.1 s.
    QCOMPARE(station.player->options, (QStringList{"cache-pause-initial=no", "cache-pause-wait=0.25"}));
    QCOMPARE(station.logged("dvb: rx stream opened").size(), 1);

    // Closing the supervisor stops what it opened.
    auto closed = finish(state.closeDvbReceiver());
    QTRY_VERIFY(closed->done);
    QVERIFY(!state.receiveUri && !state.dataReceiver && !state.latencyChase);
    QCOMPARE(station.player->commands.last(), QString("stop"));
}

// The one test here that starts the station through create(), which loads the settings and opens
// reception by itself; hence a receiveUri without a call to open().
void StationReceiveTest::endOfTheRepeaterStreamIsAFailure()
{
    Station station;
    station.host.script["previewStart"] = {QVariant(qint64(7)), std::nullopt};
    ReceiveState &state = *station.state;
    state.create();
    QTRY_VERIFY(state.loaded);
    QVERIFY(state.receiveUri && !state.receiveFailed);
    // The player reports a repeater that went away as the end of its stream.
    emit station.player->endOfStream(true);
    // Checked without waiting: the failure is recorded by the time the emit returns.
    QVERIFY(state.receiveFailed);
    QCOMPARE(state.message, std::optional<QString>(hlsPlaybackToast));
    QCOMPARE(station.logged("rx: player error #1: "), QStringList{"rx: player error #1: the live stream ended"});
}

// The column "failing" is the start of the player command to refuse, except for "tune", where the
// player works and the board does not answer.
void StationReceiveTest::failedOpensShowTheModesText_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("toast");
    QTest::newRow("repeater stream does not load") << false << "loadfile" << hlsPlaybackToast;
    QTest::newRow("previous stream does not stop") << false << "stop" << hlsPlaybackToast;
    // A board nobody answers for: the tuning fails, the supervisor still runs.
    QTest::newRow("dvb tuning fails, the open goes on") << true << "tune" << "Could not tune the board receiver to 1255.0 MHz.";
}

// A failing player marks reception as failed. A failing tuning only shows its message, and the
// supervisor is still made, so the stream can open later.
void StationReceiveTest::failedOpensShowTheModesText()
{
    QFETCH(bool, dvbMode);
    QFETCH(QString, failing);
    QFETCH(QString, toast);
    Station station;
    ReceiveState &state = *station.state;
    state.settings.dvbtMode = dvbMode;
    // A stop is sent only when something is playing, so this row needs a first open that succeeds
    // before the player starts to refuse.
    if (failing == "stop") {
        station.open();
        QVERIFY(state.receiveUri);
    }
    if (failing == "tune")
        state.dvbDevice = boardOf(true, "sim-dvbt");
    station.player->failCommand = [failing](const QString &words) { return words.startsWith(failing); };
    station.open();
    QCOMPARE(state.message, std::optional<QString>(toast));
    if (failing == "tune") {
        QVERIFY(!state.receiveFailed);
        QVERIFY(state.dvbReceiver);
        QCOMPARE(station.logged("dvb: board receiver tuning failed: ").size(), 1);
        return;
    }
    QVERIFY(state.receiveFailed);
    // A stream that would not stop is still the one playing.
    QCOMPARE(state.receiveUri.has_value(), failing == "stop");
}

// The index is a setting of the player that outlives a stream, so the state remembers the last
// value the player accepted and sends only a different one.
void StationReceiveTest::liveStartIndexIsSentOnlyWhenItChanges()
{
    Station station;
    ReceiveState &state = *station.state;
    FakeStationPlayer &player = *station.player;
    const auto indexCommands = [&] { return player.commands.filter("live_start_index"); };

    // A failed attempt is not remembered, and the next open tries again.
    player.failCommand = [](const QString &words) { return words.startsWith("change-list"); };
    station.open();
    // The demuxer's own default, and so the starting value: -3 begins three segments before the
    // end of the live list, -1 at the newest one.
    QCOMPARE(state.hlsLiveStartIndex, -3);
    QCOMPARE(station.logged("latency: "), QStringList{"latency: Could not set HLS live_start_index: change-list failed"});
    // Failing to set the index costs latency, not reception: the stream is opened all the same.
    QVERIFY(state.receiveUri);
    player.failCommand = {};
    // Two opens, one command: the first sends -1 and remembers it, the second finds it unchanged.
    // The refused attempt from before is not in the player's list either.
    station.open();
    station.open();
    QCOMPARE(indexCommands(), QStringList{"change-list demuxer-lavf-o add live_start_index=-1"});
    QCOMPARE(state.hlsLiveStartIndex, -1);
    QCOMPARE(player.options.mid(0, 2), (QStringList{"cache-pause-initial=no", "cache-pause-wait=0.5"}));

    // The board's stream wants -3 again, once.
    state.settings.dvbtMode = true;
    state.settings.dvbtLowLatency = true;
    const QUrl board(QStringLiteral("http://127.0.0.1:9/rx/stream.ts"));
    for (int i = 0; i < 2; ++i) {
        auto opened = finish(state.openDvbStream(board));
        QTRY_VERIFY(opened->done);
    }
    QCOMPARE(indexCommands(), (QStringList{"change-list demuxer-lavf-o add live_start_index=-1",
                                           "change-list demuxer-lavf-o add live_start_index=-3"}));
    // The options pile up over the opens, so only the last two tell what the latest one set.
    QCOMPARE(player.options.mid(player.options.size() - 2),
             (QStringList{"cache-pause-initial=no", "cache-pause-wait=0.1"}));
}

// The chase seeks forward by the cached time less a reserve: 6.0 - 2.5 = 3.5 s for the repeater,
// 0.5 - 0.1 = 0.4 s at low latency, 1.0 - 0.25 = 0.75 s at normal. It acts only above a threshold,
// so 5.0 s and 0.3 s stay as they are.
void StationReceiveTest::chaseSkipsToTheLiveEdge_data()
{
    QTest::addColumn<QString>("stream");  // "repeater", "low latency", "normal"
    QTest::addColumn<double>("cached");
    QTest::addColumn<double>("rangeEnd");
    QTest::addColumn<QString>("seek");  // empty: none
    QTest::newRow("repeater, 6 s cached") << "repeater" << 6.0 << 30.0 << "seek 3.500 relative";
    QTest::newRow("repeater, 5 s cached") << "repeater" << 5.0 << 30.0 << "";
    // The seek may not pass the end of the cached range. From position 10 to an end at 12 there
    // are 2 s, less a margin of 0.02, so 1.98 s instead of 3.5.
    QTest::newRow("repeater, range ends early") << "repeater" << 6.0 << 12.0 << "seek 1.980 relative";
    // Only 0.06 s lie ahead, 0.04 after the margin, which is too little to be worth a seek.
    QTest::newRow("repeater, no room") << "repeater" << 6.0 << 10.06 << "";
    QTest::newRow("low latency, 0.3 s cached") << "low latency" << 0.3 << 30.0 << "";
    QTest::newRow("low latency, 0.5 s cached") << "low latency" << 0.5 << 30.0 << "seek 0.400 relative";
    QTest::newRow("normal, 1 s cached") << "normal" << 1.0 << 30.0 << "seek 0.750 relative";
}

// Follows the chase through its timing: a first look after 2 s, a pause of 1 s after a seek, and
// no more looks once reception is stopped.
void StationReceiveTest::chaseSkipsToTheLiveEdge()
{
    QFETCH(QString, stream);
    QFETCH(double, cached);
    QFETCH(double, rangeEnd);
    QFETCH(QString, seek);
    Station station;
    ReceiveState &state = *station.state;
    FakeStationPlayer &player = *station.player;
    // The player's answers are in place before the stream opens, because the chase starts with it.
    // They stay the same after a seek, so the next look finds the same excess and seeks again.
    player.isPlaying = true;
    player.properties["time-pos"] = "10.000000";
    player.properties["demuxer-cache-state"] =
        QString(R"({"cache-duration":%1,"seekable-ranges":[{"start":0.0,"end":%2}]})").arg(cached).arg(rangeEnd);
    if (stream == "repeater") {
        station.open();
    } else {
        state.settings.dvbtMode = true;
        state.settings.dvbtLowLatency = stream == "low latency";
        auto opened = finish(state.openDvbStream(QUrl("http://127.0.0.1:9/rx/stream.ts")));
        QTRY_VERIFY(opened->done);
    }
    const auto seeks = [&] { return player.commands.filter(QRegularExpression("^seek")); };

    // Nothing is checked in the first two seconds.
    station.clock.advance(1900ms);
    QVERIFY(seeks().isEmpty());
    // Now exactly 2 s after the opening, the moment of the first look.
    station.clock.advance(100ms);
    QCOMPARE(seeks(), seek.isEmpty() ? QStringList{} : QStringList{seek});
    if (seek.isEmpty())
        return;
    // After a seek the chase waits a second before it looks again.
    station.clock.advance(900ms);
    QCOMPARE(seeks().size(), 1);
    station.clock.advance(100ms);
    QCOMPARE(seeks().size(), 2);

    // A stopped chase does nothing more.
    auto stopped = finish(state.stopReceive());
    QTRY_VERIFY(stopped->done);
    // Three seconds would be enough for further seeks if the chase were still running.
    station.clock.advance(3s);
    QCOMPARE(seeks().size(), 2);
}

// An acquisition begins when a status with a signal follows one without. A gain stage without TPS,
// or no stage at all, counts as silence; a signal that was there from the first status gives no
// start to measure, and the station's own transmission is not taken for one.
void StationReceiveTest::signalAfterSilenceStartsAnAcquisition_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("transmitting");
    QTest::addColumn<bool>("begins");
    QTest::newRow("silence, then equaliser stage") << "agc" << "eq" << false << true;
    QTest::newRow("silence, then guard interval with TPS") << "agc" << "gi+tps" << false << true;
    QTest::newRow("silence, then gain stage without TPS") << "agc" << "agc" << false << false;
    QTest::newRow("silence, then equaliser locked without stage") << "none" << "eq-locked" << false << true;
    QTest::newRow("signal from the first status on") << "ts" << "ts" << false << false;
    QTest::newRow("the station's own transmission") << "agc" << "fec" << true << false;
}

// Feeds three prepared statuses through pollRxStatus() and looks for the timing line that marks
// the start of an acquisition.
void StationReceiveTest::signalAfterSilenceStartsAnAcquisition()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, transmitting);
    QFETCH(bool, begins);
    Station station;
    ReceiveState &state = *station.state;
    state.settings.dvbtMode = true;
    state.loaded = true;
    state.dvbTransmitting = transmitting;
    // A global outside the Station, so it is set around the polls and cleared again before the
    // checks.
    verboseDiagnosticsSetting = true;
    // Turns a word from the table into a status: the part before "+" is the lock stage, so
    // "gi+tps" is stage "gi" with valid TPS; "eq-locked" sets the flag without a stage, and "none"
    // leaves the status empty.
    const auto statusOf = [](const QString &kind) {
        DvbRxStatus status;
        if (kind == "eq-locked") {
            status.eqLocked = true;
        } else if (kind != "none") {
            status.lockStage = parseDvbLockStage(Json(kind.section('+', 0, 0).toStdString()));
            if (kind.endsWith("+tps")) {
                status.tps = DvbTps{};
                status.tps->valid = true;
            }
        }
        return status;
    };
    // One status per poll; more polls than entries would take from an empty list. The second comes
    // twice to show that a signal that stays starts only one acquisition.
    QList<DvbRxStatus> statuses{statusOf(first), statusOf(second), statusOf(second)};
    DvbReceiver::Operations operations;
    operations.readStatus = [&statuses]() -> QCoro::Task<DvbRxStatus> { co_return statuses.takeFirst(); };
    operations.openStream = []() -> QCoro::Task<> { co_return; };
    operations.stopStream = []() -> QCoro::Task<> { co_return; };
    // Put in directly instead of through openReceive(), so the statuses come from the list and no
    // board is needed.
    state.dvbReceiver = std::make_unique<DvbReceiver>(operations);
    for (int i = 0; i < 3; ++i) {
        auto polled = finish(state.pollRxStatus());
        QTRY_VERIFY(polled->done);
    }
    verboseDiagnosticsSetting = false;
    QCOMPARE(station.logged("dvb-timing: start: signal appeared").size(), begins ? 1 : 0);
    // Silence is tracked whether or not an acquisition was logged, also during the station's own
    // transmission.
    QCOMPARE(state.rxWasSilent, std::optional<bool>(second == "agc"));
}

// Scans a frame with a drawn time stamp and follows the figures to the log and the screen, then
// switches the latency tools off.
void StationReceiveTest::latencyScanReadsTheStamp()
{
    Station station;
    ReceiveState &state = *station.state;
    FakeStationPlayer &player = *station.player;
    state.settings.latencyTools = true;
    station.open();
    QImage frame(1280, 720, QImage::Format_ARGB32);
    frame.fill(QColor(30, 60, 90));
    // The stamp says the frame was made 1234 ms before the fixed wall clock.
    drawLatencyStamp(frame, wallNow - 1234);
    player.frame = frame;
    player.size = frame.size();
    player.at = 20.0;
    // Half a second beyond the playing position, which is the buffer of 500 ms expected below.
    player.bufferedTo = 20.5;

    auto scanned = finish(state.scanRxLatency());
    QTRY_VERIFY(scanned->done);
    // The stamp resolves 10 ms, so an age of 1234 ms reads as one of the neighbouring steps.
    QVERIFY(state.shownLatencyMs == 1230 || state.shownLatencyMs == 1240);
    QCOMPARE(state.shownBufferMs, std::optional<qint64>(500));
    QCOMPARE(state.videoLatencyMs, state.shownLatencyMs);
    const QString delta = QString::number(*state.shownLatencyMs);
    // chain_ms is the latency without the player's buffer, for example 1240 - 500 = 740.
    QCOMPARE(station.logged("latency: "),
             QStringList{QString("latency: path=repeater-hls platform=linux profile=repeater-low-latency delta_ms=%1 "
                                 "buf_ms=500 chain_ms=%2")
                             .arg(delta)
                             .arg(*state.shownLatencyMs - 500)});
    // Both 1230 and 1240 ms round to 1.2 s, so the text is the same for either reading.
    QCOMPARE(state.videoLatencyText(), "RX latency 1.2s");

    // Within 5 s no second line; a frame without a stamp keeps the median.
    player.frame = QImage(1280, 720, QImage::Format_ARGB32);
    player.frame->fill(Qt::black);
    // Enough virtual time for the next scan to start from its timer; the wait that follows lets it
    // finish.
    station.clock.advance(350ms);
    QTRY_VERIFY(!state.scanningLatency);
    QCOMPARE(station.logged("latency: ").size(), 1);
    QVERIFY(state.shownLatencyMs);

    // With the latency tools off the figures go, once.
    state.settings.latencyTools = false;
    // The first scan with the tools off clears the figures and asks for one redraw. The second
    // finds nothing to clear and must not ask again, or the screen would be rebuilt at every scan.
    const int rebuilds = station.rebuilds;
    auto off = finish(state.scanRxLatency());
    QTRY_VERIFY(off->done);
    QVERIFY(!state.shownLatencyMs && !state.shownBufferMs && !state.videoLatencyMs);
    QCOMPARE(station.rebuilds, rebuilds + 1);
    auto again = finish(state.scanRxLatency());
    QTRY_VERIFY(again->done);
    QCOMPARE(station.rebuilds, rebuilds + 1);
    QCOMPARE(state.videoLatencyText(), QString());
}

// With reception switched off, neither the open, the status poll nor the latency scan may reach
// the player or write to the log, although mode, board and latency tools would call for all of
// them.
void StationReceiveTest::noReceiveOpensNothing()
{
    Station station(true);
    ReceiveState &state = *station.state;
    state.settings.latencyTools = true;
    state.settings.dvbtMode = true;
    state.dvbDevice = boardOf(true, "sim-dvbt");
    station.open();
    state.loaded = true;
    auto polled = finish(state.pollRxStatus());
    auto scanned = finish(state.scanRxLatency());
    QTRY_VERIFY(polled->done && scanned->done);
    QVERIFY(!state.dvbReceiver && !state.receiveUri && !state.message);
    QVERIFY(station.player->commands.isEmpty() && station.player->options.isEmpty());
    QVERIFY(station.log.isEmpty());
}

// A long stream resumes one second before its end, 30 - 1 = 29 s, and is then unpaused. With a
// length of 1 s there is nothing to seek in, so it is stopped and loaded anew. A refused seek is
// not recorded, and no unpause follows it.
void StationReceiveTest::resumeReturnsToTheLiveEdge_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<bool>("failed");
    const QString load = "loadfile " + hlsUrl.toString();
    QTest::newRow("long stream seeks") << 30.0 << "" << QStringList{"seek 29.000 absolute", "set pause no"} << false;
    QTest::newRow("short stream reopens") << 1.0 << "" << QStringList{"stop", load} << false;
    QTest::newRow("seek fails") << 30.0 << "seek" << QStringList{} << true;
}

void StationReceiveTest::resumeReturnsToTheLiveEdge()
{
    QFETCH(double, duration);
    QFETCH(QString, failing);
    QFETCH(QStringList, commands);
    QFETCH(bool, failed);
    Station station;
    ReceiveState &state = *station.state;
    station.open();
    // Drops the commands of the first open, so that only those of the resume are compared.
    station.player->commands.clear();
    station.player->length = duration;
    if (!failing.isEmpty())
        station.player->failCommand = [failing](const QString &words) { return words.startsWith(failing); };
    auto resumed = finish(state.resumeReceive());
    QTRY_VERIFY(resumed->done);
    QCOMPARE(station.player->commands.filter(QRegularExpression("^(seek|set|stop|loadfile)")), commands);
    QCOMPARE(state.receiveFailed, failed);
    QCOMPARE(state.message, failed ? std::optional<QString>(liveEdgeToast) : std::nullopt);
}

// An empty "stored" means the setting must stay without a port, and an empty toast that no message
// is shown.
void StationReceiveTest::rxPortIsStoredOnlyOnceTheBoardTookIt_data()
{
    QTest::addColumn<QString>("board");  // "sim" or "dead"
    QTest::addColumn<std::optional<int>>("stored");
    QTest::addColumn<QString>("toast");
    QTest::newRow("board takes RX2") << "sim" << std::optional<int>(2) << "";
    QTest::newRow("board unreachable") << "dead" << std::optional<int>() << "Could not switch to RX2. Check the board and network.";
}

// While the board is being asked, the chosen port is only pending. It reaches the settings and the
// saved preferences if the board accepts it, and is dropped with a message if not.
void StationReceiveTest::rxPortIsStoredOnlyOnceTheBoardTookIt()
{
    QFETCH(QString, board);
    QFETCH(std::optional<int>, stored);
    QFETCH(QString, toast);
    Station station;
    ReceiveState &state = *station.state;
    state.settings.dvbtMode = true;
    if (board == "sim") {
        station.startSim();
        if (QTest::currentTestFailed())
            return;
    } else {
        state.dvbDevice = boardOf(true, "sim-dvbt");
    }
    auto switched = launch(state.setRxPort(2));
    // Seen right after the launch, before the board can have answered, so the screen can show the
    // choice at once.
    QCOMPARE(state.pendingRxPort, std::optional<int>(2));
    QVERIFY(!state.settings.dvbtRx.rfPort());
    QTRY_VERIFY(switched->done);
    QVERIFY(!state.pendingRxPort);
    QCOMPARE(state.settings.dvbtRx.rfPort(), stored);
    QCOMPARE(state.message.value_or(QString()), toast);
    // The receive settings are saved as JSON text. A missing preference reads as empty text here,
    // so the check below also covers the case where nothing was saved.
    const std::optional<PreferenceValue> saved = station.preferences->value("dvbtRx");
    const QString text = saved && std::holds_alternative<QString>(*saved) ? std::get<QString>(*saved) : QString();
    QCOMPARE(text.contains("\"rf_port\":2"), stored.has_value());
    if (station.sim)
        QCOMPARE(station.sim->rxPort(), 2);
}

// The board cannot give IQ samples while it transmits, so the receiver is created but held back,
// and started and stopped again around the transmission.
void StationReceiveTest::boardIqWaitsOutTheBoardsTransmission()
{
    Station station;
    ReceiveState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.dvbtRx = receiveFrom(DvbRxSource::boardIq);
    state.dvbDevice = boardOf(false, "pluto-plus");
    state.dvbTransmitting = true;
    station.open();
    // Made and suspended before it was started: the program never ran.
    QVERIFY(state.iqReceiver);
    QVERIFY(!state.iqReceiver->isRunning());
    // A poll would normally start the program; while the receiver is suspended it must not.
    auto polled = finish(state.dvbReceiver->poll(station.clock.now()));
    QTRY_VERIFY(polled->done);
    QVERIFY(!state.iqReceiver->isRunning());

    // The end of the transmission lets it run; the next one stops it again.
    state.dvbTransmitting = false;
    // Resuming only lifts the suspension; it is the next poll that starts the program.
    state.resumeIqReception();
    auto again = finish(state.dvbReceiver->poll(station.clock.now()));
    QTRY_VERIFY(again->done);
    QTRY_VERIFY(state.iqReceiver->isRunning());
    auto suspended = finish(state.suspendBoardIqReception());
    QTRY_VERIFY(suspended->done);
    QVERIFY(!state.iqReceiver->isRunning());
}

// Supplies main() with an application object and runs the slots. The .moc include below is needed
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(StationReceiveTest)
#include "tst_station_receive.moc"
