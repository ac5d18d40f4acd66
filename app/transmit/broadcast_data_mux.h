#pragma once

#include "broadcast_message.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <optional>

namespace tolvex {

// The broadcast-data carousel of one bridge: the message's sections go out one
// per transport packet on PID 1603 every 5,875 µs, a pass at a time with a 2 s
// pause between passes, for as long as the message is set.
class BroadcastDataMux {
public:
    // Starts the new message (or stops with none) at its first section at
    // once. The continuity counter carries on across messages.
    void setMessage(std::optional<BroadcastMessage> message);

    // The packets due at `nowUs` on the carousel clock, concatenated: 0 to 7
    // packets, so a late caller is owed at most 7 sections.
    QByteArray takeDue(std::int64_t nowUs);

private:
    std::optional<BroadcastMessage> m_message;
    QList<QByteArray> m_sections;
    qsizetype m_nextIndex = 0;
    int m_counter = 0;
    std::int64_t m_nextDueUs = 0;
};

// The video bit rate (bit/s) that leaves room for the carousel in the mux rate,
// or `video` unchanged when it already fits or the cut would exceed 15 %.
std::int64_t broadcastDataVideoBitrate(std::int64_t video, std::int64_t audio, std::int64_t mux);

// Whether the carousel fits the mux rate beside video and audio (bit/s): the
// one inequality that both the bit-rate cut and the decision to run the
// carousel use.
bool broadcastDataFits(std::int64_t video, std::int64_t audio, std::int64_t mux);

}  // namespace tolvex
