#include "flv_file.h"

#include "foundation/errors.h"
#include "transmit/wire_bytes.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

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

namespace {

// Pieces of the file read at once: a read per tag would cost a system call
// for every few kilobytes.
constexpr qsizetype readPiece = 1 << 20;

}  // namespace

FlvReader::FlvReader(QIODevice &file)
    : m_file(file)
{
}

bool FlvReader::fill(qsizetype size)
{
    const qsizetype unread = m_buffer.size() - m_position;
    if (unread >= size)
        return true;
    // What is left moves to the front; the rest of the buffer takes a piece.
    std::memmove(m_buffer.data(), m_buffer.constData() + m_position, size_t(unread));
    const qsizetype wanted = std::max(size, readPiece);
    m_buffer.resize(wanted);
    m_position = 0;
    qsizetype held = unread;
    while (held < size) {
        const qint64 got = m_file.read(m_buffer.data() + held, wanted - held);
        if (got <= 0)
            break;
        held += qsizetype(got);
    }
    m_buffer.resize(held);
    return held >= size;
}

std::optional<FlvTag> FlvReader::next()
{
    const auto take = [this](qsizetype size) {
        const char *at = m_buffer.constData() + m_position;
        m_position += size;
        return at;
    };
    if (!m_started) {
        if (!fill(9) || !QByteArrayView(m_buffer).sliced(m_position, 9).startsWith("FLV"))
            throw FormatError(QStringLiteral("Invalid FLV file."));
        const auto headerSize = qint64(readBigEndian(take(9) + 5, 4));
        if (headerSize < 9)
            throw FormatError(QStringLiteral("Invalid FLV file."));
        m_started = true;
        // The rest of the header, then the first previous-tag-size field.
        if (!fill(qsizetype(headerSize - 9 + 4))) {
            m_cut = true;
            m_position = m_buffer.size();
            return std::nullopt;
        }
        take(qsizetype(headerSize - 9 + 4));
    }
    // The size field that ends the tag before: read only now, since reading
    // then could have moved the payload handed out.
    if (m_trailerOwed) {
        m_trailerOwed = false;
        if (!fill(4)) {
            m_cut = true;
            m_position = m_buffer.size();
            return std::nullopt;
        }
        take(4);
    }
    if (!fill(11)) {
        // A clean end falls exactly between tags.
        m_cut = m_cut || m_position < m_buffer.size();
        m_position = m_buffer.size();
        return std::nullopt;
    }
    const char *header = take(11);
    FlvTag tag;
    tag.type = header[0] & 0x1F;
    tag.timestampMs = std::int64_t(readBigEndian(header + 4, 3))
                      | (std::int64_t(static_cast<unsigned char>(header[7])) << 24);
    const auto size = qsizetype(readBigEndian(header + 1, 3));
    if (!fill(size)) {
        m_cut = true;
        m_position = m_buffer.size();
        return std::nullopt;
    }
    tag.payload = QByteArray::fromRawData(take(size), size);
    // A whole tag counts even when its trailing size field is missing.
    m_trailerOwed = true;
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
