#pragma once

// A scripted RTMP publisher for the loopback servers' tests: it speaks the
// handshake and writes chunks and commands byte by byte, so tests can send
// both what the host sends and what it never would.

#include "peer_process.h"
#include "task_outcome.h"
#include "transmit/amf.h"
#include "transmit/rtmp_chunk_stream.h"

#include <QTcpSocket>
#include <QUrl>

#include <vector>

namespace tolvex::test {

constexpr int socketWaitMs = 5000;

struct RtmpTestPublisher {
    QTcpSocket socket;
    RtmpChunkReader replies{[] {
        RtmpChunkRules rules;
        rules.maxChunkSize = 16'777'216;
        return rules;
    }()};
    std::vector<RtmpChunk> messages;  // completed messages from the server
    QByteArray serverHello;

    bool open(const QUrl &uri)
    {
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(uri.port()));
        return waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }, socketWaitMs);
    }

    // C0 and C1, then C2 once S0, S1 and S2 are in.
    bool handshake()
    {
        socket.write(rtmp::clientHello());
        if (!waitUntil([this] {
                serverHello += socket.read(3073 - serverHello.size());
                return serverHello.size() == 3073;
            }, socketWaitMs))
            return false;
        socket.write(rtmp::clientAcknowledgement(serverHello));
        return true;
    }

    void write(const QByteArray &wire) { socket.write(wire); }

    void command(const AmfList &values, int chunkStreamId = 3, std::uint32_t messageStreamId = 0)
    {
        QByteArray payload;
        for (const AmfValue &value : values)
            payload += encodeAmf(value);
        write(rtmp::messageChunks(chunkStreamId, rtmp::type::amf0Command, 0, messageStreamId, payload));
    }

    // Reads replies until `count` messages are in, within the wait.
    bool awaitMessages(size_t count)
    {
        return waitUntil([this, count] {
            replies.append(socket.readAll());
            while (auto chunk = replies.next()) {
                if (chunk->completesMessage)
                    messages.push_back(std::move(*chunk));
            }
            return messages.size() >= count;
        }, socketWaitMs);
    }

    bool awaitClosed()
    {
        return waitUntil([this] {
            socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, socketWaitMs);
    }

    static AmfList values(const RtmpChunk &message) { return AmfReader(message.message).readAll(); }
};

inline AmfList connectCommand(const QString &application)
{
    return {"connect", 1, AmfMap{{"app", application}, {"type", "nonprivate"}, {"flashVer", "FMLE/3.0"}}};
}

}  // namespace tolvex::test
