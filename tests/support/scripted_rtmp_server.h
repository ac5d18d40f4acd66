#pragma once

// A loopback RTMP server for the host's client: it answers the handshake,
// and then "connect", "createStream" and "publish" as a repeater that takes
// the stream would, unless the test has it send bytes of its own instead.
// It can also read slowly, as a repeater on a poor link does.

#include "transmit/amf.h"
#include "transmit/rtmp_chunk_stream.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace tolvex::testing {

class ScriptedRtmpServer : public QObject {
public:
    ScriptedRtmpServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                if (m_peer) {
                    socket->abort();
                    continue;
                }
                m_peer = socket;
                if (slowReading)
                    m_peer->setReadBufferSize(slowReadBytes);
                connect(m_peer, &QTcpSocket::readyRead, this, [this] { read(); });
                connect(m_peer, &QTcpSocket::disconnected, this, [this] { closed = true; });
            }
        });
        m_slowly.setInterval(50);
        connect(&m_slowly, &QTimer::timeout, this, [this] { read(); });
    }

    QUrl url(const QString &path = QStringLiteral("/live/key")) const
    {
        return QUrl(QString("rtmp://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    // Sent instead of any answer once the handshake is done.
    QByteArray afterHandshake;
    // Takes in no more than `slowReadBytes` every 50 ms once publishing.
    bool slowReading = false;
    qint64 slowReadBytes = 1024;
    bool closed = false;
    bool publishing = false;

private:
    void read()
    {
        if (!m_peer)
            return;
        if (slowReading && publishing) {
            m_peer->read(slowReadBytes);
            return;
        }
        const QByteArray bytes = m_peer->readAll();
        if (!m_shaken) {
            // C0 and C1 are answered at once; C2 follows the answer.
            const bool answered = m_hello.size() >= 1 + rtmp::handshakeSize;
            m_hello += bytes;
            if (!answered && m_hello.size() >= 1 + rtmp::handshakeSize)
                m_peer->write(rtmp::serverHandshake(QByteArrayView(m_hello).first(1 + rtmp::handshakeSize)));
            if (m_hello.size() < 1 + 2 * rtmp::handshakeSize)
                return;
            m_reader.append(QByteArrayView(m_hello).sliced(1 + 2 * rtmp::handshakeSize));
            m_shaken = true;
            if (!afterHandshake.isEmpty()) {
                m_peer->write(afterHandshake);
                return;
            }
        } else {
            m_reader.append(bytes);
        }
        if (!afterHandshake.isEmpty())
            return;
        while (std::optional<RtmpChunk> chunk = m_reader.next())
            if (chunk->completesMessage && chunk->typeId == rtmp::type::amf0Command)
                answer(AmfReader(chunk->message).readAll());
    }

    void answer(const AmfList &command)
    {
        if (command.size() < 2 || !command[0].isString())
            return;
        const QString name = command[0].toString();
        const double transaction = command[1].isNumber() ? command[1].toNumber() : 0;
        const auto send = [this](const AmfList &values, std::uint32_t stream) {
            QByteArray payload;
            for (const AmfValue &value : values)
                payload += encodeAmf(value);
            m_peer->write(rtmp::messageChunks(3, rtmp::type::amf0Command, 0, stream, payload));
        };
        if (name == "connect") {
            send({"_result", transaction, AmfMap{}, AmfMap{{"code", "NetConnection.Connect.Success"}}}, 0);
        } else if (name == "createStream") {
            send({"_result", transaction, nullptr, 1}, 0);
        } else if (name == "publish") {
            send({"onStatus", 0, nullptr, AmfMap{{"level", "status"}, {"code", "NetStream.Publish.Start"}}}, 1);
            publishing = true;
            if (slowReading)
                m_slowly.start();
        }
    }

    QTcpServer m_server;
    QTcpSocket *m_peer = nullptr;
    QTimer m_slowly;
    QByteArray m_hello;
    bool m_shaken = false;
    RtmpChunkReader m_reader{[] {
        RtmpChunkRules rules;
        rules.maxChunkSize = 16'777'216;
        return rules;
    }()};
};

}  // namespace tolvex::testing
