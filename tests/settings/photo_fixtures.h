#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QRandomGenerator>
#include <QtEndian>

#include <optional>

namespace tolvex::testing {

inline QByteArray encodeImage(const QImage &image, const char *format, int quality = 90)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return buffer.data();
}

// A picture whose top-left quarter is red and the rest blue, so its
// orientation can be read back after a rotation.
inline QImage markedPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < height / 4; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width / 4; ++x)
            line[x] = qRgb(255, 0, 0);
    }
    return image;
}

// Noise compresses badly, so a modest picture makes a file of megabytes.
inline QImage noisePicture(int width, int height, quint32 seed = 7)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        random.fillRange(line, width);
        for (int x = 0; x < width; ++x)
            line[x] |= 0xFF000000u;
    }
    return image;
}

// An EXIF block (big-endian TIFF) with an orientation and a GPS latitude
// reference, the kind of record a phone writes.
inline QByteArray exifWithGps(quint16 orientation)
{
    QByteArray tiff("MM\x00\x2A\x00\x00\x00\x08", 8);
    const auto u16 = [&tiff](quint16 v) { tiff.append(char(v >> 8)).append(char(v & 0xFF)); };
    const auto u32 = [&tiff](quint32 v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            tiff.append(char((v >> shift) & 0xFF));
    };
    // IFD0 at 8: two entries (2 + 2 * 12 + 4 = 30 bytes), GPS IFD at 38.
    u16(2);
    u16(0x0112); u16(3); u32(1); u16(orientation); u16(0);
    u16(0x8825); u16(4); u32(1); u32(38);
    u32(0);
    u16(2);
    u16(0x0001); u16(2); u32(2); tiff.append("N\0\0\0", 4);
    u16(0x0002); u16(5); u32(3); u32(38 + 2 + 24 + 4);
    u32(0);
    for (int i = 0; i < 3; ++i) { u32(51 + i); u32(1); }
    return QByteArray("Exif\0\0", 6) + tiff;
}

// The JPEG with an APP1 segment holding `exif` right after its start marker.
inline QByteArray withExif(const QByteArray &jpeg, const QByteArray &exif)
{
    QByteArray segment("\xFF\xE1", 2);
    const quint16 length = quint16(exif.size() + 2);
    segment.append(char(length >> 8)).append(char(length & 0xFF)).append(exif);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The markers of a JPEG's header segments, up to the start of the scan.
inline QList<int> jpegSegmentMarkers(const QByteArray &jpeg)
{
    QList<int> markers;
    qsizetype at = 2;
    while (at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xFF) {
        const int marker = quint8(jpeg[at + 1]);
        markers.append(marker);
        if (marker == 0xDA)
            break;
        at += 2 + ((quint8(jpeg[at + 2]) << 8) | quint8(jpeg[at + 3]));
    }
    return markers;
}

}  // namespace tolvex::testing
