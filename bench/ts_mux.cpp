// ts_mux: muxes the same 600 s FLV (1280x720, 4 Mbit/s H.264 + AAC) to a
// transport-stream file twice, each as a whole process: with `flv2ts` (the
// station's FlvTsMuxer) and with `ffmpeg -c copy -f mpegts`. Beside them, a
// plain copy of the same file (`dd`, 1 MiB blocks) shows the floor: what
// reading and writing that many bytes costs before any muxing. Each runs
// five times; the run with the least CPU time (user + system, from wait4)
// counts, and the peak resident memory of every run is kept. Prints the CPU
// seconds and peak memory of each, then the throughput ratio (ours /
// FFmpeg's) last.
//
// Usage: ts_mux [PATH/TO/flv2ts]   (default: the flv2ts of this build)

#include "spawn_arguments.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int runs = 5;

struct Usage {
    double cpuSeconds = 0;
    long peakKiB = 0;
};

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// Runs the program to its end with stdout and stderr as they are; its usage
// as the kernel counted it, or none when it did not exit with 0.
std::optional<Usage> runMeasured(const QStringList &command)
{
    const tolvex::bench::SpawnArguments arguments(command);
    pid_t child = 0;
    if (posix_spawnp(&child, arguments.program(), nullptr, nullptr, arguments.argv(), environ) != 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return Usage{seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// The best CPU time of the runs, with the highest peak memory of any of them.
std::optional<Usage> bestOf(const QStringList &command)
{
    std::optional<Usage> best;
    for (int i = 0; i < runs; ++i) {
        const std::optional<Usage> usage = runMeasured(command);
        if (!usage)
            return std::nullopt;
        if (!best) {
            best = usage;
            continue;
        }
        best->cpuSeconds = std::min(best->cpuSeconds, usage->cpuSeconds);
        best->peakKiB = std::max(best->peakKiB, usage->peakKiB);
    }
    return best;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString flv2ts = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(FLV2TS);
    if (!QFileInfo(flv2ts).isExecutable()) {
        std::printf("no flv2ts at %s\n", qPrintable(flv2ts));
        return 1;
    }
    QTemporaryDir dir;
    const QString input = dir.filePath("in.flv");
    std::printf("making a 600 s 720p 4 Mbit/s H.264 + AAC FLV with ffmpeg...\n");
    std::fflush(stdout);
    const auto made = runMeasured({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", "600", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-b:v", "4000k", "-maxrate", "4000k", "-bufsize",
                                   "8000k", "-g", "60", "-c:a", "aac", "-b:a", "96k", "-f", "flv", input});
    if (!dir.isValid() || !made) {
        std::printf("could not make the input with ffmpeg\n");
        return 1;
    }
    const double megabytes = double(QFileInfo(input).size()) / 1e6;

    const auto ours = bestOf({flv2ts, input, dir.filePath("ours.ts"), "--callsign", "DL0ABC"});
    const auto theirs = bestOf({"ffmpeg", "-v", "error", "-y", "-i", input, "-c", "copy", "-f", "mpegts",
                                dir.filePath("theirs.ts")});
    const auto copy = bestOf({"dd", "if=" + input, "of=" + dir.filePath("copy.flv"), "bs=1M", "status=none"});
    if (!ours || !theirs || !copy || ours->cpuSeconds <= 0 || theirs->cpuSeconds <= 0) {
        std::printf("a run failed\n");
        return 1;
    }
    std::printf("input %.1f MB; output: ours %.1f MB, ffmpeg's %.1f MB\n", megabytes,
                double(QFileInfo(dir.filePath("ours.ts")).size()) / 1e6,
                double(QFileInfo(dir.filePath("theirs.ts")).size()) / 1e6);
    std::printf("flv2ts: %.3f s CPU (%.0f MB/s), peak memory %.1f MiB\n", ours->cpuSeconds,
                megabytes / ours->cpuSeconds, double(ours->peakKiB) / 1024);
    std::printf("ffmpeg -c copy -f mpegts: %.3f s CPU (%.0f MB/s), peak memory %.1f MiB\n", theirs->cpuSeconds,
                megabytes / theirs->cpuSeconds, double(theirs->peakKiB) / 1024);
    std::printf("plain copy of the same file (dd, 1 MiB blocks): %.3f s CPU (%.0f MB/s), peak memory %.1f MiB\n",
                copy->cpuSeconds, megabytes / std::max(copy->cpuSeconds, 1e-3), double(copy->peakKiB) / 1024);
    std::printf("flv2ts over the plain copy: %.2f times its CPU\n", ours->cpuSeconds / std::max(copy->cpuSeconds, 1e-3));
    std::printf("throughput ratio (ours / ffmpeg, whole processes): %.2f\n", theirs->cpuSeconds / ours->cpuSeconds);
    return 0;
}
