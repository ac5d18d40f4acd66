/*
 * Rewrites H.264 sequence parameter sets inside FLV video payloads so that they declare a fixed
 * frame rate. AvcFrameTiming::rewrite sends a packet to the sequence header or the NAL unit path,
 * and both hand each SPS to sequenceTiming. That function strips the emulation prevention bytes,
 * parses up to the timing flag with Bits, copies the bits around the inserted fields with
 * BitWriter and escapes the result again. The sequence header also sets the NAL length size that
 * later NAL unit packets are split by, so it has to be seen first unless the default of four bytes
 * applies. Malformed input throws FormatError.
 */
#include "avc_frame_timing.h"

#include "foundation/errors.h"
#include "wire_bytes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tolvex {

namespace {

[[noreturn]] void fail(const char *sentence)
{
    throw FormatError(QString::fromLatin1(sentence));
}

// H.264 counts two ticks to a frame, so the frame rate is 60000 / (2 × 1001), about 29.97.
constexpr std::uint32_t numUnitsInTick = 1001;
constexpr std::uint32_t timeScale = 60000;

// Profiles whose SPS carries chroma format, bit depths and scaling lists.
constexpr std::array highProfiles{100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};

// The RBSP of an SPS with a bit position (0 = most significant bit of the
// first byte). Reading past the end is a format error, never a wild read.
class Bits {
public:
    // Only a reference is kept, so the byte array must outlive the reader.
    explicit Bits(const QByteArray &rbsp) : m_rbsp(rbsp) {}

    qsizetype position() const { return m_position; }
    qsizetype size() const { return m_rbsp.size() * 8; }
    int bitAt(qsizetype position) const
    {
        // Position 10 lies in byte 1, shifted right by 5: the third bit from the top.
        return (static_cast<unsigned char>(m_rbsp[position / 8]) >> (7 - position % 8)) & 1;
    }

    std::uint64_t read(int count)
    {
        // Checked before any bit is consumed. A count of 0 passes and yields 0, which ue() relies
        // on for the code of a single 1 bit.
        if (count > size() - m_position)
            fail("Truncated H.264 sequence parameter set.");
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i)
            value = value * 2 + bitAt(m_position++);
        return value;
    }

    // Unsigned Exp-Golomb: n zeros, a 1, then n more bits give 2^n - 1 plus those bits. For 00101,
    // n is 2 and the last two bits are 01, so the result is 3 + 1 = 4. More than 31 leading zeros
    // are refused, which keeps values within 32 bits.
    std::uint64_t ue()
    {
        int leadingZeros = 0;
        while (read(1) == 0) {
            if (++leadingZeros > 31)
                fail("Invalid H.264 Exp-Golomb.");
        }
        return (std::uint64_t(1) << leadingZeros) - 1 + read(leadingZeros);
    }

    // Maps the unsigned codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even ones
    // zero or negative.
    std::int64_t se()
    {
        const std::uint64_t code = ue();
        const auto k = static_cast<std::int64_t>(code);
        return (code % 2 == 1) ? (k + 1) / 2 : -(k / 2);
    }

private:
    const QByteArray &m_rbsp;
    qsizetype m_position = 0;
};

class BitWriter {
public:
    void bit(int value)
    {
        // A new zero byte is started only when a bit is about to go into it, so the output never
        // ends in an unused byte.
        if (m_used == 0)
            m_bytes.append(char(0));
        if (value)
            m_bytes.back() = char(static_cast<unsigned char>(m_bytes.back()) | (0x80 >> m_used));
        m_used = (m_used + 1) % 8;
    }
    void bits(std::uint64_t value, int count)
    {
        for (int shift = count - 1; shift >= 0; --shift)
            bit(int((value >> shift) & 1));
    }
    // Pads with 0 bits to a byte boundary, which a partly used last byte already has.
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    int m_used = 0;
};

// Drops the 03 that H.264 puts after two zero bytes, so 00 00 03 01 becomes 00 00 01. Bit
// positions in the SPS are only meaningful after this step. An 03 in that place must be followed
// by a byte of at most 3; anything else, or the end of the unit, is an error.
QByteArray withoutEmulationPrevention(QByteArrayView unit)
{
    QByteArray rbsp;
    rbsp.reserve(unit.size());
    int zeros = 0;
    for (qsizetype i = 0; i < unit.size(); ++i) {
        const auto byte = static_cast<unsigned char>(unit[i]);
        if (zeros >= 2 && byte == 3) {
            if (i + 1 == unit.size() || static_cast<unsigned char>(unit[i + 1]) > 3)
                fail("Invalid H.264 emulation prevention.");
            // The zero count restarts after a dropped byte, so the zeros before it do not count
            // towards the next escape.
            zeros = 0;
            continue;
        }
        rbsp.append(char(byte));
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// The inverse step: inserts an 03 wherever two zeros would be followed by a byte of 0 to 3. It has
// to run over the whole unit, since inserted bits shift everything behind them and old escapes no
// longer fit. The timing fields need it themselves, as their 32-bit values begin with zero bytes.
QByteArray withEmulationPrevention(const QByteArray &rbsp)
{
    QByteArray unit;
    // At worst one byte is added for every two, as in a run of zeros.
    unit.reserve(rbsp.size() + rbsp.size() / 2 + 1);
    int zeros = 0;
    for (const char c : rbsp) {
        const auto byte = static_cast<unsigned char>(c);
        if (zeros >= 2 && byte <= 3) {
            unit.append(char(3));
            zeros = 0;
        }
        unit.append(c);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return unit;
}

// Consumes one scaling list without keeping it. The number of coded deltas depends on the values:
// once next becomes 0, no further delta is present and the rest of the list repeats the last
// scale. The values must therefore be tracked just to end at the right bit.
void skipScalingList(Bits &bits, int size)
{
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            const std::int64_t delta = bits.se();
            // The second modulo keeps the result in 0 to 255 for negative sums: 8 - 20 = -12
            // becomes 244.
            next = (((last + delta) % 256) + 256) % 256;
        }
        if (next != 0)
            last = next;
    }
}

// The SPS unit (header byte included) with fixed frame timing, or none when it
// already declares timing.
std::optional<QByteArray> sequenceTiming(QByteArrayView unit)
{
    if (unit.isEmpty() || (unit[0] & 0x1F) != 7)
        fail("Invalid H.264 sequence parameter set.");
    const QByteArray rbsp = withoutEmulationPrevention(unit);
    Bits bits(rbsp);

    bits.read(8);  // NAL header
    const auto profileIdc = int(bits.read(8));
    bits.read(16);  // constraint flags, level_idc
    bits.ue();      // seq_parameter_set_id
    if (std::find(highProfiles.begin(), highProfiles.end(), profileIdc) != highProfiles.end()) {
        const std::uint64_t chromaFormatIdc = bits.ue();
        if (chromaFormatIdc > 3)
            fail("Invalid H.264 chroma format.");
        if (chromaFormatIdc == 3)
            bits.read(1);  // separate_colour_plane_flag
        bits.ue();         // bit_depth_luma_minus8
        bits.ue();         // bit_depth_chroma_minus8
        bits.read(1);      // qpprime_y_zero_transform_bypass_flag
        if (bits.read(1)) {  // seq_scaling_matrix_present_flag
            // Only 4:4:4 chroma has the four extra 8x8 lists. The first six lists have 16 entries,
            // the others 64.
            const int lists = chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                if (bits.read(1))
                    skipScalingList(bits, i < 6 ? 16 : 64);
            }
        }
    }
    bits.ue();  // log2_max_frame_num_minus4
    switch (bits.ue()) {  // pic_order_cnt_type
    case 0:
        bits.ue();  // log2_max_pic_order_cnt_lsb_minus4
        break;
    case 1: {
        bits.read(1);  // delta_pic_order_always_zero_flag
        bits.se();     // offset_for_non_ref_pic
        bits.se();     // offset_for_top_to_bottom_field
        const std::uint64_t cycle = bits.ue();
        if (cycle > 255)
            fail("Invalid H.264 POC cycle.");
        for (std::uint64_t i = 0; i < cycle; ++i)
            bits.se();
        break;
    }
    case 2:
        break;
    default:
        fail("Invalid H.264 picture order count.");
    }
    bits.ue();     // max_num_ref_frames
    bits.read(1);  // gaps_in_frame_num_value_allowed_flag
    bits.ue();     // pic_width_in_mbs_minus1
    bits.ue();     // pic_height_in_map_units_minus1
    if (bits.read(1) == 0)  // frame_mbs_only_flag
        bits.read(1);       // mb_adaptive_frame_field_flag
    bits.read(1);           // direct_8x8_inference_flag
    if (bits.read(1)) {     // frame_cropping_flag
        for (int i = 0; i < 4; ++i)
            bits.ue();
    }

    // P: the flag that becomes 1 and is followed by the timing fields.
    qsizetype flagPosition = bits.position();
    // Without VUI, the flag to set is this one, and a whole minimal VUI is written behind it. With
    // VUI, parsing goes on to the timing flag and flagPosition moves there.
    const bool hadVui = bits.read(1) == 1;
    if (hadVui) {
        if (bits.read(1)) {  // aspect_ratio_info_present_flag
            if (bits.read(8) == 255)
                bits.read(32);  // sar_width, sar_height
        }
        if (bits.read(1))  // overscan_info_present_flag
            bits.read(1);
        if (bits.read(1)) {  // video_signal_type_present_flag
            bits.read(4);
            if (bits.read(1))  // colour_description_present_flag
                bits.read(24);
        }
        if (bits.read(1)) {  // chroma_loc_info_present_flag
            bits.ue();
            bits.ue();
        }
        // Taken before the read, so that it names the flag itself and not the bit after it.
        flagPosition = bits.position();
        if (bits.read(1))  // timing_info_present_flag
            return std::nullopt;
    }

    qsizetype end = bits.size();  // E: one past the stop bit
    // The last 1 bit in the unit is the stop bit; the zeros behind it are alignment and are left
    // out, because the new length needs its own padding.
    while (end > 0 && bits.bitAt(end - 1) == 0)
        --end;
    // The stop bit must lie at or after the read position. Otherwise the last 1 bit belonged to a
    // parsed field and the set was cut short.
    if (bits.position() >= end)
        fail("Missing H.264 trailing bits.");

    BitWriter out;
    for (qsizetype i = 0; i < flagPosition; ++i)
        out.bit(bits.bitAt(i));
    out.bit(1);
    // These bits and the last four below make up the VUI that was absent: 74 bits are added in
    // all, against 65 when only the timing fields are missing.
    if (!hadVui) {
        out.bits(0, 4);  // no aspect ratio, overscan, video signal, chroma location
        out.bit(1);      // timing_info_present_flag
    }
    out.bits(numUnitsInTick, 32);
    out.bits(timeScale, 32);
    out.bit(1);  // fixed_frame_rate_flag
    if (!hadVui)
        out.bits(0, 4);  // no HRD parameters, pic_struct or bitstream restriction
    // Skips the old flag, already written as 1, and copies the remaining fields through the stop
    // bit. BitWriter leaves zeros after it up to the byte boundary.
    for (qsizetype i = flagPosition + 1; i < end; ++i)
        out.bit(bits.bitAt(i));
    return withEmulationPrevention(out.bytes());
}

// The first size that no longer fits the length field: 256 for one byte, 65,536 for two. The
// 64-bit type is needed for four bytes, where the limit is 2^32.
std::uint64_t nalLengthLimit(int lengthSize)
{
    return std::uint64_t(1) << (8 * lengthSize);
}

}  // namespace

QByteArray AvcFrameTiming::rewrite(const QByteArray &payload)
{
    // Five bytes of FLV header come first: frame type and codec id, packet type, and a three-byte
    // composition time. Packet types other than 0 and 1 pass through unchanged.
    if (payload.size() < 5 || (payload[0] & 0x0F) != 7)
        fail("Invalid AVC video packet.");
    switch (payload[1]) {
    case 0:
        return rewriteSequenceHeader(payload);
    case 1:
        return rewriteNalUnits(payload);
    default:
        return payload;
    }
}

QByteArray AvcFrameTiming::rewriteSequenceHeader(const QByteArray &payload)
{
    if (payload.size() < 12 || payload[5] != 1)
        fail("Invalid AVC configuration.");
    // The low two bits hold the size minus one. rewriteNalUnits uses this value for the packets
    // that follow.
    m_nalLengthSize = (payload[9] & 3) + 1;

    QByteArray out = payload.left(11);  // FLV header and record up to the SPS count
    bool changed = false;
    const int spsCount = payload[10] & 0x1F;
    qsizetype position = 11;
    for (int i = 0; i < spsCount; ++i) {
        if (payload.size() - position < 2)
            fail("Truncated AVC sequence header.");
        const auto length = qsizetype(readBigEndian(payload.constData() + position, 2));
        // A zero length is refused too, so the unit handed on has at least its header byte. The 2
        // is the length field just read.
        if (length == 0 || length > payload.size() - position - 2)
            fail("Invalid AVC sequence header length.");
        const QByteArrayView unit(payload.constData() + position + 2, length);
        const std::optional<QByteArray> timed = sequenceTiming(unit);
        // A view into timed or the payload, both of which outlive its use in this pass.
        const QByteArrayView written = timed ? QByteArrayView(*timed) : unit;
        // The record's length field has two bytes.
        if (written.size() > 0xFFFF)
            fail("Invalid AVC sequence header length.");
        changed = changed || timed.has_value();
        appendBigEndian(out, written.size(), 2);
        out.append(written);
        position += 2 + length;
    }
    if (!changed)
        return payload;
    // Whatever follows the last SPS, such as the picture parameter sets, is copied as it stands.
    out.append(QByteArrayView(payload).sliced(position));
    return out;
}

QByteArray AvcFrameTiming::rewriteNalUnits(const QByteArray &payload) const
{
    QByteArray out;
    bool changed = false;
    qsizetype position = 5;
    while (position < payload.size()) {
        if (payload.size() - position < m_nalLengthSize)
            fail("Truncated AVC NAL length.");
        const std::uint64_t length = readBigEndian(payload.constData() + position, m_nalLengthSize);
        // The check above makes the subtraction non-negative, so the cast to unsigned cannot wrap.
        if (length == 0 || length > std::uint64_t(payload.size() - position - m_nalLengthSize))
            fail("Invalid AVC NAL length.");
        const qsizetype start = position + m_nalLengthSize;
        const QByteArrayView unit(payload.constData() + start, qsizetype(length));
        std::optional<QByteArray> timed;
        if ((unit[0] & 0x1F) == 7)
            timed = sequenceTiming(unit);
        if (timed) {
            // The inserted timing may push a unit past a short length field: with one length byte,
            // 255 is the largest size that can be written.
            if (std::uint64_t(timed->size()) >= nalLengthLimit(m_nalLengthSize))
                fail("AVC NAL exceeds its length field.");
            if (!changed) {
                // Copying starts at the first changed unit, taking over everything before it at
                // once. From then on each unit is appended, changed or not. Packets with nothing
                // to change are returned without a copy.
                out = payload.left(position);
                changed = true;
            }
        }
        if (changed) {
            const QByteArrayView written = timed ? QByteArrayView(*timed) : unit;
            appendBigEndian(out, written.size(), m_nalLengthSize);
            out.append(written);
        }
        position = start + qsizetype(length);
    }
    return changed ? out : payload;
}

}  // namespace tolvex
