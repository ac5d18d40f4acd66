#pragma once

#include "avc_frame_timing.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace tolvex {

// The transport-stream layout of every DVB transmission over UDP.
namespace ts {
constexpr int packetSize = 188;
constexpr int transportStreamId = 435;
constexpr int originalNetworkId = 435;
constexpr int programNumber = 435;
constexpr int patPid = 0x0000;
constexpr int sdtPid = 0x0011;
constexpr int pmtPid = 0x0640;
constexpr int videoPid = 0x0641;  // also the PCR PID
constexpr int audioPid = 0x0642;
constexpr int broadcastDataPid = 0x0643;
}  // namespace ts

// Turns the FLV tag payloads that the host publishes over RTMP (classic AVC
// and AAC, HEVC as enhanced-RTMP "hvc1") into transport-stream packets with
// the station's PAT, PMT and SDT, PES timing and PCR. Nothing is output before
// the first video keyframe, which fixes the time origin at 1 s. A jump of more
// than a second in the publisher's timestamps (an encoder that restarted) moves
// that stream's origin, so that stream time, PCR and tables run on without a
// gap; the next PCR packet then carries the discontinuity indicator.
class FlvTsMuxer {
public:
    FlvTsMuxer(bool hevc, bool rewriteTiming, QString serviceName);

    // Transport-stream bytes for one video message (whole packets, possibly none).
    QByteArray video(std::int64_t timestampMs, const QByteArray &payload);
    // Transport-stream bytes for one audio message (whole packets, possibly none).
    QByteArray audio(std::int64_t timestampMs, const QByteArray &payload);
    // The same, appended to `out`, for a caller that gathers the stream in
    // one buffer.
    void video(std::int64_t timestampMs, const QByteArray &payload, QByteArray &out);
    void audio(std::int64_t timestampMs, const QByteArray &payload, QByteArray &out);

    // Whether the first keyframe has gone out; broadcast data waits for it.
    bool hasFirstKeyframe() const { return m_firstKeyframeMs.has_value(); }

private:
    void avcConfig(QByteArrayView record);
    void hevcConfig(QByteArrayView record);
    void appendAccessUnit(QByteArray &unit, const QByteArray &payload, qsizetype start, bool keyframe) const;

    // Where one stream's RTMP timestamps sit on the stream time line.
    struct Timeline {
        std::int64_t originMs = 0;  // stream time = RTMP timestamp - origin
        std::optional<std::int64_t> lastTimestampMs;
    };

    std::int64_t streamMs(Timeline &timeline, std::int64_t timestampMs);
    static std::int64_t ticks(std::int64_t streamMs);
    std::int64_t advancePcr(std::int64_t time);
    void psi(QByteArray &out, std::int64_t time, bool force);
    void section(QByteArray &out, int pid, const QByteArray &section);
    void packetize(QByteArray &out, int pid, QByteArrayView pes, std::optional<std::int64_t> pcr,
                   bool randomAccess);
    void pcrPacket(QByteArray &out, std::int64_t pcr);
    QByteArray pmt() const;
    QByteArray sdt() const;
    int nextCounter(int pid);

    bool m_hevc;
    QString m_serviceName;
    std::optional<AvcFrameTiming> m_timing;

    std::array<std::uint8_t, 0x2000> m_continuity{};
    QByteArray m_sps;
    QByteArray m_pps;
    QByteArray m_hevcParameterSets;
    int m_nalLengthSize = 4;

    struct AacConfig {
        int objectType;
        int frequencyIndex;
        int channels;
    };
    std::optional<AacConfig> m_aac;

    std::optional<std::int64_t> m_firstKeyframeMs;
    Timeline m_videoTime;
    Timeline m_audioTime;
    std::int64_t m_latestStreamMs = 0;
    bool m_rebased = false;
    bool m_discontinuity = false;  // owed to the next packet with a PCR
    std::int64_t m_lastPcr = -1;
    std::int64_t m_lastPcrSent;
    std::int64_t m_lastPatTime;
    std::int64_t m_lastSdtTime;
    bool m_tablesSent = false;
    int m_pmtVersion = 0;
};

// The 11 bytes of the PMT entry that announces the broadcast-data PID.
QByteArray broadcastDataPmtEntry();

}  // namespace tolvex
