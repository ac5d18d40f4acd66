/*
 * Decodes a video file with FFmpeg and hands its pictures and sound to the mixer in step with a
 * pacer's clock. A `Pass` opens the file and pulls packets on demand, queueing those the other
 * decoder will need. `playOnce` asks it for sound a tenth of a second ahead and for pictures once
 * they are due, sleeping in between. Pictures are scaled into pooled buffers, with a turn on the
 * way when the file asks for one. `run` repeats passes while looping, and the sample clock carries
 * over from pass to pass. Unreadable input and a requested stop both leave by exception.
 */
#include "clip_player.h"

#include "native_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <deque>

#include <QScopeGuard>

namespace tolvex {

namespace {

// The containers a video file comes in. Probing anything else is refused, so
// that a text or picture file is not taken for a video by a demuxer that
// draws text, and only local files are read whatever the path says.
constexpr const char *videoContainers = "mov,matroska,avi,flv,mpegts,mpeg,ogg,asf,mxf,nut,h264,hevc";

[[noreturn]] void unreadable()
{
    throw NativeError(NativeError::unreadableMedia);
}

// The deleters take the pointer by value and pass the address of that copy, because FFmpeg's free
// functions want a pointer to a pointer that they can set to null.
struct FormatDeleter {
    void operator()(AVFormatContext *context) const { avformat_close_input(&context); }
};
struct CodecDeleter {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket *packet) const { av_packet_free(&packet); }
};
struct ResamplerDeleter {
    void operator()(SwrContext *context) const { swr_free(&context); }
};
using Format = std::unique_ptr<AVFormatContext, FormatDeleter>;
using Codec = std::unique_ptr<AVCodecContext, CodecDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Resampler = std::unique_ptr<SwrContext, ResamplerDeleter>;

// Opens the container and reads enough of it to know its streams, or throws; the result is never
// null.
Format openFile(const QString &path)
{
    AVDictionary *options = nullptr;
    av_dict_set(&options, "format_whitelist", videoContainers, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext *context = nullptr;
    // The explicit `file:` prefix keeps a path with a colon in its name from being parsed as some
    // other protocol.
    const QByteArray url = "file:" + path.toUtf8();
    const int opened = avformat_open_input(&context, url.constData(), nullptr, &options);
    // The open call leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    if (opened < 0)
        unreadable();
    // A failed open frees the context itself, so ownership is taken after that check and before
    // the next step that can throw.
    Format format(context);
    if (avformat_find_stream_info(context, nullptr) < 0)
        unreadable();
    return format;
}

// Index of the first stream of `type`, or -1. Attached pictures are passed over because FFmpeg
// lists cover art as a video stream, and a music file with a cover would otherwise count as a
// video.
int firstStream(AVFormatContext *format, AVMediaType type)
{
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream *stream = format->streams[i];
        if (stream->codecpar->codec_type == type && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
    }
    return -1;
}

// Builds an opened decoder from the stream's parameters. It throws at whichever step fails, and
// the owning pointer frees a half-made context.
Codec openDecoder(const AVStream *stream)
{
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        unreadable();
    Codec codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0)
        unreadable();
    // Zero lets FFmpeg choose the number of threads.
    codec->thread_count = 0;
    // The decoder needs the packets' time unit to interpret their timestamps.
    codec->pkt_timebase = stream->time_base;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0)
        unreadable();
    return codec;
}

// Reads the display matrix and rounds it to whole quarter turns, clockwise, from 0 to 3; a stream
// without a matrix gives 0.
int quarterTurnsOf(const AVStream *stream)
{
    const uint8_t *matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    // The matrix turns counter-clockwise; a picture is made upright by the
    // opposite turn.
    const double degrees = -av_display_rotation_get(reinterpret_cast<const int32_t *>(matrix));
    // A degenerate matrix yields NaN, which `lround` cannot turn into a meaningful number.
    if (!std::isfinite(degrees))
        return 0;
    // The second `% 4` is needed because C++ keeps the sign of a remainder: -90 degrees gives -1,
    // then -1 + 4 = 3, while 180 gives 2 + 4 = 6 and then 2.
    return int(((std::lround(degrees / 90) % 4) + 4) % 4);
}

// The pool keeps its own reference to every picture it hands out, so a
// picture handed out again is shared with the pool alone; writing through
// `bits()` would copy it for nothing.
uchar *writable(const QImage &picture)
{
    return const_cast<uchar *>(picture.constBits());
}

}  // namespace

// One reading of the file from its start: demuxed packets sorted to the
// two decoders, pictures and 44.1 kHz mono sound taken out in order.
class ClipPlayer::Pass {
public:
    // A missing or undecodable video stream makes the file unreadable, whereas sound is optional.
    explicit Pass(const QString &path) : m_format(openFile(path))
    {
        m_videoIndex = firstStream(m_format.get(), AVMEDIA_TYPE_VIDEO);
        if (m_videoIndex < 0)
            unreadable();
        m_video = openDecoder(m_format->streams[m_videoIndex]);
        m_audioIndex = firstStream(m_format.get(), AVMEDIA_TYPE_AUDIO);
        if (m_audioIndex >= 0) {
            try {
                m_audio = openDecoder(m_format->streams[m_audioIndex]);
            } catch (const NativeError &) {
                // Sound that cannot be decoded leaves a silent clip.
                m_audioIndex = -1;
            }
        }
        m_packet.reset(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        m_audioFrame.reset(av_frame_alloc());
        if (!m_packet || !m_frame || !m_audioFrame)
            unreadable();
    }
    ~Pass()
    {
        // The queues hold raw packets, so those never sent to a decoder have to be freed by hand.
        for (AVPacket *packet : m_videoPackets)
            av_packet_free(&packet);
        for (AVPacket *packet : m_audioPackets)
            av_packet_free(&packet);
    }

    const AVStream *videoStream() const { return m_format->streams[m_videoIndex]; }
    bool hasAudio() const { return m_audioIndex >= 0; }
    bool failed() const { return m_failed; }

    // The next decoded picture (valid until the next call), or null at the end.
    AVFrame *nextVideo()
    {
        return decode(m_video.get(), m_videoPackets, m_videoFlushed, m_frame.get()) ? m_frame.get() : nullptr;
    }

    // Seconds of the picture's presentation time.
    double seconds(const AVFrame *frame)
    {
        if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
            m_lastSeconds = double(frame->best_effort_timestamp) * av_q2d(videoStream()->time_base);
        return m_lastSeconds;
    }

    // The next buffer of sound, never empty, or none at the end.
    std::optional<std::vector<float>> nextAudio()
    {
        // Sound comes in three stages: decoded frames through the resampler, then one flush of
        // what the resampler still holds, then none. The drained flag makes later calls return at
        // once.
        if (m_audioIndex < 0)
            return std::nullopt;
        while (!m_resamplerDrained) {
            if (decode(m_audio.get(), m_audioPackets, m_audioFlushed, m_audioFrame.get())) {
                std::vector<float> samples = resample(m_audioFrame.get());
                if (!samples.empty())
                    return samples;
                // The resampler may keep a short frame's samples to itself for now, so an empty
                // result means decoding on, not the end.
                continue;
            }
            m_resamplerDrained = true;
            if (m_resampler) {
                std::vector<float> tail = resample(nullptr);
                if (!tail.empty())
                    return tail;
            }
        }
        return std::nullopt;
    }

private:
    // Reads one packet into the queue of its decoder; false at the end.
    bool readPacket()
    {
        if (m_ended)
            return false;
        // Packets of both streams arrive interleaved. Whichever decoder asked, the packet goes to
        // the queue of its own stream, so neither decoder loses data when the other reads ahead.
        const int read = av_read_frame(m_format.get(), m_packet.get());
        if (read < 0) {
            m_ended = true;
            // The end of the file is the normal way out; any other error is remembered, and
            // `playOnce` raises it after playing what could be read.
            m_failed = read != AVERROR_EOF;
            return false;
        }
        std::deque<AVPacket *> *queue = m_packet->stream_index == m_videoIndex ? &m_videoPackets
            : m_packet->stream_index == m_audioIndex                          ? &m_audioPackets
                                                                               : nullptr;
        if (queue) {
            // The clone holds its own reference to the data, which lets `m_packet` be emptied and
            // used for the next read.
            queue->push_back(av_packet_clone(m_packet.get()));
            if (!queue->back())
                queue->pop_back();
        }
        av_packet_unref(m_packet.get());
        // True also for a packet of a stream nobody plays; `decode` then simply reads again.
        return true;
    }

    // Runs one decoder until it yields a frame, and returns false when it has no more. Output is
    // asked for before input is given, since a decoder with frames waiting may refuse a packet.
    // Input comes from the queue first and from the file once the queue is empty.
    bool decode(AVCodecContext *codec, std::deque<AVPacket *> &packets, bool &flushed, AVFrame *frame)
    {
        for (;;) {
            const int received = avcodec_receive_frame(codec, frame);
            if (received == 0)
                return true;
            if (received != AVERROR(EAGAIN))
                return false;
            if (!packets.empty()) {
                AVPacket *packet = packets.front();
                packets.pop_front();
                // A packet the decoder refuses is skipped, as a damaged
                // sample would be.
                avcodec_send_packet(codec, packet);
                av_packet_free(&packet);
                continue;
            }
            if (readPacket())
                continue;
            if (flushed)
                return false;
            // With the file at its end, one null packet makes the decoder release the frames it
            // held back for reordering or threading. The flag keeps that packet from being sent
            // twice and the loop from going round for ever.
            flushed = true;
            avcodec_send_packet(codec, nullptr);
        }
    }

    // Converts a frame to mono float at `sampleRate`; a null frame flushes the samples still
    // inside. The resampler is built from the first frame's format and kept, because it carries
    // filter state from one frame to the next.
    std::vector<float> resample(const AVFrame *frame)
    {
        if (frame && !m_resampler) {
            AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
            AVChannelLayout input = frame->ch_layout;
            SwrContext *context = nullptr;
            if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, sampleRate, &input,
                                    AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr)
                    < 0
                || swr_init(context) < 0) {
                swr_free(&context);
                // The empty result lets decoding go on, but the pass is marked, so `playOnce` ends
                // it as unreadable.
                m_failed = true;
                return {};
            }
            m_resampler.reset(context);
        }
        if (!m_resampler)
            return {};
        const int input = frame ? frame->nb_samples : 0;
        // This is an upper bound that includes samples buffered earlier, so the vector is made
        // that long and then cut to the number really written.
        const int room = swr_get_out_samples(m_resampler.get(), input);
        if (room <= 0)
            return {};
        std::vector<float> samples(static_cast<size_t>(room));
        uint8_t *out = reinterpret_cast<uint8_t *>(samples.data());
        const int made = swr_convert(m_resampler.get(), &out, room,
                                     frame ? const_cast<const uint8_t **>(frame->extended_data) : nullptr, input);
        samples.resize(size_t(std::max(made, 0)));
        return samples;
    }

    Format m_format;
    int m_videoIndex = -1;
    int m_audioIndex = -1;
    Codec m_video;
    Codec m_audio;
    Packet m_packet;
    Frame m_frame;
    Frame m_audioFrame;
    Resampler m_resampler;
    std::deque<AVPacket *> m_videoPackets;
    std::deque<AVPacket *> m_audioPackets;
    bool m_ended = false;
    bool m_failed = false;
    bool m_videoFlushed = false;
    bool m_audioFlushed = false;
    bool m_resamplerDrained = false;
    // Time of the last picture that had a timestamp, lent to those that have none.
    double m_lastSeconds = 0;
};

// Walks the target and fetches each pixel from its place in the source. With one turn of a 4x2
// source, target (0,0) comes from source (0,1), the bottom left corner, and target (1,0) from
// source (0,0).
void turnPicture(const QImage &source, int quarterTurns, QImage &target)
{
    const int w = source.width();
    const int h = source.height();
    const auto *from = reinterpret_cast<const quint32 *>(source.constBits());
    // Strides count bytes, but the pixels are addressed as 32-bit values, hence the division by 4.
    const qsizetype fromStride = source.bytesPerLine() / 4;
    for (int y = 0; y < target.height(); ++y) {
        auto *row = reinterpret_cast<quint32 *>(writable(target) + y * target.bytesPerLine());
        for (int x = 0; x < target.width(); ++x) {
            int sx = x;
            int sy = y;
            switch (quarterTurns) {
            case 1:
                sx = y;
                sy = h - 1 - x;
                break;
            case 2:
                sx = w - 1 - x;
                sy = h - 1 - y;
                break;
            case 3:
                sx = w - 1 - y;
                sy = x;
                break;
            default:
                break;
            }
            row[x] = from[sy * fromStride + sx];
        }
    }
}

// Opens a whole pass just to read the track facts, so an unusable file fails here and not when
// playing starts; the pass is closed again at the end of the constructor.
ClipPlayer::ClipPlayer(QString path, std::shared_ptr<Mixer> mixer, std::shared_ptr<ClipSampleClock> clock, bool loop,
                       std::shared_ptr<ClipPacer> pacer)
    : m_path(std::move(path)), m_mixer(std::move(mixer)), m_clock(std::move(clock)), m_loop(loop),
      m_pacer(std::move(pacer))
{
    // The members are tested because the parameters have already been moved from.
    if (!m_mixer || !m_clock || !m_pacer)
        throw std::invalid_argument("a clip player needs a mixer, a sample clock and a pacer");
    Pass probe(m_path);
    m_hasAudio = probe.hasAudio();
    m_quarterTurns = quarterTurnsOf(probe.videoStream());
}

// While looping, an exception is the one way out: a stop request or a file that turned unreadable.
void ClipPlayer::run(std::stop_token stop)
{
    do
        playOnce(stop);
    while (m_loop);
}

// Returns a picture that shares its pixels with the pool. `isDetached` is true once the pool holds
// the last reference, which means the mixer has let go. A reused buffer still shows its old
// pixels, so the caller must overwrite all of it.
QImage ClipPlayer::pooled(QSize size)
{
    if (size != m_poolSize) {
        m_pool.clear();
        m_poolSize = size;
    }
    for (QImage &picture : m_pool)
        if (picture.isDetached())
            return picture;
    QImage picture(size, QImage::Format_RGB32);
    // A mixer slow to let go of its pictures gets fresh ones rather than a
    // pool that grows without end.
    if (m_pool.size() < 4 && !picture.isNull())
        m_pool.push_back(picture);
    return picture;
}

// Plays the file once from start to end. Pictures are timed from the first picture, sound by the
// samples handed over so far.
void ClipPlayer::playOnce(std::stop_token stop)
{
    Pass pass(m_path);
    SwsContext *scaler = nullptr;
    const auto freeScaler = qScopeGuard([&scaler] { sws_freeContext(scaler); });
    // Scratch buffer for the unturned picture, kept from frame to frame; it never reaches the
    // pool.
    QImage upright;

    // Converts a decoded frame to an upright 32-bit picture, or returns a null one that the loop
    // below skips.
    const auto picture = [&](const AVFrame *frame) -> QImage {
        if (frame->width <= 0 || frame->height <= 0 || frame->width > 8192 || frame->height > 8192)
            return QImage();
        // The scaler is reused while size and pixel format stay the same and rebuilt when they
        // change in the middle of the stream.
        scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                      frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                                      nullptr);
        if (!scaler)
            return QImage();
        const QSize decoded(frame->width, frame->height);
        const bool turned = m_quarterTurns != 0;
        QImage target = turned ? upright : pooled(decoded);
        if (turned && target.size() != decoded)
            upright = target = QImage(decoded, QImage::Format_RGB32);
        if (target.isNull())
            return QImage();
        uint8_t *planes[1] = {writable(target)};
        const int strides[1] = {int(target.bytesPerLine())};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        if (!turned)
            return target;
        // An odd number of turns swaps the sides: 1920x1080 becomes 1080x1920.
        const QSize size = m_quarterTurns % 2 ? decoded.transposed() : decoded;
        QImage result = pooled(size);
        if (result.isNull())
            return target;  // an unturned picture rather than none
        turnPicture(target, m_quarterTurns, result);
        return result;
    };

    const double start = m_pacer->now();
    AVFrame *pending = pass.nextVideo();
    const double base = pending ? pass.seconds(pending) : 0;
    // Opening and decoding the first picture can take a while, so a stop is honoured before
    // anything reaches the mixer.
    if (stop.stop_requested())
        throw ClipCancelled();
    double audioPosition = 0;
    bool audioFinished = !pass.hasAudio();
    qint64 appended = 0;
    for (;;) {
        // Read once per round, so sound and pictures are judged against the same moment.
        const double elapsed = m_pacer->now() - start;
        while (!audioFinished && audioPosition < elapsed + 0.1) {
            std::optional<std::vector<float>> samples = pass.nextAudio();
            if (!samples) {
                audioFinished = true;
                break;
            }
            // Counted before the vector is moved into the block.
            const qint64 count = qint64(samples->size());
            // The first block ever is stamped with the pacer's time, later ones follow on without
            // a gap. At 2 s the first stamp is 88200, and after 1024 samples the next is 89224.
            const qint64 sampleTime = m_clock->next ? *m_clock->next : qint64(m_pacer->now() * sampleRate);
            m_clock->next = sampleTime + count;
            m_mixer->appendAudio(audioTrack, AudioBlock{std::move(*samples), sampleRate, 1, 0}, sampleTime);
            audioPosition += double(count) / sampleRate;
        }
        std::optional<double> wake;
        // Hands over each picture already due, late ones included, and stops at the first that
        // lies ahead.
        while (pending) {
            const double due = pass.seconds(pending) - base;
            if (due > elapsed) {
                // Wakes for whichever comes first, the picture or the moment the sound lead
                // shrinks to a tenth of a second. A picture due at 0.040 with sound up to 0.120
                // gives 0.020.
                wake = audioFinished ? due : std::min(due, audioPosition - 0.1);
                break;
            }
            const QImage frame = picture(pending);
            if (!frame.isNull()) {
                m_mixer->appendVideo(videoTrack, frame);
                ++appended;
            }
            pending = pass.nextVideo();
        }
        // No picture is left: the pass is over if the sound is too, otherwise the sound alone sets
        // the wake time.
        if (!pending && !wake) {
            if (audioFinished)
                break;
            wake = audioPosition - 0.1;
        }
        const double wait = *wake - (m_pacer->now() - start);
        // The wait is held between 2 and 50 ms, so a wake time already past does not spin and a
        // distant one is approached in short sleeps.
        if (!m_pacer->sleep(wait <= 0.002 ? 0.002 : std::min(wait, 0.05), stop) || stop.stop_requested())
            throw ClipCancelled();
    }
    // Checked after playing, so the readable part of a damaged file is still shown. Throwing when
    // no picture came out also ends a loop that would show nothing.
    if (pass.failed() || appended == 0)
        unreadable();
    // Sound was handed over ahead of time, so its rest is waited out: 10.00 s delivered at 9.92 s
    // leaves 0.08 s.
    const double playOut = audioPosition - (m_pacer->now() - start);
    if (playOut > 0 && !m_pacer->sleep(playOut, stop))
        throw ClipCancelled();
}

}  // namespace tolvex
