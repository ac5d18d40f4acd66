// bridge: the same 60 s FLV (1280x720, 1.5 Mbit/s H.264 + AAC) is published by
// ffmpeg (`-c copy -f flv`, as fast as it goes) once into the station's
// RtmpTsBridge and once into FFmpeg doing the same job (`ffmpeg -listen 1 -i
// rtmp://... -c copy -f mpegts udp://...`). Both send their datagrams to the
// same loopback port. It prints the CPU time per second of media of each and
// the ratio (ours / FFmpeg's) last. Each side runs three times; the best run
// counts. The publisher's own CPU time is counted on neither side.

#include "task_outcome.h"
#include "transmit/rtmp_ts_bridge.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

extern char **environ;

using namespace tolvex;

namespace {

constexpr int runs = 3;
constexpr double mediaSeconds = 60.0;

bool makeInput(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60",
                            "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1500k", "-maxrate", "1500k",
                            "-bufsize", "3000k", "-g", "60", "-c:a", "aac", "-b:a", "96k", "-f", "flv", path});
    return ffmpeg.waitForFinished(600'000) && ffmpeg.exitStatus() == QProcess::NormalExit
        && ffmpeg.exitCode() == 0;
}

// A child started without QProcess, so that wait4 can give its own CPU time.
pid_t spawn(const QStringList &arguments)
{
    std::vector<QByteArray> storage;
    for (const QString &argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// CPU seconds of a child, once it has ended; -1 when it failed.
double awaitChild(pid_t pid)
{
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ownCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Whether something listens on 127.0.0.1:port, seen without connecting to it.
bool listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

QStringList publisher(const QString &input, const QString &url)
{
    return {"ffmpeg", "-v", "error", "-i", input, "-c", "copy", "-f", "flv", url};
}

// CPU seconds the bridge took for the whole file; -1 on failure.
double runOurs(const QString &input, quint16 sink)
{
    bool failed = false;
    RtmpTsBridge bridge([&](const MediaFailure &failure) {
        std::fprintf(stderr, "bridge: %s\n", qPrintable(failure.message()));
        failed = true;
    }, false, true);
    const QUrl uri = test::awaitTask(
        bridge.start(QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(sink)), false, QStringLiteral("DL0ABC")));
    const double start = ownCpu();
    const pid_t child = spawn(publisher(input, uri.toString()));
    while (!bridge.isClosed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double used = ownCpu() - start;
    return awaitChild(child) < 0 || failed ? -1 : used;
}

// CPU seconds FFmpeg's listener took for the same job; -1 on failure.
double runFfmpeg(const QString &input, quint16 sink)
{
    const quint16 port = freePort();
    const QString url = QStringLiteral("rtmp://127.0.0.1:%1/app/key").arg(port);
    const pid_t listener = spawn({"ffmpeg", "-v", "error", "-listen", "1", "-i", url, "-c", "copy", "-f", "mpegts",
                                  QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(sink)});
    for (int i = 0; i < 1000 && !listening(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t child = spawn(publisher(input, url));
    const double used = awaitChild(listener);
    return awaitChild(child) < 0 ? -1 : used;
}

template <typename Run>
double best(Run run)
{
    double result = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double used = run();
        if (used < 0)
            return -1;
        result = std::min(result, used);
    }
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString input = dir.filePath(QStringLiteral("in.flv"));
    std::printf("making a 60 s 1280x720 FLV...\n");
    std::fflush(stdout);
    if (!makeInput(input)) {
        std::fprintf(stderr, "could not make the input with ffmpeg\n");
        return 1;
    }

    // One loopback port takes every datagram and is never read: the kernel
    // drops what overflows, the same for both sides.
    QUdpSocket sink;
    sink.bind(QHostAddress::LocalHost, 0);

    const double ours = best([&] { return runOurs(input, sink.localPort()); });
    const double ffmpeg = best([&] { return runFfmpeg(input, sink.localPort()); });
    if (ours < 0 || ffmpeg < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("input: %lld bytes, %.0f s of media\n", QFileInfo(input).size(), mediaSeconds);
    std::printf("RtmpTsBridge: %.4f s CPU per second of media\n", ours / mediaSeconds);
    std::printf("ffmpeg -listen 1 ... -c copy -f mpegts udp://: %.4f s CPU per second of media\n",
                ffmpeg / mediaSeconds);
    std::printf("ratio (ours / FFmpeg's): %.3f\n", ours / ffmpeg);
    return 0;
}
