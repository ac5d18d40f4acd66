#pragma once

#include "broadcast_message.h"

#include "foundation/overlay_styles.h"
#include "foundation/profiles.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace tolvex {

// One transmission as the operator keyed it up. The station screen fills it
// in once and nothing changes it afterwards.
struct PublishRequest {
    QUrl endpoint;
    std::optional<BroadcastMessage> message;
    std::int64_t muxBitrate = 0;  // bit/s
    Quality quality = Quality::low;
    QString serviceName;
    bool camera = false;
    QByteArray overlay;
    bool slideshow = false;
    bool frontCamera = true;
    std::optional<SpectrumSettings> spectrum;
    std::optional<DvbProfile> dvbProfile;
    bool hevc = false;
    bool latencyStamp = false;
    bool lowLatency = false;
    bool dvbLowLatency = false;

    int videoFps() const { return 30; }
    double outputFrameRate() const;
    int audioSampleRate() const { return dvbProfile ? 48'000 : 44'100; }
    int audioBitrate() const { return dvbProfile ? 96'000 : 64'000; }
    std::int64_t videoBitrate() const;
    // Whether the broadcast-data carousel fits beside video and audio in
    // the board's mux; only the transport-stream road carries it.
    bool broadcastDataFits() const;
    // The transport-stream road: the board's UDP input.
    bool overUdp() const;
    int width() const;
    int height() const;
};

}  // namespace tolvex
