/*
 * Derives the figures a transmission is encoded and sent with from one request: the DVB profile
 * and the board's mux rate decide them when a profile is set, the plain quality setting otherwise.
 */
#include "publish_request.h"

#include "broadcast_data_mux.h"

#include <algorithm>

namespace tolvex {

namespace {

constexpr std::int64_t _lowLatencyVideoCap = 1'350'000;
constexpr std::int64_t _dvbAudioBitrate = 96'000;

}  // namespace

double PublishRequest::outputFrameRate() const
{
    return dvbProfile ? 30000.0 / 1001.0 : static_cast<double>(videoFps());
}

bool PublishRequest::overUdp() const
{
    return endpoint.scheme() == QLatin1String("udp");
}

std::int64_t PublishRequest::videoBitrate() const
{
    if (!dvbProfile)
        return quality.bitrate();
    std::int64_t bitrate = dvbProfile->videoBitrateFor(muxBitrate);
    if (dvbLowLatency && !dvbProfile->autoBitrate())
        bitrate = std::min(bitrate, _lowLatencyVideoCap);
    if (overUdp())
        return broadcastDataVideoBitrate(bitrate, _dvbAudioBitrate, muxBitrate);
    return bitrate;
}

bool PublishRequest::broadcastDataFits() const
{
    if (!dvbProfile || !overUdp())
        return false;
    // If videoBitrate() returns 1,350,000, this is (1,350,000 + 96,000) * 1.1 + 276,000 =
    // 1,866,600, so a mux of 1,900,000 bit/s has room and one of 1,800,000 has not.
    const double needed =
        (static_cast<double>(videoBitrate()) + 96000.0) * 1.1 + 256000.0 + 20000.0;
    return needed <= static_cast<double>(muxBitrate);
}

int PublishRequest::width() const
{
    return dvbProfile ? dvbProfile->width() : quality.width();
}

int PublishRequest::height() const
{
    return dvbProfile ? dvbProfile->height() : quality.height();
}

}  // namespace tolvex
