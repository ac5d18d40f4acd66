// Recordings started from the station screen, of the paired simulated
// board's receive stream, through the real ffmpeg: the file reads back in
// ffprobe, and the board's token never stood on ffmpeg's command line; a
// quick stop and record keeps both recordings; a full disk is told as such.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "board_sim.h"

#include <QtTest>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.53.31"));
const QString simUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");
const QString playHint = QStringLiteral(". Use the video button to play it into a transmission.");

// Whether this process has mounts of its own, where a test may mount a small
// disk without touching the machine's. Set up before any thread starts.
bool privateMounts = false;

bool writeProcFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return written;
}

bool enterPrivateMountNamespace()
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", QByteArray("0 ") + QByteArray::number(uid) + " 1")
        || !writeProcFile("/proc/self/gid_map", QByteArray("0 ") + QByteArray::number(gid) + " 1"))
        return false;
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

QStringList codecsOf(const QString &path)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
    if (!ffprobe.waitForFinished(60000) || ffprobe.exitCode() != 0)
        return {};
    QStringList codecs = QString::fromUtf8(ffprobe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    codecs.sort();
    return codecs;
}

// A board whose receiver plays two seconds of a test programme in a loop.
std::unique_ptr<sim::BoardSim> startBoard(const QString &folder, SteadyClock &clock)
{
    const QString ts = QDir(folder).filePath(QStringLiteral("programme.ts"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                  "sine=frequency=1000:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-g", "25", "-c:a", "aac",
                  "-f", "mpegts", ts});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return nullptr;
    QFile programme(ts);
    if (!programme.open(QIODevice::ReadOnly))
        return nullptr;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.udpPort = 0;
    options.rxSignal = true;
    options.rxStageMs = 1;
    auto board = std::make_unique<sim::BoardSim>(options, clock, clock);
    board->setRxStreamFile(programme.readAll());
    QString error;
    if (!board->start(&error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    return board;
}

// The station paired with the board, recording into `videos`.
bool pairWithBoard(BoardStation &station, sim::BoardSim &board, const QString &videos)
{
    const QString token = board.addPairing(QStringLiteral("station"));
    if (!finish(StationSettings::saveBoardPairing(station.secrets, simUuid,
                                                  SdrPairing{token, QStringLiteral("0123abcd"), QStringLiteral("station")}))
             ->value)
        return false;
    BoardState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.dvbtHost = simAddress.toString();
    state.settings.dvbtUuid = simUuid;
    if (!finish(state.reloadDvbDevice())->value || !state.dvbDevice || !state.pairing)
        return false;
    state.recorder.directory = [videos] {
        QDir().mkpath(videos);
        return videos;
    };
    return true;
}

}  // namespace

class StationRecordingPeerTest : public QObject {
    Q_OBJECT
private slots:
    void recordsTheBoardsStreamIntoAFileFfprobeReads();
    void aQuickStopAndRecordKeepsBothRecordings();
    void aFullDiskIsToldAsSuch();
};

void StationRecordingPeerTest::recordsTheBoardsStreamIntoAFileFfprobeReads()
{
    QTemporaryDir dir;
    SteadyClock boardClock;
    const std::unique_ptr<sim::BoardSim> board = startBoard(dir.path(), boardClock);
    QVERIFY(board);
    QTRY_VERIFY(board->rxLocked());
    BoardStation station;
    QVERIFY(pairWithBoard(station, *board, dir.filePath(QStringLiteral("Videos"))));
    BoardState &state = *station.state;
    const QString token = state.pairing->token;

    QVERIFY(finish(state.toggleRecording())->value);
    QVERIFY2(state.recorder.isRecording(), qPrintable(state.message.value_or(QString())));
    QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(state.recorder.processId()));
    QVERIFY(commandLine.open(QIODevice::ReadOnly));
    const QByteArray arguments = commandLine.readAll();
    QVERIFY(arguments.contains("ffmpeg"));
    QVERIFY(!arguments.contains(token.toUtf8()));
    const QString file = state.recorder.files().value(0);
    QVERIFY(!file.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() > 64 * 1024, 60000);

    QVERIFY(finish(state.toggleRecording(), 30000)->value);
    QCOMPARE(state.message.value_or(QString()),
             QStringLiteral("Recording saved to ") + file
                 + QStringLiteral(". Use the video button to play it into a transmission."));

    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file});
    QVERIFY(ffprobe.waitForFinished(60000));
    const QString out = QString::fromUtf8(ffprobe.readAllStandardOutput());
    QCOMPARE(ffprobe.exitCode(), 0);
    QVERIFY2(out.contains(QStringLiteral("h264")), qPrintable(out));
}

// Record, stop and record again at once while the first ffmpeg is held back
// (stopped by a signal): the second recording waits for the first to end,
// and each stop tells of its own file; neither is lost.
void StationRecordingPeerTest::aQuickStopAndRecordKeepsBothRecordings()
{
    QTemporaryDir dir;
    SteadyClock boardClock;
    const std::unique_ptr<sim::BoardSim> board = startBoard(dir.path(), boardClock);
    QVERIFY(board);
    QTRY_VERIFY(board->rxLocked());
    BoardStation station;
    QVERIFY(pairWithBoard(station, *board, dir.filePath(QStringLiteral("Videos"))));
    BoardState &state = *station.state;

    QVERIFY(finish(state.toggleRecording())->value);
    QVERIFY2(state.recorder.isRecording(), qPrintable(state.message.value_or(QString())));
    const QString first = state.recorder.files().value(0);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(first).size() > 16 * 1024, 60000);
    const qint64 held = state.recorder.processId();
    QVERIFY(held > 0);
    QCOMPARE(::kill(pid_t(held), SIGSTOP), 0);

    auto stopped = launch(state.toggleRecording());
    auto again = launch(state.toggleRecording());
    QTest::qWait(200);
    QVERIFY(!stopped->done);
    QVERIFY(!again->done);
    // A third press meanwhile changes nothing.
    QVERIFY(finish(state.toggleRecording())->value);
    QVERIFY(!state.recorder.isRecording());

    // The held ffmpeg ignores its stop and is killed after its 5 s.
    station.clock.advance(5s);
    QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(again->done, 20000);
    QCOMPARE(state.message.value_or(QString()), QStringLiteral("Recording saved to ") + first + playHint);
    QVERIFY(state.recorder.isRecording());
    const QString second = state.recorder.files().value(0);
    QVERIFY(!second.isEmpty() && second != first);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(second).size() > 64 * 1024, 60000);

    QVERIFY(finish(state.toggleRecording(), 30000)->value);
    QCOMPARE(state.message.value_or(QString()), QStringLiteral("Recording saved to ") + second + playHint);
    QVERIFY(QFileInfo(first).size() > 16 * 1024);
    QCOMPARE(codecsOf(second), (QStringList{"aac", "h264"}));
    QVERIFY(!codecsOf(first).isEmpty());
}

// The videos folder is on a disk with no room left: ffmpeg cannot write, and
// the operator reads why instead of "Nothing was recorded".
void StationRecordingPeerTest::aFullDiskIsToldAsSuch()
{
    if (!privateMounts)
        QSKIP("this machine lets no process mount a disk of its own");
    QTemporaryDir dir;
    SteadyClock boardClock;
    const std::unique_ptr<sim::BoardSim> board = startBoard(dir.path(), boardClock);
    QVERIFY(board);
    QTRY_VERIFY(board->rxLocked());
    const QString videos = dir.filePath(QStringLiteral("Videos"));
    QVERIFY(QDir().mkpath(videos));
    QCOMPARE(::mount("tmpfs", QFile::encodeName(videos).constData(), "tmpfs", 0, "size=256k"), 0);
    auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(videos).constData(), MNT_DETACH); });
    {
        QFile filler(QDir(videos).filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        for (int i = 0; i < 1024 && filler.write(block) == block.size(); ++i) {
        }
    }
    BoardStation station;
    QVERIFY(pairWithBoard(station, *board, videos));
    BoardState &state = *station.state;

    QVERIFY(finish(state.toggleRecording())->value);
    QVERIFY2(state.recorder.isRecording(), qPrintable(state.message.value_or(QString())));
    QTRY_COMPARE_WITH_TIMEOUT(state.recorder.problem(), QStringLiteral("No space left on device"), 30000);
    QVERIFY(finish(state.toggleRecording(), 30000)->value);
    QCOMPARE(state.message.value_or(QString()), QStringLiteral("Recording failed: No space left on device."));
}

int main(int argc, char **argv)
{
    // Before the application starts its threads: a process with threads
    // cannot take mounts of its own.
    privateMounts = enterPrivateMountNamespace();
    QApplication application(argc, argv);
    StationRecordingPeerTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_station_recording_peer.moc"
