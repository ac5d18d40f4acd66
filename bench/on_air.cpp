// on_air: glass-to-glass latency of a DVB "udp" transmission, beside a
// reference measured in the same run through the same simulated board.
//
// Ours: the host engine composes the programme with the latency stamp,
// encodes it and publishes it into the station's bridge, which sends the
// transport stream to the simulated board; the board plays back what it
// receives on its receive stream, and the station's own player (libmpv as the
// reception road sets it up for a board with low latency on, with its
// live-edge chase) shows it.
//
// The reference: the same picture (the programme's overlay on black, the
// host's own stamp drawn as each frame is handed over) piped into ffmpeg,
// which encodes it as the engine does (x264 veryfast zerolatency at the same
// size, rate and bit rate, AAC) and sends MPEG-TS over UDP to the same board;
// libmpv with its own low-latency profile plays the board's stream, held at
// the live edge (libmpv never skips ahead by itself), so the reference is
// the least a libmpv player lags on this chain.
//
// Each side's player opens the stream once its sender is on the air, as the
// station's reception does once the board's receiver locks, and plays its
// sound where a sound server can be started (the operator's desktop has one).
// Both pictures are read by the screen's stamp reader every 100 ms. The sides
// take turns, two rounds each, so that the machine's load falls on both
// alike. Printed: the stage trace (the stamp's age at the encoder's input;
// at the board's output, decoded at once by one decoder thread of this
// process; how much later than its picture the sound comes there; the
// player's receive buffer as libmpv reports its cache; the player's decoding
// and display), each side's median, and last the ratio of the medians, ours
// over the reference's.
//
// Usage: build/bench/on_air [SECONDS]   (60 by default, for each side)

#include "armed_board.h"
#include "ptt_station.h"
#include "sound_server.h"
#include "spawn_arguments.h"

#include "latency_stamp.h"

#include "board/dvb_client.h"
#include "board/dvb_tx_heartbeat.h"
#include "board/receive_buffer.h"
#include "board_sim.h"

#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "foundation/mpv_library.h"
#include "station/mpv_player.h"
#include "task_outcome.h"
#include "transmit/broadcast_overlay.h"
#include "transmit/latency_stamp.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPainter>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

extern char **environ;

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int rounds = 2;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = std::size_t(std::clamp(std::ceil(p * double(values.size())) - 1, 0.0, double(values.size() - 1)));
    return values[at];
}

double median(const std::vector<double> &values)
{
    return percentile(values, 0.5);
}

// How old the stamp in a picture (8-bit BGRA rows without padding) is, in
// ms: the screen's reader without its lower bound of 50 ms, which a single
// stage can stay under.
std::optional<double> stampAge(QByteArrayView bgra, int width, int height)
{
    const std::optional<int> value = readLatencyStamp(bgra, width, height);
    if (!value)
        return std::nullopt;
    const std::int64_t age = latencyDeltaMs(*value, QDateTime::currentMSecsSinceEpoch());
    // A stamp seconds old is a misread or a picture left from before.
    if (age > 10'000)
        return std::nullopt;
    return double(age);
}

// Readings taken on other threads.
class Readings {
public:
    void add(double value)
    {
        std::lock_guard lock(m_mutex);
        m_values.push_back(value);
    }
    std::vector<double> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_values, {});
    }

private:
    std::mutex m_mutex;
    std::vector<double> m_values;
};

// The board's receive stream demuxed and decoded as it arrives, by one
// decoder thread with no buffering of its own, each picture's stamp read at
// once: what the chain costs up to the board's output, without a player.
class BoardOutputReader {
public:
    BoardOutputReader(const QUrl &url, const QList<HttpHeader> &headers)
    {
        QByteArray headerText;
        for (const auto &[name, value] : headers)
            headerText += name + ": " + value + "\r\n";
        m_thread = std::thread([this, location = url.toEncoded(), headerText] { run(location, headerText); });
    }
    ~BoardOutputReader()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<double> ages() { return m_ages.take(); }
    // How much later than the picture it plays with each sound arrived, ms.
    std::vector<double> soundLags() { return m_soundLags.take(); }

private:
    void run(const QByteArray &location, const QByteArray &headers)
    {
        AVFormatContext *format = avformat_alloc_context();
        format->interrupt_callback.callback = [](void *self) {
            return int(static_cast<BoardOutputReader *>(self)->m_stop.load());
        };
        format->interrupt_callback.opaque = this;
        format->flags |= AVFMT_FLAG_NOBUFFER;
        AVDictionary *options = nullptr;
        av_dict_set(&options, "headers", headers.constData(), 0);
        const int opened = avformat_open_input(&format, location.constData(), av_find_input_format("mpegts"), &options);
        av_dict_free(&options);
        if (opened < 0)
            return;
        AVPacket *packet = av_packet_alloc();
        AVFrame *frame = av_frame_alloc();
        AVCodecContext *decoder = nullptr;
        int videoIndex = -1;
        QByteArray bgra;
        std::deque<std::pair<double, double>> pictures;  // pts in seconds, arrival in ms
        while (!m_stop && av_read_frame(format, packet) >= 0) {
            const AVStream *stream = format->streams[packet->stream_index];
            if (!decoder && stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
                decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
                if (decoder) {
                    avcodec_parameters_to_context(decoder, stream->codecpar);
                    decoder->thread_count = 1;
                    decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
                    if (avcodec_open2(decoder, codec, nullptr) < 0)
                        avcodec_free_context(&decoder);
                    else
                        videoIndex = packet->stream_index;
                }
            }
            const double arrivedMs = double(QDateTime::currentMSecsSinceEpoch());
            if (packet->pts != AV_NOPTS_VALUE) {
                const double pts = double(packet->pts) * av_q2d(stream->time_base);
                if (packet->stream_index == videoIndex) {
                    pictures.emplace_back(pts, arrivedMs);
                    if (pictures.size() > 64)
                        pictures.pop_front();
                } else if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                    // The picture this sound plays with, and how much later
                    // than it the sound came.
                    for (auto picture = pictures.rbegin(); picture != pictures.rend(); ++picture) {
                        if (picture->first <= pts) {
                            m_soundLags.add(arrivedMs - picture->second - (pts - picture->first) * 1000.0);
                            break;
                        }
                    }
                }
            }
            if (decoder && packet->stream_index == videoIndex && avcodec_send_packet(decoder, packet) >= 0) {
                while (avcodec_receive_frame(decoder, frame) == 0) {
                    if (toBgra(*frame, bgra))
                        if (const std::optional<double> age = stampAge(bgra, frame->width, frame->height))
                            m_ages.add(*age);
                    av_frame_unref(frame);
                }
            }
            av_packet_unref(packet);
        }
        avcodec_free_context(&decoder);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avformat_close_input(&format);
    }

    // BT.601 studio range, as the encoders write it. (libswscale's own
    // converter leaves the last columns of a picture whose width is not a
    // multiple of eight untouched, where the stamp's end marker lies.)
    static bool toBgra(const AVFrame &frame, QByteArray &bgra)
    {
        if (frame.format != AV_PIX_FMT_YUV420P && frame.format != AV_PIX_FMT_YUVJ420P)
            return false;
        bgra.resize(qsizetype(frame.width) * frame.height * 4);
        auto *out = reinterpret_cast<uint8_t *>(bgra.data());
        const auto clamp = [](double value) { return uint8_t(std::clamp(value, 0.0, 255.0)); };
        for (int y = 0; y < frame.height; ++y) {
            const uint8_t *luma = frame.data[0] + std::ptrdiff_t(y) * frame.linesize[0];
            const uint8_t *u = frame.data[1] + std::ptrdiff_t(y / 2) * frame.linesize[1];
            const uint8_t *v = frame.data[2] + std::ptrdiff_t(y / 2) * frame.linesize[2];
            for (int x = 0; x < frame.width; ++x, out += 4) {
                const double l = 1.164 * (luma[x] - 16);
                const double cb = u[x / 2] - 128;
                const double cr = v[x / 2] - 128;
                out[0] = clamp(l + 2.017 * cb);
                out[1] = clamp(l - 0.392 * cb - 0.813 * cr);
                out[2] = clamp(l + 1.596 * cr);
                out[3] = 255;
            }
        }
        return true;
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    Readings m_ages;
    Readings m_soundLags;
};

// The composed programme as the encoder gets it, its stamp read at once.
class CompositionTap final : public MixerOutput {
public:
    std::optional<int> videoTrack() const override { return std::nullopt; }
    bool takesAudio() const override { return false; }
    void acceptVideo(const VideoFrame &frame) override
    {
        const QImage &picture = frame.picture;
        if (picture.depth() != 32 || picture.bytesPerLine() != qsizetype(picture.width()) * 4)
            return;
        if (const auto age = stampAge(QByteArrayView(picture.constBits(), picture.sizeInBytes()), picture.width(),
                                      picture.height()))
            m_ages.add(*age);
    }
    std::vector<double> ages() { return m_ages.take(); }

private:
    Readings m_ages;
};

// A child process with pipes on its standard input and on descriptor 3.
struct Piped {
    pid_t pid = -1;
    int video = -1;
    int audio = -1;
};

Piped spawnWithPipes(const QStringList &arguments)
{
    int video[2];
    int audio[2];
    if (pipe(video) != 0)
        return {};
    if (pipe(audio) != 0) {
        close(video[0]);
        close(video[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, video[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, audio[0], 3);
    for (const int end : {video[0], video[1], audio[0], audio[1]})
        if (end != STDIN_FILENO && end != 3)
            posix_spawn_file_actions_addclose(&actions, end);
    const bench::SpawnArguments command(arguments);
    Piped child;
    const bool started = posix_spawnp(&child.pid, command.program(), &actions, nullptr, command.argv(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(video[0]);
    close(audio[0]);
    if (!started) {
        close(video[1]);
        close(audio[1]);
        return {};
    }
    child.video = video[1];
    child.audio = audio[1];
    return child;
}

bool writeAll(int descriptor, const char *bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= std::size_t(written);
    }
    return true;
}

// The reference's sender: the programme's picture, stamped with the host's
// own drawing as each frame is handed over, and a tone, fed to ffmpeg in real
// time, frame by frame, as the engine's mixer feeds its encoder. Pictures and
// sound go through pipes of their own, each written by a thread of its own,
// since ffmpeg reads its two inputs at its own pace.
class ReferenceSender {
public:
    ReferenceSender(const PublishRequest &request, const QUrl &board)
        : m_frameRate(request.outputFrameRate()),
          m_stamp(*LatencyStampConfig::fromMap(latencyStampNativeConfig()))
    {
        m_picture = QImage(1280, 720, QImage::Format_ARGB32_Premultiplied);
        m_picture.fill(Qt::black);
        QPainter(&m_picture).drawImage(0, 0, QImage::fromData(request.overlay));
        const QString bitrate = QString::number(request.videoBitrate());
        const int gop = std::max(1, int(m_frameRate));
        // A write to an ffmpeg that has gone fails rather than ends us.
        signal(SIGPIPE, SIG_IGN);
        m_ffmpeg = spawnWithPipes(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
             "-probesize", "32", "-analyzeduration", "0", "-f", "rawvideo", "-pix_fmt", "bgra", "-video_size", "1280x720", "-framerate", "30000/1001", "-i", "pipe:0",
             "-probesize", "32", "-analyzeduration", "0", "-f", "f32le", "-ar", QString::number(audioRate), "-ac", "1", "-i", "pipe:3",
             "-map", "0:v", "-map", "1:a",
             "-vf", QStringLiteral("scale=%1:%2").arg(request.width()).arg(request.height()),
             "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "main",
             "-b:v", bitrate, "-maxrate", bitrate, "-minrate", bitrate, "-bufsize", bitrate,
             "-g", QString::number(gop), "-bf", "0", "-x264-params", "nal-hrd=cbr:force-cfr=1",
             "-c:a", "aac", "-b:a", QString::number(request.audioBitrate()),
             "-ar", QString::number(request.audioSampleRate()), "-ac", "2",
             // Each sound frame in a packet of its own and every packet sent
             // at once, as the bridge sends them: ffmpeg's muxer would
             // otherwise gather a quarter of a second of sound per packet.
             "-f", "mpegts", "-pes_payload_size", "0", "-flush_packets", "1",
             QStringLiteral("udp://%1:%2?pkt_size=1316").arg(board.host()).arg(board.port())});
        if (m_ffmpeg.pid <= 0)
            return;
        m_start = std::chrono::steady_clock::now();
        m_pictures = std::thread([this] { sendPictures(); });
        m_sound = std::thread([this] { sendSound(); });
    }
    ~ReferenceSender()
    {
        m_stop = true;
        if (m_ffmpeg.pid <= 0)
            return;
        // A writer waits for ffmpeg to read; one that still waits after a
        // second is freed by ending ffmpeg.
        for (int i = 0; i < 100 && m_writing > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_writing > 0)
            kill(m_ffmpeg.pid, SIGKILL);
        m_pictures.join();
        m_sound.join();
        close(m_ffmpeg.video);
        close(m_ffmpeg.audio);
        // ffmpeg ends at the end of its input; one that does not is stopped.
        for (int i = 0; i < 500 && waitpid(m_ffmpeg.pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(m_ffmpeg.pid, nullptr, WNOHANG) == 0) {
            kill(m_ffmpeg.pid, SIGKILL);
            waitpid(m_ffmpeg.pid, nullptr, 0);
        }
    }
    bool started() const { return m_ffmpeg.pid > 0; }
    bool failed() const { return m_failed; }
    // How old each stamp was once ffmpeg had taken its frame.
    std::vector<double> handedOver() { return m_handedOver.take(); }

private:
    static constexpr int audioRate = 44100;

    std::chrono::steady_clock::time_point due(qint64 frame) const
    {
        return m_start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(double(frame) / m_frameRate));
    }

    bool write(int descriptor, const void *bytes, std::size_t size)
    {
        ++m_writing;
        const bool written = writeAll(descriptor, static_cast<const char *>(bytes), size);
        --m_writing;
        if (!written && !m_stop)
            m_failed = true;
        return written;
    }

    void sendPictures()
    {
        QImage frame(m_picture.size(), m_picture.format());
        for (qint64 index = 0; !m_stop; ++index) {
            std::this_thread::sleep_until(due(index));
            std::memcpy(frame.bits(), m_picture.constBits(), std::size_t(m_picture.sizeInBytes()));
            const qint64 stampedAt = QDateTime::currentMSecsSinceEpoch();
            QPainter(&frame).drawImage(int(m_stamp.x), int(m_stamp.y), renderLatencyStamp(m_stamp, stampedAt));
            if (!write(m_ffmpeg.video, frame.constBits(), std::size_t(frame.sizeInBytes())))
                return;
            m_handedOver.add(double(QDateTime::currentMSecsSinceEpoch() - stampedAt));
            // A frame whose time has passed is skipped, as the mixer does.
            while (due(index + 2) < std::chrono::steady_clock::now())
                ++index;
        }
    }

    // The samples that fall into each frame's time, when that frame is due.
    void sendSound()
    {
        std::vector<float> tone;
        double phase = 0;
        for (qint64 index = 0; !m_stop; ++index) {
            std::this_thread::sleep_until(due(index));
            const qint64 first = std::llround(double(index) * audioRate / m_frameRate);
            const qint64 next = std::llround(double(index + 1) * audioRate / m_frameRate);
            tone.resize(std::size_t(next - first));
            for (float &sample : tone) {
                sample = float(0.25 * std::sin(phase));
                phase = std::fmod(phase + 2 * std::numbers::pi * 1000.0 / audioRate, 2 * std::numbers::pi);
            }
            if (!write(m_ffmpeg.audio, tone.data(), tone.size() * sizeof(float)))
                return;
        }
    }

    double m_frameRate;
    LatencyStampConfig m_stamp;
    QImage m_picture;
    Piped m_ffmpeg;
    std::chrono::steady_clock::time_point m_start;
    std::thread m_pictures;
    std::thread m_sound;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_writing{0};
    Readings m_handedOver;
};

// What one side measured over its rounds.
struct Side {
    std::vector<double> glass;       // the shown picture's stamp
    std::vector<double> encoderIn;   // the stamp's age at the encoder's input
    std::vector<double> output;      // at the board's output, decoded at once
    std::vector<double> buffered;    // the player's cache, in ms
    std::vector<double> soundLag;    // sound behind its picture at the board's output
    int unread = 0;
    int chases = 0;

    void add(std::vector<double> &to, const std::vector<double> &from) { to.insert(to.end(), from.begin(), from.end()); }
};

// Seconds of media in the player's cache ("cache-duration" of
// "demuxer-cache-state").
std::optional<double> cacheSeconds(const QString &cacheState)
{
    const auto state = nlohmann::json::parse(cacheState.toStdString(), nullptr, false);
    if (!state.is_object() || !state.contains("cache-duration") || !state["cache-duration"].is_number())
        return std::nullopt;
    return state["cache-duration"].get<double>();
}

// libmpv never skips ahead by itself: where its picture stays depends on how
// long its start took and on every stall since. The reference is held at
// the live edge instead: while its cache holds more than two frames it plays
// half as fast again, until one frame or less is left. (Seeking would do it
// only as far as the last key frame.) This is the least a libmpv player can
// lag on this chain.
void holdAtLiveEdge(MpvPlayer &player, double cached, bool &hurrying)
{
    const double frame = 1001.0 / 30000.0;
    const bool hurry = hurrying ? cached > frame : cached > 2 * frame;
    if (hurry != hurrying) {
        hurrying = hurry;
        finish(player.command({QStringLiteral("set"), QStringLiteral("speed"), hurry ? QStringLiteral("1.5") : QStringLiteral("1")}));
    }
}

// Starts the sender, then plays the board's stream in a fresh player set up
// by `prepare` (the station's reception opens the stream once the board's
// receiver locks on the carrier, so it joins a stream under way), and reads
// the shown picture every 100 ms for `seconds`; with `chase`, the reception
// road's live-edge chase runs as the station runs it.
bool watch(const DvbDevice &device, DvbClient &client, int seconds, const std::function<void(MpvPlayer &)> &prepare,
           const std::function<bool()> &startSending, const LiveReceiveBuffer *chase, Side &side)
{
    if (!startSending())
        return false;
    MpvPlayer player(MpvPlayer::Options{});
    std::unique_ptr<QWidget> view(player.createVideoView());
    view->resize(854, 480);
    // Shown, so that libmpv renders every frame as the screen would.
    view->show();
    prepare(player);
    auto opened = finish(player.openStream(device.rxStream(), client.authHeaders(device.rxStream())), 20000);
    if (!opened->value) {
        std::fprintf(stderr, "the player did not open the board's stream: %s\n", qPrintable(opened->errorText()));
        return false;
    }
    if (!QTest::qWaitFor([&] { return player.position() > 1.0; }, 30000)) {
        std::fprintf(stderr, "the board's stream did not play\n");
        return false;
    }
    BoardOutputReader output(device.rxStream(), client.authHeaders(device.rxStream()));
    // The chase looks first 2 s after the open, as on the screen, and the
    // pictures settle meanwhile.
    bool hurrying = false;
    const auto cachedNow = [&]() -> std::optional<double> {
        const auto cache = finish(player.property(QStringLiteral("demuxer-cache-state")));
        return cache->value ? cacheSeconds(*cache->value) : std::nullopt;
    };
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(100);
        if (const std::optional<double> cached = cachedNow(); cached && !chase)
            holdAtLiveEdge(player, *cached, hurrying);
    }
    QElapsedTimer measuring;
    measuring.start();
    qint64 nextChaseMs = 0;
    while (measuring.elapsed() < seconds * 1000LL) {
        QTest::qWait(100);
        const auto frame = finish(player.currentFrame());
        std::optional<std::int64_t> delay;
        if (frame->value && *frame->value && (*frame->value)->format() == QImage::Format_ARGB32) {
            const QImage &picture = **frame->value;
            delay = decodeLatencyStamp(QByteArrayView(picture.constBits(), picture.sizeInBytes()), picture.width(),
                                       picture.height(), QDateTime::currentMSecsSinceEpoch());
        }
        // A stale or misread stamp is no latency, as on the screen.
        if (delay)
            side.glass.push_back(double(*delay));
        else
            ++side.unread;
        const auto cache = finish(player.property(QStringLiteral("demuxer-cache-state")));
        const std::optional<double> cached = cache->value ? cacheSeconds(*cache->value) : std::nullopt;
        if (cached)
            side.buffered.push_back(*cached * 1000.0);
        if (!chase) {
            if (cached)
                holdAtLiveEdge(player, *cached, hurrying);
            continue;
        }
        if (measuring.elapsed() < nextChaseMs)
            continue;
        const auto position = finish(player.property(QStringLiteral("time-pos")));
        if (cache->value && position->value) {
            if (const std::optional<double> skip = liveChaseSkip(*chase, *cache->value, *position->value)) {
                finish(player.command({QStringLiteral("seek"), QString::number(*skip, 'f', 3),
                                       QStringLiteral("relative")}));
                ++side.chases;
                nextChaseMs = measuring.elapsed() + 1000;
            }
        }
    }
    side.add(side.output, output.ages());
    side.add(side.soundLag, output.soundLags());
    finish(player.stop());
    finish(player.dispose());
    return true;
}

// The reference's turn: ffmpeg sends, libmpv with its low-latency profile plays.
bool referenceTurn(const PublishRequest &request, const DvbDevice &device, DvbClient &client, int seconds, Side &side)
{
    std::optional<ReferenceSender> sender;
    const bool watched = watch(
        device, client, seconds,
        [](MpvPlayer &player) {
            // libmpv's own start, not the station's.
            finish(player.setOption(QStringLiteral("cache-pause-initial"), QStringLiteral("no")));
            finish(player.command({QStringLiteral("apply-profile"), QStringLiteral("low-latency")}));
        },
        [&] {
            sender.emplace(request, device.udpEndpoint());
            if (!sender->started())
                std::fprintf(stderr, "ffmpeg did not start\n");
            return sender->started();
        },
        nullptr, side);
    if (!sender || !sender->started())
        return false;
    side.add(side.encoderIn, sender->handedOver());
    if (sender->failed()) {
        std::fprintf(stderr, "ffmpeg stopped taking pictures\n");
        return false;
    }
    return watched;
}

// Our turn: the station transmits, its player plays as the reception road
// sets it up.
bool ourTurn(PttStation &station, const PublishRequest &request, const DvbDevice &device, DvbClient &client,
             int seconds, Side &side)
{
    // Ahead of the encoder's output, so it reads each picture as composed.
    const auto tap = std::make_shared<CompositionTap>();
    finish(station.mixer->addOutput(tap));
    const LiveReceiveBuffer &buffer = DvbReceiveBuffer::forLowLatency(true);
    const bool watched = watch(
        device, client, seconds,
        [&](MpvPlayer &player) {
            for (const auto &[name, value] : buffer.mpvOptions())
                finish(player.setOption(name, value));
        },
        [&] {
            launch(station.ptt.start(request));
            if (QTest::qWaitFor([&] { return station.ptt.state() == Connection::streaming; }, 20000))
                return true;
            std::fprintf(stderr, "the programme did not start streaming\n");
            return false;
        },
        &buffer, side);
    auto stopped = launch(station.ptt.stop());
    (void)QTest::qWaitFor([&] { return stopped->done && !station.ptt.tearingDown(); }, 20000);
    finish(station.mixer->removeOutput(tap));
    side.add(side.encoderIn, tap->ages());
    return watched;
}

void printStage(const char *name, double reference, double ours)
{
    std::printf("  %-46s %9.1f ms %9.1f ms\n", name, reference, ours);
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // libmpv tries PipeWire's output first, and where no PipeWire runs its
    // library complains of a missing configuration on every player.
    if (qEnvironmentVariableIsEmpty("PIPEWIRE_DEBUG"))
        qputenv("PIPEWIRE_DEBUG", "0");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::clamp(QByteArray(argv[1]).toInt(), 10, 3600) : 60;
    // Both players play their sound as on an operator's desktop, which has
    // a sound server, when one can be started here.
    std::unique_ptr<test::SoundServer> sound;
    if (test::SoundServer::available()) {
        sound = std::make_unique<test::SoundServer>(QStringList{QStringLiteral("module-null-sink sink_name=air")});
        if (sound->ready())
            sound->keepClocked(QStringLiteral("air"));
        else
            sound.reset();
    }
    QTemporaryDir logDir;
    AppLogEnvironment environment;
    environment.folder = logDir.path();
    AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
    AppLog::open();
    avformat_network_init();

    SteadyClock clock;
    bench::ArmedBoard armed(clock);
    if (!armed.arm())
        return 1;
    sim::BoardSim &board = *armed.board;
    DvbClient &client = armed.client;
    const DvbDevice device = *armed.device;
    const auto heartbeat = std::make_shared<DvbTxHeartbeat>(
        [&] { return client.txHeartbeat(device); }, [] {}, [](const std::exception &, int) {},
        std::make_unique<DvbDeadmanWarning>([&] { return clock.now(); }, [] {}, clock), clock);
    heartbeat->start();
    (void)QTest::qWaitFor([&] { return board.rxLocked(); }, 20000);
    MpvLibrary::ensureInitialized();

    PublishRequest request = dvbRequest(device.udpEndpoint());
    // The camera-off card, since the synthetic camera's colour bars put
    // magenta and cyan behind the stamp, which hide its markers.
    request.camera = false;
    request.latencyStamp = true;
    request.dvbLowLatency = true;

    Side reference;
    Side ours;
    bool completed = true;
    {
        PttStation station;
        const int turn = std::max(5, seconds / rounds);
        for (int round = 0; round < rounds && completed; ++round)
            completed = referenceTurn(request, device, client, turn, reference)
                        && ourTurn(station, request, device, client, turn, ours);
    }
    heartbeat->stop();
    finish(client.stopTx(device));
    AppLog::replaceFile(nullptr);
    if (!completed)
        return 1;
    if (reference.glass.empty() || ours.glass.empty()) {
        std::fprintf(stderr, "no latency stamp could be read (%d and %d pictures unread)\n", reference.unread,
                     ours.unread);
        return 1;
    }

    const double referenceMedian = median(reference.glass);
    const double ourMedian = median(ours.glass);
    std::printf("on_air: DVB \"udp\" to the simulated board and back, %d rounds of %d s on each side\n", rounds,
                std::max(5, seconds / rounds));
    std::printf("reference: ffmpeg (x264 veryfast zerolatency, %dx%d, %lld bit/s, AAC) as MPEG-TS over UDP, "
                "libmpv with its low-latency profile\n",
                request.width(), request.height(), (long long)request.videoBitrate());
    std::printf("sound: %s\n", sound ? "played to a PulseAudio server of the benchmark's own, its sink kept clocked at 20 ms"
                                     : "none (no pulseaudio program here), so the players show pictures only");
    std::printf("pictures read: reference %zu (%d unread), ours %zu (%d unread); live-edge chases: %d\n",
                reference.glass.size(), reference.unread, ours.glass.size(), ours.unread, ours.chases);
    std::printf("stage trace (medians):                          reference        ours\n");
    const auto stages = [](const Side &side) {
        const double in = median(side.encoderIn);
        const double out = std::max(median(side.output), in);
        const double buffered = median(side.buffered);
        return std::array<double, 4>{in, out - in, buffered, std::max(0.0, median(side.glass) - out - buffered)};
    };
    const std::array<double, 4> r = stages(reference);
    const std::array<double, 4> o = stages(ours);
    printStage("stamp to the encoder's input", r[0], o[0]);
    printStage("encoder, sender and board, decoded at once", r[1], o[1]);
    printStage("sound behind its picture at the board's output", median(reference.soundLag), median(ours.soundLag));
    printStage("player's receive buffer (its cache)", r[2], o[2]);
    printStage("player's decoding and display", r[3], o[3]);
    printStage("glass to glass, 95th percentile", percentile(reference.glass, 0.95), percentile(ours.glass, 0.95));
    std::printf("reference median: %.1f ms\n", referenceMedian);
    std::printf("ours median: %.1f ms\n", ourMedian);
    // The receive buffer's thresholds are the station's own figures (the
    // low-latency board buffer refills to 0.1 s after the player runs dry
    // and chases above 0.35 s); what they hold beyond the reference's cache
    // is shown apart.
    const double bufferExcess = o[2] - r[2];
    if (bufferExcess > 0)
        std::printf("the station's receive buffer holds %.1f ms more than the reference's; without it the ratio "
                    "would be %.2f\n",
                    bufferExcess, (ourMedian - bufferExcess) / referenceMedian);
    std::printf("ratio ours / reference: %.2f\n", ourMedian / referenceMedian);
    return 0;
}
