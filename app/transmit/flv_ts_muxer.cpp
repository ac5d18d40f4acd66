/*
 * Turns FLV video and audio message bodies into MPEG transport stream packets. Configuration
 * messages only update the stored parameter sets or AAC settings; packets start with the first
 * keyframe that follows a video configuration, and audio waits for that keyframe too. From then on
 * a frame's timestamp is mapped to stream time, scaled to 90 kHz and used to move the PCR on,
 * after which due tables and the frame itself are packetized. Audio and video share the latest
 * stream time, the PCR, the continuity counters and the pending discontinuity flag, so calls must
 * come in the order their output is sent.
 */
#include "flv_ts_muxer.h"

#include "foundation/checked_number.h"
#include "foundation/errors.h"
#include "mpeg_crc.h"
#include "wire_bytes.h"

#include <algorithm>
#include <cstring>

namespace tolvex {

namespace {

[[noreturn]] void fail(const char *sentence)
{
    throw FormatError(QString::fromLatin1(sentence));
}

constexpr std::int64_t timeWrap = std::int64_t(1) << 33;  // PTS, DTS and PCR base
// Starting value of the "last sent" times. It lies so far below any 33-bit time that the first
// comparison exceeds every period, yet the subtraction stays well inside 64 bits.
constexpr std::int64_t farPast = -(std::int64_t(1) << 40);
constexpr std::int64_t tablePeriod = 9'000;       // PAT and PMT every 100 ms
constexpr std::int64_t sdtPeriod = 45'000;        // SDT every 500 ms
constexpr std::int64_t pcrLead = 9'000;           // PCR trails decoding time by 100 ms
constexpr std::int64_t audioPcrPeriod = 1'800;    // 20 ms
constexpr int payloadRoom = ts::packetSize - 4;
constexpr std::int64_t jumpLimitMs = 1'000;     // a larger step either way is a discontinuity
constexpr std::int64_t jumpStepMs = 33;         // stream time across one: about a frame

constexpr char h264Delimiter[] = {0, 0, 0, 1, 0x09, char(0xF0)};
constexpr char hevcDelimiter[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
constexpr char startCode[] = {0, 0, 0, 1};

// C++ `%` keeps the sign of the dividend; stream time never goes negative.
std::int64_t wrapTime(std::int64_t value)
{
    // A small negative sum is expected here: a time of 0 just after a wrap, less the 9,000 ticks
    // of pcrLead, becomes 2^33 - 9,000.
    value %= timeWrap;
    return value < 0 ? value + timeWrap : value;
}

// The 5-byte PTS or DTS field with its 4-bit prefix and marker bits.
void appendTimestamp(QByteArray &out, int prefix, std::int64_t t)
{
    // The 33 bits are split 3, 15 and 15, each group closed by a marker bit of 1. With prefix 2, t
    // = 90,000 gives 21 00 05 BF 21 in hex. The caller must have wrapped t to 33 bits already.
    const char bytes[] = {
        char(prefix * 16 + ((t >> 30) & 7) * 2 + 1),
        char((t >> 22) & 0xFF),
        char(((t >> 15) & 0x7F) * 2 + 1),
        char((t >> 7) & 0xFF),
        char((t & 0x7F) * 2 + 1),
    };
    out.append(bytes, sizeof bytes);
}

// The 6-byte PCR field (33-bit base, 6 reserved bits, extension 0).
void writePcr(char *at, std::int64_t pcr)
{
    // The base's lowest bit shares byte 4 with the reserved bits, hence the choice of 0xFE or
    // 0x7E. The caller provides six writable bytes.
    at[0] = char((pcr >> 25) & 0xFF);
    at[1] = char((pcr >> 17) & 0xFF);
    at[2] = char((pcr >> 9) & 0xFF);
    at[3] = char((pcr >> 1) & 0xFF);
    at[4] = char((pcr & 1) ? 0xFE : 0x7E);
    at[5] = 0;
}

QByteArray withCrc(QByteArray section)
{
    // The CRC covers everything before it, so the section must be complete here, with a length
    // field that already counts these four bytes.
    appendBigEndian(section, mpegCrc(section), 4);
    return section;
}

QByteArray pat()
{
    static const QByteArray table = withCrc(QByteArray::fromHex("00B00D01B3C10000" "01B3E640"));
    return table;
}

// Room for `more` bytes after what `out` holds. A buffer that keeps growing
// grows by doubling, not by each message's size, which would copy it whole
// every time.
void makeRoom(QByteArray &out, qsizetype more)
{
    if (out.capacity() - out.size() < more)
        out.reserve(std::max(out.size() + more, 2 * out.capacity()));
}

unsigned char byteAt(QByteArrayView bytes, qsizetype index)
{
    // Plain char may be signed; without the cast a byte such as 0xAF would turn negative and break
    // the shifts and comparisons of the callers.
    return static_cast<unsigned char>(bytes[index]);
}

}  // namespace

QByteArray broadcastDataPmtEntry()
{
    // Private sections on PID 1603 with a registration descriptor "TLVX".
    return QByteArray::fromHex("05E643F006" "0504") + QByteArrayLiteral("TLVX");
}

FlvTsMuxer::FlvTsMuxer(bool hevc, bool rewriteTiming, QString serviceName)
    : m_hevc(hevc),
      m_serviceName(std::move(serviceName)),
      m_lastPcrSent(farPast),
      m_lastPatTime(farPast),
      m_lastSdtTime(farPast)
{
    if (rewriteTiming)
        m_timing.emplace();
}

// Returns an empty array when the message yields no packets, as for a configuration or a frame
// before the first keyframe.
QByteArray FlvTsMuxer::video(std::int64_t timestampMs, const QByteArray &message)
{
    QByteArray out;
    video(timestampMs, message, out);
    return out;
}

QByteArray FlvTsMuxer::audio(std::int64_t timestampMs, const QByteArray &payload)
{
    QByteArray out;
    audio(timestampMs, payload, out);
    return out;
}

void FlvTsMuxer::video(std::int64_t timestampMs, const QByteArray &message, QByteArray &out)
{
    // The rewrite covers configuration messages as well as frames, so the stored SPS is the
    // rewritten one. Everything below reads `payload`, not `message`.
    const QByteArray payload = (!m_hevc && m_timing) ? m_timing->rewrite(message) : message;
    if (payload.size() < 5)
        fail("Invalid FLV video.");
    const auto first = byteAt(payload, 0);
    if (m_hevc) {
        if (!(first & 0x80) || QByteArrayView(payload).sliced(1, 4) != "hvc1")
            fail("Expected an enhanced RTMP hvc1 video packet.");
    } else if ((first & 0x80) || (first & 0x0F) != 7) {
        fail("DVB UDP transmission requires H.264.");
    }
    // Bits 4 to 6 hold the frame type; the mask drops bit 7, which marks an enhanced packet. Both
    // 0x17 (H.264) and 0x91 (HEVC) give 1, a keyframe.
    const bool keyframe = ((first >> 4) & 7) == 1;
    const int packetType = m_hevc ? (first & 0x0F) : byteAt(payload, 1);

    qsizetype dataStart = 0;
    std::int64_t compositionMs = 0;
    if (packetType == 0) {
        const QByteArrayView record = QByteArrayView(payload).sliced(5);
        if (m_hevc)
            hevcConfig(record);
        else
            avcConfig(record);
        return;
    } else if (packetType == 1) {
        // The composition time is the last three bytes before the data: after the flags byte and
        // the four-character code for HEVC, after the flags and packet type for H.264. The size
        // check can fail just for HEVC, since five bytes are known to exist.
        dataStart = m_hevc ? 8 : 5;
        if (payload.size() < dataStart)
            fail("Missing video composition time.");
        const auto raw = std::int64_t(readBigEndian(payload.constData() + (m_hevc ? 5 : 2), 3));
        // Sign extension from 24 bits: 0xFFFFDF becomes -33 ms.
        compositionMs = raw >= 0x800000 ? raw - 0x1000000 : raw;
    } else if (packetType == 3 && m_hevc) {
        // This packet type carries no composition time, so the frame is presented at its decoding
        // time.
        dataStart = 5;
    } else {
        return;
    }

    const bool haveParameterSets =
        m_hevc ? !m_hevcParameterSets.isEmpty() : !m_sps.isEmpty() && !m_pps.isEmpty();
    if (!haveParameterSets)
        return;
    // Both timelines start at the first keyframe's timestamp, which keeps audio and video aligned.
    // Audio gets no last timestamp, as none of its frames has been placed yet.
    if (!m_firstKeyframeMs) {
        if (!keyframe)
            return;
        m_firstKeyframeMs = timestampMs;
        m_videoTime = {timestampMs, timestampMs};
        m_audioTime = {timestampMs, std::nullopt};
    }

    // The message timestamp is the decoding time, and the composition offset is added at 90 ticks
    // per millisecond. A first keyframe with an offset of 66 ms gets DTS 90,000 and PTS 95,940.
    const std::int64_t dts = ticks(streamMs(m_videoTime, timestampMs));
    const std::int64_t pts = wrapTime(dts + compositionMs * 90);
    // The access unit is built in place after its PES header: frames are the
    // bulk of the stream, and each copy of them counts.
    QByteArray pes;
    pes.reserve(payload.size() - dataStart + 19 + 64
                + (keyframe ? m_sps.size() + m_pps.size() + m_hevcParameterSets.size() : 0));
    pes.append("\x00\x00\x01\xE0\x00\x00\x84", 7);  // unbounded length, data aligned
    // Equal times are sent as a PTS alone in 5 bytes; otherwise both follow in 10 bytes, with
    // prefixes 3 and 1 telling them apart.
    if (pts == dts) {
        pes.append("\x80\x05", 2);
        appendTimestamp(pes, 2, pts);
    } else {
        pes.append("\xC0\x0A", 2);
        appendTimestamp(pes, 3, pts);
        appendTimestamp(pes, 1, dts);
    }
    appendAccessUnit(pes, payload, dataStart, keyframe);
    const std::int64_t pcr = advancePcr(dts);

    // A first packet with a PCR has 8 bytes less room, so dividing by that smaller size never
    // underestimates. The 5 extra packets cover the remainder and the three tables.
    makeRoom(out, (pes.size() / (payloadRoom - 8) + 5) * ts::packetSize);
    // Tables go out ahead of the frame, so a receiver that starts at the first keyframe already
    // knows which PIDs to decode.
    psi(out, pcr, keyframe && !m_tablesSent);
    packetize(out, ts::videoPid, pes, pcr, keyframe);
    m_lastPcrSent = pcr;
}

// Replaces the length prefix of each NAL unit with a start code. The delimiter must come first,
// then on keyframes the stored parameter sets, so that decoding can begin at any keyframe.
void FlvTsMuxer::appendAccessUnit(QByteArray &unit, const QByteArray &payload, qsizetype start, bool keyframe) const
{
    if (m_hevc) {
        unit.append(hevcDelimiter, sizeof hevcDelimiter);
        if (keyframe)
            unit.append(m_hevcParameterSets);
    } else {
        unit.append(h264Delimiter, sizeof h264Delimiter);
        if (keyframe) {
            unit.append(startCode, sizeof startCode);
            unit.append(m_sps);
            unit.append(startCode, sizeof startCode);
            unit.append(m_pps);
        }
    }

    // The size of the NAL unit header, two bytes for HEVC and one for H.264. It also rules out
    // empty units, whose header is read below.
    const std::uint64_t shortest = m_hevc ? 2 : 1;
    qsizetype position = start;
    while (position < payload.size()) {
        const qsizetype left = payload.size() - position;
        if (left < m_nalLengthSize)
            fail("Invalid video NAL unit length.");
        const std::uint64_t length = readBigEndian(payload.constData() + position, m_nalLengthSize);
        if (length < shortest || length > std::uint64_t(left - m_nalLengthSize))
            fail("Invalid video NAL unit length.");
        const QByteArrayView nal(payload.constData() + position + m_nalLengthSize, qsizetype(length));
        position += m_nalLengthSize + qsizetype(length);

        const auto header = byteAt(nal, 0);
        if (m_hevc) {
            if (((header >> 1) & 0x3F) == 35)
                continue;
        } else {
            const int type = header & 0x1F;
            // The access unit carries its own delimiter, and keyframes the current parameter sets.
            if (type == 9 || (keyframe && (type == 7 || type == 8)))
                continue;
        }
        unit.append(startCode, sizeof startCode);
        unit.append(nal);
    }
}

void FlvTsMuxer::audio(std::int64_t timestampMs, const QByteArray &payload, QByteArray &out)
{
    if (payload.size() < 2)
        fail("Invalid FLV audio.");
    if ((byteAt(payload, 0) >> 4) != 10)
        fail("DVB UDP transmission requires AAC.");
    if (byteAt(payload, 1) == 0) {
        if (payload.size() < 4)
            fail("Invalid AAC config.");
        const auto b2 = byteAt(payload, 2);
        const auto b3 = byteAt(payload, 3);
        // Five bits of object type, four of frequency index and four of channels, across two
        // bytes. 0x12 0x10 gives type 2, index 4 and 2 channels.
        const AacConfig config{b2 >> 3, ((b2 & 7) * 2) | (b3 >> 7), (b3 >> 3) & 0x0F};
        // The ADTS header stores the object type less one in 2 bits and the channels in 3, and
        // indexes above 12 name no sampling rate, so other values could not be written there.
        if (config.objectType < 1 || config.objectType > 4 || config.frequencyIndex > 12 ||
            config.channels > 7)
            fail("Unsupported AAC configuration.");
        m_aac = config;
        return;
    }
    // Audio from before the first keyframe is dropped. Once a timestamp jump has rebased a stream,
    // raw timestamps may lie below the keyframe's and still be current, so the comparison no
    // longer applies.
    if (!m_aac || !m_firstKeyframeMs || (!m_rebased && timestampMs < *m_firstKeyframeMs))
        return;
    const QByteArrayView raw = QByteArrayView(payload).sliced(2);
    // ADTS has 13 bits for the frame length, its own 7 bytes included, so the largest raw frame is
    // 8,184 bytes.
    if (raw.size() + 7 > 8'191)
        fail("AAC frame too large.");

    const auto frameLength = int(raw.size() + 7);
    // Channels and frame length straddle byte borders. Type 2, index 4, 2 channels and 200 raw
    // bytes (length 207) give FF F1 50 80 19 FF FC in hex.
    const char adts[] = {
        char(0xFF),
        char(0xF1),
        char((m_aac->objectType - 1) * 64 + m_aac->frequencyIndex * 4 + (m_aac->channels >> 2)),
        char((m_aac->channels & 3) * 64 + (frameLength >> 11)),
        char((frameLength >> 3) & 0xFF),
        char((frameLength & 7) * 32 + 0x1F),
        char(0xFC),
    };

    const std::int64_t pts = ticks(streamMs(m_audioTime, timestampMs));
    const std::int64_t pcr = advancePcr(pts);
    makeRoom(out, (raw.size() / payloadRoom + 5) * ts::packetSize);
    psi(out, pcr, false);
    // Video frames carry the PCR themselves and reset this interval, so audio adds one when the
    // last is 20 ms old, which keeps the receiver's clock fed while video is sparse.
    if (pcr - m_lastPcrSent >= audioPcrPeriod) {
        pcrPacket(out, pcr);
        m_lastPcrSent = pcr;
    }

    QByteArray pes;
    pes.reserve(raw.size() + 21);
    pes.append("\x00\x00\x01\xC0", 4);
    // Counts what follows the length field: 3 flag and size bytes, 5 of PTS, 7 of ADTS and the raw
    // frame.
    appendBigEndian(pes, raw.size() + 15, 2);
    pes.append("\x80\x80\x05", 3);
    appendTimestamp(pes, 2, pts);
    pes.append(adts, sizeof adts);
    pes.append(raw);
    packetize(out, ts::audioPid, pes, std::nullopt, false);
}

void FlvTsMuxer::avcConfig(QByteArrayView record)
{
    if (record.size() <= 6 || byteAt(record, 0) != 1)
        fail("Invalid H.264 configuration.");
    m_nalLengthSize = (byteAt(record, 4) & 3) + 1;

    qsizetype position = 6;
    // Each call checks one length-prefixed unit and moves `position` past it. The returned view
    // points into `record`, so whatever is kept must be copied.
    const auto entry = [&]() {
        if (record.size() - position < 2)
            fail("Invalid H.264 configuration.");
        const auto length = qsizetype(readBigEndian(record.data() + position, 2));
        if (length == 0 || length > record.size() - position - 2)
            fail("Invalid H.264 configuration.");
        const QByteArrayView bytes = record.sliced(position + 2, length);
        position += 2 + length;
        return bytes;
    };

    const int spsCount = byteAt(record, 5) & 0x1F;
    if (spsCount == 0)
        fail("H.264 SPS is missing.");
    const QByteArrayView sps = entry();
    // Just the first SPS is kept; the others are read to reach the PPS count behind them.
    for (int i = 1; i < spsCount; ++i)
        entry();
    if (position >= record.size() || byteAt(record, position) == 0)
        fail("H.264 PPS is missing.");
    ++position;
    const QByteArrayView pps = entry();

    // A repeated, identical configuration must not raise the PMT version, or receivers would take
    // it for a change.
    if (sps == m_sps && pps == m_pps)
        return;
    // Receivers learn of new parameter sets from a new PMT version.
    if (m_firstKeyframeMs)
        m_pmtVersion = (m_pmtVersion + 1) % 32;
    m_sps = sps.toByteArray();
    m_pps = pps.toByteArray();
}

void FlvTsMuxer::hevcConfig(QByteArrayView record)
{
    const auto invalid = [] { fail("Invalid HEVC decoder configuration."); };
    if (record.size() <= 22 || byteAt(record, 0) != 1)
        invalid();

    // Collected locally and stored at the end, so a record that fails a check leaves the parameter
    // sets in use untouched.
    QByteArray block;
    bool seen[3] = {false, false, false};  // VPS, SPS, PPS
    const int arrays = byteAt(record, 22);
    qsizetype position = 23;
    for (int a = 0; a < arrays; ++a) {
        if (record.size() - position < 3)
            invalid();
        const int type = byteAt(record, position) & 0x3F;
        const auto units = int(readBigEndian(record.data() + position + 1, 2));
        position += 3;
        for (int u = 0; u < units; ++u) {
            if (record.size() - position < 2)
                invalid();
            const auto length = qsizetype(readBigEndian(record.data() + position, 2));
            position += 2;
            if (length < 2 || length > record.size() - position)
                invalid();
            const QByteArrayView unit = record.sliced(position, length);
            position += length;
            if (((byteAt(unit, 0) >> 1) & 0x3F) != type)
                invalid();
            // Units of other types are checked like the rest but left out of the block.
            if (type >= 32 && type <= 34) {
                block.append(startCode, sizeof startCode);
                block.append(unit);
                seen[type - 32] = true;
            }
        }
    }
    // The arrays must fill the record exactly, and each of the three parameter set types must have
    // occurred.
    if (position != record.size() || !seen[0] || !seen[1] || !seen[2])
        invalid();
    m_hevcParameterSets = block;
    m_nalLengthSize = (byteAt(record, 21) & 3) + 1;
}

// Needs the first keyframe to have set the video timeline, because the fallback reference is
// evaluated even when it is not used. Example: with origin 5,000 and latest stream time 33, a jump
// to 90,000 sets the origin to 89,934, and the frame lands at 66.
std::int64_t FlvTsMuxer::streamMs(Timeline &timeline, std::int64_t timestampMs)
{
    // Each stream is measured against itself: under load a publisher's audio
    // and video may drift more than a second apart without either jumping.
    // Audio's first frame is measured against the video.
    const std::int64_t reference = timeline.lastTimestampMs.value_or(*m_videoTime.lastTimestampMs);
    // A difference that does not fit 64 bits counts as a jump too.
    const auto step = checkedSubtract(timestampMs, reference);
    if (!step || *step > jumpLimitMs || *step < -jumpLimitMs) {
        // A frame after the latest time of either stream, so neither goes back.
        const auto origin = checkedSubtract(timestampMs, m_latestStreamMs + jumpStepMs);
        if (!origin)
            fail("Invalid RTMP timestamp.");
        timeline.originMs = *origin;
        m_rebased = true;
        m_discontinuity = true;
    }
    timeline.lastTimestampMs = timestampMs;
    // Within a second of the stream's last time, so this cannot overflow.
    const std::int64_t stream = timestampMs - timeline.originMs;
    m_latestStreamMs = std::max(m_latestStreamMs, stream);
    return stream;
}

std::int64_t FlvTsMuxer::ticks(std::int64_t streamMs)
{
    // Stream time grows by at most a second a message; a product that does not
    // fit would take longer than any transmission to reach.
    const auto scaled = checkedMultiply(streamMs, 90);
    if (!scaled)
        fail("Invalid RTMP timestamp.");
    // The added second keeps early times clear of zero: stream time 0 becomes 90,000 and its PCR
    // 81,000.
    return wrapTime(*scaled + 90'000);
}

std::int64_t FlvTsMuxer::advancePcr(std::int64_t time)
{
    // The PCR must not run backwards when audio and video interleave. After a PCR of 84,000, an
    // audio time of 92,000 gives candidate 83,000; the difference wraps to nearly 2^33, so 84,000
    // is kept. A negative m_lastPcr means there is none yet.
    const std::int64_t candidate = wrapTime(time - pcrLead);
    // Modulo 2^33, a difference below 2^32 means the candidate is not behind.
    if (m_lastPcr < 0 || wrapTime(candidate - m_lastPcr) < (std::int64_t(1) << 32))
        m_lastPcr = candidate;
    return m_lastPcr;
}

void FlvTsMuxer::psi(QByteArray &out, std::int64_t time, bool force)
{
    // A time below the last one means the 33-bit clock wrapped; without that test the tables would
    // stay away until it caught up again.
    if (force || time - m_lastPatTime >= tablePeriod || time < m_lastPatTime) {
        section(out, ts::patPid, pat());
        section(out, ts::pmtPid, pmt());
        m_lastPatTime = time;
        m_tablesSent = true;
    }
    if (force || time - m_lastSdtTime >= sdtPeriod || time < m_lastSdtTime) {
        section(out, ts::sdtPid, sdt());
        m_lastSdtTime = time;
    }
}

QByteArray FlvTsMuxer::pmt() const
{
    QByteArray streams;
    streams.append(char(m_hevc ? 0x24 : 0x1B));
    streams.append("\xE6\x41\xF0\x00", 4);
    streams.append("\x0F\xE6\x42\xF0\x00", 5);
    streams.append(broadcastDataPmtEntry());

    // Nine fixed bytes after the length field and four of CRC. The three stream entries take 21
    // bytes, so the length is 34.
    const qsizetype length = streams.size() + 13;
    QByteArray table;
    table.append(char(0x02));
    table.append(char(0xB0 | (length >> 8)));
    table.append(char(length & 0xFF));
    table.append("\x01\xB3", 2);
    // The version sits in bits 1 to 5, which is why it is kept below 32: version 3 gives 0xC7.
    table.append(char(0xC1 | (m_pmtVersion * 2)));
    table.append("\x00\x00\xE6\x41\xF0\x00", 6);  // PCR on the video PID, no program descriptors
    table.append(streams);
    return withCrc(table);
}

QByteArray FlvTsMuxer::sdt() const
{
    // Keeping printable ASCII makes each character one byte, and the cut at 32 keeps the section
    // within one packet.
    QByteArray name;
    for (const QChar c : m_serviceName) {
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7E)
            name.append(char(c.unicode()));
    }
    if (name.isEmpty())
        name = " ";
    name.truncate(32);
    const auto n = int(name.size());

    // The name plus 24 bytes of fields and 4 of CRC. The three lengths nest: for a 32-byte name
    // they are 60, 43 and, in the descriptor, 41.
    const int length = n + 28;
    const int descriptorsLength = n + 11;
    QByteArray table;
    table.append(char(0x42));
    table.append(char(0xF0 | (length >> 8)));
    table.append(char(length & 0xFF));
    table.append("\x01\xB3\xC1\x00\x00\x01\xB3\xFF", 8);
    table.append("\x01\xB3\xFC", 3);  // service 435, no EIT
    table.append(char(0x80 | (descriptorsLength >> 8)));  // running, not scrambled
    table.append(char(descriptorsLength & 0xFF));
    table.append(char(0x48));
    table.append(char(n + 9));
    table.append(char(0x01));  // digital television
    table.append(char(6));
    table.append("TOLVEX", 6);
    table.append(char(n));
    table.append(name);
    return withCrc(table);
}

// Every packet with payload takes one value per PID, modulo 16; a skipped or repeated value would
// look like packet loss to a receiver.
int FlvTsMuxer::nextCounter(int pid)
{
    const int counter = m_continuity[pid];
    m_continuity[pid] = (counter + 1) & 0x0F;
    return counter;
}

// Writes the table into a single packet, so it must fit behind the five header bytes. The PMT is
// 37 bytes and the longest SDT 63; the 0xFF fill serves as stuffing behind them.
void FlvTsMuxer::section(QByteArray &out, int pid, const QByteArray &table)
{
    const qsizetype at = out.size();
    out.resize(at + ts::packetSize, char(0xFF));
    char *packet = out.data() + at;
    packet[0] = 0x47;
    packet[1] = char(0x40 | (pid >> 8));
    packet[2] = char(pid & 0xFF);
    packet[3] = char(0x10 | nextCounter(pid));
    packet[4] = 0;  // pointer field
    std::memcpy(packet + 5, table.constData(), table.size());
}

void FlvTsMuxer::packetize(QByteArray &out, int pid, QByteArrayView pes,
                           std::optional<std::int64_t> pcr, bool randomAccess)
{
    qsizetype position = 0;
    bool first = true;
    do {
        const bool flagged = first && (pcr || randomAccess);
        const int flagsSize = flagged ? 2 + (pcr ? 6 : 0) : 0;
        int fieldSize = flagsSize;
        const auto taken = int(std::min<qsizetype>(pes.size() - position, payloadRoom - fieldSize));
        // A short last piece is padded in front through the adaptation field. With 184 bytes of
        // room, 100 left over need a field of 84: length byte 83, a flags byte and 82 of stuffing.
        // With 183 left, the field is just a length byte of 0.
        const int missing = payloadRoom - fieldSize - taken;
        fieldSize += missing;  // stuffing, or a new field of just the stuffing

        const qsizetype at = out.size();
        out.resize(at + ts::packetSize);
        char *packet = out.data() + at;
        packet[0] = 0x47;
        packet[1] = char((first ? 0x40 : 0) | (pid >> 8));
        packet[2] = char(pid & 0xFF);
        packet[3] = char((fieldSize > 0 ? 0x30 : 0x10) | nextCounter(pid));
        char *cursor = packet + 4;
        if (fieldSize > 0) {
            *cursor++ = char(fieldSize - 1);
            int written = 1;
            if (flagged) {
                *cursor++ = char((pcr ? 0x10 : 0) | (randomAccess ? 0x40 : 0) | (pcr && m_discontinuity ? 0x80 : 0));
                if (pcr) {
                    // The flags byte above has already used the value; clearing it here lets one
                    // PCR announce each discontinuity.
                    m_discontinuity = false;
                    writePcr(cursor, *pcr);
                    cursor += 6;
                }
                written = flagsSize;
            } else if (fieldSize >= 2) {
                *cursor++ = 0;
                written = 2;
            }
            std::memset(cursor, 0xFF, fieldSize - written);
            cursor += fieldSize - written;
        }
        std::memcpy(cursor, pes.data() + position, taken);
        position += taken;
        first = false;
    } while (position < pes.size());
}

void FlvTsMuxer::pcrPacket(QByteArray &out, std::int64_t pcr)
{
    const qsizetype at = out.size();
    out.resize(at + ts::packetSize, char(0xFF));
    char *packet = out.data() + at;
    packet[0] = 0x47;
    packet[1] = char(ts::videoPid >> 8);
    packet[2] = char(ts::videoPid & 0xFF);
    // A packet without payload repeats the counter of the last video packet.
    packet[3] = char(0x20 | ((m_continuity[ts::videoPid] + 15) & 0x0F));
    // The field length of 183 takes up the rest of the packet, and bytes behind the PCR keep their
    // 0xFF fill. The PCR goes on the video PID even though audio triggers it, because the PMT
    // names that PID as its source.
    packet[4] = char(0xB7);
    packet[5] = char(m_discontinuity ? 0x90 : 0x10);
    m_discontinuity = false;
    writePcr(packet + 6, pcr);
}

}  // namespace tolvex
