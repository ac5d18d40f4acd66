// perf_feed: the board simulator streams 1,000 performance samples per second;
// the station's BoardPerfFeed reads that stream for 20 s, and so does
// `curl -N` into /dev/null, while Python's json.loads parses every data line
// of a 20 s capture of the same stream. Prints the CPU seconds per 1,000
// samples of each side and, last, the ratio (feed / (curl + Python)).

#include "loopback_address.h"

#include "taskmanager/board_perf_feed.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <ctime>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

constexpr int seconds = 20;

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU of every child that has ended and been reaped so far.
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool runChild(QProcess &process, const QString &program, const QStringList &arguments, int timeoutMs)
{
    process.start(program, arguments);
    return process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);

    // The simulator on a loopback address of this run's own; one taken
    // between the look and its bind ends it, and another is tried.
    QProcess board;
    QString simAddress;
    for (int attempt = 0; attempt < 10 && board.state() != QProcess::Running; ++attempt) {
        const std::optional<QHostAddress> address = bench::freeLoopbackAddress({8087, 8088});
        if (!address)
            break;
        simAddress = address->toString();
        board.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        board.setStandardOutputFile(QProcess::nullDevice());
        board.start(QStringLiteral(TOLVEX_BOARD_SIM),
                    {QStringLiteral("--address"), simAddress, QStringLiteral("--udp-port"), QStringLiteral("0"),
                     QStringLiteral("--perf-open"), QStringLiteral("--perf-period-ms"), QStringLiteral("1")});
        if (board.waitForStarted(5000))
            runFor(500);
    }
    if (board.state() != QProcess::Running) {
        std::fprintf(stderr, "cannot start the board simulator\n");
        return 1;
    }
    const QString streamUrl = QStringLiteral("http://%1:8088/api/perf/stream").arg(simAddress);

    // The feed, in this process: its CPU is the process's, the HTTP thread included.
    SteadyClock clock;
    BoardPerfFeed feed(QUrl(QStringLiteral("http://%1:8088/api/tx/").arg(simAddress)), clock);
    // The samples the feed parsed, counted as its states bring them: after
    // the newest of the state before, each state holds those parsed since.
    qint64 feedSamples = 0;
    std::optional<qint64> newestMs;
    QObject::connect(&feed, &BoardPerfFeed::changed, [&] {
        const auto &samples = feed.value().samples();
        for (auto at = samples.crbegin(); at != samples.crend() && (!newestMs || (*at)->tMs > *newestMs); ++at)
            ++feedSamples;
        if (!samples.isEmpty())
            newestMs = samples.constLast()->tMs;
    });
    const double feedStart = processCpuSeconds();
    feed.start();
    runFor(seconds * 1000);
    const double feedCpu = processCpuSeconds() - feedStart;
    const BoardPerfStatus status = feed.value().status();
    feed.close();
    if (status != BoardPerfStatus::live || feedSamples <= 0) {
        std::fprintf(stderr, "the feed did not stay live (%lld samples)\n", (long long)feedSamples);
        return 1;
    }

    // curl reading the same stream into /dev/null.
    const QString limit = QString::number(seconds);
    QProcess curl;
    double before = childrenCpuSeconds();
    if (!runChild(curl, QStringLiteral("curl"),
                  {QStringLiteral("-N"), QStringLiteral("-s"), QStringLiteral("--max-time"), limit,
                   QStringLiteral("-o"), QStringLiteral("/dev/null"), streamUrl},
                  (seconds + 10) * 1000)) {
        std::fprintf(stderr, "curl failed\n");
        return 1;
    }
    const double curlCpu = childrenCpuSeconds() - before;

    // A capture of the same stream for Python, which then parses every data line.
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("stream.txt"));
    QProcess capturing;
    runChild(capturing, QStringLiteral("curl"),
             {QStringLiteral("-N"), QStringLiteral("-s"), QStringLiteral("--max-time"), limit,
              QStringLiteral("-o"), capture, streamUrl},
             (seconds + 10) * 1000);
    QProcess python;
    before = childrenCpuSeconds();
    if (!runChild(python, QStringLiteral("python3"),
                  {QStringLiteral("-c"),
                   QStringLiteral("import json, sys\n"
                                  "n = 0\n"
                                  "with open(sys.argv[1], 'rb') as f:\n"
                                  "    for line in f:\n"
                                  "        if line.startswith(b'data:'):\n"
                                  "            json.loads(line[5:])\n"
                                  "            n += 1\n"
                                  "print(n)\n"),
                   capture},
                  120'000)
        || python.exitCode() != 0) {
        std::fprintf(stderr, "python failed\n");
        return 1;
    }
    const double pythonCpu = childrenCpuSeconds() - before;
    const qint64 pythonSamples = python.readAllStandardOutput().trimmed().toLongLong();

    board.terminate();
    board.waitForFinished(5000);
    if (pythonSamples <= 0) {
        std::fprintf(stderr, "the capture holds no samples\n");
        return 1;
    }

    const double feedPer1000 = feedCpu / (double(feedSamples) / 1000.0);
    // curl read the stream for as long as the capture ran, at the same rate.
    const double curlPer1000 = curlCpu / (double(pythonSamples) / 1000.0);
    const double pythonPer1000 = pythonCpu / (double(pythonSamples) / 1000.0);
    std::printf("feed:   %lld samples in %d s, %.3f CPU s, %.4f CPU s per 1000 samples\n",
                (long long)feedSamples, seconds, feedCpu, feedPer1000);
    std::printf("curl:   %.3f CPU s, %.4f CPU s per 1000 samples\n", curlCpu, curlPer1000);
    std::printf("python: %lld samples, %.3f CPU s, %.4f CPU s per 1000 samples\n", (long long)pythonSamples,
                pythonCpu, pythonPer1000);
    std::printf("ratio feed / (curl + python): %.3f\n", feedPer1000 / (curlPer1000 + pythonPer1000));
    return 0;
}
