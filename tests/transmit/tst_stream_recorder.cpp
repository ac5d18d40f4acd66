/*
 * Tests the recorder, which runs an external program to write a stream into numbered part files,
 * and the saving of single pictures, which shares its naming scheme. Recorder tests use real child
 * processes but virtual time: the test advances the clock to just before and then onto a deadline,
 * and lets the event loop run in between so that process events arrive. The outcome is read from
 * the recorder's state, the files on disk and a log kept in a temporary folder for the whole run.
 */
#include "foundation/app_log.h"
#include "foundation/errors.h"
#include "task_outcome.h"
#include "transmit/signal_capture.h"
#include "transmit/stream_recorder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QDateTime startTime(QDate(2026, 3, 9), QTime(7, 5, 0));

// Writes over whatever is at the path. The size matters to the recorder tests: a part of 1024
// bytes is dropped at the stop, while one of 2 MiB is kept.
void writeFile(const QString &path, qsizetype size)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

// The parameter is taken by value so that it lives in the coroutine's frame; a reference could
// outlast the temporary that the calling lambda passes in.
QCoro::Task<std::optional<QByteArray>> answer(std::optional<QByteArray> bytes)
{
    co_return bytes;
}

QCoro::Task<QString> answerFolder(QString folder)
{
    co_return folder;
}

// A recorder running `program` into a folder of its own, on a clock the test
// moves, with every recording started at `startTime`.
struct RecorderFixture {
    explicit RecorderFixture(const QString &program) : recorder(clock)
    {
        // Two clocks are at work: the VirtualClock given to the constructor drives the waits,
        // while this callback supplies the date and time for file names. Advancing the first does
        // not change the names.
        recorder.program = program;
        // The lambda holds this, so a fixture must stay where it was built and not be copied or
        // moved.
        recorder.directory = [this] { return dir.path(); };
        recorder.clock = [] { return startTime; };
    }

    // The order matters twice. The recorder is built from the clock and must be destroyed before
    // it and the folder, and the tests unpack the members by position as dir, clock, recorder.
    QTemporaryDir dir;
    VirtualClock clock;
    StreamRecorder recorder;
};

}  // namespace

class TestStreamRecorder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        AppLogEnvironment environment;
        environment.folder = m_logDir.path();
        environment.clock = &m_logClock;
        environment.timers = &m_logClock;
        // From here on the log goes to a file in m_logDir, which logText reads back to check what
        // the recorder reported.
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
        AppLog::open();
    }
    // The log file was given pointers to m_logClock, so it is replaced before this object and its
    // clock are destroyed.
    void cleanupTestCase() { AppLog::replaceFile(nullptr); }

    void arguments_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QList<HttpHeader>>("headers");
        QTest::addColumn<QStringList>("expected");
        const QStringList reconnect{"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_on_network_error", "1",
                                    "-reconnect_delay_max", "5"};
        // The question marks make each mapping optional, so a stream without sound or without
        // picture is still recorded. With -n ffmpeg refuses to overwrite an existing file.
        const QStringList output{"-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "matroska", "-n", "/v/out.mkv"};
        const QStringList quiet{"-hide_banner", "-loglevel", "error"};
        const QString hls = QStringLiteral("https://tolvex.example.net/hls/dl0abc.m3u8");
        const QString relay = QStringLiteral("http://127.0.0.1:40123/stream.ts");
        QTest::newRow("repeater over https")
            << QUrl(hls) << QList<HttpHeader>{} << quiet + reconnect + QStringList{"-i", hls} + output;
        QTest::newRow("local relay over http")
            << QUrl(relay) << QList<HttpHeader>{} << quiet + reconnect + QStringList{"-i", relay} + output;
        // With headers on an HTTP address, ffmpeg reads from standard input: neither the address
        // nor a header value appears among its arguments, and the reconnect options, which belong
        // to its own HTTP input, are gone too.
        QTest::newRow("board stream: headers stay in the station")
            << QUrl("http://192.168.1.20:8088/rx/stream.ts")
            << QList<HttpHeader>{{"authorization", "Bearer s3cret"}, {"x-extra", "1"}}
            << quiet + QStringList{"-i", "pipe:0"} + output;
        // Headers have no meaning outside HTTP, so here they are ignored, the address is passed on
        // directly and no reconnect options are added.
        QTest::newRow("not http") << QUrl("udp://127.0.0.1:5000") << QList<HttpHeader>{{"authorization", "Bearer s3cret"}}
                                  << quiet + QStringList{"-i", "udp://127.0.0.1:5000"} + output;
    }
    void arguments()
    {
        QFETCH(QUrl, url);
        QFETCH(QList<HttpHeader>, headers);
        QFETCH(QStringList, expected);
        QCOMPARE(recordingArguments(url, QStringLiteral("/v/out.mkv"), headers), expected);
    }

    void fileNames_data()
    {
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<int>("part");
        QTest::addColumn<QString>("name");
        QTest::newRow("first part") << startTime << 1 << "TOLVEX 2026-03-09 07-05-00.mkv";
        QTest::newRow("second part") << startTime << 2 << "TOLVEX 2026-03-09 07-05-00 part 2.mkv";
        // The year is padded to four digits like the other fields to two, so 987 becomes 0987. The
        // part number is not padded.
        QTest::newRow("padded") << QDateTime(QDate(987, 1, 2), QTime(3, 4, 5)) << 12
                                << "TOLVEX 0987-01-02 03-04-05 part 12.mkv";
        QTest::newRow("afternoon") << QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59)) << 1
                                   << "TOLVEX 2026-12-31 23-59-59.mkv";
    }
    void fileNames()
    {
        QFETCH(QDateTime, start);
        QFETCH(int, part);
        QFETCH(QString, name);
        QCOMPARE(recordingFileName(start, part), name);
    }

    void takenNamesGetACounter()
    {
        QTemporaryDir dir;
        const QString stem = QStringLiteral("TOLVEX 2026-03-09 07-05-00");
        // The plain name counts as the first, so the counter begins at 2. Each step creates the
        // file just offered, because the answer depends on what exists in the folder.
        QCOMPARE(firstFreeFilePath(dir.path(), stem, ".mkv"), dir.filePath(stem + ".mkv"));
        writeFile(dir.filePath(stem + ".mkv"), 1);
        QCOMPARE(firstFreeFilePath(dir.path(), stem, ".mkv"), dir.filePath(stem + " (2).mkv"));
        writeFile(dir.filePath(stem + " (2).mkv"), 1);
        QCOMPARE(firstFreeFilePath(dir.path(), stem, ".mkv"), dir.filePath(stem + " (3).mkv"));
    }

    void capturesInTheSameSecondKeepBoth()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("Pictures/TOLVEX");  // missing: created
        SignalCaptureSources sources;
        sources.capture = [] { return answer(QByteArray("\x89PNG one")); };
        sources.picturesDirectory = [folder] { return answerFolder(folder); };
        sources.clock = [] { return startTime; };
        auto first = finish(saveSignalCapture(sources));
        QCOMPARE(first->value, std::optional<QString>(folder + "/TOLVEX 2026-03-09 07-05-00.png"));
        // Only the picture changes; the clock still gives the same second, so the second save has
        // to find its own name instead of replacing the first file.
        sources.capture = [] { return answer(QByteArray("\x89PNG two")); };
        auto second = finish(saveSignalCapture(sources));
        QCOMPARE(second->value, std::optional<QString>(folder + "/TOLVEX 2026-03-09 07-05-00 (2).png"));
        QFile one(*first->value), two(*second->value);
        QVERIFY(one.open(QIODevice::ReadOnly) && two.open(QIODevice::ReadOnly));
        QCOMPARE(one.readAll(), QByteArray("\x89PNG one"));
        QCOMPARE(two.readAll(), QByteArray("\x89PNG two"));
    }

    void captureFailures_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("bytes");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("error");
        QTest::newRow("no frame") << std::optional<QByteArray>() << "/tmp"
                                  << "There is no received video frame to capture.";
        // A frame that is present but has no bytes is treated like a missing one, so no empty
        // picture file is written.
        QTest::newRow("empty frame") << std::optional<QByteArray>(QByteArray()) << "/tmp"
                                     << "There is no received video frame to capture.";
        QTest::newRow("no pictures folder") << std::optional<QByteArray>("png") << ""
                                            << "The Pictures folder is unavailable.";
    }
    void captureFailures()
    {
        QFETCH(std::optional<QByteArray>, bytes);
        QFETCH(QString, folder);
        QFETCH(QString, error);
        SignalCaptureSources sources;
        sources.capture = [bytes] { return answer(bytes); };
        sources.picturesDirectory = [folder] { return answerFolder(folder); };
        auto saved = finish(saveSignalCapture(sources));
        // If the save succeeds, or fails with another kind of error, the text compared is "none",
        // which matches no row and so fails the test.
        QCOMPARE(saved->failure<StateError>().value_or(StateError("none")).message(), error);
    }

    // A program that ends at once leaves nothing: no part file piles up,
    // the reason is said once, and each next try waits twice as long.
    void anEmptyStreamBacksOff()
    {
        RecorderFixture fixture(QStringLiteral("/bin/false"));
        auto &[dir, clock, recorder] = fixture;
        int changes = 0;
        recorder.onChanged = [&] { ++changes; };
        const QString logBefore = logText();

        auto started = finish(recorder.start(QUrl("http://127.0.0.1:9/stream.ts"), {}));
        // The start succeeds and names its file although the program ends without writing
        // anything; the empty result only shows up afterwards as a problem.
        QCOMPARE(started->value, std::optional<QString>(dir.filePath("TOLVEX 2026-03-09 07-05-00.mkv")));
        QTRY_COMPARE(recorder.problem(), QStringLiteral("Nothing was recorded. Check the received stream."));
        QCOMPARE(changes, 1);
        // An empty part does not end the recording: the recorder stays active and will try again.
        QVERIFY(recorder.isRecording());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());

        // The wait doubles from 4 s up to a ceiling: after 32 s it would be 64 s, but it is held
        // at 60 s and stays there. With the first run this makes seven runs of the program.
        for (const auto wait : {4s, 8s, 16s, 32s, 60s, 60s}) {
            clock.advance(wait - 1ms);
            QCoreApplication::processEvents();
            // One millisecond before the deadline no process may be running, which pins the wait
            // from below; the last millisecond then has to bring the restart.
            QCOMPARE(recorder.processId(), 0);
            const int before = changes;
            clock.advance(1ms);
            QTRY_COMPARE(changes, before + 1);  // the restart attempt
            // The end must be seen before the loop advances the clock again, since the next wait
            // can only follow a finished run.
            QTRY_COMPARE(recorder.processId(), 0);  // and its end
        }
        QCOMPARE(recorder.files(), QStringList());
        // Only text added since the test began is counted, so messages from earlier tests do not
        // matter. All seven runs failed alike, yet the line may appear once.
        const QString logged = logText().mid(logBefore.size());
        QCOMPARE(logged.count(QStringLiteral("[recording] Nothing was recorded. Check the received stream.")), 1);

        auto stopped = finish(recorder.stop());
        QVERIFY(stopped->value);
        QCOMPARE(stopped->value->kept, QStringList());
        // This is twice the longest wait, so a restart left pending by the stop would have come
        // due by now.
        clock.advance(120s);
        QVERIFY(!recorder.isRecording());
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }

    // When ffmpeg ends on its own, the next part follows 2 s later under the
    // same start time.
    void aNewPartFollowsTwoSecondsAfterAnEnd()
    {
        RecorderFixture fixture(QFINDTESTDATA("../support/short-recorder"));
        auto &[dir, clock, recorder] = fixture;
        QVERIFY(!recorder.program.isEmpty());
        int changes = 0;
        recorder.onChanged = [&] { ++changes; };

        auto started = finish(recorder.start(QUrl("http://127.0.0.1:9/stream.ts"), {}));
        const QString first = dir.filePath("TOLVEX 2026-03-09 07-05-00.mkv");
        QCOMPARE(started->value, std::optional<QString>(first));
        // The process must have ended before the clock moves, because the 2 s are counted from its
        // end.
        QTRY_COMPARE(recorder.processId(), 0);
        clock.advance(1999ms);
        QCoreApplication::processEvents();
        QCOMPARE(recorder.files(), QStringList{first});
        clock.advance(1ms);
        const QString second = dir.filePath("TOLVEX 2026-03-09 07-05-00 part 2.mkv");
        // The count is 1 and not 2: the first start reports through its own result, and onChanged
        // is called only for the part that follows by itself.
        QTRY_COMPARE(changes, 1);
        QCOMPARE(recorder.files(), (QStringList{first, second}));
        QCOMPARE(recorder.problem(), QString());
        QTRY_COMPARE(recorder.processId(), 0);

        auto stopped = finish(recorder.stop());
        QVERIFY(stopped->value);
        QCOMPARE(stopped->value->kept, (QStringList{first, second}));
        clock.advance(10s);
        QCOMPARE(recorder.files(), (QStringList{first, second}));
    }

    void aProgramThatCannotStartFailsTheStart()
    {
        RecorderFixture fixture({});
        auto &[dir, clock, recorder] = fixture;
        // The path is set after construction because it lies in the fixture's own folder, which is
        // empty, so the program cannot exist.
        recorder.program = dir.filePath("no-such-ffmpeg");
        auto started = finish(recorder.start(QUrl("http://127.0.0.1:9/stream.ts"), {}));
        // A program that cannot be launched fails the start itself and leaves no recording to
        // retry, unlike one that starts and then ends at once.
        QVERIFY(started->failure<StateError>());
        QVERIFY(!recorder.isRecording());
        QCOMPARE(recorder.files(), QStringList());
    }

    // A program that ignores the stop is killed after 5 s; small parts go.
    void stopKillsAfterFiveSeconds()
    {
        RecorderFixture fixture(QFINDTESTDATA("../support/stubborn-recorder"));
        auto &[dir, clock, recorder] = fixture;
        QVERIFY(!recorder.program.isEmpty());
        auto started = finish(recorder.start(QUrl("udp://127.0.0.1:5000"), {}));
        QVERIFY2(started->value, qPrintable(started->errorText()));
        writeFile(*started->value, 1024);  // what a stalled part may leave

        // The stop is launched, not finished, because it waits on the virtual clock, which only
        // this test moves; waiting for its result here would never end.
        auto stopped = launch(recorder.stop());
        clock.advance(4999ms);
        // This short real wait gives the event loop a chance to complete the stop too early, which
        // the next check would catch.
        QTest::qWait(20);
        QVERIFY(!stopped->done);
        clock.advance(1ms);
        QTRY_VERIFY(stopped->done);
        QVERIFY(stopped->value);
        // The stop itself succeeds although it had to kill the program; the 1024-byte part is
        // deleted and not listed as kept.
        QCOMPARE(stopped->value->kept, QStringList());
        QVERIFY(!QFile::exists(*started->value));
    }

    // Record, stop and record again while the first ffmpeg still finishes:
    // the second start waits for that stop, and each stop answers for its
    // own parts, so neither file is reported lost nor deleted.
    void aStartWaitsForTheStopBeforeIt()
    {
        RecorderFixture fixture(QFINDTESTDATA("../support/stubborn-recorder"));
        auto &[dir, clock, recorder] = fixture;
        QVERIFY(!recorder.program.isEmpty());
        QDateTime now = startTime;
        // Reading the variable by reference lets the test move the date later. The second
        // recording then gets a name ending in 07-05-01, apart from the first.
        recorder.clock = [&] { return now; };
        auto first = finish(recorder.start(QUrl("udp://127.0.0.1:5000"), {}));
        QVERIFY2(first->value, qPrintable(first->errorText()));
        writeFile(*first->value, 2 * 1024 * 1024);

        auto stopped = launch(recorder.stop());
        QVERIFY(!stopped->done);
        QVERIFY(recorder.isStopping());
        now = startTime.addSecs(1);
        auto second = launch(recorder.start(QUrl("udp://127.0.0.1:5000"), {}));
        // A stop asked again meanwhile (the station's shutdown) waits too.
        auto stoppedAgainMeanwhile = launch(recorder.stop());
        QTest::qWait(50);
        QVERIFY(!second->done);
        QVERIFY(!stoppedAgainMeanwhile->done);
        // A start still waiting for the stop does not count as recording yet.
        QVERIFY(!recorder.isRecording());

        // The first ffmpeg ignores its stop and is killed after 5 s.
        clock.advance(5s);
        QTRY_VERIFY(stopped->done);
        QVERIFY(stopped->value);
        QCOMPARE(stopped->value->kept, QStringList{*first->value});
        QCOMPARE(stopped->value->failure, QString());
        QTRY_VERIFY(stoppedAgainMeanwhile->done);
        // This stop was asked for after the second start, yet it answers for the first recording
        // and leaves the second one running, as the checks below confirm.
        QCOMPARE(stoppedAgainMeanwhile->value->kept, QStringList{*first->value});
        QTRY_VERIFY(second->done);
        QVERIFY2(second->value, qPrintable(second->errorText()));
        QCOMPARE(*second->value, dir.filePath("TOLVEX 2026-03-09 07-05-01.mkv"));
        QVERIFY(recorder.isRecording());
        QCOMPARE(recorder.files(), QStringList{*second->value});
        QVERIFY(QFile::exists(*first->value));

        writeFile(*second->value, 4 * 1024 * 1024);
        auto stoppedAgain = launch(recorder.stop());
        clock.advance(5s);
        QTRY_VERIFY(stoppedAgain->done);
        QVERIFY(stoppedAgain->value);
        QCOMPARE(stoppedAgain->value->kept, QStringList{*second->value});
        // The second stop must not touch files of an earlier recording, so the first part is still
        // there.
        QVERIFY(QFile::exists(*first->value));
    }

    // ffmpeg that finds the disk full says so; the recording's end and the
    // recorder's problem carry its words, not "Nothing was recorded".
    void aFullDiskIsSaidAsSuch()
    {
        RecorderFixture fixture(QFINDTESTDATA("../support/full-disk-recorder"));
        auto &[dir, clock, recorder] = fixture;
        QVERIFY(!recorder.program.isEmpty());
        const QString logBefore = logText();
        auto started = finish(recorder.start(QUrl("http://127.0.0.1:9/stream.ts"), {}));
        QVERIFY2(started->value, qPrintable(started->errorText()));
        QTRY_COMPARE(recorder.problem(), QStringLiteral("No space left on device"));
        QTRY_COMPARE(recorder.processId(), 0);
        QVERIFY(logText().mid(logBefore.size()).contains("No space left on device"));

        auto stopped = finish(recorder.stop());
        QVERIFY(stopped->value);
        QCOMPARE(stopped->value->kept, QStringList());
        // The program's own words arrive in three places: the recorder's problem, the log and this
        // result. In a stop without trouble the field is empty.
        QCOMPARE(stopped->value->failure, QStringLiteral("No space left on device"));
    }

private:
    QString logText() const
    {
        QFile file(QDir(m_logDir.path()).filePath("app.log"));
        // A log that cannot be opened reads as empty text, so a length taken before the first
        // entry is 0 and everything written later counts as new.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_logDir;
    VirtualClock m_logClock;
};

QTEST_GUILESS_MAIN(TestStreamRecorder)
#include "tst_stream_recorder.moc"
