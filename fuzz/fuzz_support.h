#pragma once

// What the fuzz targets share: a Qt application for the targets that need an
// event loop, bounded waits on it, and the reading of typed pieces from the
// fuzzer's bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCoroTask>
#include <QEventLoop>
#include <QTcpSocket>
#include <QUrl>

#include "transmit/amf.h"
#include "transmit/rtmp_chunk_stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tolvex::fuzz {

// One application for the whole run; libFuzzer calls the target from main's thread.
inline void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Spins the event loop until `done` holds or `ms` pass; every wait is bounded
// so a stuck peer shows as a slow input, never as a hang.
inline bool spinUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

inline QByteArray takeBytes(FuzzedDataProvider &input, std::size_t size)
{
    const std::vector<std::uint8_t> piece = input.ConsumeBytes<std::uint8_t>(size);
    return QByteArray(reinterpret_cast<const char *>(piece.data()), qsizetype(piece.size()));
}

inline QByteArray takeRest(FuzzedDataProvider &input)
{
    return takeBytes(input, input.remaining_bytes());
}

// A reply's text and the fuzzer's choices for the call around it: the text
// runs to the first NUL byte, and what follows feeds `choices`. Real replies
// hold no NUL, so they serve as seeds unchanged and take the default choices.
struct TextAndChoices {
    TextAndChoices(const std::uint8_t *data, std::size_t size)
        : textSize(std::find(data, data + size, std::uint8_t(0)) - data)
        , text(reinterpret_cast<const char *>(data), qsizetype(textSize))
        , choices(data + std::min(size, textSize + 1), size - std::min(size, textSize + 1))
    {
    }
    bool hasChoices() { return choices.remaining_bytes() > 0; }

    std::size_t textSize;
    QByteArray text;
    FuzzedDataProvider choices;
};

// Starts a coroutine and sets `done` when it ends, however it ends; its
// exceptions are the caller's to catch inside.
inline QCoro::Task<> runToEnd(std::function<QCoro::Task<>()> body, std::shared_ptr<bool> done)
{
    co_await body();
    *done = true;
}

// What a fuzzed RTMP session starts with, besides the chunks: a first byte
// of flags, so the seed corpus can hold real publisher sessions as they are.
namespace session {
constexpr std::uint8_t noPublish = 0x01;  // send no connect and publish first
constexpr std::uint8_t hevc = 0x02;
constexpr std::uint8_t dataFits = 0x04;   // the broadcast-data carousel is on
constexpr std::uint8_t keepTiming = 0x08; // leave the H.264 timing as sent
}  // namespace session

// The connect and publish commands of the publisher a loopback server handed
// `url` to, as the host sends them: application and stream split at the last
// slash, default chunk size.
inline QByteArray publishCommands(const QUrl &url)
{
    const QString path = url.path().mid(1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString application = path.left(slash);
    const QString stream = path.mid(slash + 1);
    const auto command = [](const AmfList &values, int chunkStreamId, std::uint32_t messageStreamId) {
        QByteArray payload;
        for (const AmfValue &value : values)
            payload += encodeAmf(value);
        return rtmp::messageChunks(chunkStreamId, rtmp::type::amf0Command, 0, messageStreamId, payload);
    };
    return command({"connect", 1, AmfMap{{"app", application}, {"type", "nonprivate"}, {"flashVer", "FMLE/3.0"}}}, 3, 0)
        + command({"createStream", 2, nullptr}, 3, 0)
        + command({"publish", 3, nullptr, stream, "live"}, 8, 1);
}

// Ends the sending half of a publisher's connection once its bytes are out,
// as a publisher that stops does, while its reading half still shows when the
// server drops the connection.
inline bool finishWriting(QTcpSocket &socket, int ms)
{
    if (!spinUntil([&] { return socket.bytesToWrite() == 0 || socket.state() != QAbstractSocket::ConnectedState; }, ms))
        return false;
    if (socket.state() == QAbstractSocket::ConnectedState)
        ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
    return true;
}

// One tag of an FLV file, as the host would publish it in an RTMP message.
struct FlvTag {
    int type = 0;
    std::int64_t timestampMs = 0;
    QByteArray payload;
};

// The tags of an FLV file, as far as they are whole. Bytes without the FLV
// signature are read as tags from the start, so the fuzzer need not keep one.
inline std::vector<FlvTag> flvTags(const QByteArray &file, std::uint8_t *flags = nullptr)
{
    const auto byte = [&](qsizetype at) { return std::uint32_t(static_cast<unsigned char>(file[at])); };
    std::vector<FlvTag> tags;
    qsizetype at = 0;
    if (file.startsWith("FLV") && file.size() >= 13) {
        if (flags)
            *flags = std::uint8_t(byte(4));
        const std::uint32_t offset = byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
        at = qsizetype(std::min<std::uint32_t>(offset, 9)) + 4;
    }
    while (at + 11 <= file.size()) {
        const qsizetype length = qsizetype(byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
        if (at + 11 + length > file.size())
            break;
        FlvTag tag;
        tag.type = int(byte(at) & 0x1F);
        tag.timestampMs = std::int64_t(byte(at + 7) << 24 | byte(at + 4) << 16 | byte(at + 5) << 8 | byte(at + 6));
        tag.payload = file.mid(at + 11, length);
        tags.push_back(std::move(tag));
        at += 11 + length + 4;
    }
    return tags;
}

}  // namespace tolvex::fuzz
