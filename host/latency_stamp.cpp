/*
 * Reads the latency stamp's configuration from a channel map and draws the stamp as a picture.
 * fromMap refuses the whole map when one value is unusable, while renderLatencyStamp accepts cell
 * bounds anywhere and clips them. The picture starts black, the time's code is painted over it as
 * white cells, and the end markers go on last, so they cover any cell that reaches under them.
 */
#include "latency_stamp.h"

#include "channel_numbers.h"
#include "latency_stamp_code.h"

#include <QPainter>

#include <algorithm>

namespace tolvex {

namespace {

// Both limits are inclusive, and a boolean is refused instead of being read as 0 or 1.
std::optional<qint64> inRange(const QVariantMap &map, const QString &key, qint64 lowest, qint64 highest)
{
    const std::optional<qint64> value = channelInteger(map.value(key), BooleansAsNumbers::refused);
    if (!value || *value < lowest || *value > highest)
        return std::nullopt;
    return value;
}

constexpr qint64 unbounded = std::numeric_limits<qint64>::max();
// Neighbouring cells share a bound, so 18 cells need 19 of them.
constexpr int cellBounds = latency_stamp::cellCount + 1;

}  // namespace

std::optional<LatencyStampConfig> LatencyStampConfig::fromMap(const QVariantMap &map)
{
    const auto x = inRange(map, "x", 0, 1280);
    const auto y = inRange(map, "y", 0, 720);
    const auto width = inRange(map, "width", 1, 1280);
    const auto height = inRange(map, "height", 1, 720);
    const auto cellWidth = inRange(map, "cellWidth", 1, unbounded);
    const QVariant cellsValue = map.value("cells");
    if (!x || !y || !width || !height || !cellWidth || cellsValue.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    const QVariantList cellList = cellsValue.toList();
    if (cellList.size() != cellBounds)
        return std::nullopt;
    LatencyStampConfig config{*x, *y, *width, *height, *cellWidth, {}};
    for (const QVariant &cell : cellList) {
        const std::optional<qint64> bound = channelInteger(cell, BooleansAsNumbers::refused);
        if (!bound)
            return std::nullopt;
        config.cells.push_back(*bound);
    }
    return config;
}

QImage renderLatencyStamp(const LatencyStampConfig &config, qint64 epochMs)
{
    // A config can be built without fromMap, so its size and bound count are checked again; the
    // cell loop reads index p + 1 and would run past a shorter list.
    if (config.width < 1 || config.height < 1 || config.width > 1280 || config.height > 720
        || config.cells.size() != size_t(cellBounds))
        return QImage();
    QImage picture(int(config.width), int(config.height), QImage::Format_ARGB32_Premultiplied);
    if (picture.isNull())
        return picture;
    picture.fill(Qt::black);
    const QRect whole = picture.rect();
    // Bounds from the channel may lie anywhere; only the part inside the
    // strip is drawn.
    const auto span = [&](qint64 left, qint64 right) {
        // In a 400 wide picture, bounds -5 and 20 paint 0 to 20, while 390 and 450 paint 390 to
        // 400. Reversed or equal bounds give an empty rectangle, which paints nothing.
        const qint64 from = std::clamp<qint64>(left, 0, config.width);
        const qint64 to = std::clamp<qint64>(right, 0, config.width);
        return to > from ? QRect(int(from), 0, int(to - from), whole.height()) : QRect();
    };
    const std::uint32_t code = latency_stamp::codeFor(latency_stamp::valueAt(epochMs));
    QPainter painter(&picture);
    for (int p = 0; p < latency_stamp::cellCount; ++p)
        if (latency_stamp::cellLit(code, p))
            painter.fillRect(span(config.cells[size_t(p)], config.cells[size_t(p) + 1]), Qt::white);
    const qint64 marker = std::min(config.cellWidth, config.width);
    using latency_stamp::cyanRgb, latency_stamp::magentaRgb;
    painter.fillRect(span(0, marker), QColor(cyanRgb[0], cyanRgb[1], cyanRgb[2]));
    painter.fillRect(span(config.width - marker, config.width), QColor(magentaRgb[0], magentaRgb[1], magentaRgb[2]));
    return picture;
}

}  // namespace tolvex
