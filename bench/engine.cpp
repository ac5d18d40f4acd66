// The engine's cost against FFmpeg's on the same jobs, each published to a
// local nginx for 20 s (or the seconds given as the first argument) with
// x264 veryfast zerolatency at 1.5 Mbit/s CBR and AAC:
// - camera: a synthetic 720p30 camera under a full-frame overlay (goal: a
//   CPU ratio of at most 1.0);
// - clip: a 1080p30 H.264 file with sound played onto the programme by the
//   clip player, against FFmpeg decoding it at its own rate (-re) and
//   scaling it to 1280x720 (goal at most 1.2).
// Prints, per job, the frames the engine dropped (goal 0) and the ratio of
// CPU seconds, ours over FFmpeg's; the clip's ratio comes last.
//
// x264's cost depends on what it is shown, so both sides encode the same
// pictures: our camera replays testsrc2 frames that FFmpeg renders before
// either clock starts.

#include "clip_player.h"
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
#include <functional>
#include <thread>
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

// The encoder settings both sides share, as FFmpeg arguments.
QStringList sharedEncoding()
{
    return {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main", "-level", "3.1",
            "-b:v", "1500k", "-minrate", "1500k", "-maxrate", "1500k", "-bufsize", "1500k", "-x264-params",
            "nal-hrd=cbr", "-bf", "0", "-g", "30", "-c:a", "aac", "-b:a", "64k", "-ac", "1", "-f", "flv"};
}

// FFmpeg's own CPU seconds for one run, from its -benchmark line; negative
// when it gave none.
double ffmpegSeconds(const QStringList &arguments, int seconds)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", QStringList{"-hide_banner", "-nostats", "-benchmark"} + arguments);
    ffmpeg.waitForFinished((seconds + 60) * 1000);
    const QString report = QString::fromUtf8(ffmpeg.readAllStandardError() + ffmpeg.readAllStandardOutput());
    const QRegularExpressionMatch bench =
        QRegularExpression(R"(bench: utime=([0-9.]+)s stime=([0-9.]+)s)").match(report);
    if (!bench.hasMatch()) {
        std::fprintf(stderr, "ffmpeg gave no benchmark line:\n%s\n", qPrintable(report.right(2000)));
        return -1;
    }
    return bench.captured(1).toDouble() + bench.captured(2).toDouble();
}

struct EngineRun {
    double cpu = 0;
    qint64 dropped = 0;
};

// Publishes the mixer's programme for `seconds` and measures the process's
// CPU time meanwhile; `begin` starts what feeds the mixer once the clock runs.
EngineRun publish(const std::shared_ptr<EngineMixer> &mixer, const QString &url, int seconds,
                  const std::function<void()> &begin, const std::function<void()> &end)
{
    RtmpPublishSession session{QUrl(url)};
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
    begin();
    wait(seconds * 1000);
    end();
    run(mixer->stopRunning());
    EngineRun result{cpuSeconds() - before, mixer->droppedFrames()};
    run(session.close());
    return result;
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

    // Camera: ours.
    EngineRun camera;
    {
        auto mixer = std::make_shared<EngineMixer>();
        auto replay = std::make_shared<ReplayCamera>(pattern);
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
        run(mixer->attachVideo(0, replay));
        run(mixer->attachAudio(0, std::make_shared<ToneSource>()));
        AudioMixSettings audio;
        audio.tracks = {{0, {1.0, false, true}}};
        run(mixer->setAudioMix(audio));
        camera = publish(mixer, QString("rtmp://127.0.0.1:%1/live/engine").arg(port), seconds, [] {}, [] {});
    }
    // Camera: FFmpeg on the same job.
    const double cameraTheirs = ffmpegSeconds(
        QStringList{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
                    "sine=frequency=1000:sample_rate=44100", "-i", dir.filePath("overlay.png"), "-filter_complex",
                    "[0:v][2:v]overlay[v]", "-map", "[v]", "-map", "1:a", "-t", QString::number(seconds)}
            + sharedEncoding() + QStringList{QString("rtmp://127.0.0.1:%1/live/ffmpeg").arg(port)},
        seconds);

    // Clip: a 1080p30 file with sound, made before either clock starts.
    const QString clip = dir.filePath("clip.mp4");
    {
        QProcess make;
        make.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-f",
                              "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                              QString::number(std::min(seconds, 10)), "-c:v", "libx264", "-preset", "veryfast",
                              "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", clip});
        if (!make.waitForFinished(120000) || make.exitCode() != 0) {
            std::fprintf(stderr, "ffmpeg makes no clip\n");
            return 1;
        }
    }
    EngineRun played;
    {
        auto mixer = std::make_shared<EngineMixer>();
        auto background = std::make_shared<ImageObject>();
        background->picture = QImage(1280, 720, QImage::Format_ARGB32_Premultiplied);
        background->picture.fill(Qt::black);
        auto clipObject = std::make_shared<VideoObject>(1);
        clipObject->scaling = Scaling::aspectFit;
        run(mixer->screen().perform([&](Screen &screen) {
            screen.addObject(background);
            screen.addObject(clipObject);
        }));
        AudioMixSettings audio;
        audio.tracks = {{2, {1.0, false, true}}};
        run(mixer->setAudioMix(audio));
        auto player = std::make_shared<ClipPlayer>(clip, mixer, std::make_shared<ClipSampleClock>(), true,
                                                   std::make_shared<SteadyClipPacer>());
        std::jthread playing;
        played = publish(
            mixer, QString("rtmp://127.0.0.1:%1/live/clip").arg(port), seconds,
            [&] {
                playing = std::jthread([player](std::stop_token stop) {
                    try {
                        player->run(stop);
                    } catch (...) {
                    }
                });
            },
            [&] {
                playing.request_stop();
                playing.join();
            });
    }
    const double clipTheirs = ffmpegSeconds(
        QStringList{"-re", "-stream_loop", "-1", "-i", clip, "-vf", "scale=1280:720", "-ar", "44100", "-t",
                    QString::number(seconds)}
            + sharedEncoding() + QStringList{QString("rtmp://127.0.0.1:%1/live/ffmpeg-clip").arg(port)},
        seconds);

    nginx.kill();
    nginx.waitForFinished(5000);
    if (cameraTheirs <= 0 || clipTheirs <= 0)
        return 1;
    std::printf("camera: frames dropped %lld; cpu seconds: engine %.2f, ffmpeg %.2f; ratio %.2f\n",
                static_cast<long long>(camera.dropped), camera.cpu, cameraTheirs, camera.cpu / cameraTheirs);
    std::printf("clip: frames dropped %lld; cpu seconds: engine %.2f, ffmpeg %.2f\n",
                static_cast<long long>(played.dropped), played.cpu, clipTheirs);
    std::printf("clip ratio: %.2f\n", played.cpu / clipTheirs);
    return 0;
}
