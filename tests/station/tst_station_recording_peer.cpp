// A recording started from the station screen, of the paired simulated
// board's receive stream, through the real ffmpeg: the file reads back in
// ffprobe, and the board's token never stood on ffmpeg's command line.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "board_sim.h"

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.53.31"));
const QString simUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");

}  // namespace

class StationRecordingPeerTest : public QObject {
    Q_OBJECT
private slots:
    void recordsTheBoardsStreamIntoAFileFfprobeReads();
};

void StationRecordingPeerTest::recordsTheBoardsStreamIntoAFileFfprobeReads()
{
    QTemporaryDir dir;
    const QString ts = dir.filePath(QStringLiteral("programme.ts"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                  "sine=frequency=1000:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-g", "25", "-c:a", "aac",
                  "-f", "mpegts", ts});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QFile programme(ts);
    QVERIFY(programme.open(QIODevice::ReadOnly));

    SteadyClock boardClock;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.udpPort = 0;
    options.rxSignal = true;
    options.rxStageMs = 1;
    sim::BoardSim board(options, boardClock, boardClock);
    const QString token = board.addPairing(QStringLiteral("station"));
    board.setRxStreamFile(programme.readAll());
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));
    QTRY_VERIFY(board.rxLocked());

    BoardStation station;
    QVERIFY(finish(StationSettings::saveBoardPairing(
                       station.secrets, simUuid, SdrPairing{token, QStringLiteral("0123abcd"), QStringLiteral("station")}))
                ->value);
    BoardState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.dvbtHost = simAddress.toString();
    state.settings.dvbtUuid = simUuid;
    QVERIFY(finish(state.reloadDvbDevice())->value);
    QVERIFY(state.dvbDevice && state.pairing);
    const QString videos = dir.filePath(QStringLiteral("Videos"));
    state.recorder.directory = [videos] {
        QDir().mkpath(videos);
        return videos;
    };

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

QTEST_MAIN(StationRecordingPeerTest)
#include "tst_station_recording_peer.moc"
