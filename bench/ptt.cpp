// Time from push-to-talk to "streaming" in each mode over loopback, against
// the time ffmpeg takes to connect to the same nginx and publish its first
// key frame. Prints the medians of 20 runs and their ratio (goal: <= 1.5).

#include "ptt_station.h"

#include "foundation/app_log.h"
#include "transmit/broadcast_overlay.h"

#include <QApplication>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int defaultRuns = 20;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

PublishRequest request(const QString &endpoint, bool dvb)
{
    return dvb ? dvbRequest(QUrl(endpoint)) : repeaterRequest(QUrl(endpoint));
}

// Milliseconds from start to "streaming", or -1.
double keyUp(PttStation &station, const PublishRequest &request)
{
    QElapsedTimer timer;
    timer.start();
    launch(station.ptt.start(request));
    if (!QTest::qWaitFor([&] { return station.ptt.state() == Connection::streaming; }, 20000))
        return -1;
    const double ms = timer.nsecsElapsed() / 1e6;
    auto stopped = launch(station.ptt.stop());
    (void)QTest::qWaitFor([&] { return stopped->done && !station.ptt.tearingDown(); }, 20000);
    return ms;
}

// Milliseconds from starting ffmpeg to its first packet written to nginx.
double ffmpegFirstKeyFrame(quint16 port, int run)
{
    QProcess ffmpeg;
    QElapsedTimer timer;
    timer.start();
    ffmpeg.start("ffmpeg", {"-v", "error", "-nostats", "-progress", "pipe:1", "-re", "-f", "lavfi", "-i",
                            "testsrc=size=854x480:rate=30", "-c:v", "libx264", "-preset", "veryfast", "-g", "30",
                            "-f", "flv", QString("rtmp://127.0.0.1:%1/live/ref%2").arg(port).arg(run)});
    double ms = -1;
    QByteArray progress;
    (void)QTest::qWaitFor(
        [&] {
            progress += ffmpeg.readAllStandardOutput();
            for (const QByteArray &line : progress.split('\n'))
                if (line.startsWith("frame=") && line.mid(6).trimmed().toInt() >= 1) {
                    ms = timer.nsecsElapsed() / 1e6;
                    return true;
                }
            return ffmpeg.state() == QProcess::NotRunning;
        },
        20000);
    ffmpeg.kill();
    ffmpeg.waitForFinished(5000);
    return ms;
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A smaller count may be given for a quick look.
    const int runs = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 1, 1000) : defaultRuns;
    QTemporaryDir logDir;
    AppLogEnvironment environment;
    environment.folder = logDir.path();
    AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
    AppLog::open();

    RtmpIngest ingest;
    if (!ingest.start()) {
        std::fprintf(stderr, "nginx with the RTMP module did not start\n");
        return 1;
    }
    QUdpSocket board;
    board.bind(QHostAddress::LocalHost, 0);

    std::vector<double> reference, repeater, dvbRtmp, dvbUdp;
    {
        PttStation station;
        for (int i = 0; i < runs; ++i) {
            reference.push_back(ffmpegFirstKeyFrame(ingest.port, i));
            repeater.push_back(keyUp(station, request(QString("rtmp://127.0.0.1:%1/live/r%2").arg(ingest.port).arg(i), false)));
            dvbRtmp.push_back(keyUp(station, request(QString("rtmp://127.0.0.1:%1/live/d%2").arg(ingest.port).arg(i), true)));
            dvbUdp.push_back(keyUp(station, request(QString("udp://127.0.0.1:%1").arg(board.localPort()), true)));
        }
    }
    const double ref = median(reference);
    std::printf("ffmpeg connect + first key frame: %.1f ms (median of %d)\n", ref, runs);
    for (const auto &[name, values] : {std::pair{"repeater", &repeater}, std::pair{"dvb rtmp", &dvbRtmp},
                                       std::pair{"dvb udp", &dvbUdp}})
        std::printf("%-9s start to streaming: %.1f ms, ratio %.2f\n", name, median(*values), median(*values) / ref);
    AppLog::replaceFile(nullptr);
    return 0;
}
