#pragma once

#include <cstdint>

namespace tolvex {

// The code the latency stamp carries, shared by the host that draws it into
// the programme and the station that reads it back out of the received
// picture: both ends must agree on every bit.
//
// A stamp is a strip of 18 black-or-white cells between a cyan marker (left)
// and a magenta marker (right). The cells carry an 18-bit code, the most
// significant bit in cell 0: a 14-bit value (the sender's wall clock in 10 ms
// steps, modulo 16384, so it repeats every 163.84 s) followed by 4 check bits.
namespace latency_stamp {

inline constexpr int valueBits = 14;
inline constexpr int checkBits = 4;
inline constexpr int codeBits = valueBits + checkBits;
inline constexpr int cellCount = codeBits;
inline constexpr std::uint32_t valueMask = (1u << valueBits) - 1;  // 0x3FFF
inline constexpr std::int64_t valueModulus = std::int64_t(1) << valueBits;  // 16384
inline constexpr std::int64_t millisecondsPerStep = 10;

// The 14-bit value of a wall-clock time in milliseconds since 1970.
constexpr std::uint32_t valueAt(std::int64_t epochMs)
{
    return std::uint32_t(epochMs / millisecondsPerStep) & valueMask;
}

}  // namespace latency_stamp

// The 4 check bits of a 14-bit stamp value.
constexpr std::uint32_t latencyChecksum(std::uint32_t v)
{
    return (v ^ v >> 4 ^ v >> 8 ^ v >> 12 ^ 5) & 15;
}

namespace latency_stamp {

// The 18-bit code drawn for a value: the value, then its check bits.
constexpr std::uint32_t codeFor(std::uint32_t value)
{
    const std::uint32_t v = value & valueMask;
    return v << checkBits | latencyChecksum(v);
}

// Whether cell `index` (0 to 17, left to right) is white in `code`.
constexpr bool cellLit(std::uint32_t code, int index)
{
    return (code >> (codeBits - 1 - index) & 1) != 0;
}

// The value a read code carries, or -1 when its check bits do not match.
constexpr std::int32_t valueOf(std::uint32_t code)
{
    const std::uint32_t v = code >> checkBits & valueMask;
    return (code & 15) == latencyChecksum(v) ? std::int32_t(v) : -1;
}

// The markers' colours as opaque 8-bit RGB.
inline constexpr std::uint8_t cyanRgb[3] = {0, 255, 255};
inline constexpr std::uint8_t magentaRgb[3] = {255, 0, 255};

static_assert(valueAt(12'345'670) == 5767);
static_assert(codeFor(5767) == 92'285);
static_assert(valueOf(92'285) == 5767 && valueOf(92'285 ^ 1 << 10) == -1);

}  // namespace latency_stamp

}  // namespace tolvex
