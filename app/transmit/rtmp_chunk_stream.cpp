/*
 * Builds and takes apart the RTMP byte stream: the handshake blocks, outgoing messages cut into
 * chunks, and incoming bytes put back together into messages. A reader is fed with append() and
 * then asked for chunks with next() until it returns none. It keeps one state per chunk stream id,
 * because later headers leave out what earlier ones said. The bytes it has consumed are the
 * running total that the acknowledgement counter compares with its window.
 */
#include "rtmp_chunk_stream.h"

#include "wire_bytes.h"

#include "foundation/checked_number.h"
#include "foundation/errors.h"

#include <QRandomGenerator>

#include <algorithm>
#include <utility>

namespace tolvex {

namespace {

const QString invalidChunk = QStringLiteral("Invalid RTMP chunk.");

void appendLittleEndian(QByteArray &out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *generator = QRandomGenerator::global();
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(generator->bounded(256));
    return bytes;
}

// C1 or S1: time and zero fields of 0, then bytes that carry no meaning.
QByteArray helloBlock()
{
    return QByteArray(8, '\0') + randomBytes(rtmp::handshakeSize - 8);
}

constexpr std::uint32_t extendedMarker = 0xFFFFFF;
// Indexed by chunk format. 11 bytes are timestamp (3), length (3), type (1) and message stream id
// (4); format 1 leaves out the stream id, format 2 keeps the timestamp alone, and format 3 has
// nothing after the basic header.
constexpr int messageHeaderSizes[4] = {11, 7, 3, 0};
constexpr qsizetype prefixSize = 16;

}  // namespace

namespace rtmp {

QByteArray serverHandshake(QByteArrayView c0c1)
{
    if (c0c1.size() != 1 + handshakeSize)
        throw FormatError(invalidChunk);
    if (static_cast<unsigned char>(c0c1[0]) != version)
        throw FormatError(QStringLiteral("Unsupported RTMP version."));
    QByteArray reply;
    reply.reserve(1 + 2 * handshakeSize);
    reply.append(char(version));
    reply.append(helloBlock());
    reply.append(c0c1.sliced(1));
    return reply;
}

QByteArray clientHello()
{
    return QByteArray(1, char(version)) + helloBlock();
}

QByteArray clientAcknowledgement(QByteArrayView s0s1s2)
{
    if (s0s1s2.size() != 1 + 2 * handshakeSize)
        throw FormatError(invalidChunk);
    if (static_cast<unsigned char>(s0s1s2[0]) != version)
        throw FormatError(QStringLiteral("Unsupported RTMP version."));
    return s0s1s2.sliced(1, handshakeSize).toByteArray();
}

void appendBasicHeader(QByteArray &out, int format, int chunkStreamId)
{
    // The format takes the top two bits and the low six hold the id, or 0 or 1 to announce one or
    // two further bytes. Id 320 in format 3 becomes C1 00 01, low byte first, which next() reads
    // back as 64 + 0 + 256 * 1.
    const int high = format << 6;
    if (chunkStreamId <= 63) {
        out.append(static_cast<char>(high | chunkStreamId));
    } else if (chunkStreamId <= 319) {
        out.append(static_cast<char>(high));
        out.append(static_cast<char>(chunkStreamId - 64));
    } else {
        out.append(static_cast<char>(high | 1));
        out.append(static_cast<char>((chunkStreamId - 64) & 0xFF));
        out.append(static_cast<char>((chunkStreamId - 64) >> 8));
    }
}

QByteArray messageChunks(int chunkStreamId, int typeId, std::int64_t timestamp,
                         std::uint32_t messageStreamId, QByteArrayView payload, int chunkSize)
{
    const bool extended = timestamp >= extendedMarker;
    // Used for the reservation alone: 300 bytes in chunks of 128 are (300 + 127) / 128 = 3 pieces.
    // An empty payload skips the loop below and goes out as a bare header.
    const qsizetype pieces = std::max<qsizetype>(1, (payload.size() + chunkSize - 1) / chunkSize);
    QByteArray out;
    out.reserve(payload.size() + 16 + pieces * 8);
    appendBasicHeader(out, 0, chunkStreamId);
    appendBigEndian(out, extended ? extendedMarker : std::uint64_t(timestamp), 3);
    appendBigEndian(out, payload.size(), 3);
    out.append(static_cast<char>(typeId));
    appendLittleEndian(out, messageStreamId);
    if (extended)
        appendBigEndian(out, timestamp, 4);
    for (qsizetype at = 0; at < payload.size(); at += chunkSize) {
        if (at > 0) {
            appendBasicHeader(out, 3, chunkStreamId);
            if (extended)
                appendBigEndian(out, timestamp, 4);
        }
        out.append(payload.sliced(at, std::min<qsizetype>(chunkSize, payload.size() - at)));
    }
    return out;
}

QByteArray u32(std::uint64_t value)
{
    QByteArray out;
    appendBigEndian(out, value & 0xFFFFFFFF, 4);
    return out;
}

}  // namespace rtmp

RtmpChunkRules serverReplyRules()
{
    RtmpChunkRules rules;
    rules.maxMessageLength = 65'536;
    rules.maxChunkStreams = 64;
    rules.maxChunkSize = 16'777'216;
    rules.fourByteChunkSize = true;
    return rules;
}

RtmpChunkReader::RtmpChunkReader(RtmpChunkRules rules)
    : m_rules(std::move(rules))
{
}

void RtmpChunkReader::append(QByteArrayView bytes)
{
    // Drop what earlier chunks took before the buffer grows again.
    if (m_position > 0 && m_position >= m_buffer.size() / 2) {
        // At least half the buffer is spent by now, so the tail that moves is no longer than what
        // is dropped, and the copying stays in proportion to the bytes received.
        m_buffer.remove(0, m_position);
        m_position = 0;
    }
    m_buffer.append(bytes);
}

std::optional<RtmpChunk> RtmpChunkReader::next()
{
    const char *data = m_buffer.constData() + m_position;
    const qsizetype available = m_buffer.size() - m_position;
    qsizetype at = 0;
    // `at` is local and m_position moves only at the end, so each early return below leaves the
    // chunk to be parsed again from its first byte once more has arrived.
    auto have = [&](qsizetype count) { return available - at >= count; };

    if (!have(1))
        return std::nullopt;
    const auto first = static_cast<unsigned char>(data[at++]);
    const int format = first >> 6;
    int id = first & 0x3F;
    if (id == 0) {
        if (!have(1))
            return std::nullopt;
        id = 64 + static_cast<unsigned char>(data[at++]);
    } else if (id == 1) {
        if (!have(2))
            return std::nullopt;
        id = 64 + static_cast<unsigned char>(data[at]) + 256 * static_cast<unsigned char>(data[at + 1]);
        at += 2;
    }

    // Only an id not seen before can break the limit. The check comes before the entry is made, so
    // the map cannot grow past it.
    const auto found = m_streams.find(id);
    if (found == m_streams.end() && m_rules.maxChunkStreams > 0
        && std::ssize(m_streams) >= m_rules.maxChunkStreams)
        throw FormatError(QStringLiteral("Too many RTMP chunk channels."));
    static const Stream fresh;
    const Stream &before = found == m_streams.end() ? fresh : found->second;

    // Everything is worked out before the stream changes, so that a chunk
    // whose bytes have not all arrived leaves it as it was.
    const int headerSize = messageHeaderSizes[format];
    if (!have(headerSize))
        return std::nullopt;
    const char *header = data + at;
    at += headerSize;

    // A format-3 chunk carries no time field and starts from what its stream remembers. If the
    // last header was extended, four timestamp bytes follow here too, just as messageChunks()
    // repeats them.
    std::int64_t value = before.delta;
    bool extended = before.extended;
    if (format <= 2) {
        value = static_cast<std::int64_t>(readBigEndian(header, 3));
        extended = value == extendedMarker;
    }
    if (extended) {
        if (!have(4))
            return std::nullopt;
        value = static_cast<std::int64_t>(readBigEndian(data + at, 4));
        at += 4;
    }

    // An empty payload means that no message is under way, since completing one empties it. A new
    // length in the middle of a message is refused, which keeps the collected bytes from ever
    // exceeding the length.
    const bool begins = before.payload.isEmpty();
    qint64 length = before.length;
    if (format <= 1) {
        length = static_cast<qint64>(readBigEndian(header + 3, 3));
        if (!begins || length > m_rules.maxMessageLength)
            throw FormatError(invalidChunk);
    }
    // A message of 300 bytes at chunk size 128 arrives in pieces of 128, 128 and 44. The result
    // cannot be negative, because the payload never outgrows its length.
    const qint64 piece = std::min<qint64>(m_chunkSize, length - before.payload.size());
    if (!have(piece))
        return std::nullopt;

    Stream &stream = m_streams[id];
    // Deltas add up without bound over a long connection; a sum that no
    // longer fits is refused rather than wrapped.
    const auto advanced = checkedAdd(stream.timestamp, value);
    // The sum is worked out for every chunk but matters only where it is used: format 0 sets an
    // absolute time, and a format-3 continuation leaves the time alone.
    if ((format == 1 || format == 2 || (format == 3 && begins)) && !advanced)
        throw FormatError(invalidChunk);
    stream.extended = extended;
    switch (format) {
    case 0:
        stream.timestamp = value;
        // With a delta of 0, a format-3 chunk that opens the next message without an extended
        // timestamp keeps the same time.
        stream.delta = 0;
        // The message stream id is the one little-endian field of the header, so its bytes are
        // gathered from offset 10 down to 7.
        stream.messageStreamId = static_cast<std::uint32_t>(readBigEndian(header + 10, 1)) << 24
            | static_cast<std::uint32_t>(readBigEndian(header + 9, 1)) << 16
            | static_cast<std::uint32_t>(readBigEndian(header + 8, 1)) << 8
            | static_cast<std::uint32_t>(readBigEndian(header + 7, 1));
        break;
    case 1:
    case 2:
        stream.timestamp = *advanced;
        stream.delta = value;
        break;
    default:
        // A format-3 chunk that opens a message applies the remembered delta again; one that
        // continues a message belongs to the time already set.
        if (begins)
            stream.timestamp = *advanced;
        break;
    }
    if (format <= 1) {
        stream.length = length;
        stream.typeId = static_cast<unsigned char>(header[6]);
    }
    const qsizetype headerEnd = at;
    stream.payload.append(data + at, piece);
    at += piece;

    RtmpChunk chunk;
    chunk.format = format;
    chunk.chunkStreamId = id;
    chunk.wire = QByteArray(data, at);
    chunk.headerSize = headerEnd;
    chunk.beginsMessage = begins;
    chunk.completesMessage = stream.payload.size() >= stream.length;
    chunk.typeId = stream.typeId;
    chunk.timestamp = stream.timestamp;
    chunk.messageStreamId = stream.messageStreamId;
    chunk.messageLength = stream.length;
    // Taken before the payload is moved out below, otherwise the completing chunk would have an
    // empty prefix.
    chunk.messagePrefix = stream.payload.first(std::min(prefixSize, stream.payload.size()));
    if (chunk.completesMessage)
        chunk.message = std::exchange(stream.payload, QByteArray());

    m_position += at;
    // Unlike m_position, this total is never set back when the buffer is compacted, so
    // acknowledgements can count on it.
    m_consumed += at;

    // Runs after this chunk has been cut with the old size, so the new one applies from the next
    // call on.
    if (chunk.completesMessage && chunk.typeId == rtmp::type::setChunkSize)
        m_chunkSize = chunkSizeFrom(chunk.message);
    return chunk;
}

void RtmpChunkReader::finish() const
{
    throw MediaFailure(m_rules.endOfStream);
}

int RtmpChunkReader::chunkSizeFrom(const QByteArray &payload) const
{
    const QString invalidSize = QStringLiteral("Invalid RTMP chunk size.");
    std::uint64_t size = 0;
    if (m_rules.fourByteChunkSize) {
        if (payload.size() != 4)
            throw FormatError(invalidSize);
        // The mask drops the top bit: 80 00 00 80 asks for 128.
        size = readBigEndian(payload.constData(), 4) & 0x7FFFFFFF;
    } else {
        // Fold the whole payload, stopping once it is out of range anyway.
        for (char byte : payload) {
            // Big-endian folding: 01 00 gives 256. Leaving the loop at the first value over the
            // limit keeps a long payload from wrapping round into the valid range, and an empty
            // payload stays 0 and fails below.
            size = size * 256 + static_cast<unsigned char>(byte);
            if (size > std::uint64_t(m_rules.maxChunkSize))
                break;
        }
    }
    if (size < 1 || size > std::uint64_t(m_rules.maxChunkSize))
        throw FormatError(invalidSize);
    return static_cast<int>(size);
}

void RtmpAcknowledgements::setWindow(const QByteArray &payload)
{
    if (payload.size() < 4)
        return;
    m_window = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(readBigEndian(payload.constData(), 4)));
}

std::optional<std::uint64_t> RtmpAcknowledgements::due(qint64 received)
{
    if (received - m_acknowledged < qint64(m_window))
        return std::nullopt;
    // Keeps the full 64-bit total while the peer gets it modulo 2 to the 32nd, so the difference
    // above stays right past 4 GiB. With a window of 2,500,000, a call at 2,600,000 acknowledges
    // that total and the next is due at 5,100,000.
    m_acknowledged = received;
    return static_cast<std::uint64_t>(received) & 0xFFFFFFFF;
}

}  // namespace tolvex
