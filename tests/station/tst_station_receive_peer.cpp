// The reception road with libmpv and real peers on loopback: the simulated
// board's receive stream (which lets only the paired token in) and the
// latency stamp in it, a local nginx serving HLS as the repeater, and IQ
// reception through the stand-in receiver program and the local relay.

#include "station/mpv_player.h"
#include "station/station_screen_state.h"

#include "fake_secure_store.h"
#include "latency_stamp_drawing.h"
#include "peer_process.h"
#include "rtmp_ingest.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/mpv_library.h"
#include "foundation/preferences_store.h"
#include "messenger.h"

#include "station/station_theme.h"
#include "station/station_view_model.h"

#include <QtTest>

#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// A separate loopback address for the simulated board. The same address, as text, is the key under
// which the board test stores the pairing token.
const QHostAddress simAddress(QStringLiteral("127.0.12.42"));
// Both ends of the latency measurement are fixed: this value is drawn into the picture, and the
// station's wall clock answers 1234 ms more, so the expected difference does not depend on when
// the test runs.
constexpr std::int64_t stampMs = 1'781'000'123'450;

// Makes selected steps of the screen state callable from the tests, which can then open reception
// or run one poll or scan without going through the whole start-up.
class PeerState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    using StationScreenState::openReceive;
    using StationScreenState::pollRxStatus;
    using StationScreenState::scanRxLatency;
};

// A transport stream of `seconds` made by ffmpeg from `input` arguments.
QByteArray encode(const QTemporaryDir &folder, const QStringList &input, int seconds)
{
    // The name is fixed, so a second call with the same folder overwrites the first result. The IQ
    // test builds this path again to hand the file to the receiver program.
    const QString path = folder.filePath(QStringLiteral("programme.ts"));
    // The input arguments come before -t, which makes the limit apply to the output; a looped
    // still picture would otherwise never end. With -r 25 and -g 25 there is a key frame at least
    // once a second, where a decoder can start.
    test::PeerProcess ffmpeg("ffmpeg", QStringList{"-hide_banner", "-loglevel", "error"} + input
                                           + QStringList{"-t", QString::number(seconds), "-r", "25", "-c:v", "libx264",
                                                         "-preset", "ultrafast", "-crf", "18", "-g", "25", "-pix_fmt",
                                                         "yuv420p", "-f", "mpegts", "-y", path});
    // A timeout and an unreadable file both give an empty array, so callers check for that before
    // going on.
    if (!ffmpeg.finishedWithin(120000))
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything a screen state needs, wired for one test. The order of the members matters: they are
// destroyed in reverse, so the state goes before the clock, stores, messenger and log that it
// reaches through plain pointers and a captured this.
struct Station {
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    FakeSecureStore secrets;
    Messenger messenger;
    SteadyClock clock;
    // Not owned here: the player is handed over to the state, and this pointer is kept to read its
    // position and watch its signals.
    MpvPlayer *player = nullptr;
    std::unique_ptr<QWidget> view;
    QStringList log;
    std::unique_ptr<PeerState> state;

    explicit Station(QUrl repeaterHls = {})
    {
        MpvLibrary::ensureInitialized();
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &clock;
        services.preferences = preferences.get();
        services.secrets = &secrets;
        services.messenger = &messenger;
        auto receive = std::make_unique<MpvPlayer>(MpvPlayer::Options{true, false});
        // Taken before the move below, which leaves the unique_ptr empty.
        player = receive.get();
        services.player = std::move(receive);
        services.effects = std::make_unique<MpvPlayer>(MpvPlayer::Options{false, false});
        // The tag becomes the start of each line, which is what the tests' "^latency: " filter
        // matches.
        services.log = [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.receptionOff = false;
        services.repeaterHls = std::move(repeaterHls);
        services.onAirCli = QStringLiteral(FAKE_ONAIR_CLI);
        services.wallClockMs = [] { return stampMs + 1234; };
        state = std::make_unique<PeerState>(std::move(services));
        // The picture is drawn by libmpv's software renderer into this view.
        view.reset(player->createVideoView());
        view->resize(320, 180);
    }

    void open()
    {
        // Only the end of the task is checked, so what was opened has to be read from the state or
        // the player afterwards.
        auto opened = finish(state->openReceive(), 30000);
        QVERIFY(opened->done);
    }

    // Drives the receiver poll as the screen's timer does, until the player
    // has shown half a second.
    bool pollUntilPlaying()
    {
        // Set by hand because the tests that use this helper open reception directly and do not
        // run create().
        state->loaded = true;
        std::shared_ptr<Outcome<void>> polling;
        return QTest::qWaitFor(
            [&] {
                // One poll at a time: the next is launched only when the previous has ended. The
                // outcome is held outside the lambda so that it lasts from one check to the next.
                if (!polling || polling->done)
                    polling = launch(state->pollRxStatus());
                return player->position() > 0.5;
            },
            60000);
    }

    ~Station()
    {
        // Shutdown finishes asynchronously, so the event loop has to keep running until the state
        // reports it done, for at most 30 seconds.
        state->teardown();
        (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 30000);
        // Released by hand while the state still exists. Left to member order, the view would be
        // destroyed after the state that took over its player.
        view.reset();
    }
};

}  // namespace

// Qt Test runs the private slots in this order. Each builds its own Station, so no screen state
// passes from one test to the next.
class StationReceivePeerTest : public QObject {
    Q_OBJECT
private slots:
    void boardStreamPlaysAndItsStampIsRead();
    void repeaterHlsPlays();
    void unreachableRepeaterIsAPlayerError();
    void aRepeaterStreamThatFailsToLoadPlaysNothing();
    void iqSourceReachesThePlayerThroughTheRelay();
};

void StationReceivePeerTest::boardStreamPlaysAndItsStampIsRead()
{
    QTemporaryDir folder;
    QImage picture(1280, 720, QImage::Format_ARGB32);
    picture.fill(QColor(40, 80, 120));
    // The still picture is looped into the video, so each frame carries the same stamp and it does
    // not matter which one the scan catches.
    drawLatencyStamp(picture, stampMs);
    const QString png = folder.filePath("stamped.png");
    QVERIFY(picture.save(png));
    const QByteArray ts = encode(folder, {"-loop", "1", "-i", png}, 4);
    QVERIFY(!ts.isEmpty());

    Station station;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.rxSignal = true;
    sim::BoardSim sim(options, station.clock, station.clock);
    QString error;
    QVERIFY2(sim.start(&error), qPrintable(error));
    sim.setRxStreamFile(ts);
    PeerState &state = *station.state;
    // The token has to be stored before connecting, under the address the board answers on.
    state.dvb.setToken(simAddress.toString(), sim.addPairing("station"));
    auto described = finish(state.dvb.connect(sim.descriptionUrl()));
    QVERIFY2(described->value, qPrintable(described->errorText()));
    // The device and the settings are filled in directly, and before open(), since this test skips
    // the screen's start-up.
    state.dvbDevice = *described->value;
    state.settings.dvbtMode = true;
    state.settings.latencyTools = true;

    station.open();
    QVERIFY(state.dvbReceiver);
    QVERIFY2(station.pollUntilPlaying(), qPrintable(station.log.join('\n')));
    QCOMPARE(state.receiveUri, std::optional<QUrl>(state.dvbDevice->rxStream()));
    // The player and the broadcast-data reader, both let in by the token.
    QTRY_COMPARE(sim.rxStreamClients(), 2);

    // The clock reads 1781000124684 against a stamp of 1781000123450, a difference of 1234 ms. The
    // pattern accepts the tens on either side, 1230 and 1240, while the buffer and chain figures
    // vary from run to run and need only be numbers.
    const QRegularExpression line(
        R"(^latency: path=dvbt platform=linux profile=dvbt-normal delta_ms=12[34]0 buf_ms=\d+ chain_ms=\d+$)");
    std::shared_ptr<Outcome<void>> scanning;
    const bool logged = QTest::qWaitFor(
        [&] {
            // A scan may end without a reading, so another is launched each time one finishes,
            // until a latency line is logged or 30 seconds pass.
            if (!scanning || scanning->done)
                scanning = launch(state.scanRxLatency());
            return !station.log.filter(QRegularExpression("^latency: ")).isEmpty();
        },
        30000);
    QVERIFY2(logged, qPrintable(station.log.join('\n')));
    const QStringList lines = station.log.filter(QRegularExpression("^latency: "));
    QVERIFY2(line.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    QVERIFY(state.shownLatencyMs == 1230 || state.shownLatencyMs == 1240);
}

void StationReceivePeerTest::repeaterHlsPlays()
{
    RtmpIngest nginx;
    QVERIFY(nginx.start());
    // With -re ffmpeg sends at the pace of real time, as a live source would. The key frame every
    // 25 frames gives the HLS segmenter a place to cut each second.
    test::PeerProcess publisher(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
                   "-f", "lavfi", "-i", "sine=frequency=700", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "flv",
                   QString("rtmp://127.0.0.1:%1/live/test").arg(nginx.port)});
    // The playlist appears only after the published stream has reached nginx, so the station is
    // not started before there is something to open.
    QVERIFY(test::waitUntil([&] { return QFile::exists(nginx.playlist("test")); }, 30000));

    // The whole screen's start-up, which ends by opening reception.
    Station station(QUrl(nginx.playlistUrl("test")));
    ScriptedHost host{station.messenger, publisherMethodChannelName,
                      {publisherStateChannelName, publisherPreviewChannelName}};
    // The scripted answer has to be in place before create() runs the start-up.
    host.script["previewStart"] = {QVariant(qint64(5)), std::nullopt};
    PeerState &state = *station.state;
    state.create();
    QVERIFY(QTest::qWaitFor([&] { return state.loaded; }, 30000));
    QCOMPARE(state.receiveUri, std::optional<QUrl>(QUrl(nginx.playlistUrl("test"))));
    QVERIFY2(QTest::qWaitFor([&] { return station.player->position() > 0.5; }, 60000),
             qPrintable(station.log.join('\n')));
    // The player took the live start index.
    QCOMPARE(state.hlsLiveStartIndex, -1);
    QVERIFY2(station.log.filter("live_start_index").isEmpty(), qPrintable(station.log.join('\n')));
    QVERIFY(state.latencyChase);

    // The repeater goes away: the stream is counted as failed, and the stall
    // watchdog opens it again.
    publisher.stop();
    nginx.stop();
    QVERIFY2(QTest::qWaitFor([&] { return state.receiveFailed; }, 60000), qPrintable(station.log.join('\n')));
    QCOMPARE(state.message, std::optional<QString>(hlsPlaybackToast));
    QVERIFY2(QTest::qWaitFor([&] { return state.reconnectAttempt > 0; }, 60000), qPrintable(station.log.join('\n')));
}

void StationReceivePeerTest::unreachableRepeaterIsAPlayerError()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    // The port must be read before close(), because a server that is not listening reports 0. Once
    // closed, nothing accepts connections on it and the player's request is refused.
    const QUrl url(QString("http://127.0.0.1:%1/hls/gone.m3u8").arg(closed.serverPort()));
    closed.close();
    Station station(url);
    QSignalSpy errors(station.player, &StationPlayer::errorOccurred);
    station.open();
    // An open that ends in an error is a player error, which marks
    // reception failed so that the stall watchdog reopens it.
    QVERIFY(errors.wait(30000));
}

// The whole screen opens a repeater stream that cannot load: the player's
// open answered before the stream failed, yet nothing plays, so the badge
// does not say the downlink works and there is nothing to capture.
void StationReceivePeerTest::aRepeaterStreamThatFailsToLoadPlaysNothing()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
    const QUrl url(QString("http://127.0.0.1:%1/hls/gone.m3u8").arg(closed.serverPort()));
    closed.close();
    Station station(url);
    ScriptedHost host{station.messenger, publisherMethodChannelName,
                      {publisherStateChannelName, publisherPreviewChannelName}};
    host.script["previewStart"] = {QVariant(qint64(5)), std::nullopt};
    PeerState &state = *station.state;
    state.create();
    QVERIFY(QTest::qWaitFor([&] { return state.loaded; }, 30000));
    QCOMPARE(state.receiveUri, std::optional<QUrl>(url));
    QVERIFY2(QTest::qWaitFor([&] { return state.receiveFailed; }, 30000), qPrintable(station.log.join('\n')));
    QCOMPARE(state.message, std::optional<QString>(hlsPlaybackToast));
    const StationView view = stationView(StationSnapshot::of(state));
    // The badge still names the repeater path after the failure; its colour is what must differ
    // from the accent.
    QCOMPARE(view.badgeText, QStringLiteral("REPEATER DOWNLINK"));
    QVERIFY(view.badgeColor != station_colors::accent);
    QCOMPARE(view.video, VideoContent::progress);
    QVERIFY(!state.captureEnabled());
}

void StationReceivePeerTest::iqSourceReachesThePlayerThroughTheRelay()
{
    QTemporaryDir folder;
    const QByteArray ts = encode(folder, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25"}, 10);
    QVERIFY(!ts.isEmpty());
    // The variables must be set before reception opens, because a child process takes its
    // environment when it starts.
    qputenv("FAKE_ONAIR_TS", QFile::encodeName(folder.filePath("programme.ts")));
    // An eighth of the file's size, for example 500,000 for a file of 4,000,000 bytes. Read as
    // bytes per second, that sends the ten-second clip in eight, a little faster than it plays.
    qputenv("FAKE_ONAIR_TS_RATE", QByteArray::number(ts.size() / 8));

    Station station;
    PeerState &state = *station.state;
    state.settings.dvbtMode = true;
    DvbIqReceive::Fields fields;
    fields.source = DvbRxSource::rtlSdr;
    fields.bandwidthMhz = 2.0;
    state.settings.dvbtRx = DvbIqReceive(fields);
    station.open();
    QVERIFY(state.iqReceiver);
    const bool playing = station.pollUntilPlaying();
    // Cleared before the result is checked: a failed QVERIFY2 returns at once and would leave the
    // variables set for the rest of the process.
    qunsetenv("FAKE_ONAIR_TS");
    qunsetenv("FAKE_ONAIR_TS_RATE");
    QVERIFY2(playing, qPrintable(station.log.join('\n')));
    // The player is given a local HTTP-style path instead of the radio source. The port is left
    // out of the comparison.
    QCOMPARE(state.receiveUri->host(), QString("127.0.0.1"));
    QCOMPARE(state.receiveUri->path(), QString("/stream.ts"));
}

// With Qt Widgets in use this macro creates a QApplication, which the video view needs. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(StationReceivePeerTest)
#include "tst_station_receive_peer.moc"
