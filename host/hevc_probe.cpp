/*
 * Finds out whether HEVC can be encoded at a given size by really opening encoders, since one that
 * is built into the library may still lack its hardware or driver. Each probe looks its encoder up
 * by name, fills in a context and tries to open it. Owning pointers release contexts, frames and
 * devices on every return, so nothing stays open after the answer.
 */
#include "hevc_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <memory>

namespace tolvex {

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext *context) const { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct BufferUnref {
    void operator()(AVBufferRef *buffer) const { av_buffer_unref(&buffer); }
};
using Buffer = std::unique_ptr<AVBufferRef, BufferUnref>;

// Encoders and libraries print their own chatter while being probed; the
// probe's answer is all that matters here.
class QuietLog {
public:
    // The level is one setting for the whole process, so other users of libavutil are silenced too
    // until the old level is put back.
    QuietLog() : m_level(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~QuietLog() { av_log_set_level(m_level); }

private:
    int m_level;
};

// Typical settings for live video: 29.97 frames a second, with the time base as the inverse of the
// rate, a key frame at least every 30 frames and no B-frames.
CodecContext contextFor(const AVCodec *codec, int width, int height, AVPixelFormat format)
{
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context)
        return nullptr;
    context->width = width;
    context->height = height;
    context->pix_fmt = format;
    context->time_base = AVRational{1001, 30000};
    context->framerate = AVRational{30000, 1001};
    context->bit_rate = 2'000'000;
    context->gop_size = 30;
    context->max_b_frames = 0;
    context->profile = FF_PROFILE_HEVC_MAIN;
    return context;
}

// Takes the context over, so the encoder is closed again on return. A null context counts as not
// opening.
bool opens(CodecContext context, const AVCodec *codec)
{
    return context && avcodec_open2(context.get(), codec, nullptr) == 0;
}

bool nvencOpens(int width, int height)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("hevc_nvenc");
    return codec && opens(contextFor(codec, width, height, AV_PIX_FMT_YUV420P), codec);
}

bool vaapiOpens(int width, int height)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("hevc_vaapi");
    if (!codec)
        return false;
    AVBufferRef *rawDevice = nullptr;
    if (av_hwdevice_ctx_create(&rawDevice, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0)
        return false;
    Buffer device(rawDevice);
    Buffer frames(av_hwframe_ctx_alloc(device.get()));
    if (!frames)
        return false;
    // The pool's description must be complete before the init call, which allocates by it.
    auto *framesContext = reinterpret_cast<AVHWFramesContext *>(frames->data);
    framesContext->format = AV_PIX_FMT_VAAPI;
    framesContext->sw_format = AV_PIX_FMT_NV12;
    framesContext->width = width;
    framesContext->height = height;
    framesContext->initial_pool_size = 4;
    if (av_hwframe_ctx_init(frames.get()) < 0)
        return false;
    CodecContext context = contextFor(codec, width, height, AV_PIX_FMT_VAAPI);
    if (!context)
        return false;
    // The context gets a reference of its own and frees it itself; `frames` still holds another.
    context->hw_frames_ctx = av_buffer_ref(frames.get());
    return opens(std::move(context), codec);
}

bool x265Opens(int width, int height)
{
    const AVCodec *codec = avcodec_find_encoder_by_name("libx265");
    if (!codec)
        return false;
    CodecContext context = contextFor(codec, width, height, AV_PIX_FMT_YUV420P);
    if (!context)
        return false;
    // x265 prints its messages itself, past the log level that QuietLog sets, so it is told
    // separately, and before it is opened.
    av_opt_set(context->priv_data, "x265-params", "log-level=none", 0);
    return opens(std::move(context), codec);
}

}  // namespace

bool supportsHevc(int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    QuietLog quiet;
    return nvencOpens(width, height) || vaapiOpens(width, height) || x265Opens(width, height);
}

}  // namespace tolvex
