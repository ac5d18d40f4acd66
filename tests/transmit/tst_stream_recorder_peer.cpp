/*
 * Runs StreamRecorder against real ffmpeg and ffprobe processes, fed by a simulated board or by a
 * bare HTTP server. initTestCase opens a log file in a temporary folder, encodes a short programme
 * and starts the board that the tests share. Each test then makes its own recorder, video folder
 * and virtual clock, so file names and retry delays are fixed while the child processes run in
 * real time. Because the board and the log outlive a single test, request counts and log text are
 * compared with what was there before.
 */
#include "board_sim.h"
#include "foundation/app_log.h"
#include "peer_process.h"
#include "sim_http_server.h"
#include "task_outcome.h"
#include "transmit/stream_recorder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using tolvex::test::PeerProcess;
using namespace std::chrono_literals;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.9.42"));
// Standing still on purpose: two recordings started at this time want the same file name, which
// forces the " (2)" case.
const QDateTime startTime(QDate(2026, 3, 9), QTime(7, 5, 0));
const QString nothingRecorded = QStringLiteral("Nothing was recorded. Check the received stream.");

// Two seconds of H.264 and AAC with a keyframe each second (25 frames at 25 fps). The result is
// empty if ffmpeg doesn't finish or the file can't be opened, so the caller has to check for that.
QByteArray programme(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("programme.ts"));
    PeerProcess ffmpeg(QStringLiteral("ffmpeg"),
                       {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=1000:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-g", "25", "-c:a",
                        "aac", "-f", "mpegts", path});
    if (!ffmpeg.finishedWithin(60'000))
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Linux only. The kernel separates the entries of cmdline and environ with NUL bytes, so search
// the whole array, not a C string that ends at the first one.
QByteArray procFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sorted, so a comparison doesn't depend on the stream order in the file. On failure the list
// holds ffprobe's error text instead, which then shows up in the failed comparison.
QStringList codecsOf(const QString &path)
{
    PeerProcess probe(QStringLiteral("ffprobe"),
                      {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path});
    if (!probe.finishedWithin(30'000))
        return {QString::fromUtf8(probe.errors())};
    QStringList codecs = QString::fromUtf8(probe.output()).split(u'\n', Qt::SkipEmptyParts);
    codecs.sort();
    return codecs;
}

}  // namespace

class TestStreamRecorderPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The log goes into the temporary folder, where logText() can read it back to look for the
        // token and to count messages.
        AppLogEnvironment environment;
        environment.folder = m_dir.filePath("log");
        environment.clock = &m_logClock;
        environment.timers = &m_logClock;
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
        AppLog::open();

        m_programme = programme(m_dir.path());
        QVERIFY(!m_programme.isEmpty());
        sim::BoardSimOptions options;
        options.address = simAddress;
        options.rxSignal = true;
        options.rxStageMs = 1;
        options.udpPort = 0;
        // The board runs on the steady clock because no test advances time for it; the recorders
        // get virtual clocks of their own.
        m_board = std::make_unique<sim::BoardSim>(options, m_steady, m_steady);
        m_token = m_board->addPairing(QStringLiteral("station"));
        m_board->setRxStreamFile(m_programme);
        QString error;
        QVERIFY2(m_board->start(&error), qPrintable(error));
        QTRY_VERIFY(m_board->rxLocked());
    }
    void cleanupTestCase()
    {
        // The log file was given pointers to m_logClock, a member of this object, so the global
        // log has to let go of it before the object dies.
        m_board.reset();
        AppLog::replaceFile(nullptr);
    }

    // ffmpeg records the board's receive stream, which only the paired
    // token opens, without ever seeing the token; a second recording in
    // the same second keeps the first.
    void recordsTheBoardStreamWithoutHandingOutTheToken()
    {
        QTemporaryDir videos;
        VirtualClock clock;
        StreamRecorder recorder(clock);
        recorder.directory = [&] { return videos.path(); };
        recorder.clock = [] { return startTime; };
        const QUrl stream = m_board->controlUrl(QStringLiteral("/rx/stream.ts"));
        const QList<HttpHeader> headers{{"authorization", "Bearer " + m_token.toUtf8()}};

        QStringList recorded;
        for (const QString &name : {QStringLiteral("TOLVEX 2026-03-09 07-05-00.mkv"),
                                    QStringLiteral("TOLVEX 2026-03-09 07-05-00 (2).mkv")}) {
            auto started = finish(recorder.start(stream, headers));
            QVERIFY2(started->value, qPrintable(started->errorText()));
            QCOMPARE(*started->value, videos.filePath(name));
            // Waiting for more than 64 KiB shows that the stream is really arriving, and that
            // ffmpeg is at work when its process is inspected below.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(*started->value).size() > 64 * 1024, 30'000);

            const qint64 pid = recorder.processId();
            QVERIFY(pid > 0);
            const QByteArray commandLine = procFile(pid, "cmdline");
            const QByteArray environment = procFile(pid, "environ");
            // Finding "matroska" proves that the command line was read and is the recorder's.
            // Without this and the check for an empty environment, a failed read would pass the
            // search for secrets.
            QVERIFY(commandLine.contains("matroska"));
            QVERIFY(!environment.isEmpty());
            for (const QByteArray &secret : {m_token.toUtf8(), QByteArray("Bearer"), QByteArray("authorization")}) {
                QVERIFY2(!commandLine.contains(secret), commandLine.constData());
                QVERIFY(!environment.contains(secret));
            }

            auto stopped = finish(recorder.stop(), 20'000);
            QVERIFY(stopped->value);
            QCOMPARE(stopped->value->kept, (QStringList{*started->value}));
            // Read after stop(), when the file is finished; "aac" comes first because codecsOf()
            // sorts.
            QCOMPARE(codecsOf(*started->value), (QStringList{"aac", "h264"}));
            recorded << *started->value;
        }
        QCOMPARE(QDir(videos.path()).entryList(QDir::Files).size(), 2);
        QVERIFY(!logText().contains(m_token));
    }

    void aStreamThatEndsAtOnceRecordsNothing_data()
    {
        QTest::addColumn<bool>("board");
        QTest::newRow("the board refuses the token") << true;
        QTest::newRow("an empty stream") << false;
    }
    void aStreamThatEndsAtOnceRecordsNothing()
    {
        QFETCH(bool, board);
        QTemporaryDir videos;
        VirtualClock clock;
        sim::SimHttpServer empty(clock, clock);
        QVERIFY(empty.listen(QHostAddress::LocalHost, 0));
        // Status 200 with an empty body: the connection succeeds but no media follows, unlike the
        // board's refusal in the other row.
        empty.route("GET", "/stream.ts", [](const sim::SeenRequest &) {
            return sim::Reply{200, {{"content-type", "video/mp2t"}}, {}};
        });
        const QUrl stream = board ? m_board->controlUrl(QStringLiteral("/rx/stream.ts"))
                                  : QUrl(QStringLiteral("http://127.0.0.1:%1/stream.ts").arg(empty.port()));
        const QList<HttpHeader> headers =
            board ? QList<HttpHeader>{{"authorization", "Bearer not-the-token"}} : QList<HttpHeader>{};
        const auto requests = [&] {
            return board ? m_board->controlServer().requestsTo("/rx/stream.ts").size()
                         : empty.requestsTo("/stream.ts").size();
        };
        // The board's server has already counted requests from earlier tests, so only the increase
        // says something about this one.
        const qsizetype requestsBefore = requests();
        const QString logBefore = logText();

        StreamRecorder recorder(clock);
        recorder.directory = [&] { return videos.path(); };
        recorder.clock = [] { return startTime; };
        auto started = finish(recorder.start(stream, headers));
        // start() succeeds even for a stream that is refused or empty; the failure shows later,
        // through problem().
        QVERIFY2(started->value, qPrintable(started->errorText()));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.problem(), nothingRecorded, 20'000);
        QCOMPARE(requests(), requestsBefore + 1);
        QCOMPARE(QDir(videos.path()).entryList(QDir::Files), QStringList());

        // Not again after 2 s, but after 4 s; said only once.
        clock.advance(2s);
        // A retry that came too early would need real time to reach the server, so give it 100 ms
        // before counting.
        QTest::qWait(100);
        QCOMPARE(requests(), requestsBefore + 1);
        clock.advance(2s);
        QTRY_COMPARE_WITH_TIMEOUT(requests(), requestsBefore + 2, 20'000);
        // The second attempt must have ended before the log is read, or a repeated message could
        // arrive after the count.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.processId(), 0, 20'000);
        const QString logged = logText().mid(logBefore.size());
        QCOMPARE(logged.count(nothingRecorded), 1);
        QVERIFY(!logged.contains("not-the-token"));

        auto stopped = finish(recorder.stop(), 20'000);
        QVERIFY(stopped->value);
        QCOMPARE(stopped->value->kept, QStringList());
        QCOMPARE(QDir(videos.path()).entryList(QDir::Files), QStringList());
    }

private:
    QString logText() const
    {
        QFile file(QDir(m_dir.filePath("log")).filePath("app.log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir m_dir;
    VirtualClock m_logClock;
    // Declared before m_board, which was built with it: members are destroyed in reverse order, so
    // the clock outlives the board.
    SteadyClock m_steady;
    std::unique_ptr<sim::BoardSim> m_board;
    QByteArray m_programme;
    QString m_token;
};

QTEST_GUILESS_MAIN(TestStreamRecorderPeer)
#include "tst_stream_recorder_peer.moc"
