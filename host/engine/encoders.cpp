/*
 * Encodes pictures to H.264 or HEVC and float sound to AAC through FFmpeg, and builds the decoder
 * configuration that goes with each stream. The constructors open the codec first, since the
 * configuration and the AAC frame size are known only afterwards. `encode` then brings input into
 * the codec's format, sends it and returns whatever packets `drain` finds ready, which may be
 * none. Video packets are rewritten from start codes to length prefixes on the way out. Packet
 * times are in milliseconds.
 */
#include "encoders.h"

#include "picture_conversion.h"

#include <QPainter>

#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tolvex {

namespace {

[[noreturn]] void failed(const std::string &what)
{
    throw std::runtime_error("media encoder: " + what);
}

// The NAL units of an Annex B stream, without their start codes.
std::vector<QByteArray> nalUnits(const QByteArray &annexB)
{
    // Scans for the three-byte code 00 00 01. Data before the first code is ignored, and input
    // without any code gives an empty list.
    std::vector<QByteArray> units;
    const qsizetype size = annexB.size();
    qsizetype start = -1;
    qsizetype i = 0;
    while (i + 2 < size) {
        if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
            if (start >= 0) {
                qsizetype end = i;
                // A four-byte start code begins with an extra zero that would otherwise stick to
                // the unit before it: in 00 00 00 01 67 42 00 00 00 01 68 the units are 67 42 and
                // 68.
                while (end > start && annexB[end - 1] == 0)
                    --end;
                units.push_back(annexB.mid(start, end - start));
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start >= 0 && start < size)
        units.push_back(annexB.mid(start));
    return units;
}

// Big-endian, as the configuration records require; bits above the low 16 are dropped.
void appendU16(QByteArray &out, int value)
{
    out.append(char((value >> 8) & 0xFF));
    out.append(char(value & 0xFF));
}

void appendU32(QByteArray &out, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xFF));
}

// A NAL unit's payload without its emulation-prevention bytes.
QByteArray unescaped(const QByteArray &nal)
{
    QByteArray out;
    int zeros = 0;
    for (char c : nal) {
        // Two zeros followed by 3 mark an inserted byte: 00 00 03 01 becomes 00 00 01. The count
        // starts afresh after it, so the zeros before it do not count towards the next one.
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        zeros = c == 0 ? zeros + 1 : 0;
        out.append(c);
    }
    return out;
}

// Rounds to the nearest millisecond. Each time is converted from its full tick count, so rounding
// errors do not add up: at 44,100 Hz, 1024 ticks give 23 and 2048 give 46.
qint64 milliseconds(int64_t ticks, AVRational base)
{
    return av_rescale_q(ticks, base, AVRational{1, 1000});
}

}  // namespace

// Replaces each start code by a four-byte big-endian length, the size that both configuration
// records announce: 00 00 00 01 65 88 becomes 00 00 00 02 65 88.
QByteArray lengthPrefixed(const QByteArray &annexB)
{
    QByteArray out;
    for (const QByteArray &unit : nalUnits(annexB)) {
        appendU32(out, quint32(unit.size()));
        out.append(unit);
    }
    return out;
}

// Builds the H.264 decoder configuration record from the first SPS and the first PPS found; throws
// when either is absent.
QByteArray avcConfiguration(const QByteArray &annexB)
{
    QByteArray sps;
    QByteArray pps;
    for (const QByteArray &unit : nalUnits(annexB)) {
        if (unit.isEmpty())
            continue;
        // The low five bits of the first byte are the unit type: 0x67 gives 7, the SPS, and 0x68
        // gives 8, the PPS.
        const int type = unit[0] & 0x1F;
        if (type == 7 && sps.isEmpty())
            sps = unit;
        else if (type == 8 && pps.isEmpty())
            pps = unit;
    }
    // Four bytes are the least an SPS can have here, because bytes 1 to 3 are copied into the
    // record.
    if (sps.size() < 4 || pps.isEmpty())
        failed("no H.264 parameter sets");
    QByteArray record;
    record.append(char(1));
    record.append(sps.mid(1, 3));  // profile, compatibility, level
    record.append(char(0xFF));     // four-byte lengths
    record.append(char(0xE1));     // one SPS
    appendU16(record, int(sps.size()));
    record.append(sps);
    // One PPS follows.
    record.append(char(1));
    appendU16(record, int(pps.size()));
    record.append(pps);
    return record;
}

// Builds the HEVC counterpart, which needs a VPS, an SPS and a PPS (types 32, 33 and 34). The map
// keeps the first of each and writes them out in that order.
QByteArray hevcConfiguration(const QByteArray &annexB)
{
    std::map<int, QByteArray> sets;
    for (const QByteArray &unit : nalUnits(annexB)) {
        if (unit.size() < 2)
            continue;
        // HEVC keeps the type in the six bits below the top one, so a first byte of 0x42 gives 33.
        const int type = (unit[0] >> 1) & 0x3F;
        if (type >= 32 && type <= 34 && !sets.count(type))
            sets[type] = unit;
    }
    if (sets.size() != 3)
        failed("no HEVC parameter sets");
    // The general profile, tier and level follow the SPS's NAL header and
    // its first byte.
    const QByteArray sps = unescaped(sets[33]);
    // The copy below takes 12 bytes from offset 3. They are counted after unescaping, since an
    // inserted byte would shift the fields behind it.
    if (sps.size() < 15)
        failed("short HEVC sequence parameter set");
    QByteArray record;
    record.append(char(1));
    record.append(sps.mid(3, 12));  // profile space, tier, profile, flags, constraints, level
    appendU16(record, 0xF000);
    record.append(char(0xFC));
    record.append(char(0xFD));  // 4:2:0
    // The low bits of these two bytes hold the luma and chroma bit depths less 8, zero for the
    // 8-bit pictures encoded here.
    record.append(char(0xF8));
    record.append(char(0xF8));
    appendU16(record, 0);
    record.append(char(0x0F));  // one temporal layer, nested, four-byte lengths
    record.append(char(3));
    for (const auto &[type, unit] : sets) {
        // The top bit says that the record holds all sets of this type; 0x80 with 32 gives 0xA0.
        // Each array then has one unit.
        record.append(char(0x80 | type));
        appendU16(record, 1);
        appendU16(record, int(unit.size()));
        // The set goes in with its escape bytes, unlike the copy that was unescaped to read the
        // profile.
        record.append(unit);
    }
    return record;
}

// Opens the encoder and prepares the frame, packet and canvas that `encode` reuses for each
// picture; throws if the settings cannot be used.
VideoEncoder::VideoEncoder(const VideoEncoderSettings &settings) : m_codec(settings.codec)
{
    // The encoders' own chatter goes nowhere useful; failures are raised.
    av_log_set_level(AV_LOG_ERROR);
    const QSize size = settings.size;
    // The frame rate test is written as a negated range so that NaN, which fails each comparison,
    // is refused too.
    if (size.width() <= 0 || size.height() <= 0 || size.width() > 8192 || size.height() > 8192 ||
        !(settings.expectedFrameRate > 0 && settings.expectedFrameRate <= 240) || settings.bitrate <= 0)
        failed("unusable video settings");
    const bool hevc = settings.codec == VideoCodec::hevc;
    const AVCodec *codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec)
        failed("no video encoder");
    m_context = avcodec_alloc_context3(codec);
    // 4:2:0 needs even sides.
    m_context->width = size.width() & ~1;
    // Clearing the lowest bit rounds down: 721 becomes 720, and a side of 1 becomes 0, which the
    // next check refuses.
    m_context->height = size.height() & ~1;
    if (m_context->width == 0 || m_context->height == 0)
        failed("picture too small");
    m_context->pix_fmt = AV_PIX_FMT_YUV420P;
    // Ticks of one millisecond let `encode` use its `timeMs` as the timestamp unchanged.
    m_context->time_base = AVRational{1, 1000};
    m_context->framerate = av_d2q(settings.expectedFrameRate, 100000);
    m_context->bit_rate = settings.bitrate;
    // Equal upper and lower limits ask for a constant rate, with a buffer of one second's bits,
    // capped because the field is an int.
    m_context->rc_max_rate = settings.bitrate;
    m_context->rc_min_rate = settings.bitrate;
    m_context->rc_buffer_size = int(std::min<qint64>(settings.bitrate, std::numeric_limits<int>::max()));
    m_context->max_b_frames = settings.allowFrameReordering ? 2 : 0;
    // Key frame distance in pictures: 30 per second and 2 seconds give 60. The floor of 1 covers
    // an interval shorter than one picture.
    m_context->gop_size = std::max(1, int(settings.expectedFrameRate * settings.maxKeyFrameIntervalSeconds));
    // Puts the parameter sets into `extradata`, from which the configuration is built below.
    m_context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *options = nullptr;
    av_dict_set(&options, "preset", "veryfast", 0);
    if (settings.lowLatency)
        av_dict_set(&options, "tune", "zerolatency", 0);
    if (hevc) {
        av_dict_set(&options, "x265-params", "bframes=0:repeat-headers=0:log-level=error", 0);
    } else {
        m_context->profile = FF_PROFILE_H264_MAIN;
        m_context->level = settings.level;
        av_dict_set(&options, "profile", "main", 0);
        av_dict_set(&options, "nal-hrd", "cbr", 0);
        av_dict_set(&options, "x264-params", "force-cfr=1", 0);
    }
    const int opened = avcodec_open2(m_context, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        avcodec_free_context(&m_context);
        failed("the video encoder does not open");
    }
    const QByteArray headers(reinterpret_cast<const char *>(m_context->extradata), m_context->extradata_size);
    m_configuration = hevc ? hevcConfiguration(headers) : avcConfiguration(headers);
    m_frame = av_frame_alloc();
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->width = m_context->width;
    m_frame->height = m_context->height;
    // The buffer is laid out from the format and size set just above, so those must come first.
    if (av_frame_get_buffer(m_frame, 0) < 0)
        failed("no picture buffer");
    m_packet = av_packet_alloc();
    m_canvas = QImage(m_context->width, m_context->height, QImage::Format_RGB32);
    if (m_canvas.isNull())
        failed("no canvas");
}

VideoEncoder::~VideoEncoder()
{
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_context);
}

std::vector<EncodedPacket> VideoEncoder::encode(const QImage &picture, qint64 timeMs)
{
    // The programme letterboxed into the encoded size; a picture of that
    // size already is converted as it stands.
    const bool direct = picture.size() == m_canvas.size() &&
                        (picture.format() == QImage::Format_ARGB32_Premultiplied ||
                         picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32);
    const QImage &source = direct ? picture : m_canvas;
    // Clearing the canvas removes the picture before, which would otherwise show through in the
    // bars. A null picture leaves it black, and that black frame is encoded.
    if (!direct)
        m_canvas.fill(Qt::black);
    if (!direct && !picture.isNull()) {
        QPainter painter(&m_canvas);
        // The largest size of the same shape that fits, centred: a 640x640 picture on a 1280x720
        // canvas becomes 720x720 at x = 280.
        QSizeF fitted = picture.size().scaled(m_canvas.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRectF((m_canvas.width() - fitted.width()) / 2, (m_canvas.height() - fitted.height()) / 2,
                                 fitted.width(), fitted.height()),
                          picture);
    }
    // The encoder may still hold a reference to the last frame's buffer; this call supplies a new
    // one in that case, so its pixels are not overwritten.
    if (av_frame_make_writable(m_frame) < 0)
        failed("picture buffer busy");
    bgraToI420(source.constBits(), int(source.bytesPerLine()), m_frame->width, m_frame->height, m_frame->data[0],
               m_frame->linesize[0], m_frame->data[1], m_frame->linesize[1], m_frame->data[2], m_frame->linesize[2]);
    m_frame->pts = timeMs;
    if (avcodec_send_frame(m_context, m_frame) < 0)
        failed("the video encoder refused a picture");
    return drain();
}

// Takes packets until the encoder reports something other than success, normally that it wants
// more input. With reordering or lookahead, packets can belong to earlier pictures, so each
// carries its own times.
std::vector<EncodedPacket> VideoEncoder::drain()
{
    std::vector<EncodedPacket> packets;
    while (avcodec_receive_packet(m_context, m_packet) == 0) {
        const QByteArray annexB(reinterpret_cast<const char *>(m_packet->data), m_packet->size);
        packets.push_back({lengthPrefixed(annexB), milliseconds(m_packet->pts, m_context->time_base),
                           milliseconds(m_packet->dts, m_context->time_base), (m_packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(m_packet);
    }
    return packets;
}

// Opens the AAC encoder for one or two channels and makes a pending buffer per channel, since the
// encoder takes planar samples.
AudioEncoder::AudioEncoder(const AudioEncoderSettings &settings, int channels) : m_channels(channels)
{
    if (settings.sampleRate <= 0 || settings.sampleRate > 192000 || settings.bitrate <= 0 || channels < 1 ||
        channels > 2)
        failed("unusable audio settings");
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        failed("no AAC encoder");
    m_context = avcodec_alloc_context3(codec);
    m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_context->sample_rate = settings.sampleRate;
    av_channel_layout_default(&m_context->ch_layout, channels);
    m_context->bit_rate = settings.bitrate;
    // One tick per sample, so a timestamp is simply a sample count.
    m_context->time_base = AVRational{1, settings.sampleRate};
    m_context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(m_context, codec, nullptr) < 0) {
        avcodec_free_context(&m_context);
        failed("the audio encoder does not open");
    }
    m_configuration = QByteArray(reinterpret_cast<const char *>(m_context->extradata), m_context->extradata_size);
    m_frame = av_frame_alloc();
    m_frame->format = AV_SAMPLE_FMT_FLTP;
    // The encoder settles its frame size when it opens, so it can be read only from here on.
    m_frame->nb_samples = m_context->frame_size;
    av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout);
    m_frame->sample_rate = settings.sampleRate;
    if (av_frame_get_buffer(m_frame, 0) < 0)
        failed("no sample buffer");
    m_packet = av_packet_alloc();
    m_pending.resize(size_t(channels));
}

// The resampler is still null if no block was ever encoded; `swr_free` accepts that.
AudioEncoder::~AudioEncoder()
{
    swr_free(&m_resampler);
    av_packet_free(&m_packet);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_context);
}

int AudioEncoder::sampleRate() const
{
    return m_context->sample_rate;
}

// Resamples a block of interleaved floats, adds it to the pending samples and encodes as many full
// frames as those allow. A block out of range or too short for one sample per channel yields
// nothing and does not start the clock.
std::vector<EncodedPacket> AudioEncoder::encode(const AudioBlock &block)
{
    if (block.channels < 1 || block.channels > 8 || block.sampleRate <= 0 || block.sampleRate > 384000)
        return {};
    const int frames = int(block.samples.size() / size_t(block.channels));
    if (frames == 0)
        return {};
    // The first samples take their time from the mixer's clock, which the
    // pictures' times come from too, so both start together.
    if (!m_started) {
        m_started = true;
        // Microseconds become a sample count: 500,000 at 48,000 Hz gives 24,000. A negative time
        // starts at 0.
        m_samplesOut = std::max<qint64>(0, av_rescale(block.timeUs, m_context->sample_rate, 1000000));
    }
    // Kept from block to block, because it carries filter state across their borders, and rebuilt
    // when the input rate changes.
    if (!m_resampler || m_inputRate != block.sampleRate) {
        swr_free(&m_resampler);
        AVChannelLayout in;
        AVChannelLayout out;
        av_channel_layout_default(&in, block.channels);
        av_channel_layout_default(&out, m_channels);
        if (swr_alloc_set_opts2(&m_resampler, &out, AV_SAMPLE_FMT_FLTP, m_context->sample_rate, &in,
                                AV_SAMPLE_FMT_FLT, block.sampleRate, 0, nullptr) < 0 ||
            swr_init(m_resampler) < 0)
            failed("no resampler");
        m_inputRate = block.sampleRate;
    }
    // An upper bound on the output; `made` below tells how many samples were really written.
    const int room = swr_get_out_samples(m_resampler, frames);
    std::vector<std::vector<float>> converted(size_t(m_channels), std::vector<float>(size_t(std::max(room, 0))));
    std::vector<uint8_t *> planes;
    for (std::vector<float> &plane : converted)
        planes.push_back(reinterpret_cast<uint8_t *>(plane.data()));
    const uint8_t *input[1] = {reinterpret_cast<const uint8_t *>(block.samples.data())};
    const int made = swr_convert(m_resampler, planes.data(), room, input, frames);
    if (made < 0)
        failed("resampling failed");
    for (int c = 0; c < m_channels; ++c)
        m_pending[size_t(c)].insert(m_pending[size_t(c)].end(), converted[size_t(c)].begin(),
                                    converted[size_t(c)].begin() + made);

    std::vector<EncodedPacket> packets;
    const size_t frameSize = size_t(m_context->frame_size);
    // The encoder wants frames of a fixed size, so a remainder waits for the next block: with 1024
    // per frame, 1500 pending samples make one frame and leave 476. The channels always hold equal
    // amounts, so testing the first is enough.
    while (m_pending[0].size() >= frameSize) {
        if (av_frame_make_writable(m_frame) < 0)
            failed("sample buffer busy");
        for (int c = 0; c < m_channels; ++c) {
            std::vector<float> &pending = m_pending[size_t(c)];
            std::copy(pending.begin(), pending.begin() + long(frameSize), reinterpret_cast<float *>(m_frame->data[c]));
            pending.erase(pending.begin(), pending.begin() + long(frameSize));
        }
        // Times run on from the first block by counting samples, so jitter in later block times
        // does not reach the packets.
        m_frame->pts = m_samplesOut;
        m_samplesOut += qint64(frameSize);
        if (avcodec_send_frame(m_context, m_frame) < 0)
            failed("the audio encoder refused samples");
        for (EncodedPacket &packet : drain())
            packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<EncodedPacket> AudioEncoder::drain()
{
    std::vector<EncodedPacket> packets;
    while (avcodec_receive_packet(m_context, m_packet) == 0) {
        // The samples are copied out before the packet is released, and each packet is marked as a
        // key packet.
        packets.push_back({QByteArray(reinterpret_cast<const char *>(m_packet->data), m_packet->size),
                           milliseconds(m_packet->pts, m_context->time_base),
                           milliseconds(m_packet->dts, m_context->time_base), true});
        av_packet_unref(m_packet);
    }
    return packets;
}

}  // namespace tolvex
