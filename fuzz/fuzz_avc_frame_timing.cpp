// The H.264 timing rewrite (SPS with VUI timing inserted) of both loopback
// servers, fed the video tags of an FLV file in order. A rewritten tag must
// rewrite to itself: timing already present is left alone.

#include "fuzz_support.h"

#include "foundation/errors.h"
#include "transmit/avc_frame_timing.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    AvcFrameTiming timing;
    AvcFrameTiming again;
    for (const fuzz::FlvTag &tag : fuzz::flvTags(fuzz::bytes(data, size))) {
        if (tag.type != 9)
            continue;
        QByteArray rewritten;
        try {
            rewritten = timing.rewrite(tag.payload);
        } catch (const FormatError &) {
            return 0;
        }
        try {
            if (again.rewrite(rewritten) != rewritten)
                __builtin_trap();
        } catch (const FormatError &) {
            __builtin_trap();  // our own output must be readable
        }
    }
    return 0;
}
