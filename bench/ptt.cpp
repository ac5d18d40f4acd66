// ptt: time from push-to-talk to the first key frame a viewer receives, in
// each mode over loopback, beside ffmpeg doing the same from its own start.
//
// Repeater and DVB "rtmp": the station publishes (straight, or through its
// pacing proxy) to a local nginx, where a viewer already plays the stream;
// DVB "udp": the bridge sends the transport stream to a UDP socket standing
// in for the board's input. The reference for each mode is ffmpeg started
// afresh, encoding a picture of the same size, rate and bit rate as the
// engine does for that mode (x264 veryfast, no B-frames, tuned for zero
// latency where the engine is: DVB), with AAC, publishing to the same nginx
// or sending MPEG-TS to the same socket. Prints the medians of 20 runs and
// each mode's ratio (goal: at most 1.5).
//
// Usage: build/bench/ptt [RUNS]   (20 by default)

#include "first_key_frame.h"
#include "ptt_station.h"

#include "foundation/app_log.h"
#include "transmit/broadcast_overlay.h"

#include <QApplication>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int defaultRuns = 20;
constexpr int waitMs = 20000;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Where one mode's transmissions are watched.
struct Mode {
    const char *name;
    bool dvb;
    bool udp;
};

// Watches one transmission of `name` to nginx, or the UDP socket; the
// milliseconds from `start` to its first key frame, or -1.
template <typename Start, typename Stop>
double firstKeyFrame(const Mode &mode, quint16 nginx, bench::TsKeyFrameWatch &board, const QElapsedTimer &clock,
                     const QString &name, Start start, Stop stop)
{
    std::optional<bench::RtmpKeyFrameWatch> viewer;
    if (!mode.udp) {
        viewer.emplace(nginx, name, clock);
        // nginx takes a viewer of a stream not yet published and holds it.
        (void)QTest::qWaitFor([&] { return viewer->playing(); }, 5000);
    }
    board.reset();
    const auto seen = [&] { return mode.udp ? board.firstKeyFrameMs() : viewer->firstKeyFrameMs(); };
    const double from = double(clock.nsecsElapsed()) / 1e6;
    start();
    const bool arrived = QTest::qWaitFor([&] { return seen().has_value(); }, waitMs);
    stop();
    return arrived ? *seen() - from : -1;
}

// The station's request for a mode, as the push-to-talk benchmark sends it.
PublishRequest request(const Mode &mode, quint16 nginx, quint16 board, const QString &name)
{
    if (mode.udp)
        return dvbRequest(QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(board)));
    const QUrl endpoint(QStringLiteral("rtmp://127.0.0.1:%1/live/%2").arg(nginx).arg(name));
    return mode.dvb ? dvbRequest(endpoint) : repeaterRequest(endpoint);
}

// ffmpeg encoding what the engine encodes for the request, from a test
// picture and a tone in real time.
QStringList referenceCommand(const PublishRequest &request, bool dvb, const QString &output)
{
    const QString bitrate = QString::number(request.videoBitrate());
    QStringList command{"-hide_banner", "-loglevel", "error", "-nostdin",
                        "-re", "-f", "lavfi", "-i",
                        QStringLiteral("testsrc=size=%1x%2:rate=%3")
                            .arg(request.width())
                            .arg(request.height())
                            .arg(dvb ? QStringLiteral("30000/1001") : QString::number(request.videoFps())),
                        "-re", "-f", "lavfi", "-i",
                        QStringLiteral("sine=frequency=1000:sample_rate=%1").arg(request.audioSampleRate()),
                        "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast"};
    if (dvb)
        command << "-tune" << "zerolatency";
    command << "-profile:v" << "main" << "-b:v" << bitrate << "-maxrate" << bitrate << "-minrate" << bitrate
            << "-bufsize" << bitrate << "-g" << QString::number(int(request.outputFrameRate())) << "-bf" << "0"
            << "-c:a" << "aac" << "-b:a" << QString::number(request.audioBitrate()) << "-ac"
            << (dvb ? "2" : "1");
    if (output.startsWith(QStringLiteral("udp:")))
        command << "-f" << "mpegts" << output + "?pkt_size=1316";
    else
        command << "-f" << "flv" << output;
    return command;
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
    QElapsedTimer clock;
    clock.start();
    bench::TsKeyFrameWatch board(clock);

    const Mode modes[] = {{"repeater", false, false}, {"dvb rtmp", true, false}, {"dvb udp", true, true}};
    std::vector<double> ours[3];
    std::vector<double> reference[3];
    bool failed = false;
    {
        PttStation station;
        for (int i = 0; i < runs && !failed; ++i) {
            for (int m = 0; m < 3 && !failed; ++m) {
                const Mode &mode = modes[m];
                const QString referenceName = QStringLiteral("ref%1x%2").arg(m).arg(i);
                const PublishRequest referenceRequest = request(mode, ingest.port, board.port(), referenceName);
                QProcess ffmpeg;
                const QString output = referenceRequest.endpoint.toString();
                const double theirs = firstKeyFrame(
                    mode, ingest.port, board, clock, referenceName,
                    [&] { ffmpeg.start(QStringLiteral("ffmpeg"), referenceCommand(referenceRequest, mode.dvb, output)); },
                    [&] {
                        ffmpeg.kill();
                        ffmpeg.waitForFinished(5000);
                    });

                const QString ourName = QStringLiteral("our%1x%2").arg(m).arg(i);
                const PublishRequest ourRequest = request(mode, ingest.port, board.port(), ourName);
                const double mine = firstKeyFrame(
                    mode, ingest.port, board, clock, ourName, [&] { launch(station.ptt.start(ourRequest)); },
                    [&] {
                        auto stopped = launch(station.ptt.stop());
                        (void)QTest::qWaitFor([&] { return stopped->done && !station.ptt.tearingDown(); }, waitMs);
                    });
                if (theirs < 0 || mine < 0) {
                    std::fprintf(stderr, "%s, run %d: %s saw no key frame\n", mode.name, i + 1,
                                 theirs < 0 ? "ffmpeg's viewer" : "the station's viewer");
                    failed = true;
                }
                reference[m].push_back(theirs);
                ours[m].push_back(mine);
            }
        }
    }
    AppLog::replaceFile(nullptr);
    if (failed)
        return 1;
    for (int m = 0; m < 3; ++m)
        std::printf("%-9s ffmpeg to its first key frame: %.1f ms (median of %d)\n", modes[m].name,
                    median(reference[m]), runs);
    for (int m = 0; m < 3; ++m)
        std::printf("%-9s push-to-talk to the first key frame: %.1f ms, ratio %.2f\n", modes[m].name,
                    median(ours[m]), median(ours[m]) / median(reference[m]));
    return 0;
}
