/*
 * Computes the checksum one byte at a time from a table that is built on first use and then
 * shared.
 */
#include "mpeg_crc.h"

#include <array>

namespace tolvex {

namespace {

using CrcTable = std::array<std::uint32_t, 256>;

const CrcTable &crcTable()
{
    static const CrcTable table = [] {
        CrcTable built{};
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            // Each entry is the remainder of one byte placed in the top 8 bits.
            std::uint32_t crc = byte << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            built[byte] = crc;
        }
        return built;
    }();
    return table;
}

}  // namespace

std::uint32_t mpegCrc(QByteArrayView bytes)
{
    const CrcTable &table = crcTable();
    std::uint32_t crc = 0xFFFFFFFFu;
    // The cast prevents sign extension of bytes from 0x80 up. Empty input returns the initial
    // value.
    for (const char byte : bytes)
        crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(byte)) & 0xFF];
    return crc;
}

}  // namespace tolvex
