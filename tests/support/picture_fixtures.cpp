/*
 * Builds small images in memory for tests. The plain pictures are painted or filled pixel by pixel
 * and go through Qt's encoders. The animated and resized PNGs are made by cutting an encoded PNG
 * at fixed offsets and putting in chunks built here, with matching checksums; the GIF is put
 * together from fixed bytes.
 */
#include "picture_fixtures.h"

#include "transmit/wire_bytes.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>

namespace tolvex::testing {

namespace {

QByteArray encoded(const QImage &image, const char *format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

QImage gradient(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QPainter painter(&image);
    // Halves round down: at 1x1 the rectangle is empty and the picture is all dark cyan.
    painter.fillRect(0, 0, width / 2, height / 2, Qt::yellow);
    return image;
}

// CRC-32 as PNG chunks carry it (reflected, polynomial 0xEDB88320).
std::uint32_t pngCrc(QByteArrayView bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

QByteArray chunk(const char *type, const QByteArray &data)
{
    QByteArray out;
    appendBigEndian(out, data.size(), 4);
    // The length field counts the data alone, but the checksum covers the four-letter type as
    // well, so the two are joined first.
    const QByteArray body = QByteArray(type) + data;
    out += body;
    appendBigEndian(out, pngCrc(body), 4);
    return out;
}

}  // namespace

QByteArray pngPicture(int width, int height)
{
    return encoded(gradient(width, height), "PNG");
}

QByteArray jpegPicture(int width, int height, int quality)
{
    return encoded(gradient(width, height), "JPEG", quality);
}

QByteArray noisePng(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A fixed seed gives the same pixels on each run.
    QRandomGenerator random(7);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            line[x] = (random.generate() & 1) ? 0xFFFFFFFFu : 0xFF000000u;
    }
    return encoded(image, "PNG");
}

QByteArray animatedGif()
{
    const QByteArray header = QByteArray::fromHex("474946383961 01000100 800000 FFFFFF000000");
    const QByteArray frame = QByteArray::fromHex("21F90400000000 00 2C0000000001000100 00 02024401 00");
    return header + frame + frame + QByteArray::fromHex("3B");
}

QByteArray animatedPng()
{
    const QByteArray png = pngPicture(16, 16);
    // The signature (8) and IHDR (25) come first; acTL must precede IDAT.
    QByteArray control;
    appendBigEndian(control, 2, 4);  // frames
    appendBigEndian(control, 0, 4);  // plays forever
    return png.left(33) + chunk("acTL", control) + png.mid(33);
}

QByteArray withPngSize(const QByteArray &png, int width, int height)
{
    // IHDR starts at byte 8 with four bytes of length and four of type, so its 13 data bytes begin
    // at 16 and its checksum ends at 33. The first eight are width and height; the other five are
    // kept.
    QByteArray header = png.mid(16, 13);
    QByteArray data;
    appendBigEndian(data, width, 4);
    appendBigEndian(data, height, 4);
    header.replace(0, 8, data);
    return png.left(8) + chunk("IHDR", header) + png.mid(33);
}

}  // namespace tolvex::testing
