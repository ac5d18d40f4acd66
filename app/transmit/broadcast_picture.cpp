/*
 * Turns a picture file into a JPEG small enough to broadcast, and checks picture bytes that were
 * received. Both directions look at the header before anything else: the sending path refuses too
 * many pixels or more than one frame there, and only then decodes, scales and encodes at falling
 * quality until the result fits. The receiving path stops at the header and decodes no pixels. The
 * two share the signature check, the frame count and the limit on a side.
 */
#include "broadcast_picture.h"

#include "broadcast_message.h"
#include "foundation/errors.h"
#include "wire_bytes.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

namespace tolvex {

namespace {

constexpr qsizetype maxFileBytes = 8 * 1024 * 1024;
constexpr qint64 maxPixels = 16'000'000;
constexpr int maxSide = 1'920;
constexpr int jpegQualities[] = {90, 80, 65, 50, 35};

bool hasPngSignature(const QByteArray &bytes)
{
    return bytes.startsWith("\x89PNG");
}

bool hasJpegMarker(const QByteArray &bytes)
{
    return bytes.startsWith("\xFF\xD8");
}

// Frames of an animated PNG, from its acTL chunk; Qt's PNG reader sees only
// the first frame and counts the file as one image.
std::uint64_t pngAnimationFrames(const QByteArray &bytes)
{
    qsizetype position = 8;  // after the signature
    // Twelve bytes are an empty chunk: length, type and checksum. The length is checked against
    // what is left before position moves, so position cannot run past the end.
    while (bytes.size() - position >= 12) {
        const std::uint64_t length = readBigEndian(bytes.constData() + position, 4);
        const QByteArrayView type(bytes.constData() + position + 4, 4);
        if (length > std::uint64_t(bytes.size() - position - 12))
            return 0;
        // The payload starts with the frame count, four bytes in big-endian order.
        if (type == "acTL" && length >= 8)
            return readBigEndian(bytes.constData() + position + 8, 4);
        if (type == "IDAT")
            return 0;  // the animation control chunk comes before the image data
        position += 12 + qsizetype(length);
    }
    return 0;
}

// The number of frames the picture holds, as far as its header tells.
std::uint64_t frameCount(QImageReader &reader, const QByteArray &bytes)
{
    if (hasPngSignature(bytes))
        return std::max<std::uint64_t>(1, pngAnimationFrames(bytes));
    // Qt gives 0 for a format without animation and -1 on an error; both count as one picture.
    return std::uint64_t(std::max(1, reader.imageCount()));
}

}  // namespace

QByteArray prepareBroadcastPicture(const QByteArray &file)
{
    if (file.size() > maxFileBytes)
        throw FormatError(QStringLiteral("Choose a picture smaller than 8 MiB."));

    {
        QBuffer buffer;
        buffer.setData(file);
        buffer.open(QIODevice::ReadOnly);
        QImageReader header(&buffer);
        const QSize size = header.canRead() ? header.size() : QSize();
        // The product is taken in 64 bits, where two large sides cannot overflow. 5,000 by 3,200
        // is exactly 16,000,000 and passes; one more row does not.
        if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > maxPixels ||
            frameCount(header, file) > 1)
            throw FormatError(QStringLiteral("Choose a still JPEG or PNG under 16 megapixels."));
    }

    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);  // honour the camera's orientation tag
    QImage image = reader.read();
    if (image.isNull())
        throw FormatError(QStringLiteral("Could not decode the picture."));
    // Sides are measured after the orientation was applied: 4,000 by 3,000 becomes 1,920 by 1,440,
    // and a smaller picture keeps its size.
    if (image.width() > maxSide || image.height() > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);

    for (const int quality : jpegQualities) {
        QByteArray jpeg;
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "jpeg");
        writer.setQuality(quality);
        if (!writer.write(image))
            throw FormatError(QStringLiteral("Could not decode the picture."));
        // The first quality that fits wins, so a simple picture goes out at 90 and a detailed one
        // steps down as far as 35.
        if (jpeg.size() <= broadcast::maxPictureBytes)
            return jpeg;
    }
    throw FormatError(QStringLiteral("Picture cannot fit in the 1 MiB data limit. Choose a simpler picture."));
}

bool validBroadcastPicture(const QByteArray &bytes)
{
    if (bytes.size() < 8 || bytes.size() > broadcast::maxPictureBytes)
        return false;
    const bool png = hasPngSignature(bytes);
    if (!png && !hasJpegMarker(bytes))
        return false;

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, png ? "png" : "jpeg");
    reader.setDecideFormatFromContent(false);
    if (!reader.canRead())
        return false;
    const QSize size = reader.size();
    return size.width() >= 1 && size.width() <= maxSide && size.height() >= 1 &&
           size.height() <= maxSide && frameCount(reader, bytes) == 1;
}

QString broadcastPictureExtension(const QByteArray &bytes)
{
    return hasPngSignature(bytes) ? QStringLiteral("png") : QStringLiteral("jpg");
}

}  // namespace tolvex
