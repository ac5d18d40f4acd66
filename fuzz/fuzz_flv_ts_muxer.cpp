// The FLV-to-TS muxer of the UDP bridge, fed the audio and video messages of
// an FLV file as a publisher would send them. Header flags the FLV format
// leaves reserved choose the muxer's settings, so plain files from ffmpeg are
// seeds as they are: 0x08 keeps the H.264 timing as sent, 0x40 reads every
// timestamp in units of 2^32 ms, as the reader's 64-bit timestamps reach
// after millions of extended-timestamp chunks. HEVC is chosen by the first
// video tag, as the host's codec choice would.

#include "fuzz_support.h"

#include "foundation/errors.h"
#include "transmit/flv_ts_muxer.h"

#include <optional>

using namespace tolvex;

namespace {

void checkPackets(const QByteArray &stream)
{
    if (stream.size() % ts::packetSize != 0)
        __builtin_trap();
    for (qsizetype at = 0; at < stream.size(); at += ts::packetSize) {
        if (stream[at] != 0x47)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::uint8_t flags = 0;
    const std::vector<fuzz::FlvTag> tags = fuzz::flvTags(fuzz::bytes(data, size), &flags);
    const bool rewriteTiming = !(flags & 0x08);
    const int shift = (flags & 0x40) ? 32 : 0;

    std::optional<FlvTsMuxer> muxer;
    try {
        for (const fuzz::FlvTag &tag : tags) {
            if (tag.type != 8 && tag.type != 9)
                continue;
            if (!muxer) {
                const bool hevc = tag.type == 9 && !tag.payload.isEmpty() && (tag.payload[0] & 0x80);
                muxer.emplace(hevc, rewriteTiming && !hevc, QStringLiteral("DL0TV"));
            }
            const std::int64_t timestamp = std::int64_t(std::uint64_t(tag.timestampMs) << shift);
            checkPackets(tag.type == 9 ? muxer->video(timestamp, tag.payload) : muxer->audio(timestamp, tag.payload));
        }
    } catch (const FormatError &) {
    }
    return 0;
}
