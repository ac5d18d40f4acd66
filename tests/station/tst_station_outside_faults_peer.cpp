// Fault drills for the station with its outside peers on loopback: the
// repeater's ingest goes away and comes back, the outside receiver program
// keeps crashing, and the Secret Service is locked when the station starts.
// Each drill checks what the operator is shown, then that nothing the
// operator keeps was lost: the station transmits again without a restart,
// the settings file is the same byte for byte, the stream key and the board
// pairing are still stored, and recordings still read.

#include "station/mpv_player.h"
#include "station/station_screen_state.h"
#include "station/station_view_model.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "login_keyring.h"
#include "peer_process.h"
#include "repeater_transmitter.h"
#include "rtmp_ingest.h"
#include "scripted_host.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "foundation/http_exchange.h"
#include "foundation/mpv_library.h"
#include "foundation/preferences_store.h"
#include "foundation/retry_policy.h"
#include "foundation/secure_store.h"
#include "messenger.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QDir>
#include <QTemporaryDir>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress iqBoardAddress(QStringLiteral("127.0.71.3"));
const QHostAddress lockedBoardAddress(QStringLiteral("127.0.71.4"));
const QString streamKey = QStringLiteral("drill-stream-key-4711");
// A recording the station made before the drill.
const QString earlierRecording = QStringLiteral("TOLVEX 2026-12-01 10-00-00.mkv");

// Every file of a folder by its name and a digest of its bytes.
QStringList folderDigest(const QString &path)
{
    QStringList files;
    for (const QFileInfo &info : QDir(path).entryInfoList(QDir::Files, QDir::Name)) {
        QFile file(info.filePath());
        files << info.fileName() + u'='
                     + QString::fromLatin1(file.open(QIODevice::ReadOnly)
                                               ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                                     .toHex()
                                               : QByteArray("unreadable"));
    }
    return files;
}

// The codec of the first video stream ffprobe reads from a file; empty when
// it reads none.
QString videoCodec(const QString &path)
{
    test::PeerProcess ffprobe("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name", "-of", "csv=p=0", path});
    if (!ffprobe.finishedWithin(30000))
        return {};
    // A transport stream lists its stream once per programme as well.
    return QString::fromUtf8(ffprobe.output()).trimmed().section(u'\n', 0, 0).trimmed();
}

// A few seconds of test picture encoded by ffmpeg into `path`, in the
// container its name ends with.
bool encode(const QString &path, int seconds)
{
    test::PeerProcess ffmpeg("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc2=size=320x180:rate=25", "-t", QString::number(seconds), "-c:v",
                                        "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-y",
                                        path});
    return ffmpeg.finishedWithin(120000);
}

// True while a process of that id exists, a zombie included.
bool processExists(qint64 pid)
{
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

QList<qint64> pidsIn(const QString &path)
{
    QFile file(path);
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.trimmed().isEmpty())
            pids << line.trimmed().toLongLong();
    return pids;
}

class DrillState : public StationScreenState {
public:
    using StationScreenState::StationScreenState;
    using StationScreenState::pollRxStatus;

    // The operator closes the settings dialog without saving.
    int settingsDialogs = 0;
    QCoro::Task<> runSettingsDialog() override
    {
        ++settingsDialogs;
        co_return;
    }
};

// The station as it starts: settings read from its folder, its secrets from
// the given store, the publisher channels answered by a scripted host.
struct DrillStation {
    QTemporaryDir folder;
    QTemporaryDir videos;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName, publisherPreviewChannelName}};
    std::unique_ptr<DrillState> state;
    MpvPlayer *mpv = nullptr;
    // libmpv draws into this view with its software renderer; without one
    // it has nowhere to put a picture.
    std::unique_ptr<QWidget> videoView;
    FakeStationPlayer *fakePlayer = nullptr;
    QStringList log;
    // Each toast as the view showed it, in order.
    QStringList toasts;

    DrillStation() { host.script["previewStart"] = {QVariant(qint64(5)), std::nullopt}; }

    // Keeps the settings the station starts with, and a recording made
    // before, in the station's folders.
    bool prepare(SecureStore &secrets, const std::function<void(StationSettings &)> &configure)
    {
        StationSettings settings(*preferences, secrets);
        settings.callsign = QStringLiteral("N0CALL");
        settings.streamKey = streamKey;
        configure(settings);
        if (!finish(settings.save(), 30000)->value)
            return false;
        return encode(videos.filePath(earlierRecording), 2);
    }

    // Makes the screen and runs its whole start-up.
    bool start(SecureStore &secrets, Clock &clock, TimerSource &timers, bool realPlayer, QUrl repeaterHls = {})
    {
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &timers;
        services.preferences = preferences.get();
        services.secrets = &secrets;
        services.messenger = &messenger;
        if (realPlayer) {
            MpvLibrary::ensureInitialized();
            auto player = std::make_unique<MpvPlayer>(MpvPlayer::Options{true, false});
            mpv = player.get();
            videoView.reset(player->createVideoView());
            videoView->resize(320, 180);
            services.player = std::move(player);
            services.effects = std::make_unique<MpvPlayer>(MpvPlayer::Options{false, false});
        } else {
            auto player = std::make_unique<FakeStationPlayer>();
            fakePlayer = player.get();
            services.player = std::move(player);
            services.effects = std::make_unique<FakeStationPlayer>();
        }
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [this](const QString &tag, const QString &text) { log << tag + ": " + text; };
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.receptionOff = false;
        services.repeaterHls = std::move(repeaterHls);
        services.onAirCli = QStringLiteral(FAKE_ONAIR_CLI);
        state = std::make_unique<DrillState>(std::move(services));
        const QString videosPath = videos.path();
        state->recorder.directory = [videosPath] { return videosPath; };
        QObject::connect(state.get(), &StationScreenState::rebuild, [this] {
            if (state->message && (toasts.isEmpty() || toasts.last() != *state->message))
                toasts << *state->message;
        });
        state->create();
        return QTest::qWaitFor([this] { return state->loaded; }, 60000);
    }

    StationView view() const { return stationView(StationSnapshot::of(*state)); }

    ~DrillStation()
    {
        if (state && !state->shutdownFinished()) {
            state->teardown();
            (void)QTest::qWaitFor([this] { return state->shutdownFinished(); }, 30000);
        }
        videoView.reset();
    }
};

// Goes on air as the operator does in DVB mode: holds the press until the
// board transmits, then lets go; true when the board was on the air and is
// disarmed again.
bool transmitOnce(DrillStation &station, VirtualClock &clock, sim::BoardSim &board)
{
    DrillState &state = *station.state;
    station.host.calls.clear();
    state.cameraOn = false;
    state.pressDvbPtt();
    if (!QTest::qWaitFor([&] { return station.host.last(QStringLiteral("start")).has_value(); }, 20000))
        return false;
    station.host.send(publisherStateChannelName, QStringLiteral("streaming"));
    if (!QTest::qWaitFor([&] { return state.ptt.state() == Connection::streaming && !state.pttBusy; }, 20000))
        return false;
    if (!board.onAir())
        return false;
    clock.advance(500ms);
    state.dvbPttUp();
    return QTest::qWaitFor([&] { return !state.pttBusy && !board.armed() && !state.ptt.busy(); }, 20000);
}

}  // namespace

class StationOutsideFaultsPeerTest : public QObject {
    Q_OBJECT
private slots:
    void repeaterIngestGoesAwayAndComesBack();
    void receiverProgramKeepsCrashing();
    void secretServiceLockedAtStart();
};

// nginx, the repeater, is killed while the station receives its HLS and
// transmits to its ingest; it comes back on the same ports.
void StationOutsideFaultsPeerTest::repeaterIngestGoesAwayAndComesBack()
{
    RtmpIngest nginx;
    QVERIFY(nginx.start());
    // The repeater's programme the station receives: another station's feed.
    const auto feed = [&nginx] {
        return std::make_unique<test::PeerProcess>(
            "ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc2=size=320x180:rate=25", "-f", "lavfi", "-i", "sine=frequency=700", "-c:v",
                                  "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                  "-f", "flv", QStringLiteral("rtmp://127.0.0.1:%1/live/feed").arg(nginx.port)});
    };
    auto feeding = feed();
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(nginx.playlist("feed")); }, 30000));

    FakeSecureStore secrets;
    SteadyClock clock;
    DrillStation station;
    QVERIFY(station.prepare(secrets, [](StationSettings &) {}));
    const QStringList settingsBefore = folderDigest(station.folder.path());
    const QStringList videosBefore = folderDigest(station.videos.path());
    const auto secretsBefore = secrets.entries;
    QVERIFY(station.start(secrets, clock, clock, true, QUrl(nginx.playlistUrl("feed"))));
    DrillState &state = *station.state;
    QCOMPARE(state.receiveUri, std::optional<QUrl>(QUrl(nginx.playlistUrl("feed"))));
    QVERIFY2(QTest::qWaitFor([&] { return station.mpv->position() > 0.5; }, 60000), qPrintable(station.log.join('\n')));
    // The operator records what the repeater sends, across the outage.
    QVERIFY(finish(state.toggleRecording(), 30000)->value);
    QVERIFY2(state.recorder.isRecording(), qPrintable(state.message.value_or(QString())));

    // The station keys up towards the repeater.
    const QUrl endpoint(QStringLiteral("rtmp://127.0.0.1:%1/live/N0CALL").arg(nginx.port));
    RepeaterTransmitter transmitter;
    transmitter.start(endpoint);
    QTRY_COMPARE_WITH_TIMEOUT(transmitter.ptt().state(), Connection::streaming, 30000);
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(nginx.playlist("N0CALL")); }, 30000));

    nginx.stop();
    // The transmitting side: the controller ends the transmission as
    // failed with its sentence, and receive audio comes back.
    QTRY_COMPARE_WITH_TIMEOUT(transmitter.ptt().state(), Connection::failed, 30000);
    qInfo().noquote() << "the operator sees:" << transmitter.ptt().message().value_or(QString());
    QCOMPARE(transmitter.ptt().message(), std::optional<QString>(QStringLiteral("Publisher disconnected.")));
    QTRY_VERIFY_WITH_TIMEOUT(!transmitter.ptt().busy() && !transmitter.ptt().stopping(), 30000);
    QCOMPARE(transmitter.transmitCalls(), (QList<bool>{true, false}));
    // The receiving side: playback failed, said once as the toast, and the
    // stall watchdog starts reopening.
    QVERIFY2(QTest::qWaitFor([&] { return state.receiveFailed; }, 60000), qPrintable(station.log.join('\n')));
    QCOMPARE(state.message, std::optional<QString>(hlsPlaybackToast));
    QCOMPARE(station.view().toast.value_or(ToastView{}).text, hlsPlaybackToast);
    QVERIFY2(QTest::qWaitFor([&] { return state.reconnectAttempt > 0; }, 60000), qPrintable(station.log.join('\n')));

    // What the ingest recorded of the cut transmission still reads.
    QTemporaryDir ingestCopies;
    const QString cut = ingestCopies.filePath(QStringLiteral("cut.flv"));
    QVERIFY(QFile::rename(nginx.recording("N0CALL"), cut));
    QCOMPARE(videoCodec(cut), QStringLiteral("h264"));

    const quint16 port = nginx.port;
    const quint16 httpPort = nginx.httpPort;
    QVERIFY(nginx.restart());
    QCOMPARE(nginx.port, port);
    QCOMPARE(nginx.httpPort, httpPort);
    // The other station's feed comes back with the repeater.
    feeding = feed();

    // The next transmission goes out without a restart, and the ingest has it.
    transmitter.start(endpoint);
    QTRY_COMPARE_WITH_TIMEOUT(transmitter.ptt().state(), Connection::streaming, 30000);
    QVERIFY(!transmitter.ptt().message());
    QVERIFY(QTest::qWaitFor([&] { return QFileInfo(nginx.recording("N0CALL")).size() > 100000; }, 60000));

    // Reception comes back by itself: the watchdog's reopen plays again.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return !state.receiveFailed && state.reconnectAttempt == 0 && station.mpv->position() > 0.5;
                 },
                 120000),
             qPrintable(station.log.join('\n')));
    QVERIFY(state.message != std::optional<QString>(hlsPlaybackToast));
    // The recording goes on in a new part once the repeater sends again.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QStringList parts = state.recorder.files();
                     return state.recorder.isRecording() && parts.size() >= 2
                            && QFileInfo(parts.last()).size() > 100000;
                 },
                 150000),
             qPrintable(state.recorder.files().join(' ') + ' ' + state.recorder.problem()));
    QVERIFY(finish(state.toggleRecording(), 30000)->value);
    QVERIFY2(state.message.value_or(QString()).startsWith(QStringLiteral("Recording saved to ")),
             qPrintable(state.message.value_or(QString())));
    const QStringList parts = state.recorder.files();
    qInfo().noquote() << "recording kept in" << parts.size() << "parts";
    QVERIFY(parts.size() >= 2);
    for (const QString &part : parts)
        QCOMPARE(videoCodec(part), QStringLiteral("h264"));

    auto stopped = launch(transmitter.ptt().stop());
    QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!transmitter.ptt().tearingDown(), 30000);
    QCOMPARE(transmitter.ptt().state(), Connection::idle);
    QTest::qWait(300);
    QCOMPARE(videoCodec(nginx.recording("N0CALL")), QStringLiteral("h264"));

    QCOMPARE(folderDigest(station.folder.path()), settingsBefore);
    QCOMPARE(secrets.entries, secretsBefore);
    QVERIFY2(!secrets.removed.contains(streamKeySecretKey()), qPrintable(secrets.removed.join(' ')));
    QVERIFY2(secrets.removed.filter(QStringLiteral(".pairing")).isEmpty(), qPrintable(secrets.removed.join(' ')));
    const QStringList videosAfter = folderDigest(station.videos.path());
    for (const QString &kept : videosBefore)
        QVERIFY2(videosAfter.contains(kept), qPrintable(kept));
    QCOMPARE(videoCodec(station.videos.filePath(earlierRecording)),
             QStringLiteral("h264"));
}

// The outside receiver program dies at every start for a while. The station
// says why, restarts it only as the back-off allows, leaves no process
// behind, and receives and transmits once the program behaves.
void StationOutsideFaultsPeerTest::receiverProgramKeepsCrashing()
{
    QTemporaryDir work;
    const QString programme = work.filePath(QStringLiteral("programme.ts"));
    QVERIFY(encode(programme, 6));
    const QString pidFile = work.filePath(QStringLiteral("pids"));
    const QString crashing = work.filePath(QStringLiteral("crashing"));
    QFile crashFlag(crashing);
    QVERIFY(crashFlag.open(QIODevice::WriteOnly));
    crashFlag.close();
    qputenv("FAKE_ONAIR_TS", QFile::encodeName(programme));
    qputenv("FAKE_ONAIR_TS_RATE", QByteArray::number(QFileInfo(programme).size() / 6));
    qputenv("FAKE_ONAIR_PIDFILE", QFile::encodeName(pidFile));
    qputenv("FAKE_ONAIR_CRASH_WHILE", QFile::encodeName(crashing));
    const auto unset = qScopeGuard([] {
        for (const char *name : {"FAKE_ONAIR_TS", "FAKE_ONAIR_TS_RATE", "FAKE_ONAIR_PIDFILE", "FAKE_ONAIR_CRASH_WHILE"})
            qunsetenv(name);
    });

    VirtualClock clock;
    sim::BoardSimOptions options;
    options.address = iqBoardAddress;
    options.udpPort = 0;
    options.receiver = false;
    sim::BoardSim board(options, clock, clock);
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));
    const QString token = board.addPairing(QStringLiteral("station"));

    FakeSecureStore secrets;
    DrillStation station;
    QVERIFY(station.prepare(secrets, [&](StationSettings &settings) {
        settings.dvbtMode = true;
        settings.dvbtHost = board.host();
        settings.dvbtUuid = options.uuid;
        settings.dvbtUdp = true;
        DvbIqReceive::Fields fields;
        fields.source = DvbRxSource::boardIq;
        fields.bandwidthMhz = 2.0;
        settings.dvbtRx = DvbIqReceive(fields);
    }));
    const SdrPairing pairing{token, QStringLiteral("0123abcd"), QStringLiteral("station")};
    QVERIFY(finish(StationSettings::saveBoardPairing(secrets, options.uuid, pairing))->value);
    const QStringList settingsBefore = folderDigest(station.folder.path());
    const QStringList videosBefore = folderDigest(station.videos.path());
    const auto secretsBefore = secrets.entries;

    QVERIFY(station.start(secrets, clock, clock, false));
    DrillState &state = *station.state;
    QVERIFY(state.pairing);
    QVERIFY(state.iqReceiver);
    QVERIFY(state.dvbReceiver);
    const QString told = QStringLiteral("DVB-T IQ receiver: Tuner lost: USB transfer failed");
    const auto poll = [&] {
        auto polled = launch(state.pollRxStatus());
        (void)QTest::qWaitFor([&] { return polled->done; }, 20000);
    };

    // Four crashes in a row: each start dies at once, and the next start
    // waits 1, 2, 4, then 8 s, however often the screen polls meanwhile.
    for (int crash = 1; crash <= 4; ++crash) {
        QVERIFY2(QTest::qWaitFor([&] { return pidsIn(pidFile).size() == crash && !state.iqReceiver->isRunning(); },
                                 30000),
                 qPrintable(station.log.join('\n')));
        const Nanos delay = RetryPolicy().delay(crash - 1);
        for (Nanos waited{}; waited + 500ms < delay; waited += 500ms) {
            clock.advance(500ms);
            poll();
        }
        QCOMPARE(pidsIn(pidFile).size(), crash);
        // What the operator sees in the receive slot.
        const std::optional<StationSnapshot::Receiver> receiver = StationSnapshot::of(state).receiver;
        QVERIFY(receiver);
        QCOMPARE(receiver->state, DvbReceiveState::failed);
        QCOMPARE(receiver->message, told);
        if (crash == 1)
            qInfo().noquote() << "the operator sees:" << receiver->message;
        if (crash == 4)
            QVERIFY(crashFlag.remove());
        clock.advance(500ms);
        poll();
        QVERIFY2(QTest::qWaitFor([&] { return pidsIn(pidFile).size() == crash + 1; }, 20000),
                 qPrintable(station.log.join('\n')));
    }
    // Every crashed program is gone, none left as a zombie.
    const QList<qint64> crashed = pidsIn(pidFile).mid(0, 4);
    for (const qint64 pid : crashed)
        QVERIFY2(QTest::qWaitFor([&] { return !processExists(pid); }, 10000), qPrintable(QString::number(pid)));

    // The program behaves again: the stream flows, the message goes, and
    // the screen plays the relay's stream.
    QVERIFY(QTest::qWaitFor(
        [&] {
            clock.advance(500ms);
            poll();
            return state.receiveUri.has_value() && !state.iqReceiver->message();
        },
        60000));
    QCOMPARE(state.iqReceiver->processId(), pidsIn(pidFile).last());
    const QUrl relay = state.iqReceiver->streamUri();
    QCOMPARE(state.receiveUri, std::optional<QUrl>(relay));
    QVERIFY(!station.fakePlayer->opens.isEmpty());
    QCOMPARE(station.fakePlayer->opens.last().url, relay);
    QVERIFY(StationSnapshot::of(state).receiver->message != told);
    // What the relay serves is the programme, as the player would get it.
    {
        HttpExchange exchange(clock);
        HttpRequest get;
        get.url = relay;
        QByteArray received;
        auto reading = launch(exchange.stream(get, {}, [&](const QByteArray &piece) { received += piece; }));
        QVERIFY(QTest::qWaitFor([&] { return received.size() >= 400 * 1024 || reading->done; }, 30000));
        exchange.close();
        QTRY_VERIFY(reading->done);
        const QString file = work.filePath(QStringLiteral("received.ts"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(received);
        out.close();
        QCOMPARE(videoCodec(file), QStringLiteral("h264"));
    }

    // A transmission goes out: reception from the board's IQ output pauses
    // for it and comes back after it.
    const qint64 beforeTransmission = pidsIn(pidFile).size();
    QVERIFY2(transmitOnce(station, clock, board), qPrintable(station.log.join('\n')));
    QVERIFY(!state.message || !state.message->contains(QStringLiteral("IQ")));
    QVERIFY(QTest::qWaitFor(
        [&] {
            clock.advance(500ms);
            poll();
            return state.iqReceiver && state.iqReceiver->isRunning()
                   && pidsIn(pidFile).size() == beforeTransmission + 1;
        },
        30000));
    for (const qint64 pid : pidsIn(pidFile).mid(0, beforeTransmission))
        QVERIFY2(QTest::qWaitFor([&] { return !processExists(pid); }, 10000), qPrintable(QString::number(pid)));

    // Shut down: no program is left running.
    state.teardown();
    QVERIFY(QTest::qWaitFor([&] { return state.shutdownFinished(); }, 30000));
    for (const qint64 pid : pidsIn(pidFile))
        QVERIFY2(QTest::qWaitFor([&] { return !processExists(pid); }, 10000), qPrintable(QString::number(pid)));

    QCOMPARE(folderDigest(station.folder.path()), settingsBefore);
    QCOMPARE(secrets.entries, secretsBefore);
    QVERIFY2(!secrets.removed.contains(streamKeySecretKey()), qPrintable(secrets.removed.join(' ')));
    QVERIFY2(secrets.removed.filter(QStringLiteral(".pairing")).isEmpty(), qPrintable(secrets.removed.join(' ')));
    QCOMPARE(folderDigest(station.videos.path()), videosBefore);
    QCOMPARE(videoCodec(station.videos.filePath(earlierRecording)),
             QStringLiteral("h264"));
}

// The desktop's keyring is locked when the station starts. The station says
// so, treats the board as unpaired, and erases and rewrites nothing; once
// the keyring is unlocked and the settings dialog closed, the pairing is
// read and a transmission goes out.
void StationOutsideFaultsPeerTest::secretServiceLockedAtStart()
{
    LoginKeyring keyring;
    QVERIFY2(!keyring.collection().path().isEmpty(), "no Secret Service on the session bus");

    VirtualClock clock;
    sim::BoardSimOptions options;
    options.address = lockedBoardAddress;
    options.udpPort = 0;
    sim::BoardSim board(options, clock, clock);
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));
    const QString token = board.addPairing(QStringLiteral("station"));

    KeychainSecureStore secrets;
    DrillStation station;
    QVERIFY(station.prepare(secrets, [&](StationSettings &settings) {
        settings.dvbtMode = true;
        settings.dvbtHost = board.host();
        settings.dvbtUuid = options.uuid;
        settings.dvbtUdp = true;
    }));
    const SdrPairing pairing{token, QStringLiteral("0123abcd"), QStringLiteral("station")};
    QVERIFY(finish(StationSettings::saveBoardPairing(secrets, options.uuid, pairing))->value);
    const auto storedPairing = finish(secrets.read(boardPairingSecretKey(options.uuid)));
    QVERIFY(storedPairing->value && *storedPairing->value);
    const QStringList settingsBefore = folderDigest(station.folder.path());
    const QStringList videosBefore = folderDigest(station.videos.path());

    QVERIFY(keyring.lock());
    const auto unlockAtEnd = qScopeGuard([&] { keyring.unlock("tolvex-test"); });

    QVERIFY(station.start(secrets, clock, clock, false));
    DrillState &state = *station.state;
    // The keyring's toast comes first; the board, which wants the pairing,
    // then refuses to tune its receiver, and that toast replaces it.
    qInfo().noquote() << "the operator sees:" << station.toasts.join(QStringLiteral(" | "));
    QCOMPARE(station.toasts.value(0), keyringToast);
    QVERIFY(!state.pairing);
    QVERIFY(state.dvbDevice);

    // Transmitting is refused by the board, which wants the pairing; the
    // station says so and leaves the board disarmed.
    state.cameraOn = false;
    state.pressDvbPtt();
    QTRY_VERIFY(!state.pttBusy && state.message.value_or(QString()).contains(QStringLiteral("authentication")));
    qInfo().noquote() << "pressing to transmit, the operator sees:" << state.message.value_or(QString());
    QCOMPARE(state.message.value_or(QString()),
             QStringLiteral("This DVB board requires authentication. Pair this app with the DVB board in Settings."));
    QVERIFY(!board.armed());
    clock.advance(500ms);
    state.dvbPttUp();
    QTRY_VERIFY(!state.pttBusy);

    // Nothing was rewritten or erased while the keyring was locked.
    QVERIFY(keyring.locked());
    QCOMPARE(folderDigest(station.folder.path()), settingsBefore);

    QVERIFY(keyring.unlock("tolvex-test"));
    QCOMPARE(finish(secrets.read(streamKeySecretKey()))->value, std::optional<std::optional<QString>>(streamKey));
    QCOMPARE(finish(secrets.read(boardPairingSecretKey(options.uuid)))->value, storedPairing->value);

    // The operator opens the settings and closes them again: the board and
    // its pairing are read anew, and the station transmits.
    QVERIFY(finish(state.editSettings(), 30000)->value);
    QCOMPARE(state.settingsDialogs, 1);
    QCOMPARE(state.pairing, std::optional<SdrPairing>(pairing));
    QVERIFY2(transmitOnce(station, clock, board), qPrintable(station.log.join('\n')));

    QCOMPARE(folderDigest(station.folder.path()), settingsBefore);
    QCOMPARE(folderDigest(station.videos.path()), videosBefore);
    QCOMPARE(finish(secrets.read(streamKeySecretKey()))->value, std::optional<std::optional<QString>>(streamKey));
    QCOMPARE(finish(secrets.read(boardPairingSecretKey(options.uuid)))->value, storedPairing->value);

    // The station never read the key, so saving its settings now leaves the
    // stored key alone rather than taking the empty field for "no key".
    QVERIFY(state.settings.streamKey.isEmpty());
    QVERIFY(finish(state.settings.save(), 30000)->value);
    QCOMPARE(finish(secrets.read(streamKeySecretKey()))->value, std::optional<std::optional<QString>>(streamKey));
}

QTEST_MAIN(StationOutsideFaultsPeerTest)
#include "tst_station_outside_faults_peer.moc"
