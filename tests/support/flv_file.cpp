#include "flv_file.h"

#include "foundation/errors.h"
#include "transmit/wire_bytes.h"

#include <QIODevice>

namespace tolvex::testing {

QList<FlvTag> parseFlv(const QByteArray &file)
{
    const auto invalid = [] { return FormatError(QStringLiteral("Invalid FLV file.")); };
    if (file.size() < 9 || !file.startsWith("FLV"))
        throw invalid();
    const auto headerSize = qsizetype(readBigEndian(file.constData() + 5, 4));
    if (headerSize < 9 || headerSize > file.size())
        throw invalid();

    QList<FlvTag> tags;
    qsizetype position = headerSize + 4;  // the first previous-tag-size field
    while (file.size() - position >= 11) {
        const char *header = file.constData() + position;
        const auto size = qsizetype(readBigEndian(header + 1, 3));
        if (size > file.size() - position - 11)
            throw invalid();
        FlvTag tag;
        tag.type = header[0] & 0x1F;
        tag.timestampMs = std::int64_t(readBigEndian(header + 4, 3)) |
                          (std::int64_t(static_cast<unsigned char>(header[7])) << 24);
        tag.payload = file.mid(position + 11, size);
        tags.append(tag);
        position += 11 + size + 4;
    }
    return tags;
}

FlvReader::FlvReader(QIODevice &file)
    : m_file(file)
{
}

std::optional<FlvTag> FlvReader::next()
{
    const auto readExactly = [this](qint64 size, QByteArray &into) {
        into = m_file.read(size);
        return into.size() == size;
    };
    QByteArray bytes;
    if (!m_started) {
        if (!readExactly(9, bytes) || !bytes.startsWith("FLV"))
            throw FormatError(QStringLiteral("Invalid FLV file."));
        const auto headerSize = qint64(readBigEndian(bytes.constData() + 5, 4));
        if (headerSize < 9)
            throw FormatError(QStringLiteral("Invalid FLV file."));
        m_started = true;
        // The rest of the header, then the first previous-tag-size field.
        if (!readExactly(headerSize - 9 + 4, bytes)) {
            m_cut = true;
            return std::nullopt;
        }
    }
    QByteArray header;
    if (!readExactly(11, header)) {
        // A clean end falls exactly between tags.
        m_cut = m_cut || !header.isEmpty();
        return std::nullopt;
    }
    FlvTag tag;
    tag.type = header[0] & 0x1F;
    tag.timestampMs = std::int64_t(readBigEndian(header.constData() + 4, 3))
                      | (std::int64_t(static_cast<unsigned char>(header[7])) << 24);
    if (!readExactly(qint64(readBigEndian(header.constData() + 1, 3)), tag.payload)) {
        m_cut = true;
        return std::nullopt;
    }
    // A whole tag counts even when its trailing size field is missing.
    QByteArray trailer;
    m_cut = m_cut || !readExactly(4, trailer);
    ++m_count;
    return tag;
}

QByteArray writeFlv(const QList<FlvTag> &tags)
{
    bool audio = false;
    bool video = false;
    for (const FlvTag &tag : tags) {
        audio = audio || tag.type == FlvTag::audio;
        video = video || tag.type == FlvTag::video;
    }
    QByteArray file("FLV\x01", 4);
    file.append(char((audio ? 4 : 0) | (video ? 1 : 0)));
    appendBigEndian(file, 9, 4);
    appendBigEndian(file, 0, 4);
    for (const FlvTag &tag : tags) {
        file.append(char(tag.type));
        appendBigEndian(file, tag.payload.size(), 3);
        appendBigEndian(file, tag.timestampMs & 0xFFFFFF, 3);
        file.append(char((tag.timestampMs >> 24) & 0xFF));
        appendBigEndian(file, 0, 3);
        file.append(tag.payload);
        appendBigEndian(file, tag.payload.size() + 11, 4);
    }
    return file;
}

}  // namespace tolvex::testing
