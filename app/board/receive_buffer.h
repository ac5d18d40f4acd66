#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace tolvex {

// How the reception player buffers a live programme: the options it opens
// with, and how far it may fall behind the live edge before the station
// skips forward.
class LiveReceiveBuffer {
public:
    virtual ~LiveReceiveBuffer() = default;
    // Seconds to skip forward for that many seconds of cached media; none
    // while the cache is within bounds.
    virtual std::optional<double> chase(double cacheSeconds) const = 0;
    // Where an HLS live playlist starts, counted from its live end.
    virtual int hlsLiveStartIndex() const = 0;
    // libmpv options as name and value.
    virtual QList<std::pair<QString, QString>> mpvOptions() const = 0;
};

// DVB reception: skip back to `target` seconds once more than `threshold`
// seconds are cached.
class DvbReceiveBuffer final : public LiveReceiveBuffer {
public:
    constexpr DvbReceiveBuffer(double threshold, double target) : m_threshold(threshold), m_target(target) {}

    // The buffer for the low-latency setting on or off.
    static const DvbReceiveBuffer &forLowLatency(bool lowLatency);

    double threshold() const { return m_threshold; }
    double target() const { return m_target; }

    std::optional<double> chase(double cacheSeconds) const override;
    int hlsLiveStartIndex() const override { return -3; }
    QList<std::pair<QString, QString>> mpvOptions() const override;

private:
    double m_threshold;
    double m_target;
};

// The repeater's HLS stream.
class RepeaterReceiveBuffer final : public LiveReceiveBuffer {
public:
    std::optional<double> chase(double cacheSeconds) const override;
    int hlsLiveStartIndex() const override { return -1; }
    QList<std::pair<QString, QString>> mpvOptions() const override;
};

// The seconds to skip forward, from the player's "demuxer-cache-state" (JSON
// text) and "time-pos" (text); none when nothing should or can be skipped.
std::optional<double> liveChaseSkip(const LiveReceiveBuffer &buffer, const QString &cacheStateJson,
                                    const QString &timePos);

}  // namespace tolvex
