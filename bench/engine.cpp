// The engine's cost against FFmpeg's on the same job: a synthetic 720p30
// camera under a full-frame overlay, x264 veryfast zerolatency at 1.5 Mbit/s
// CBR with AAC, published to a local nginx for 20 s (or the seconds given as
// the first argument). Prints the frames the engine dropped (goal 0) and,
// last, the ratio of CPU seconds, ours over FFmpeg's (goal at most 1.2).
//
// x264's cost depends on what it is shown, so both sides encode the same
// pictures: our camera replays testsrc2 frames that FFmpeg renders before
// either clock starts.

#include "engine_mixer.h"
#include "rtmp_publish_session.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <QCoroTask>

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace tolvex;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Lets the event loop run for `ms` without spinning.
void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// A camera that replays pictures held in memory at 30 frames a second.
class ReplayCamera : public CaptureDevice, public FrameSource {
public:
    explicit ReplayCamera(std::vector<QImage> frames) : m_frames(std::move(frames)) {}
    QString uniqueId() const override { return "replay"; }
    bool builtIn() const override { return true; }
    QImage frameAt(qint64 timeUs) override { return m_frames[size_t(timeUs * 30 / 1000000) % m_frames.size()]; }

private:
    std::vector<QImage> m_frames;
};

// The first `count` 720p frames of FFmpeg's testsrc2 at 30 frames a second.
std::vector<QImage> renderTestPattern(int count)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc2=size=1280x720:rate=30", "-frames:v", QString::number(count), "-pix_fmt",
                            "bgra", "-f", "rawvideo", "-"});
    std::vector<QImage> frames;
    const qint64 frameBytes = 1280 * 720 * 4;
    QByteArray pending;
    while (int(frames.size()) < count && ffmpeg.waitForReadyRead(30000)) {
        pending += ffmpeg.readAllStandardOutput();
        while (pending.size() >= frameBytes && int(frames.size()) < count) {
            QImage frame(1280, 720, QImage::Format_RGB32);
            std::memcpy(frame.bits(), pending.constData(), size_t(frameBytes));
            frames.push_back(std::move(frame));
            pending.remove(0, frameBytes);
        }
    }
    ffmpeg.waitForFinished(30000);
    return frames;
}

template <typename T>
T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

}  // namespace

int main(int argc, char **argv)
{
    // Text is drawn without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int seconds = argc > 1 ? std::clamp(QString(argv[1]).toInt(), 2, 600) : 20;

    QTemporaryDir dir;
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    QFile conf(dir.filePath("nginx.conf"));
    conf.open(QIODevice::WriteOnly);
    conf.write(QString("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                       "daemon off;\nmaster_process off;\nerror_log %1/error.log;\npid %1/nginx.pid;\n"
                       "events { worker_connections 64; }\n"
                       "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096; application live { live on; } } }\n")
                   .arg(dir.path())
                   .arg(port)
                   .toUtf8());
    conf.close();
    QProcess nginx;
    nginx.start("nginx", {"-p", dir.path(), "-c", conf.fileName()});
    if (!nginx.waitForStarted(5000)) {
        std::fprintf(stderr, "nginx does not start\n");
        return 1;
    }
    wait(500);

    QImage overlay(1280, 720, QImage::Format_ARGB32_Premultiplied);
    overlay.fill(Qt::transparent);
    {
        QPainter painter(&overlay);
        painter.fillRect(QRect(0, 620, 1280, 100), QColor(0, 0, 128, 200));
        painter.setPen(Qt::white);
        painter.drawText(QRect(0, 620, 1280, 100), Qt::AlignCenter, "TOLVEX BENCH");
    }
    overlay.save(dir.filePath("overlay.png"));

    const std::vector<QImage> pattern = renderTestPattern(30 * std::min(seconds, 10));
    if (pattern.empty()) {
        std::fprintf(stderr, "ffmpeg renders no test pattern\n");
        return 1;
    }

    // Ours.
    double ours = 0;
    qint64 dropped = 0;
    {
        auto mixer = std::make_shared<EngineMixer>();
        RtmpPublishSession session(QUrl(QString("rtmp://127.0.0.1:%1/live/engine").arg(port)));
        auto camera = std::make_shared<ReplayCamera>(pattern);
        auto background = std::make_shared<ImageObject>();
        background->picture = QImage(1280, 720, QImage::Format_ARGB32_Premultiplied);
        background->picture.fill(Qt::black);
        auto cameraObject = std::make_shared<VideoObject>(0);
        cameraObject->scaling = Scaling::aspectFit;
        auto overlayObject = std::make_shared<ImageObject>();
        overlayObject->picture = overlay;
        run(mixer->screen().perform([&](Screen &screen) {
            screen.addObject(background);
            screen.addObject(cameraObject);
            screen.addObject(overlayObject);
        }));
        run(mixer->attachVideo(0, camera));
        run(mixer->attachAudio(0, std::make_shared<ToneSource>()));
        AudioMixSettings audio;
        audio.tracks = {{0, {1.0, false, true}}};
        run(mixer->setAudioMix(audio));
        run(mixer->setVideoMix({VideoMixMode::composited, 0}));
        run(mixer->setFrameRate(30.0));
        VideoEncoderSettings video;
        video.size = QSize(1280, 720);
        video.bitrate = 1500000;
        video.lowLatency = true;
        video.expectedFrameRate = 30.0;
        run(session.stream()->setVideoSettings(video));
        run(session.stream()->setAudioSettings({64000, 44100, true}));
        run(session.connect([] {}));
        const double before = cpuSeconds();
        run(mixer->addOutput(session.stream()));
        run(mixer->startRunning());
        wait(seconds * 1000);
        run(mixer->stopRunning());
        ours = cpuSeconds() - before;
        dropped = mixer->droppedFrames();
        run(session.close());
    }

    // FFmpeg on the same job.
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg",
                 {"-hide_banner", "-nostats", "-benchmark", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                  "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100", "-i", dir.filePath("overlay.png"),
                  "-filter_complex", "[0:v][2:v]overlay[v]", "-map", "[v]", "-map", "1:a", "-t", QString::number(seconds),
                  "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main", "-level",
                  "3.1", "-b:v", "1500k", "-minrate", "1500k", "-maxrate", "1500k", "-bufsize", "1500k", "-x264-params",
                  "nal-hrd=cbr", "-bf", "0", "-g", "30", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-f", "flv",
                  QString("rtmp://127.0.0.1:%1/live/ffmpeg").arg(port)});
    ffmpeg.waitForFinished((seconds + 60) * 1000);
    const QString report = QString::fromUtf8(ffmpeg.readAllStandardError() + ffmpeg.readAllStandardOutput());
    const QRegularExpressionMatch bench =
        QRegularExpression(R"(bench: utime=([0-9.]+)s stime=([0-9.]+)s)").match(report);
    nginx.kill();
    nginx.waitForFinished(5000);
    if (!bench.hasMatch()) {
        std::fprintf(stderr, "ffmpeg gave no benchmark line:\n%s\n", qPrintable(report.right(2000)));
        return 1;
    }
    const double theirs = bench.captured(1).toDouble() + bench.captured(2).toDouble();
    std::printf("frames dropped: %lld\n", static_cast<long long>(dropped));
    std::printf("cpu seconds: engine %.2f, ffmpeg %.2f\n", ours, theirs);
    std::printf("ratio: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
    return 0;
}
