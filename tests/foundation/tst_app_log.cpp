/*
 * Checks the session log, from its text helpers up to the files on disk. Most file tests build an
 * AppLogFile on a made-up environment with a fixed time, version, system name and memory figures,
 * so that whole lines can be compared exactly. They log lines, call open(), and read app.log and
 * app.previous.log back from a folder of their own. Lines logged before open() wait in memory and
 * follow the start line. Only the last test goes through the global AppLog, to cover logging from
 * another thread.
 */
#include "foundation/app_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace tolvex;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// 2024-05-01T12:00:00.123Z
const WallTime fixedTime = WallTime(seconds(1714564800) + milliseconds(123));
// The text of fixedTime. The two must change together, as nearly every expected line starts with
// it.
const QString stamp = QStringLiteral("2024-05-01T12:00:00.123Z");

// A file that cannot be opened gives the same result as an empty one. The polling in the last test
// relies on this, since the file may not have its line yet.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY returns from this helper only, so the test that called it is marked as failed
// but runs on.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

QStringList linesOf(const QString &text)
{
    // A final newline leaves an empty last piece, which is no line: "a\nb\n" gives two lines. Only
    // one such piece is removed, so a blank line before the end still counts.
    QStringList lines = text.split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Ends with a blank, since the last line of the old log is put right behind it. An empty old log
// gives this text alone.
const QString unexpectedEnd = QStringLiteral(
    "previous session ended unexpectedly (no exit or crash record; killed, power loss or a "
    "fail-fast abort). Last line: ");

}  // namespace

class TestAppLog : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Shared by the logs built from environment() and never advanced, so no heartbeat line gets
    // into the line counts of those tests.
    VirtualClock m_clock;

    AppLogEnvironment environment(const QString &folder)
    {
        AppLogEnvironment env;
        env.folder = folder;
        env.wallClock = [] { return fixedTime; };
        env.clock = &m_clock;
        env.timers = &m_clock;
        env.version = [] { return QStringLiteral("1.2.3+45"); };
        env.platformName = [] { return QStringLiteral("linux Test OS 1"); };
        // Chosen to show that sizes are cut down to whole MiB: 5 MiB and 1000 bytes is logged as
        // 5, and one byte less than 7 MiB as 6, where rounding would give 7.
        env.memory = [] { return MemoryFigures{5 * 1'048'576 + 1000, 7 * 1'048'576 - 1}; };
        return env;
    }

    // Removes what an earlier row left behind but does not create the folder. Tests that put an
    // old log there call mkpath() first; the others leave that to open().
    QString freshFolder(const QString &name)
    {
        const QString folder = m_dir.filePath(name);
        QDir(folder).removeRecursively();
        return folder;
    }

    static QString startLine()
    {
        // The pid and the processor count are the real ones of this process.
        // hardware_concurrency() may return 0 when the count is unknown, and the log then says
        // cpus=1.
        return stamp + QStringLiteral(" [app] start version=1.2.3+45 pid=")
               + QString::number(QCoreApplication::applicationPid())
               + QStringLiteral(" os=\"linux Test OS 1\" cpus=")
               + QString::number(std::max(1u, std::thread::hardware_concurrency()));
    }

private slots:
    void formatsUtcTimes_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        // Three decimals are the least, and six appear only when the microseconds are needed:
        // 123000 µs gives .123, 123456 µs gives .123456, and 0 still gives .000.
        QTest::newRow("whole milliseconds") << qint64(1714564800'123000) << stamp;
        QTest::newRow("microseconds") << qint64(1714564800'123456)
                                      << QStringLiteral("2024-05-01T12:00:00.123456Z");
        QTest::newRow("zero fraction") << qint64(0) << QStringLiteral("1970-01-01T00:00:00.000Z");
    }
    void formatsUtcTimes()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(utcIsoText(WallTime(microseconds(micros))), text);
    }

    void redacts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("streamKey");
        QTest::addColumn<QString>("expected");

        // A stream key below four characters is not searched for, as so short a text would also be
        // replaced inside ordinary words, here in "abcdef".
        QTest::newRow("key of 3 kept") << "abc in abcdef" << "abc" << "abc in abcdef";
        // The key is trimmed before the search, so " abcd " still matches "abcd", also in the
        // middle of a word.
        QTest::newRow("key of 4 replaced everywhere")
            << "abcd in xabcdx" << " abcd " << "[redacted] in x[redacted]x";
        // The key must be taken literally. Read as a pattern, (a+b)*.? would not match its own
        // text.
        QTest::newRow("key with regex metacharacters")
            << "k=(a+b)*.? and (a+b)*.?" << "(a+b)*.?"
            << "k=[redacted] and [redacted]";
        // The last path segment is the secret, and the query behind it goes too: "secret-name?x=1"
        // becomes one [redacted]. A quote ends the name, so the text after it stays.
        QTest::newRow("rtmp stream name")
            << R"(url rtmp://host.example:1935/live/secret-name?x=1 "rtmps://h/app/s/t" end)"
            << ""
            << R"(url rtmp://host.example:1935/live/[redacted] "rtmps://h/app/[redacted]" end)";
        QTest::newRow("rtmp with one path segment untouched")
            << "RTMP://host/live end" << "" << "RTMP://host/live end";
        // The separator and the blanks around it are kept, and the case of the name does not
        // matter. "other" is no secret name, so its value stays readable.
        QTest::newRow("settings by name")
            << "token=abc auth: x1 secret = y password=p signature:s uuid=u streamKey=k "
               "apiKEY=q other=v"
            << ""
            << "token=[redacted] auth: [redacted] secret = [redacted] password=[redacted] "
               "signature:[redacted] uuid=[redacted] streamKey=[redacted] apiKEY=[redacted] "
               "other=v";
        QTest::newRow("quoted json value keeps its opening quote")
            << R"({"token":"abc","pairingToken": "def","n":1})" << ""
            << R"({"token":"[redacted]","pairingToken": "[redacted]","n":1})";
        QTest::newRow("value ends at ampersand, comma, brace")
            << "a?key=v1&b=2, pass:v2} x" << "" << "a?key=[redacted]&b=2, pass:[redacted]} x";
        // The word Bearer stays and only the credential after it goes. Taking Bearer itself as the
        // value of the header would leave the real secret in the text.
        QTest::newRow("bearer header")
            << "authorization: Bearer abc.DEF-123 next" << ""
            << "authorization: Bearer [redacted] next";
        QTest::newRow("bearer alone, any case")
            << "headers {bearer  zz9\"}" << "" << "headers {bearer  [redacted]\"}";
        // 1,048,576 characters. A search that gave up on such a length would leave the secret, or
        // the rest of it, in the log.
        const QString huge(1 << 20, u'x');
        QTest::newRow("1 MiB value") << "key=" + huge + " tail" << "" << "key=[redacted] tail";
        QTest::newRow("1 MiB rtmp name")
            << "rtmp://h/live/" + huge << "" << "rtmp://h/live/[redacted]";
    }
    void redacts()
    {
        QFETCH(QString, text);
        QFETCH(QString, streamKey);
        QFETCH(QString, expected);
        QCOMPARE(redactDiagnostics(text, streamKey), expected);
    }

    void judgesThePreviousSession_data()
    {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<bool>("hasVerdict");
        // A clean exit has nothing to report. The empty verdict in this row and the next is only a
        // filler, which the test does not compare when hasVerdict is false.
        QTest::newRow("clean exit") << "a\nnative: process exiting normally\n" << "" << false;
        QTest::newRow("both markers: clean wins")
            << "native: CRASH x\nnative: process exiting normally" << "" << false;
        // Only the first crash line is quoted, without its newline, so the verdict fits on one
        // line of the new log.
        QTest::newRow("crash, first match, one line")
            << "a\nnative: CRASH signal 11\nnative: CRASH again\n"
            << "previous session crashed: native: CRASH signal 11" << true;
        // Without either marker the last line that is not blank is quoted, trimmed: the two spaces
        // and the empty line after "last one" are gone.
        QTest::newRow("crash marker is case-sensitive")
            << "native: crash x\nlast one  \n\n" << unexpectedEnd + "last one" << true;
        QTest::newRow("empty log") << "" << unexpectedEnd << true;
    }
    void judgesThePreviousSession()
    {
        QFETCH(QString, previous);
        QFETCH(QString, verdict);
        QFETCH(bool, hasVerdict);
        const auto result = AppLog::previousSessionEnd(previous);
        QCOMPARE(result.has_value(), hasVerdict);
        if (hasVerdict)
            QCOMPARE(*result, verdict);
    }

    void writesErrorsWithTheirStack_data()
    {
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("text");
        QTest::newRow("no stack") << "" << "ERROR boom";
        // A stack of white space counts as none, so no empty lines follow the message. A real
        // stack loses only its trailing newlines.
        QTest::newRow("blank stack") << " \n\t " << "ERROR boom";
        QTest::newRow("stack") << "#0 a\n#1 b\n\n" << "ERROR boom\n#0 a\n#1 b";
    }
    void writesErrorsWithTheirStack()
    {
        QFETCH(QString, stack);
        QFETCH(QString, text);
        QCOMPARE(AppLog::errorText(QStringLiteral("boom"), stack), text);
    }

    void keepsWaitingLinesUpToTheLimit_data()
    {
        QTest::addColumn<int>("logged");
        QTest::newRow("500") << 500;
        QTest::newRow("501") << 501;
    }
    void keepsWaitingLinesUpToTheLimit()
    {
        QFETCH(int, logged);
        const QString folder = freshFolder(QStringLiteral("pending"));
        QDir().mkpath(folder);
        writeBytes(QDir(folder).filePath("app.log"), "old line\n");

        AppLogFile log(environment(folder));
        for (int i = 1; i <= logged; ++i)
            log.log(QStringLiteral("t"), QString::number(i));
        // When the queue is full the new line is dropped, not the oldest: of 501 lines the last is
        // lost and 1 to 500 are kept, as the loop below confirms.
        QCOMPARE(log.pendingCount(), 500);
        log.open();
        QVERIFY(log.isOpen());
        QCOMPARE(log.pendingCount(), 0);

        const QStringList lines = linesOf(readText(QDir(folder).filePath("app.log")));
        // The start line, the verdict on the old log, and the 500 waiting lines. The first two
        // come ahead although the others were logged before open().
        QCOMPARE(lines.size(), 502);
        QCOMPARE(lines.at(0), startLine());
        QCOMPARE(lines.at(1), stamp + " [app] " + unexpectedEnd + "old line");
        for (int i = 1; i <= 500; ++i)
            QCOMPARE(lines.at(i + 1), stamp + " [t] " + QString::number(i));
        // The old log was moved aside with its content unchanged before the new one was started.
        QCOMPARE(readText(QDir(folder).filePath("app.previous.log")), QStringLiteral("old line\n"));
    }

    void capsTheFileSize_data()
    {
        QTest::addColumn<qint64>("overshoot");
        QTest::newRow("exactly at the cap") << qint64(0);
        QTest::newRow("crossing the cap") << qint64(1);
    }
    void capsTheFileSize()
    {
        QFETCH(qint64, overshoot);
        const QString folder = freshFolder(QStringLiteral("cap"));
        AppLogFile log(environment(folder));
        log.open();
        const QString path = QDir(folder).filePath("app.log");
        // Measured after open(), because the start line already counts towards the limit.
        const qint64 written = QFileInfo(path).size();  // ASCII: bytes are code units

        const QString head = stamp + QStringLiteral(" [fill] ");
        // The 1 is the newline. With overshoot 0 the file ends up at exactly sizeLimit bytes after
        // this line, with overshoot 1 one byte above it.
        const qint64 fillerSize = AppLogFile::sizeLimit - written - head.size() - 1 + overshoot;
        const QString filler(fillerSize, u'f');
        log.log(QStringLiteral("fill"), filler);
        log.log(QStringLiteral("next"), QStringLiteral("after"));
        log.log(QStringLiteral("last"), QStringLiteral("dropped"));

        const QString text = readText(path);
        QVERIFY(text.contains(head + filler + u'\n'));
        const QString marker = QStringLiteral("[log size limit reached; further lines dropped]\n");
        if (overshoot == 0) {
            // At the cap nothing is dropped yet: the next line crosses it.
            QVERIFY(text.endsWith(head + filler + u'\n' + stamp + " [next] after\n" + marker));
        } else {
            // The line that crosses the limit is still written whole, and the marker follows it.
            // So "next" is dropped here, while at the cap it was the line that crossed.
            QVERIFY(text.endsWith(head + filler + u'\n' + marker));
        }
        QCOMPARE(text.count(marker), 1);
        QVERIFY(!text.contains(QStringLiteral("[last]")));
    }

    void rotatesAPreviousLogWithUndecodableBytes()
    {
        const QString folder = freshFolder(QStringLiteral("rotate"));
        QDir().mkpath(folder);
        const QByteArray old = "first\ncut short \xff\xfe\n";
        // The two bytes 0xff and 0xfe are not valid UTF-8. The rotated file must keep them byte
        // for byte, while the verdict shows each as U+FFFD.
        writeBytes(QDir(folder).filePath("app.log"), old);
        writeBytes(QDir(folder).filePath("app.previous.log"), "older run\n");

        AppLogFile log(environment(folder));
        log.open();
        QVERIFY(log.isOpen());
        log.log(QStringLiteral("t"), QStringLiteral("after open"));

        // This also shows that "older run" is gone: one previous log is kept, and each rotation
        // replaces it.
        QCOMPARE(readBytes(QDir(folder).filePath("app.previous.log")), old);
        const QStringList lines = linesOf(readText(QDir(folder).filePath("app.log")));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), startLine());
        QCOMPARE(lines.at(1), stamp + " [app] " + unexpectedEnd + "cut short \ufffd\ufffd");
        QCOMPARE(lines.at(2), stamp + " [t] after open");
    }

    void keepsLinesWaitingWhenTheFolderCannotBeMade()
    {
        // No folder can be made below a regular file, so open() fails here without any change to
        // access rights.
        const QString blocker = m_dir.filePath(QStringLiteral("blocker"));
        writeBytes(blocker, "a file where the folder should be");
        AppLogFile log(environment(blocker + QStringLiteral("/logs")));
        log.log(QStringLiteral("t"), QStringLiteral("early"));
        log.open();
        QVERIFY(!log.isOpen());
        log.log(QStringLiteral("t"), QStringLiteral("late"));
        // A failed open() loses nothing: the early line still waits and the late one has joined
        // it.
        QCOMPARE(log.pendingCount(), 2);
        log.open();  // not retried
        QVERIFY(!log.isOpen());
    }

    void redactsSecretsInEveryLine()
    {
        const QString folder = freshFolder(QStringLiteral("secrets"));
        AppLogFile log(environment(folder));
        // A bare token without a name or Bearer in front matches none of the patterns, so only
        // rememberSecret() gets it replaced.
        const QString token = QString(64, u'a');
        log.setStreamKey(QStringLiteral("live-key-1"));
        log.rememberSecret(token);
        // Logged before open(), to show that waiting lines are redacted as well.
        log.log(QStringLiteral("t"), QStringLiteral("waiting live-key-1 ") + token);
        log.open();
        log.log(QStringLiteral("dvb"), QStringLiteral("GET /x (") + token + QStringLiteral(")"));
        log.log(QStringLiteral("dvb"), QStringLiteral("Authorization: Bearer zzz"));
        log.setStreamKey(QStringLiteral("live-key-2"));
        // A new stream key does not release the old one, since late messages may still contain it.
        // Both must be gone from this line.
        log.log(QStringLiteral("ptt"), QStringLiteral("late live-key-1, now live-key-2"));

        const QString text = readText(QDir(folder).filePath("app.log"));
        QVERIFY(!text.contains(token));
        QVERIFY(!text.contains(QStringLiteral("live-key-1")));
        QVERIFY(!text.contains(QStringLiteral("zzz")));
        QVERIFY(text.contains(QStringLiteral("[t] waiting [redacted] [redacted]\n")));
        QVERIFY(text.contains(QStringLiteral("[dvb] GET /x ([redacted])\n")));
        QVERIFY(text.contains(QStringLiteral("[dvb] Authorization: Bearer [redacted]\n")));
        QVERIFY(text.contains(QStringLiteral("[ptt] late [redacted], now [redacted]\n")));
    }

    void writesAHeartbeatEveryTenSeconds()
    {
        const QString folder = freshFolder(QStringLiteral("heartbeat"));
        // Two clocks, so that the time that really passed can differ from the time at which the
        // timer fires. Both are declared before the log, which holds pointers to them, so they
        // outlive it.
        VirtualClock timers;
        VirtualClock stopwatch;
        AppLogEnvironment env = environment(folder);
        env.timers = &timers;
        env.clock = &stopwatch;
        AppLogFile log(env);
        log.open();

        // The stopwatch goes first, because the heartbeat runs inside timers.advance() and reads
        // the stopwatch at that moment.
        stopwatch.advance(10s);
        timers.advance(10s);
        stopwatch.advance(20s + 250ms);  // the loop was busy: this tick comes late
        timers.advance(10s);

        const QStringList lines = linesOf(readText(QDir(folder).filePath("app.log")));
        // The start line and two heartbeats. A fresh folder has no old log, so there is no verdict
        // line.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(1), stamp + " [heartbeat] rss_mb=5 max_rss_mb=6 timer_late_ms=0");
        // 20,250 ms went by for a period of 10,000 ms, so the tick is 10,250 ms late.
        QCOMPARE(lines.at(2), stamp + " [heartbeat] rss_mb=5 max_rss_mb=6 timer_late_ms=10250");
    }

    void readsResidentMemoryOfThisProcess()
    {
        // These figures come from the running system, so only what holds on any machine is
        // checked: some memory is in use, and the peak is not below it.
        const MemoryFigures figures = readMemoryFigures();
        QVERIFY(figures.residentBytes > 0);
        QVERIFY(figures.peakResidentBytes >= figures.residentBytes);
    }

    void handsLinesFromOtherThreadsToTheMainThread()
    {
        const QString folder = freshFolder(QStringLiteral("threads"));
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment(folder)));
        AppLog::open();
        std::thread worker([] { AppLog::log(QStringLiteral("worker"), QStringLiteral("hello")); });
        worker.join();
        const QString path = QDir(folder).filePath("app.log");
        // After join() the line may still be waiting for the main thread. QTRY_VERIFY runs the
        // event loop between its attempts, so it can be written; a plain QVERIFY could look too
        // early.
        QTRY_VERIFY(readText(path).contains(stamp + " [worker] hello\n"));
        // The global log must not outlive this test object, whose m_clock it points to.
        AppLog::replaceFile(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "tst_app_log.moc"
