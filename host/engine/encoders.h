#pragma once

#include "media_library.h"

#include <QByteArray>
#include <QImage>

#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace tolvex {

// One coded access unit: AVC or HEVC NAL units each with a four-byte length
// (as FLV carries them), or one raw AAC frame.
struct EncodedPacket {
    QByteArray data;
    qint64 ptsMs = 0;
    qint64 dtsMs = 0;
    bool key = false;
};

// The programme through libx264 or libx265: letterboxed to the asked size,
// constant bit rate, no B-frames, a key frame at least every second.
class VideoEncoder {
public:
    explicit VideoEncoder(const VideoEncoderSettings &settings);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder &) = delete;
    VideoEncoder &operator=(const VideoEncoder &) = delete;

    // The decoder configuration record: avcC for H.264, hvcC for HEVC.
    const QByteArray &configuration() const { return m_configuration; }
    std::vector<EncodedPacket> encode(const QImage &picture, qint64 timeMs);
    VideoCodec codec() const { return m_codec; }

private:
    std::vector<EncodedPacket> drain();

    VideoCodec m_codec;
    AVCodecContext *m_context = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    QImage m_canvas;
    QByteArray m_configuration;
};

// The mix through FFmpeg's native AAC encoder at the asked rate and bit rate;
// the mix is resampled to that rate with libswresample.
class AudioEncoder {
public:
    AudioEncoder(const AudioEncoderSettings &settings, int channels);
    ~AudioEncoder();
    AudioEncoder(const AudioEncoder &) = delete;
    AudioEncoder &operator=(const AudioEncoder &) = delete;

    // The AudioSpecificConfig.
    const QByteArray &configuration() const { return m_configuration; }
    int sampleRate() const;
    int channels() const { return m_channels; }
    std::vector<EncodedPacket> encode(const AudioBlock &block);

private:
    std::vector<EncodedPacket> drain();

    int m_channels;
    AVCodecContext *m_context = nullptr;
    AVFrame *m_frame = nullptr;
    AVPacket *m_packet = nullptr;
    SwrContext *m_resampler = nullptr;
    int m_inputRate = 0;
    std::vector<std::vector<float>> m_pending;  // per channel, at the encoder's rate
    qint64 m_samplesOut = 0;
    bool m_started = false;
    QByteArray m_configuration;
};

// Annex B NAL units to four-byte length prefixes.
QByteArray lengthPrefixed(const QByteArray &annexB);
// The AVC decoder configuration record from Annex B SPS and PPS.
QByteArray avcConfiguration(const QByteArray &annexB);
// The HEVC decoder configuration record from Annex B VPS, SPS and PPS.
QByteArray hevcConfiguration(const QByteArray &annexB);

}  // namespace tolvex
