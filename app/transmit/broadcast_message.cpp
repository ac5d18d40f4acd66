/*
 * Turns a text and picture into a checked message and cuts its payload into private sections. The
 * constructor validates the sizes, payload() joins text and picture, and sections() wraps the
 * pieces with headers and checksums on first use. Copies point to the same Data, so the built
 * sections serve them all.
 */
#include "broadcast_message.h"

#include "foundation/errors.h"
#include "mpeg_crc.h"
#include "wire_bytes.h"

#include <QRandomGenerator>

#include <mutex>

namespace tolvex {

struct BroadcastMessage::Data {
    QString text;
    QByteArray textUtf8;
    std::optional<QByteArray> picture;
    QByteArray id;
    std::once_flag sectionsBuilt;
    QList<QByteArray> sections;
};

namespace {

QByteArray randomId()
{
    // Left uninitialized because the fill covers it fully: 16 bytes are four 32-bit words.
    QByteArray id(broadcast::idSize, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(id.data()),
                                          broadcast::idSize / sizeof(quint32));
    return id;
}

QList<QByteArray> buildSections(const QByteArray &id, const QByteArray &payload)
{
    const qsizetype total = payload.size();
    // Rounds up, so a payload of 300 bytes gives (300 + 139) / 140 = 3 sections with pieces of
    // 140, 140 and 20 bytes.
    const qsizetype count = (total + broadcast::pieceSize - 1) / broadcast::pieceSize;
    const std::uint32_t payloadCrc = mpegCrc(payload);
    QList<QByteArray> sections;
    sections.reserve(count);
    for (qsizetype index = 0; index < count; ++index) {
        const QByteArrayView piece =
            QByteArrayView(payload).sliced(index * broadcast::pieceSize,
                                           std::min(broadcast::pieceSize, total - index * broadcast::pieceSize));
        // Counts what follows the length field: version 1, id 16, total 4, payload CRC 4, index 2,
        // count 2 and section CRC 4 make 33 beside the piece. A full piece gives 173, and 176
        // bytes with the three bytes before it.
        const qsizetype sectionLength = piece.size() + 33;
        QByteArray section;
        section.reserve(piece.size() + broadcast::sectionOverhead);
        section.append(char(broadcast::tableId));
        // Section syntax and private indicators 0, reserved bits 1, 12-bit length.
        appendBigEndian(section, 0x3000 | sectionLength, 2);
        section.append(char(broadcast::formatVersion));
        section.append(id);
        appendBigEndian(section, total, 4);
        appendBigEndian(section, payloadCrc, 4);
        // Two bytes are enough: the largest payload, 1,049,090 bytes, makes 7,494 sections.
        appendBigEndian(section, index, 2);
        appendBigEndian(section, count, 2);
        section.append(piece);
        // Covers the whole section up to here, so it has to be appended last.
        appendBigEndian(section, mpegCrc(section), 4);
        sections.append(section);
    }
    return sections;
}

}  // namespace

BroadcastMessage::BroadcastMessage(const QString &text, std::optional<QByteArray> picture,
                                   std::optional<QByteArray> id)
    : d(std::make_shared<Data>())
{
    d->text = text;
    d->textUtf8 = text.toUtf8();
    // An empty picture travels as no picture at all; treat it so here too.
    if (picture && !picture->isEmpty())
        d->picture = std::move(picture);
    d->id = id ? *id : randomId();
    // Checked after the id and picture are settled. The text limit also keeps the length within
    // the two bytes that payload() gives it.
    if (d->textUtf8.size() > broadcast::maxTextBytes ||
        (d->picture && d->picture->size() > broadcast::maxPictureBytes) ||
        d->id.size() != broadcast::idSize || (text.isEmpty() && !d->picture))
        throw FormatError(QStringLiteral("Invalid broadcast message size."));
}

const QString &BroadcastMessage::text() const
{
    return d->text;
}

const std::optional<QByteArray> &BroadcastMessage::picture() const
{
    return d->picture;
}

const QByteArray &BroadcastMessage::id() const
{
    return d->id;
}

QByteArray BroadcastMessage::payload() const
{
    QByteArray payload;
    payload.reserve(2 + d->textUtf8.size() + (d->picture ? d->picture->size() : 0));
    // The length marks where the text ends and the picture begins; "Hi" alone gives 00 02 48 69.
    appendBigEndian(payload, d->textUtf8.size(), 2);
    payload.append(d->textUtf8);
    if (d->picture)
        payload.append(*d->picture);
    return payload;
}

const QList<QByteArray> &BroadcastMessage::sections() const
{
    // Copies used on several threads may ask at the same time; one builds and the others wait. The
    // returned reference lasts as long as some copy of the message does.
    std::call_once(d->sectionsBuilt, [this] { d->sections = buildSections(d->id, payload()); });
    return d->sections;
}

std::chrono::microseconds broadcastPassTime(const BroadcastMessage &message)
{
    // The largest message takes 7,494 × 5,875 µs plus 2 s, about 46 s a pass. Calling this builds
    // the sections if they do not exist yet.
    return message.sections().size() * broadcast::sectionInterval + broadcast::passPause;
}

}  // namespace tolvex
