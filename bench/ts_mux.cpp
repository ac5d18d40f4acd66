// ts_mux: muxes the same 60 s FLV (1280x720, 1.5 Mbit/s H.264 + AAC) with the
// station's FlvTsMuxer and with FFmpeg's own mpegts muxer (`ffmpeg -i in.flv
// -c copy -f mpegts`, output discarded), and prints the throughput ratio
// (ours / FFmpeg's) last. Each side runs five times; the best run counts.

#include "flv_file.h"
#include "transmit/flv_ts_muxer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int runs = 5;

bool makeInput(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "60",
                            "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1500k", "-maxrate", "1500k",
                            "-bufsize", "3000k", "-g", "60", "-c:a", "aac", "-b:a", "96k", "-f", "flv", path});
    return ffmpeg.waitForFinished(600'000) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0;
}

// Reads, parses and muxes the file as the bridge would; returns the output size.
qint64 muxOurs(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<FlvTag> tags = parseFlv(file.readAll());
    FlvTsMuxer muxer(false, true, QStringLiteral("DL0ABC"));
    qint64 total = 0;
    for (const FlvTag &tag : tags) {
        if (tag.type == FlvTag::video)
            total += muxer.video(tag.timestampMs, tag.payload).size();
        else if (tag.type == FlvTag::audio)
            total += muxer.audio(tag.timestampMs, tag.payload).size();
    }
    return total;
}

bool muxFfmpeg(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-y", "-i", path, "-c", "copy", "-f", "mpegts", "/dev/null"});
    return ffmpeg.waitForFinished(120'000) && ffmpeg.exitStatus() == QProcess::NormalExit &&
           ffmpeg.exitCode() == 0;
}

template <typename Run>
double bestSeconds(Run run)
{
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        if (!run())
            return -1;
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTemporaryDir dir;
    const QString input = dir.filePath("in.flv");
    out << "making a 60 s 720p FLV with ffmpeg...\n" << Qt::flush;
    if (!dir.isValid() || !makeInput(input)) {
        out << "could not make the input with ffmpeg\n";
        return 1;
    }
    const double megabytes = QFileInfo(input).size() / 1e6;

    qint64 ourOutput = 0;
    const double ours = bestSeconds([&] { return (ourOutput = muxOurs(input)) > 0; });
    const double theirs = bestSeconds([&] { return muxFfmpeg(input); });
    if (ours <= 0 || theirs <= 0) {
        out << "a run failed\n";
        return 1;
    }
    out << QString::asprintf("input %.1f MB, our output %.1f MB\n", megabytes, ourOutput / 1e6);
    out << QString::asprintf("FlvTsMuxer: %.3f s (%.0f MB/s)\n", ours, megabytes / ours);
    out << QString::asprintf("ffmpeg -c copy -f mpegts: %.3f s (%.0f MB/s)\n", theirs, megabytes / theirs);
    out << QString::asprintf("throughput ratio (ours / ffmpeg): %.2f\n", theirs / ours);
    return 0;
}
