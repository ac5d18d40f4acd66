#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

namespace tolvex {

namespace rtmp {
constexpr int version = 3;
constexpr int handshakeSize = 1536;
constexpr int defaultChunkSize = 128;
constexpr std::uint32_t defaultWindow = 2'500'000;

// Message type ids of the chunk stream and its commands.
namespace type {
constexpr int setChunkSize = 1;
constexpr int abort = 2;
constexpr int acknowledgement = 3;
constexpr int userControl = 4;
constexpr int windowAcknowledgementSize = 5;
constexpr int setPeerBandwidth = 6;
constexpr int audio = 8;
constexpr int video = 9;
constexpr int amf3Command = 17;
constexpr int amf0Data = 18;
constexpr int sharedObject = 19;
constexpr int amf0Command = 20;
}  // namespace type

// S0, S1 and S2 answering a client's C0 and C1 (1,537 bytes): S1 carries zero
// time and zero fields and random bytes, S2 echoes C1. A C0 other than 3
// fails with "Unsupported RTMP version.".
QByteArray serverHandshake(QByteArrayView c0c1);
// C0 and C1 of a client: version 3, zero time and zero fields, random bytes.
QByteArray clientHello();
// C2 for a server's S0, S1 and S2 (3,073 bytes): the echo of S1.
QByteArray clientAcknowledgement(QByteArrayView s0s1s2);

// The basic header in its 1-, 2- or 3-byte form, as the chunk stream id needs.
void appendBasicHeader(QByteArray &out, int format, int chunkStreamId);

// One message as a format-0 chunk followed by format-3 continuations of at most
// `chunkSize` payload bytes. A timestamp of 0xFFFFFF or more is sent as
// 0xFFFFFF with the four-byte timestamp after the header and again after every
// continuation's basic header.
QByteArray messageChunks(int chunkStreamId, int typeId, std::int64_t timestamp,
                         std::uint32_t messageStreamId, QByteArrayView payload,
                         int chunkSize = defaultChunkSize);

// Four big-endian bytes of `value`, modulo 2 to the 32nd.
QByteArray u32(std::uint64_t value);
}  // namespace rtmp

// What a chunk reader accepts. The two loopback servers and the host's client
// differ only in these.
struct RtmpChunkRules {
    // Longest message a format-0 or format-1 header may announce.
    qint64 maxMessageLength = 4'194'304;
    // Distinct chunk stream ids a connection may use; 0 for no limit.
    int maxChunkStreams = 0;
    // Largest chunk size a Set Chunk Size message may ask for.
    qint64 maxChunkSize = 65'536;
    // A Set Chunk Size payload must be exactly four bytes, of which the top bit
    // is ignored; otherwise the whole payload is read as one number.
    bool fourByteChunkSize = false;
    // The sentence of the MediaFailure raised when the peer ends its stream.
    QString endOfStream = QStringLiteral("RTMP peer closed the connection.");
};

// What a client reads from the server it publishes to: short replies (at most
// 65,536 bytes a message) in chunks of any size the server sets, on at most 64
// chunk streams, as the loopback servers bound their own peers.
RtmpChunkRules serverReplyRules();

// One chunk as read: its exact wire bytes and where it stands in its message.
struct RtmpChunk {
    int format = 0;
    int chunkStreamId = 0;
    QByteArray wire;          // basic header, message header, extended timestamp, payload
    qsizetype headerSize = 0; // bytes of `wire` before the payload
    bool beginsMessage = false;
    bool completesMessage = false;

    int typeId = 0;
    std::int64_t timestamp = 0;  // absolute, milliseconds
    std::uint32_t messageStreamId = 0;
    qint64 messageLength = 0;
    // The first bytes (up to 16) of the message's payload collected so far.
    QByteArray messagePrefix;
    // The whole payload, only in the chunk that completes the message.
    QByteArray message;
};

// Reads chunks from the bytes a peer sends, as they arrive. Every length and
// count from the wire is checked against the rules before it is used; a
// reader is abandoned after its first format error. A completed Set Chunk Size
// message takes effect for the chunks that follow it.
class RtmpChunkReader {
public:
    explicit RtmpChunkReader(RtmpChunkRules rules = {});

    void append(QByteArrayView bytes);
    // The next chunk once all its bytes have arrived.
    std::optional<RtmpChunk> next();
    // The peer ended its stream: a MediaFailure with the rules' sentence.
    [[noreturn]] void finish() const;

    int chunkSize() const { return m_chunkSize; }
    // The chunk size a Set Chunk Size payload asks for, by the rules.
    int chunkSizeFrom(const QByteArray &payload) const;
    // Bytes taken by chunks so far.
    qint64 consumed() const { return m_consumed; }
    // Bytes waiting for the rest of their chunk.
    qsizetype buffered() const { return m_buffer.size() - m_position; }

private:
    struct Stream {
        qint64 length = 0;
        int typeId = 0;
        std::int64_t timestamp = 0;
        std::int64_t delta = 0;
        std::uint32_t messageStreamId = 0;
        bool extended = false;
        QByteArray payload;
    };

    RtmpChunkRules m_rules;
    std::map<int, Stream> m_streams;
    QByteArray m_buffer;
    qsizetype m_position = 0;
    int m_chunkSize = rtmp::defaultChunkSize;
    qint64 m_consumed = 0;
};

// When to acknowledge what a peer sent: an Acknowledgement is due each time the
// bytes received since the last one reach the window.
class RtmpAcknowledgements {
public:
    // A Window Acknowledgement Size payload; shorter than 4 bytes is ignored,
    // and a window of 0 counts as 1.
    void setWindow(const QByteArray &payload);
    std::uint32_t window() const { return m_window; }
    // The count to acknowledge after `received` bytes in all, when one is due.
    std::optional<std::uint64_t> due(qint64 received);

private:
    std::uint32_t m_window = rtmp::defaultWindow;
    qint64 m_acknowledged = 0;
};

}  // namespace tolvex
