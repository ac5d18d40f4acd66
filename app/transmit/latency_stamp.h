#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace tolvex {

// Where the host draws the latency stamp on the 1280 x 720 programme, in
// frame pixels: sized from the frame height so that it sits just below the
// broadcast overlay's callsign block, flush with the right edge.
struct LatencyStampGeometry {
    int height = 0;
    int cellWidth = 0;  // width of each end marker
    int cellsSpan = 0;  // width of the 18 code cells together
    int top = 0;
    int cellsLeft = 0;  // left edge of the first code cell
    int left = 0;

    static LatencyStampGeometry forSize();
};

// The stamp's geometry for the host's "start" call ("latencyStamp"): "x",
// "y", "width", "height", "cellWidth" and the 19 cell edges "cells", all
// relative to the stamp's own left edge except "x" and "y".
QVariantMap latencyStampNativeConfig();

// The 14-bit value of the stamp found in the top-right part of a received
// frame (8-bit BGRA, rows of width x 4 bytes), or none when there is no
// stamp, it is too blurred to read, or its check bits do not match.
std::optional<int> readLatencyStamp(QByteArrayView frame, int width, int height);

// How long ago, in ms, a stamp of value `v` was drawn when read at `nowMs`
// (wall clock since 1970). Stamps repeat every 163.84 s, so an older one reads
// as a short latency.
std::int64_t latencyDeltaMs(int v, std::int64_t nowMs);

// Only readings in this window are latencies worth showing; anything else is
// a stale or misread stamp.
bool latencyDeltaPlausible(std::int64_t ms);

// The end-to-end latency a received frame shows, or none.
std::optional<std::int64_t> decodeLatencyStamp(QByteArrayView frame, int width, int height,
                                               std::int64_t nowMs);

// The median of the latest five readings. A miss keeps the old median until
// no reading has come for 5 s.
class LatencyMeter {
public:
    static constexpr int capacity = 5;
    static constexpr std::int64_t staleAfterMs = 5000;

    void add(std::optional<std::int64_t> sampleMs, std::int64_t nowMs);
    // For an even count, the upper of the two middle readings.
    std::optional<std::int64_t> medianMs() const;
    void reset();

private:
    std::deque<std::int64_t> m_samples;  // oldest first
    std::optional<std::int64_t> m_lastSampleAt;
};

// How far the player has buffered ahead of what it shows, in ms, or none
// before it has buffered anything.
std::optional<std::int64_t> latencyBufferMs(std::chrono::microseconds bufferedTo,
                                            std::chrono::microseconds position);

// "Δ 1.23s"
QString latencyLabel(std::int64_t ms);
// "RX latency 1.2s", drawn on the programme.
QString latencyVideoLabel(std::int64_t ms);
// The latency pill: the latency alone, or split into the part before the
// player ("RF+Rpt" over the board, "Chain" over the repeater) and its buffer.
QString latencyReadout(std::int64_t ms, std::optional<std::int64_t> bufferMs, bool dvb);
// One "latency" log line of space-separated fields.
QString latencyLogLine(std::optional<std::int64_t> bufferMs, std::int64_t deltaMs, const QString &path,
                       const QString &profile);

}  // namespace tolvex
