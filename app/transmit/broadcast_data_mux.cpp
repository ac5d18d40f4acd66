/*
 * Sends a broadcast message as a repeating carousel of transport stream packets and works out
 * whether the bitrates leave room for it. setMessage prepares the sections and restarts the
 * schedule; takeDue, called with the current time, returns the packets due by then. The continuity
 * counter runs on across messages.
 */
#include "broadcast_data_mux.h"

#include "flv_ts_muxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tolvex {

namespace {

constexpr int maxOwedPackets = 7;
constexpr double muxOverhead = 1.1;
constexpr double carouselBitrate = 256'000;
constexpr double tableBitrate = 20'000;
constexpr double largestCut = 0.85;

}  // namespace

void BroadcastDataMux::setMessage(std::optional<BroadcastMessage> message)
{
    m_message = std::move(message);
    m_sections = m_message ? m_message->sections() : QList<QByteArray>();
    m_nextIndex = 0;
    m_nextDueUs = 0;
}

QByteArray BroadcastDataMux::takeDue(std::int64_t nowUs)
{
    if (!m_message || m_sections.isEmpty())
        return {};
    const std::int64_t interval = broadcast::sectionInterval.count();
    // After a long gap at most seven intervals are made up; older ones are dropped instead of sent
    // in a burst.
    m_nextDueUs = std::max(m_nextDueUs, nowUs - interval * maxOwedPackets);

    QByteArray out;
    for (int i = 0; i < maxOwedPackets && nowUs >= m_nextDueUs; ++i) {
        const qsizetype at = out.size();
        // Filling with 0xFF first leaves the space behind the section as stuffing.
        out.resize(at + ts::packetSize, char(0xFF));
        char *packet = out.data() + at;
        packet[0] = 0x47;
        packet[1] = char(0x40 | (ts::broadcastDataPid >> 8));
        packet[2] = char(ts::broadcastDataPid & 0xFF);
        packet[3] = char(0x10 | m_counter);
        packet[4] = 0;  // pointer field
        const QByteArray &section = m_sections.at(m_nextIndex);
        // Requires a section of at most packetSize - 5 bytes.
        std::memcpy(packet + 5, section.constData(), section.size());

        m_counter = (m_counter + 1) % 16;
        ++m_nextIndex;
        m_nextDueUs += interval;
        if (m_nextIndex == m_sections.size()) {
            m_nextIndex = 0;
            m_nextDueUs = nowUs + broadcast::passPause.count();
        }
    }
    return out;
}

bool broadcastDataFits(std::int64_t video, std::int64_t audio, std::int64_t mux)
{
    // Kept in double: 1,396,000 × 1.1 + 276,000 lands a hair above 1,811,600,
    // so at that mux rate the carousel does not fit.
    const double need = double(video + audio) * muxOverhead + carouselBitrate + tableBitrate;
    return need <= double(mux);
}

std::int64_t broadcastDataVideoBitrate(std::int64_t video, std::int64_t audio, std::int64_t mux)
{
    if (broadcastDataFits(video, audio, mux))
        return video;
    std::int64_t cut =
        std::int64_t(std::floor((double(mux) - (carouselBitrate + tableBitrate)) / muxOverhead)) - audio;
    // For video 1,500,000, audio 128,000 and mux 2,000,000 the cut is 1,439,272, rounded to
    // 1,439,000 and accepted, as it exceeds 85 % (1,275,000). With mux 1,800,000 it would be
    // 1,257,000, too low, so video comes back unchanged.
    cut -= cut % 1000;  // toward zero
    return double(cut) >= largestCut * double(video) ? cut : video;
}

}  // namespace tolvex
