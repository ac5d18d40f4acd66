/*
 * Recovers broadcast messages from transport stream bytes. add() buffers input, finds packet
 * boundaries and passes each section on its PID to section(), which checks it and files its piece
 * in the assembly with the same message id. When the last piece arrives, complete() joins them,
 * validates text and picture, and calls the message callback. Ids of delivered messages are
 * remembered so that later carousel passes are ignored, and unfinished assemblies expire by the
 * clock.
 */
#include "broadcast_data_decoder.h"

#include "broadcast_picture.h"
#include "flv_ts_muxer.h"
#include "foundation/errors.h"
#include "mpeg_crc.h"
#include "wire_bytes.h"

#include <algorithm>

namespace tolvex {

namespace {

constexpr std::size_t maxAssemblies = 4;
constexpr qsizetype maxRemembered = 256;
constexpr qsizetype shortestSection = broadcast::sectionOverhead + 1;
// A section must fit in one packet after the four header bytes and the pointer field.
constexpr qsizetype longestSection = ts::packetSize - 5;
constexpr Nanos expiryMargin = std::chrono::seconds(45);

unsigned char byteAt(const char *bytes, qsizetype index)
{
    return static_cast<unsigned char>(bytes[index]);
}

// Two carousel passes of the message plus a margin.
Nanos assemblyLifetime(int count)
{
    // For 10 pieces this allows 20 section intervals, two pauses and 45 seconds. A piece missed in
    // the first pass thus has another chance in the second.
    return 2 * (count * broadcast::sectionInterval + broadcast::passPause) + expiryMargin;
}

}  // namespace

BroadcastDataDecoder::BroadcastDataDecoder(MessageCallback onMessage,
                                           InvalidDataCallback onInvalidData, const Clock &clock)
    : m_onMessage(std::move(onMessage)), m_onInvalidData(std::move(onInvalidData)), m_clock(clock)
{
}

void BroadcastDataDecoder::add(QByteArrayView bytes)
{
    m_buffer.append(bytes);
    if (m_decoding)
        return;  // added from a callback: the running loop below gets to it
    m_decoding = true;

    qsizetype position = 0;
    while (m_buffer.size() - position >= ts::packetSize) {
        const char *packet = m_buffer.constData() + position;
        // A packet needs the sync byte 0x47 at its start and, if two packets are buffered, at the
        // start of the next, since 0x47 also occurs inside payloads. On a mismatch the search
        // moves on by one byte.
        const bool resync = byteAt(packet, 0) != 0x47 ||
                            (m_buffer.size() - position >= 2 * ts::packetSize &&
                             byteAt(packet, ts::packetSize) != 0x47);
        if (resync) {
            ++position;
            continue;
        }
        position += ts::packetSize;

        const int pid = (byteAt(packet, 1) & 0x1F) * 256 + byteAt(packet, 2);
        // Takes only packets without the error flag that start a section, are unscrambled, have a
        // payload and no adaptation field, and whose pointer field is 0. The section then begins
        // at byte 5.
        if (pid != ts::broadcastDataPid || (byteAt(packet, 1) & 0xC0) != 0x40 ||
            (byteAt(packet, 3) & 0xF0) != 0x10 || byteAt(packet, 4) != 0)
            continue;
        // The 12-bit length counts the bytes after itself, so the three bytes up to and including
        // it are added.
        const qsizetype length = (byteAt(packet, 6) & 0x0F) * 256 + byteAt(packet, 7) + 3;
        if (length < shortestSection || length > longestSection) {
            invalid();
            continue;
        }
        // A copy: the callbacks may add bytes, which can move the buffer.
        section(QByteArray(packet + 5, length));
    }
    // Consumed bytes go only after the loop, so position stays valid while callbacks append. An
    // incomplete packet remains for the next call.
    m_buffer.remove(0, position);
    m_decoding = false;
}

void BroadcastDataDecoder::section(const QByteArray &bytes)
{
    const char *s = bytes.constData();
    if (byteAt(s, 0) != broadcast::tableId || byteAt(s, 3) != broadcast::formatVersion ||
        mpegCrc(bytes) != 0) {
        invalid();
        return;
    }
    const Nanos now = m_clock.now();
    expireAssemblies(now);

    const QByteArray id = bytes.mid(4, broadcast::idSize);
    const QString key = QString::fromLatin1(id.toBase64());
    if (m_remembered.contains(key))
        return;  // a later pass of a message already delivered

    const auto total = std::uint32_t(readBigEndian(s + 20, 4));
    const auto payloadCrc = std::uint32_t(readBigEndian(s + 24, 4));
    const auto index = int(readBigEndian(s + 28, 2));
    const auto count = int(readBigEndian(s + 30, 2));
    const qsizetype pieceLength = bytes.size() - broadcast::sectionOverhead;
    // The fields must agree with one another. The count is the total divided by the piece size,
    // rounded up, and only the last piece may be shorter: a total of two piece sizes plus one byte
    // needs three sections, the last with a single byte. The total is at least 2 because the
    // payload starts with a two-byte text length.
    if (total < 2 || total > broadcast::maxPayloadBytes ||
        count != qsizetype((total + broadcast::pieceSize - 1) / broadcast::pieceSize) ||
        index >= count ||
        pieceLength != std::min<qsizetype>(total - broadcast::pieceSize * index, broadcast::pieceSize)) {
        invalid();
        return;
    }

    auto found = std::find_if(m_assemblies.begin(), m_assemblies.end(),
                              [&](const Assembly &a) { return a.key == key; });
    if (found == m_assemblies.end()) {
        // New assemblies go to the back and erasing keeps the order, so the front one is the
        // oldest.
        if (m_assemblies.size() == maxAssemblies)
            m_assemblies.erase(m_assemblies.begin());
        Assembly assembly;
        assembly.key = key;
        assembly.totalLength = total;
        assembly.payloadCrc = payloadCrc;
        assembly.count = count;
        assembly.firstSeen = now;
        assembly.pieces.resize(count);
        m_assemblies.push_back(std::move(assembly));
        found = m_assemblies.end() - 1;
    } else if (found->totalLength != total || found->payloadCrc != payloadCrc || found->count != count) {
        m_assemblies.erase(found);
        invalid();
        return;
    }

    QByteArray &piece = found->pieces[index];
    // The checks above rule out empty pieces, so an empty slot means not yet received. A repeated
    // piece is stored again but not counted twice.
    if (piece.isEmpty())
        ++found->held;
    piece = bytes.mid(32, pieceLength);
    if (found->held < found->count)
        return;

    // Moved out before the checks in complete(). If they fail, the id is not remembered, and a
    // later pass can collect the message again.
    const Assembly done = std::move(*found);
    m_assemblies.erase(found);
    complete(done, id);
}

void BroadcastDataDecoder::complete(const Assembly &assembly, const QByteArray &id)
{
    QByteArray payload;
    payload.reserve(assembly.totalLength);
    for (const QByteArray &piece : assembly.pieces)
        payload.append(piece);

    // Payload layout: a two-byte text length, the UTF-8 text, then the picture in all remaining
    // bytes. No remaining bytes means no picture.
    const qsizetype textLength = qsizetype(readBigEndian(payload.constData(), 2));
    if (mpegCrc(payload) != assembly.payloadCrc || textLength > broadcast::maxTextBytes ||
        payload.size() < 2 + textLength ||
        payload.size() - 2 - textLength > broadcast::maxPictureBytes) {
        invalid();
        return;
    }
    const std::optional<QString> text = strictUtf8(QByteArrayView(payload).sliced(2, textLength));
    std::optional<QByteArray> picture;
    if (payload.size() > 2 + textLength)
        picture = payload.sliced(2 + textLength);
    if (!text || (picture && !validBroadcastPicture(*picture))) {
        invalid();
        return;
    }
    std::optional<BroadcastMessage> message;
    try {
        message.emplace(*text, picture, id);
    } catch (const FormatError &) {
        invalid();
        return;
    }

    // The set answers lookups and the deque gives the order of eviction; both must change
    // together. Once a key is pushed out, its message counts as new.
    if (m_rememberedOrder.size() == std::size_t(maxRemembered)) {
        m_remembered.remove(m_rememberedOrder.front());
        m_rememberedOrder.pop_front();
    }
    m_rememberedOrder.push_back(assembly.key);
    m_remembered.insert(assembly.key);
    if (m_onMessage)
        m_onMessage(*message);
}

void BroadcastDataDecoder::expireAssemblies(Nanos now)
{
    std::erase_if(m_assemblies, [&](const Assembly &assembly) {
        return now - assembly.firstSeen > assemblyLifetime(assembly.count);
    });
}

void BroadcastDataDecoder::invalid()
{
    if (m_onInvalidData)
        m_onInvalidData();
}

}  // namespace tolvex
