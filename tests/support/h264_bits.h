#pragma once

#include <QByteArray>

#include <cstdint>

namespace tolvex::testing {

// The RBSP of a NAL unit: its emulation prevention bytes taken out.
inline QByteArray rbspOf(const QByteArray &nal)
{
    QByteArray rbsp;
    int zeros = 0;
    for (const char c : nal) {
        if (zeros >= 2 && c == 3) {
            zeros = 0;
            continue;
        }
        rbsp.append(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// The NAL unit of an RBSP: emulation prevention bytes put in.
inline QByteArray nalOf(const QByteArray &rbsp)
{
    QByteArray out;
    int zeros = 0;
    for (const char c : rbsp) {
        const auto byte = static_cast<unsigned char>(c);
        if (zeros >= 2 && byte <= 3) {
            out.append(char(3));
            zeros = 0;
        }
        out.append(c);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Writes H.264 syntax elements bit by bit, so tests can state an SPS field by
// field and the bytes it must become.
class BitString {
public:
    BitString &u(int bits, std::uint64_t value)
    {
        for (int shift = bits - 1; shift >= 0; --shift)
            bit(int((value >> shift) & 1));
        return *this;
    }
    BitString &ue(std::uint64_t value)
    {
        const std::uint64_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        u(length, 0);
        return u(length + 1, code);
    }
    BitString &se(std::int64_t value)
    {
        return ue(value > 0 ? std::uint64_t(2 * value - 1) : std::uint64_t(-2 * value));
    }
    BitString &bytes(const QByteArray &raw)
    {
        for (const char c : raw)
            u(8, static_cast<unsigned char>(c));
        return *this;
    }
    // rbsp_stop_one_bit and the alignment zeros.
    BitString &trailing()
    {
        bit(1);
        while (m_used != 0)
            bit(0);
        return *this;
    }

    QByteArray rbsp() const { return m_bytes; }
    qsizetype bitCount() const { return m_bytes.size() * 8 - (m_used == 0 ? 0 : 8 - m_used); }
    int bitAt(qsizetype i) const { return (static_cast<unsigned char>(m_bytes[i / 8]) >> (7 - i % 8)) & 1; }

    // The RBSP with emulation prevention bytes: the NAL unit as it travels.
    QByteArray nal() const { return nalOf(m_bytes); }

private:
    void bit(int value)
    {
        if (m_used == 0)
            m_bytes.append(char(0));
        if (value)
            m_bytes.back() = char(static_cast<unsigned char>(m_bytes.back()) | (0x80 >> m_used));
        m_used = (m_used + 1) % 8;
    }

    QByteArray m_bytes;
    int m_used = 0;
};

}  // namespace tolvex::testing
