#pragma once

// The host's latency stamp, drawn for tests of the station's reader: the
// same code bits (the one shared header) in the geometry the station asks
// the host for, painted into a 1280 x 720 programme frame.

#include "transmit/latency_stamp.h"
#include "transmit/latency_stamp_code.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QVariantList>

#include <cstdint>

namespace tolvex::testing {

// The stamp picture for `epochMs`: black, the lit cells white, then the cyan
// and magenta markers over the ends.
inline QImage latencyStampPicture(std::int64_t epochMs, const QVariantMap &config = latencyStampNativeConfig())
{
    const int width = config.value("width").toInt();
    const int height = config.value("height").toInt();
    const int markerWidth = config.value("cellWidth").toInt();
    const QVariantList cells = config.value("cells").toList();
    QImage picture(width, height, QImage::Format_ARGB32);
    picture.fill(Qt::black);
    QPainter painter(&picture);
    const std::uint32_t code = latency_stamp::codeFor(latency_stamp::valueAt(epochMs));
    for (int p = 0; p < latency_stamp::cellCount; ++p) {
        if (latency_stamp::cellLit(code, p)) {
            const int from = cells[p].toInt();
            painter.fillRect(from, 0, cells[p + 1].toInt() - from, height, Qt::white);
        }
    }
    const auto colour = [](const std::uint8_t (&rgb)[3]) { return QColor(rgb[0], rgb[1], rgb[2]); };
    painter.fillRect(0, 0, markerWidth, height, colour(latency_stamp::cyanRgb));
    painter.fillRect(width - markerWidth, 0, markerWidth, height, colour(latency_stamp::magentaRgb));
    return picture;
}

// Draws the stamp for `epochMs` onto a 1280 x 720 programme frame where the
// host's compositor puts it.
inline void drawLatencyStamp(QImage &frame, std::int64_t epochMs)
{
    const QVariantMap config = latencyStampNativeConfig();
    QPainter painter(&frame);
    painter.drawImage(config.value("x").toInt(), config.value("y").toInt(), latencyStampPicture(epochMs, config));
}

// The frame's pixels as 8-bit BGRA rows without padding, as the player's
// screenshot gives them.
inline QByteArray bgraBytes(const QImage &frame)
{
    const QImage argb = frame.convertToFormat(QImage::Format_ARGB32);  // B, G, R, A in memory on little-endian
    QByteArray bytes;
    bytes.reserve(qsizetype(argb.width()) * argb.height() * 4);
    for (int y = 0; y < argb.height(); ++y)
        bytes.append(reinterpret_cast<const char *>(argb.constScanLine(y)), qsizetype(argb.width()) * 4);
    return bytes;
}

}  // namespace tolvex::testing
