#pragma once

// Where a transmission is first seen whole: the first key frame a viewer
// receives. `RtmpKeyFrameWatch` plays a stream of a local nginx-rtmp as a
// viewer does; `TsKeyFrameWatch` is the board's UDP input. Both note when
// the first key frame arrives, on the caller's elapsed timer.

#include "transmit/amf.h"
#include "transmit/rtmp_chunk_stream.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QUdpSocket>

#include <optional>

namespace tolvex::bench {

class RtmpKeyFrameWatch {
public:
    // Starts playing rtmp://127.0.0.1:port/live/name; nginx holds a viewer of
    // a stream that is not published yet until it is.
    RtmpKeyFrameWatch(quint16 port, const QString &name, const QElapsedTimer &clock)
        : m_name(name), m_tcUrl(QStringLiteral("rtmp://127.0.0.1:%1/live").arg(port)), m_clock(clock)
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] { m_socket.write(rtmp::clientHello()); });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { read(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Whether nginx has taken the play: a publish from now on is seen whole.
    bool playing() const { return m_playing; }
    // Milliseconds on the clock when the first key frame came.
    std::optional<double> firstKeyFrameMs() const { return m_keyFrameMs; }

private:
    void send(int chunkStream, std::uint32_t messageStream, const AmfList &values)
    {
        QByteArray payload;
        for (const AmfValue &value : values)
            payload += encodeAmf(value);
        m_socket.write(rtmp::messageChunks(chunkStream, rtmp::type::amf0Command, 0, messageStream, payload));
    }

    void read()
    {
        const QByteArray bytes = m_socket.readAll();
        m_received += bytes.size();
        if (!m_handshaken) {
            m_handshake += bytes;
            const int needed = 1 + 2 * rtmp::handshakeSize;
            if (m_handshake.size() < needed)
                return;
            m_socket.write(rtmp::clientAcknowledgement(QByteArrayView(m_handshake).first(needed)));
            m_handshaken = true;
            m_reader.append(QByteArrayView(m_handshake).sliced(needed));
            send(3, 0, {QStringLiteral("connect"), 1.0,
                        AmfMap{{QStringLiteral("app"), QStringLiteral("live")}, {QStringLiteral("tcUrl"), m_tcUrl}}});
        } else {
            m_reader.append(bytes);
        }
        try {
            while (std::optional<RtmpChunk> chunk = m_reader.next())
                if (chunk->completesMessage)
                    message(*chunk);
        } catch (const std::exception &) {
            m_socket.abort();
            return;
        }
        if (const std::optional<std::uint64_t> count = m_acknowledgements.due(m_received))
            m_socket.write(rtmp::messageChunks(2, rtmp::type::acknowledgement, 0, 0, rtmp::u32(*count)));
    }

    void message(const RtmpChunk &chunk)
    {
        if (chunk.typeId == rtmp::type::windowAcknowledgementSize) {
            m_acknowledgements.setWindow(chunk.message);
        } else if (chunk.typeId == rtmp::type::video) {
            // An AVC key frame's coded picture, not its sequence header.
            if (!m_keyFrameMs && chunk.message.size() > 2 && quint8(chunk.message[0]) == 0x17 && chunk.message[1] == 1)
                m_keyFrameMs = double(m_clock.nsecsElapsed()) / 1e6;
        } else if (chunk.typeId == rtmp::type::amf0Command) {
            const AmfList values = AmfReader(chunk.message).readAll();
            if (values.size() < 2 || !values[0].isString() || !values[1].isNumber())
                return;
            const QString &name = values[0].toString();
            if (name == QStringLiteral("_result") && values[1].toNumber() == 1) {
                send(3, 0, {QStringLiteral("createStream"), 2.0, nullptr});
            } else if (name == QStringLiteral("_result") && values[1].toNumber() == 2 && values.size() >= 4
                       && values[3].isNumber()) {
                send(8, std::uint32_t(values[3].toNumber()), {QStringLiteral("play"), 0.0, nullptr, m_name});
            } else if (name == QStringLiteral("onStatus") && values.size() >= 4 && values[3].isMap()) {
                const AmfValue *code = values[3].toMap().find(QStringLiteral("code"));
                if (code && code->isString() && code->toString() == QStringLiteral("NetStream.Play.Start"))
                    m_playing = true;
            }
        }
    }

    QString m_name;
    QString m_tcUrl;
    const QElapsedTimer &m_clock;
    QTcpSocket m_socket;
    QByteArray m_handshake;
    bool m_handshaken = false;
    RtmpChunkReader m_reader;
    RtmpAcknowledgements m_acknowledgements;
    qint64 m_received = 0;
    bool m_playing = false;
    std::optional<double> m_keyFrameMs;
};

// The board's UDP input: the first transport packet that starts a video PES
// with the random-access indicator set.
class TsKeyFrameWatch {
public:
    explicit TsKeyFrameWatch(const QElapsedTimer &clock) : m_clock(clock)
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] { read(); });
    }
    quint16 port() const { return m_socket.localPort(); }
    std::optional<double> firstKeyFrameMs() const { return m_keyFrameMs; }
    // Forgets what came, for the next transmission.
    void reset() { m_keyFrameMs.reset(); }

private:
    void read()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QByteArray datagram = m_socket.receiveDatagram().data();
            for (qsizetype at = 0; !m_keyFrameMs && at + 188 <= datagram.size(); at += 188)
                if (startsVideoKeyFrame(reinterpret_cast<const quint8 *>(datagram.constData() + at)))
                    m_keyFrameMs = double(m_clock.nsecsElapsed()) / 1e6;
        }
    }

    static bool startsVideoKeyFrame(const quint8 *packet)
    {
        const bool unitStart = packet[0] == 0x47 && (packet[1] & 0x40);
        const bool adaptation = packet[3] & 0x20;
        const bool payload = packet[3] & 0x10;
        if (!unitStart || !adaptation || !payload || packet[4] == 0 || packet[4] > 179 || !(packet[5] & 0x40))
            return false;
        const quint8 *pes = packet + 5 + packet[4];
        return pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[3] & 0xF0) == 0xE0;
    }

    const QElapsedTimer &m_clock;
    QUdpSocket m_socket;
    std::optional<double> m_keyFrameMs;
};

}  // namespace tolvex::bench
