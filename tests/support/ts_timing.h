/*
 * Walks a transport stream once, 188 bytes at a time, and gathers its findings in one struct. The
 * latest PCR serves as the clock that table gaps and video DTS are measured against, so tables and
 * video ahead of the first PCR are passed over. A packet without the 0x47 sync byte ends the walk,
 * leaving the figures gathered so far.
 */
#pragma once

// What a receiver tuning in to a transport stream needs, read from the whole
// stream in order: how long (in PCR time) it may go without PAT/PMT or SDT,
// how far apart the PCRs are, whether a video DTS fell behind the PCR, and
// how many PCR packets carried the discontinuity indicator.

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tolvex::testing {

struct TsTiming {
    bool wholePackets = true;
    std::int64_t longestPcrStep = 0;      // 90 kHz ticks
    std::int64_t longestWithoutPat = 0;
    std::int64_t longestWithoutSdt = 0;
    bool pcrBackwards = false;
    bool dtsBehindPcr = false;
    int discontinuities = 0;
};

inline TsTiming tsTimingOf(const QByteArray &ts, int videoPid = 0x641)
{
    // Unsigned first, so bytes from 0x80 up don't turn negative; 64 bits wide, so the shift by 25
    // below can't overflow an int.
    const auto byte = [](const char *at, int i) { return std::int64_t(static_cast<unsigned char>(at[i])); };
    TsTiming timing;
    std::optional<std::int64_t> pcr;
    std::optional<std::int64_t> patAt;
    std::optional<std::int64_t> sdtAt;
    for (qsizetype at = 0; at + 188 <= ts.size(); at += 188) {
        const char *packet = ts.constData() + at;
        if (packet[0] != 0x47) {
            timing.wholePackets = false;
            return timing;
        }
        const int pid = int(byte(packet, 1) & 0x1F) << 8 | int(byte(packet, 2));
        const bool unitStart = packet[1] & 0x40;
        int payloadAt = 4;
        if (packet[3] & 0x20) {
            const int length = int(byte(packet, 4));
            payloadAt = 5 + length;
            // The flags byte and the six PCR bytes need a length of at least 7. Only the 33-bit
            // base is read, hence 90 kHz ticks.
            if (length >= 7 && (packet[5] & 0x10)) {
                const std::int64_t value = byte(packet, 6) << 25 | byte(packet, 7) << 17 | byte(packet, 8) << 9
                                           | byte(packet, 9) << 1 | byte(packet, 10) >> 7;
                if (pcr) {
                    timing.longestPcrStep = std::max(timing.longestPcrStep, value - *pcr);
                    timing.pcrBackwards = timing.pcrBackwards || value < *pcr;
                }
                pcr = value;
                if (packet[5] & 0x80)
                    ++timing.discontinuities;
            }
        }
        if (!pcr)
            continue;
        if (pid == 0) {
            // A gap needs two PAT packets: at PCR 9000 and 18000 it is 9000 ticks, or 100 ms.
            if (patAt)
                timing.longestWithoutPat = std::max(timing.longestWithoutPat, *pcr - *patAt);
            patAt = pcr;
        } else if (pid == 0x11) {
            if (sdtAt)
                timing.longestWithoutSdt = std::max(timing.longestWithoutSdt, *pcr - *sdtAt);
            sdtAt = pcr;
        } else if (pid == videoPid && unitStart && payloadAt + 19 <= 188 && (packet[3] & 0x10)) {
            const char *pes = packet + payloadAt;
            const int flags = int(byte(pes, 7)) >> 6;
            if (flags >= 2) {
                // With flags 3 the DTS follows the PTS, at 14; with 2 the lone PTS at 9 serves as
                // DTS. 14 plus 5 bytes gives the 19 checked above.
                const char *field = pes + (flags == 3 ? 14 : 9);
                const std::int64_t dts = (byte(field, 0) >> 1 & 7) << 30 | byte(field, 1) << 22
                                         | (byte(field, 2) >> 1) << 15 | byte(field, 3) << 7 | byte(field, 4) >> 1;
                timing.dtsBehindPcr = timing.dtsBehindPcr || dts < *pcr;
            }
        }
    }
    // Leftover bytes count too: 200 bytes hold one packet and 12 over, so this becomes false.
    timing.wholePackets = timing.wholePackets && ts.size() % 188 == 0;
    return timing;
}

}  // namespace tolvex::testing
