#pragma once

#include <QImage>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace tolvex {

// Where and how large the latency stamp is drawn on the 1280x720 programme,
// from the "latencyStamp" map of "start".
struct LatencyStampConfig {
    qint64 x = 0;
    qint64 y = 0;
    qint64 width = 0;
    qint64 height = 0;
    qint64 cellWidth = 0;
    std::vector<qint64> cells;  // 19 bounds of the 18 code cells

    // None when a key is missing, not a number, or out of range.
    static std::optional<LatencyStampConfig> fromMap(const QVariantMap &map);
};

// The stamp for a wall-clock time: opaque black, the lit cells white, the
// cyan and magenta end markers over them. Every cell is clipped to the
// picture, whatever the configured bounds say. Null when no picture can be made.
QImage renderLatencyStamp(const LatencyStampConfig &config, qint64 epochMs);

}  // namespace tolvex
