// Recording and signal capture from the station screen: the source chosen,
// the four texts, the controls' tooltips, and capture names that never
// overwrite one another.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "foundation/app_error_log.h"

#include <QtTest>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QScopeGuard>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// The one moment every test here freezes on. Capture and recording names carry it as "2026-03-09
// 07-05-00", with hyphens in the time, so expected file names can be written out in full.
const QDateTime captureTime(QDate(2026, 3, 9), QTime(7, 5, 0));

// Encodes a tiny picture in memory. The buffer writes straight into `bytes`, so `bytes` is
// declared first and outlives it.
QByteArray smallPng()
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

// Each test builds its own BoardStation and temporary folders, so no recording or capture carries
// over. A slot ending in `_data` supplies the rows for the slot of the same name, which Qt Test
// runs once per row.
class StationRecordingTest : public QObject {
    Q_OBJECT
private slots:
    void clashingCapturesGetCounters();
    void captureFailures_data();
    void captureFailures();
    void secondCapturePressWaits();
    void recording_data();
    void recording();
    void tooltipsNameTheRealFolders();
};

void StationRecordingTest::clashingCapturesGetCounters()
{
    BoardStation station;
    QTemporaryDir pictures;
    station.host.script[QStringLiteral("picturesDirectory")] = {pictures.path(), std::nullopt};
    station.player->snapshot = smallPng();
    BoardState &state = *station.state;
    // With the time frozen, all three captures ask for the same name, so the clash doesn't depend
    // on how fast the test runs.
    state.localTime = [] { return captureTime; };

    const QDir folder(pictures.path());
    // The order matters: each pass leaves its file behind, and that file pushes the next capture
    // to the following counter. The first name has no counter and the second starts at (2).
    for (const QString name : {"TOLVEX 2026-03-09 07-05-00.png", "TOLVEX 2026-03-09 07-05-00 (2).png",
                               "TOLVEX 2026-03-09 07-05-00 (3).png"}) {
        QVERIFY(finish(state.captureSignal())->value);
        QCOMPARE(state.message.value_or(QString()),
                 QStringLiteral("Screen capture saved to ") + folder.filePath(name) + QStringLiteral("."));
        QFile file(folder.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file must match the snapshot byte for byte, so a capture that encoded the picture
        // again could fail here.
        QCOMPARE(file.readAll(), *station.player->snapshot);
        QVERIFY(!state.capturing);
    }
    // The confirmation goes by itself.
    station.clock.advance(StationScreenState::flashDuration);
    QVERIFY(!state.message);
}

void StationRecordingTest::captureFailures_data()
{
    QTest::addColumn<bool>("frame");
    QTest::addColumn<QString>("folder");  // "temp", "" (the host knows none), "error"
    QTest::addColumn<QString>("reason");

    // The folder is usable in this row and the frame is present in the next, so each row has a
    // single cause of failure.
    QTest::newRow("no frame yet") << false << "temp" << "There is no received video frame to capture.";
    QTest::newRow("no pictures folder") << true << "" << "The Pictures folder is unavailable.";
}

void StationRecordingTest::captureFailures()
{
    QFETCH(bool, frame);
    QFETCH(QString, folder);
    QFETCH(QString, reason);

    BoardStation station;
    QTemporaryDir pictures;
    // "temp" stands for a path that exists only once the test runs. The empty string goes to the
    // station as it is.
    station.host.script[QStringLiteral("picturesDirectory")] = {folder == "temp" ? pictures.path() : folder,
                                                                std::nullopt};
    if (frame)
        station.player->snapshot = smallPng();
    BoardState &state = *station.state;

    // The task's value is true although the capture fails, so the outcome has to be read from the
    // message and the log.
    QVERIFY(finish(state.captureSignal())->value);
    QCOMPARE(state.message.value_or(QString()), QStringLiteral("Could not save screen capture: ") + reason);
    QVERIFY(AppErrorLog::entries().last().endsWith(QStringLiteral("Signal capture failed: ") + reason));
    QVERIFY(!state.capturing);
    QVERIFY(QDir(pictures.path()).isEmpty());
    // Not a flash: it stays.
    station.clock.advance(StationScreenState::flashDuration);
    QVERIFY(state.message);
}

void StationRecordingTest::secondCapturePressWaits()
{
    BoardStation station;
    QTemporaryDir pictures;
    // Holds the answer back, which keeps the first capture under way until answerHeld() is called.
    station.host.script[QStringLiteral("picturesDirectory")].hold = true;
    station.player->snapshot = smallPng();
    BoardState &state = *station.state;

    // Started with launch() because finish() would wait for an answer that this test itself has
    // yet to give.
    auto first = launch(state.captureSignal());
    QTRY_VERIFY(station.host.methods().contains("picturesDirectory"));
    QVERIFY(state.capturing);
    QVERIFY(!state.captureEnabled());
    auto second = launch(state.captureSignal());
    // Nothing runs the event loop between the launch and this check, so the second press must have
    // returned without waiting for the folder.
    QVERIFY(second->done);
    // Gives a stray second request time to reach the host before they are counted.
    ScriptedHost::settle();
    QCOMPARE(station.host.methods().count("picturesDirectory"), 1);

    QVERIFY(station.host.answerHeld(QStringLiteral("picturesDirectory"), pictures.path()));
    QTRY_VERIFY(first->done);
    QVERIFY(!state.capturing);
    QCOMPARE(QDir(pictures.path()).entryList(QDir::Files).size(), 1);
}

void StationRecordingTest::recording_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<QString>("program");  // "" when it never starts
    QTest::addColumn<QString>("startToast");
    QTest::addColumn<QString>("stopToast");  // "kept": the saved sentence
    QTest::addColumn<int>("writtenBeforeFull");  // what a full disk took, with full-disk-recorder

    const QString missing = QStringLiteral("/nonexistent/ffmpeg");
    QTest::newRow("dvb without a board receiver")
        << true << false << "" << "There is no received stream to record." << "" << 0;
    QTest::newRow("ffmpeg missing") << false << true << missing << "Could not start recording. Check FFmpeg." << ""
                                    << 0;
    // /bin/true starts and ends without writing anything, so the start succeeds and only the stop
    // can tell that nothing came.
    QTest::newRow("nothing arrives") << false << true << "/bin/true" << ""
                                     << "Nothing was recorded. Check the received stream." << 0;
    QTest::newRow("repeater before anything plays") << false << false << "short-recorder" << "" << "kept" << 0;
    QTest::newRow("dvb while playing") << true << true << "short-recorder" << "" << "kept" << 0;
    QTest::newRow("the disk is full") << false << true << "full-disk-recorder" << ""
                                      << "Recording failed: No space left on device." << 0;
    // The 4096 bytes are above the 1024 that recording() waits for, so this row goes the way of a
    // kept file and still reports the failure.
    QTest::newRow("the disk fills up") << false << true << "full-disk-recorder" << ""
                                       << "kept, then it failed: No space left on device." << 4096;
}

// Presses record, checks the start, waits until the recorder has got as far as the row needs, then
// presses again and compares the stop message. Rows with a start message end after the first
// press.
void StationRecordingTest::recording()
{
    QFETCH(bool, dvbMode);
    QFETCH(bool, playing);
    QFETCH(QString, program);
    QFETCH(QString, startToast);
    QFETCH(QString, stopToast);
    QFETCH(int, writtenBeforeFull);

    // Set before the recorder is started, since a child process takes its environment at launch,
    // and set in every row so that no earlier row's number lingers.
    qputenv("FULL_DISK_WRITTEN", QByteArray::number(writtenBeforeFull));
    BoardStation station;
    QTemporaryDir videos;
    BoardState &state = *station.state;
    state.settings.dvbtMode = dvbMode;
    if (playing)
        state.receiveUri = QUrl(QStringLiteral("http://127.0.53.21:8080/stream.ts"));
    state.recorder.directory = [&videos] { return videos.path(); };
    state.recorder.clock = [] { return captureTime; };
    if (program.endsWith("-recorder"))
        program = QFINDTESTDATA("../support/" + program);
    state.recorder.program = program.isEmpty() ? "/nonexistent" : program;

    QVERIFY(finish(state.toggleRecording())->value);
    QCOMPARE(state.message.value_or(QString()), startToast);
    // An empty start message means that recording began; any text means that it was refused.
    QCOMPARE(state.recorder.isRecording(), startToast.isEmpty());
    if (!startToast.isEmpty()) {
        QVERIFY(!state.recordingClock);
        return;
    }
    QVERIFY(state.recordingClock);
    QVERIFY(state.recordingTooltip().startsWith(QStringLiteral("Stop recording (")));
    const QString first = QDir(videos.path()).filePath("TOLVEX 2026-03-09 07-05-00.mkv");
    // Stopping too early would change the message: a kept file needs some content first, and a
    // disk full from the start needs its problem noticed. The test for the program's ending still
    // works on the full path found above.
    if (stopToast.startsWith("kept"))
        QTRY_VERIFY(QFileInfo(first).size() > 1024);
    else if (writtenBeforeFull == 0 && program.endsWith("full-disk-recorder"))
        QTRY_VERIFY(!state.recorder.problem().isEmpty());

    QVERIFY(finish(state.toggleRecording())->value);
    QVERIFY(!state.recorder.isRecording());
    QVERIFY(!state.recordingClock);
    // The saved path is known only now, so the row's shorthand is expanded here. For "kept, then
    // it failed: ..." mid(4) drops the word "kept" and leaves ", then it failed: ..." to follow
    // the path.
    if (stopToast == "kept")
        stopToast = QStringLiteral("Recording saved to ") + first
                    + QStringLiteral(". Use the video button to play it into a transmission.");
    else if (stopToast.startsWith("kept, "))
        stopToast = QStringLiteral("Recording saved to ") + first + stopToast.mid(4);
    QCOMPARE(state.message.value_or(QString()), stopToast);
}

// The tooltips name the folders the files really go to, whatever the
// desktop calls them.
void StationRecordingTest::tooltipsNameTheRealFolders()
{
    QTemporaryDir home;
    const QDir root(home.path());
    QVERIFY(root.mkpath(QStringLiteral("config")));
    QFile userDirs(root.filePath(QStringLiteral("config/user-dirs.dirs")));
    QVERIFY(userDirs.open(QIODevice::WriteOnly));
    userDirs.write(QStringLiteral("XDG_VIDEOS_DIR=\"%1\"\nXDG_PICTURES_DIR=\"%2\"\n")
                       .arg(root.filePath(QStringLiteral("Filme")), root.filePath(QStringLiteral("Bilder")))
                       .toUtf8());
    // Closing flushes the text to disk, so the station reads a complete file.
    userDirs.close();
    const QByteArray configHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
    // Puts the variable back even when a failed check returns early. A variable that was set but
    // empty ends up unset.
    const auto restore = qScopeGuard([configHome] {
        if (configHome.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", configHome);
    });

    BoardStation station;
    BoardState &state = *station.state;
    QCOMPARE(state.recordingTooltip(), QStringLiteral("Record the received stream to Filme"));
    QCOMPARE(state.captureTooltip(), QStringLiteral("Capture the received signal to Bilder"));
    // Showing the control makes no folder.
    QVERIFY(!root.exists(QStringLiteral("Filme")));

    QDateTime now = captureTime;
    state.recorder.clock = [&now] { return now; };
    state.recorder.program = QFINDTESTDATA("../support/short-recorder");
    QVERIFY(finish(state.toggleRecording())->value);
    QVERIFY(state.recorder.isRecording());
    // Unlike in recording(), the recorder's folder isn't replaced, so this checks that the file
    // goes where the tooltip said.
    QCOMPARE(QFileInfo(state.recorder.files().value(0)).dir().dirName(), QStringLiteral("Filme"));
    int rebuilds = 0;
    connect(&state, &StationScreenState::rebuild, this, [&rebuilds] { ++rebuilds; });
    // Two clocks are at work: the recorder's gives the elapsed time, 187 s = 3 x 60 + 7, shown as
    // 3:07, while advancing the station's by 3 s brings at least three rebuilds.
    now = captureTime.addSecs(187);
    station.clock.advance(3s);
    QVERIFY(rebuilds >= 3);
    QCOMPARE(state.recordingTooltip(), QStringLiteral("Stop recording (3:07)"));
    QVERIFY(finish(state.toggleRecording())->value);
}

QTEST_MAIN(StationRecordingTest)
#include "tst_station_recording.moc"
