#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace tolvex {

// What the carousel of the broadcast-data PID carries.
namespace broadcast {
constexpr qsizetype maxTextBytes = 512;
constexpr qsizetype maxPictureBytes = 1'048'576;
constexpr qsizetype idSize = 16;
constexpr qsizetype pieceSize = 140;                 // payload bytes per section
constexpr qsizetype sectionOverhead = 36;            // header and CRC around a piece
constexpr qsizetype maxPayloadBytes = 2 + maxTextBytes + maxPictureBytes;
constexpr unsigned char tableId = 0xFC;
constexpr unsigned char formatVersion = 0x01;
constexpr std::chrono::microseconds sectionInterval{5'875};  // 256,000 bit/s of packets
constexpr std::chrono::microseconds passPause{2'000'000};
}  // namespace broadcast

// A text of at most 512 UTF-8 bytes and an optional picture of at most 1 MiB,
// under a 16-byte id. Immutable: a new text or picture is a new message. Copies
// share the bytes and the sections, which are built once on first use.
class BroadcastMessage {
public:
    // Without an id, 16 bytes come from the system's secure random source.
    // Throws FormatError "Invalid broadcast message size." for a text over
    // 512 UTF-8 bytes, a picture over 1 MiB, an id that is not 16 bytes, or
    // an empty text without a picture.
    BroadcastMessage(const QString &text, std::optional<QByteArray> picture,
                     std::optional<QByteArray> id = std::nullopt);

    const QString &text() const;
    const std::optional<QByteArray> &picture() const;
    const QByteArray &id() const;

    // Text length (2 bytes, big-endian), the text's UTF-8, then the picture.
    QByteArray payload() const;
    // The private sections that carry the payload, 140 bytes each.
    const QList<QByteArray> &sections() const;

private:
    struct Data;
    std::shared_ptr<Data> d;
};

// One carousel pass: every section at its interval, then the pause.
std::chrono::microseconds broadcastPassTime(const BroadcastMessage &message);

}  // namespace tolvex
