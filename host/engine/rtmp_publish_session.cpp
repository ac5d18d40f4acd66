/*
 * Publishes encoded pictures and sound to an RTMP server over one TCP or TLS socket. The stream
 * object encodes under its lock on the caller's thread and queues the packets to the application's
 * thread, where the session wraps them as FLV messages and writes them out. Set-up is driven by
 * replies: what the server answers decides the next command, until the publish status or a failure
 * wakes the waiting connect. Packets that arrive before publishing has begun are dropped.
 * Afterwards a lost, stalled or overfull connection ends in onLost, which reports it one time.
 */
#include "rtmp_publish_session.h"

#include "amf.h"
#include "foundation/errors.h"

#include <QCoreApplication>
#include <QSslSocket>
#include <QTimer>

#include <QCoroSignal>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <stdexcept>

namespace tolvex {

namespace {

// Each kind of message keeps to a chunk stream of its own. RTMP reserves number 2 for protocol
// control messages such as the chunk size. The publish command is the exception among commands: it
// goes out on 3 + 5 = 8.
constexpr int commandChunkStream = 3;
constexpr int audioChunkStream = 4;
constexpr int videoChunkStream = 6;
constexpr int controlChunkStream = 2;

// An AMF0 command is its values encoded back to back: the name, the transaction number, then the
// arguments. Their order in the list is therefore the order on the wire.
QByteArray commandBytes(const AmfList &values)
{
    QByteArray bytes;
    for (const AmfValue &value : values)
        bytes += encodeAmf(value);
    return bytes;
}

// What the system holds of a TCP connection's outgoing bytes: those the peer
// has not acknowledged yet (sent or not), and all it has acknowledged so far.
struct SystemSendQueue {
    qint64 unacknowledged = 0;
    quint64 acknowledged = 0;
};

// Returns nothing when the socket has no descriptor (Qt gives -1) or the system cannot answer. The
// kernel writes back how much of tcp_info it filled, so the length test keeps a kernel with a
// shorter structure from passing off the zeroed field as a real count.
std::optional<SystemSendQueue> systemSendQueue(qintptr descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    int unacknowledged = 0;
    if (descriptor < 0 || getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked
        || ioctl(int(descriptor), SIOCOUTQ, &unacknowledged) != 0)
        return std::nullopt;
    return SystemSendQueue{unacknowledged, info.tcpi_bytes_acked};
}

// Writes the low 24 bits, highest byte first: 80 becomes 00 00 50. A negative value comes out in
// two's complement, so -40 becomes FF FF D8, the form FLV uses for a signed composition offset.
void appendU24(QByteArray &out, qint64 value)
{
    out.append(char((value >> 16) & 0xFF));
    out.append(char((value >> 8) & 0xFF));
    out.append(char(value & 0xFF));
}

}  // namespace

// Without video settings there is no encoder yet and the frame is dropped. The frame's time goes
// from microseconds to the milliseconds that RTMP counts in. The lock covers only the encoding, so
// it is already free when the packets are posted.
void RtmpPublishStream::acceptVideo(const VideoFrame &frame)
{
    std::vector<EncodedPacket> packets;
    VideoCodec codec;
    {
        QMutexLocker locked(&m_lock);
        if (!m_video)
            return;
        packets = m_video->encode(frame.picture, frame.timeUs / 1000);
        codec = m_video->codec();
    }
    // An encoder with look-ahead may take a picture in and give nothing back yet.
    if (packets.empty())
        return;
    QPointer<RtmpPublishSession> session = m_session;
    // The application object is the context, so the call runs on the main thread, the one that may
    // touch the socket. Queued calls keep their order, which keeps the packets in decoding order.
    // The session may be gone by the time the call runs, hence the weak pointer and the test
    // inside.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [session, codec, packets = std::move(packets)] {
            if (session)
                for (const EncodedPacket &packet : packets)
                    session->sendVideo(codec, packet);
        },
        Qt::QueuedConnection);
}

// Works as acceptVideo does, with the audio encoder. One block may complete no packet or several,
// since the encoder cuts sound into frames of its own length.
void RtmpPublishStream::acceptAudio(const AudioBlock &block)
{
    std::vector<EncodedPacket> packets;
    {
        QMutexLocker locked(&m_lock);
        if (!m_audio)
            return;
        packets = m_audio->encode(block);
    }
    if (packets.empty())
        return;
    QPointer<RtmpPublishSession> session = m_session;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [session, packets = std::move(packets)] {
            if (session)
                for (const EncodedPacket &packet : packets)
                    session->sendAudio(packet);
        },
        Qt::QueuedConnection);
}

// The encoder is built before the lock is taken, so the mixer's thread waits only for the
// exchange. The header reaches the session first, so it is in place before the new encoder can
// produce a packet that depends on it.
QCoro::Task<> RtmpPublishStream::setVideoSettings(VideoEncoderSettings settings)
{
    auto encoder = std::make_unique<VideoEncoder>(settings);
    if (m_session)
        m_session->sendVideoHeader(settings.codec, encoder->configuration());
    QMutexLocker locked(&m_lock);
    m_video = std::move(encoder);
    co_return;
}

QCoro::Task<> RtmpPublishStream::setAudioSettings(AudioEncoderSettings settings)
{
    // The repeater's mix is mono and stays so; DVB's is stereo.
    auto encoder = std::make_unique<AudioEncoder>(settings, settings.downmix ? 1 : 2);
    // As with video, the session must hold the new header before the encoder goes into use.
    if (m_session)
        m_session->sendAudioHeader(encoder->configuration());
    QMutexLocker locked(&m_lock);
    m_audio = std::move(encoder);
    co_return;
}

// Only takes the address apart; nothing is opened until connect. For a path of /live/room/cam the
// application is "live/room" and the stream "cam". With a single segment, or a trailing slash, the
// stream name stays empty unless a query follows, and connect refuses an empty name.
RtmpPublishSession::RtmpPublishSession(QUrl endpoint, QObject *parent)
    : QObject(parent), m_endpoint(std::move(endpoint)), m_stream(std::make_shared<RtmpPublishStream>(this))
{
    // rtmp://host[:port]/application[/more]/stream: the last segment names
    // the stream, the rest the application.
    QString path = m_endpoint.path(QUrl::FullyEncoded);
    while (path.startsWith('/'))
        path.remove(0, 1);
    const qsizetype split = path.lastIndexOf('/');
    m_application = split > 0 ? path.left(split) : path;
    m_streamName = split > 0 ? path.mid(split + 1) : QString();
    // Servers often expect parameters with the stream's name, so the query travels in the publish
    // command and stays out of tcUrl.
    if (m_endpoint.hasQuery())
        m_streamName += "?" + m_endpoint.query(QUrl::FullyEncoded);
    const bool secure = m_endpoint.scheme().toLower() == "rtmps";
    const int port = m_endpoint.port(secure ? 443 : 1935);
    m_tcUrl = QString("%1://%2:%3/%4").arg(m_endpoint.scheme().toLower(), m_endpoint.host()).arg(port).arg(m_application);
    m_progressCheck.setInterval(250);
    QObject::connect(&m_progressCheck, &QTimer::timeout, this, &RtmpPublishSession::checkProgress);
}

RtmpPublishSession::~RtmpPublishSession()
{
    if (m_socket)
        m_socket->abort();
}

// The first reason wins. Tearing down a connection raises further socket errors, and those must
// not replace the cause that connect will report.
void RtmpPublishSession::fail(const QString &why)
{
    if (m_failure.isEmpty())
        m_failure = why;
    settleLater();
}

void RtmpPublishSession::settleLater()
{
    // Once only: the waiting connect resumes through a queued call, and a
    // second one would reach a wait that is already gone. It resumes from
    // the event loop, never inside the socket's own signal.
    if (m_settled)
        return;
    m_settled = true;
    QMetaObject::invokeMethod(this, &RtmpPublishSession::settled, Qt::QueuedConnection);
}

// Opens the socket, then sleeps until the server has accepted the publication, something fails or
// the deadline passes. Apart from a second call or an incomplete address, every failure leaves as
// a MediaFailure after the socket is aborted. The callback is used only for a loss after
// publishing has begun.
QCoro::Task<> RtmpPublishSession::connect(std::function<void()> onDisconnected)
{
    if (m_socket)
        throw std::logic_error("an RTMP session connects once");
    if (m_application.isEmpty() || m_streamName.isEmpty())
        throw MediaFailure("The RTMP address names no application or stream.");
    m_onDisconnected = std::move(onDisconnected);
    const bool secure = m_endpoint.scheme().toLower() == "rtmps";
    const int port = m_endpoint.port(secure ? 443 : 1935);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, this, [this] { fail("The RTMP server did not answer in time."); });
    deadline.start(setupTimeoutMs);
    if (secure) {
        // Peer verification stays on: a certificate that does not verify
        // ends the connection.
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        // The RTMP handshake may start only inside the finished TLS session, so this waits for
        // encrypted; the plain socket below starts at connected.
        QObject::connect(socket, &QSslSocket::encrypted, this, [this] { m_socket->write(rtmp::clientHello()); });
        socket->connectToHostEncrypted(m_endpoint.host(), quint16(port));
    } else {
        m_socket = new QTcpSocket(this);
        QObject::connect(m_socket, &QTcpSocket::connected, this, [this] { m_socket->write(rtmp::clientHello()); });
        m_socket->connectToHost(m_endpoint.host(), quint16(port));
    }
    // Pictures leave as they are encoded: without this the kernel holds a
    // small write back until the previous one is acknowledged, pairing up
    // frames and adding tens of milliseconds on the way to the board. The
    // option only takes once the socket exists.
    QObject::connect(m_socket, &QAbstractSocket::connected, this,
                     [this] { m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    QObject::connect(m_socket, &QTcpSocket::readyRead, this, &RtmpPublishSession::onReadable);
    QObject::connect(m_socket, &QTcpSocket::disconnected, this, &RtmpPublishSession::onLost);
    QObject::connect(m_socket, &QTcpSocket::errorOccurred, this, &RtmpPublishSession::onLost);
    // The socket may already have failed during the calls above. The settled signal is queued, so
    // it cannot have been missed by now, but with a reason already recorded there is nothing left
    // to wait for.
    if (!m_publishing && m_failure.isEmpty())
        co_await qCoro(this, &RtmpPublishSession::settled);
    deadline.stop();
    if (!m_publishing) {
        // Set before the abort, because the abort raises disconnected and this session is
        // finished.
        m_closing = true;
        m_socket->abort();
        throw MediaFailure(m_failure.isEmpty() ? QString("The RTMP server refused the stream.") : m_failure);
    }
    // The stall clock starts with publishing, so time spent on set-up does not count against the
    // peer.
    m_lastProgress.start();
    m_progressCheck.start();
}

// Ends the publication in order and waits for the socket to close, for one second at most. Setting
// m_closing first keeps the loss that follows from being reported as a disconnection.
QCoro::Task<> RtmpPublishSession::close()
{
    m_closing = true;
    m_progressCheck.stop();
    if (!m_socket)
        co_return;
    if (m_publishing && m_socket->state() == QAbstractSocket::ConnectedState) {
        sendCommand(commandChunkStream, m_messageStream, commandBytes({"deleteStream", 0, nullptr, qint64(m_messageStream)}));
        m_socket->flush();
    }
    m_publishing = false;
    m_socket->disconnectFromHost();
    // If the socket is already unconnected, no disconnected signal will come and waiting for it
    // would never end.
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        QTimer bound;
        bound.setSingleShot(true);
        // disconnectFromHost first lets pending data drain, which a silent peer can hold up for
        // long. The abort drops that data and raises disconnected itself, so the wait below ends.
        QObject::connect(&bound, &QTimer::timeout, m_socket, &QTcpSocket::abort);
        bound.start(1000);
        co_await qCoro(m_socket, &QTcpSocket::disconnected);
    }
}

// Reached from disconnected, from errorOccurred and from direct calls after an abort, so often
// more than once for one loss. Before publishing it counts as a failed set-up. Afterwards the
// first call reports the loss and clears m_publishing; later ones end in fail, which wakes nobody
// because the session has already settled.
void RtmpPublishSession::onLost()
{
    if (!m_publishing) {
        fail(m_socket ? "The RTMP connection failed: " + m_socket->errorString() : QString());
        return;
    }
    if (m_closing || m_reported)
        return;
    m_reported = true;
    m_publishing = false;
    if (m_onDisconnected)
        m_onDisconnected();
}

void RtmpPublishSession::checkProgress()
{
    if (!m_publishing || !m_socket)
        return;
    // A peer that acknowledges nothing while data waits for it has stopped
    // taking the stream; left alone, the connection would stay open as long
    // as the system keeps it and the programme would pile up here.
    const std::optional<SystemSendQueue> queue = systemSendQueue(m_socket->socketDescriptor());
    // Adds what Qt still buffers to what the kernel holds unacknowledged; the two do not overlap.
    // If the kernel gives no figures, only Qt's share counts.
    const qint64 waiting = m_socket->bytesToWrite() + (queue ? queue->unacknowledged : 0);
    const std::optional<quint64> acknowledged = queue ? std::optional(queue->acknowledged) : std::nullopt;
    // Any change in the acknowledged total is progress, however small, as is an empty queue. If
    // the total stays at 90000 with 3000 bytes waiting, the clock is left running, and the first
    // check after 5000 ms drops the connection.
    if (waiting == 0 || acknowledged != m_acknowledged) {
        m_acknowledged = acknowledged;
        m_lastProgress.restart();
        return;
    }
    if (m_lastProgress.hasExpired(stallTimeoutMs)) {
        m_socket->abort();
        onLost();
    }
}

// TCP delivers bytes in arbitrary pieces, so the handshake is collected until complete and later
// bytes go to the chunk reader, which yields chunks as they fill up.
void RtmpPublishSession::onReadable()
{
    const QByteArray bytes = m_socket->readAll();
    m_received += bytes.size();
    if (!m_handshaken) {
        m_handshake += bytes;
        // The server's answer is one version byte followed by two blocks of handshakeSize bytes.
        const int needed = 1 + 2 * rtmp::handshakeSize;
        if (m_handshake.size() < needed)
            return;
        if (m_handshake[0] != char(rtmp::version)) {
            fail("The RTMP server speaks another version.");
            return;
        }
        m_socket->write(rtmp::clientAcknowledgement(QByteArrayView(m_handshake).first(needed)));
        m_handshaken = true;
        // The server may send its first chunks straight behind the handshake; they belong to the
        // chunk reader.
        const QByteArray rest = m_handshake.mid(needed);
        m_handshake.clear();
        // The peer must learn the larger chunk size before the first message that uses it, so this
        // goes out ahead of the connect command.
        m_socket->write(rtmp::messageChunks(controlChunkStream, rtmp::type::setChunkSize, 0, 0,
                                            rtmp::u32(quint32(m_chunkSize))));
        AmfMap parameters{{"app", m_application},
                          {"type", "nonprivate"},
                          {"flashVer", "FMLE/3.0"},
                          {"tcUrl", m_tcUrl}};
        sendCommand(commandChunkStream, 0, commandBytes({"connect", 1, parameters}));
        if (rest.isEmpty())
            return;
        m_reader.append(rest);
    } else {
        m_reader.append(bytes);
    }
    try {
        // One read may hold several messages, or only part of one. An exception thrown while a
        // message is decoded in handleMessage is treated like a bad chunk.
        while (std::optional<RtmpChunk> chunk = m_reader.next())
            if (chunk->completesMessage)
                handleMessage(*chunk);
    } catch (const std::exception &) {
        // Said before the socket goes: its closing would otherwise be the
        // reason given.
        fail("The RTMP server sent an invalid chunk.");
        m_socket->abort();
        onLost();
        return;
    }
    // The server may stop sending when its window of received bytes goes unacknowledged. The count
    // covers everything since the connection opened, the handshake included.
    if (const std::optional<std::uint64_t> count = m_acknowledgements.due(m_received))
        m_socket->write(rtmp::messageChunks(controlChunkStream, rtmp::type::acknowledgement, 0, 0, rtmp::u32(*count)));
}

// Advances the set-up by transaction number: 1 is connect, 4 createStream and 5 publish. Replies
// to 2 and 3 are ignored, even errors, since some servers do not know releaseStream and FCPublish.
// Other message types and malformed commands are passed over.
void RtmpPublishSession::handleMessage(const RtmpChunk &chunk)
{
    if (chunk.typeId == rtmp::type::windowAcknowledgementSize) {
        m_acknowledgements.setWindow(chunk.message);
        return;
    }
    if (chunk.typeId != rtmp::type::amf0Command)
        return;
    const AmfList values = AmfReader(chunk.message).readAll();
    if (values.size() < 2 || !values[0].isString())
        return;
    const QString &name = values[0].toString();
    const double transaction = values[1].isNumber() ? values[1].toNumber() : 0;
    if (name == "_result" && transaction == 1) {
        sendCommand(commandChunkStream, 0, commandBytes({"releaseStream", 2, nullptr, m_streamName}));
        sendCommand(commandChunkStream, 0, commandBytes({"FCPublish", 3, nullptr, m_streamName}));
        sendCommand(commandChunkStream, 0, commandBytes({"createStream", 4, nullptr}));
    } else if (name == "_result" && transaction == 4) {
        if (values.size() < 4 || !values[3].isNumber()) {
            fail("The RTMP server gave no stream.");
            return;
        }
        const double id = values[3].toNumber();
        // Written as a negated range so that NaN fails too. Converting a double outside the range
        // of 32 bits would be undefined.
        if (!(id >= 0 && id < 4294967296.0)) {
            fail("The RTMP server gave no stream.");
            return;
        }
        m_messageStream = std::uint32_t(id);
        sendCommand(commandChunkStream + 5, m_messageStream, commandBytes({"publish", 5, nullptr, m_streamName, "live"}));
    } else if (name == "_error" && (transaction == 1 || transaction == 4 || transaction == 5)) {
        fail("The RTMP server refused the stream.");
    } else if (name == "onStatus" && values.size() >= 4 && values[3].isMap()) {
        const AmfValue *code = values[3].toMap().find("code");
        const AmfValue *level = values[3].toMap().find("level");
        // This status, not a reply to transaction 5, is what opens the way for media.
        if (code && code->isString() && code->toString() == "NetStream.Publish.Start") {
            m_publishing = true;
            settleLater();
        } else if (level && level->isString() && level->toString() == "error") {
            if (m_publishing) {
                // The abort raises disconnected, and onLost then reports the loss to the owner.
                m_socket->abort();
            } else {
                fail("The RTMP server refused the stream.");
            }
        }
    }
}

void RtmpPublishSession::sendCommand(int chunkStreamId, std::uint32_t messageStream, const QByteArray &payload)
{
    m_socket->write(rtmp::messageChunks(chunkStreamId, rtmp::type::amf0Command, 0, messageStream, payload, m_chunkSize));
}

// The first time given becomes zero for audio and video alike, which keeps them in step. After a
// start at 5000, the time 5040 gives 40 and 4980 gives nothing.
std::optional<qint64> RtmpMessageClock::stamp(qint64 timeMs)
{
    if (!m_startMs)
        m_startMs = timeMs;
    if (timeMs < *m_startMs)
        return std::nullopt;
    return timeMs - *m_startMs;
}

void RtmpPublishSession::sendMedia(int typeId, qint64 timeMs, const QByteArray &payload)
{
    if (!m_publishing || !m_socket)
        return;
    const int chunkStream = typeId == rtmp::type::video ? videoChunkStream : audioChunkStream;
    m_socket->write(rtmp::messageChunks(chunkStream, typeId, timeMs, m_messageStream, payload, m_chunkSize));
    // The socket buffers without limit, so a link slower than the stream would otherwise use ever
    // more memory.
    if (m_socket->bytesToWrite() > maxPendingBytes) {
        m_socket->abort();
        onLost();
    }
}

// Only stores the header; sendVideo sends it ahead of the next picture. That way it can be set
// before publishing starts, and a change of settings makes the new header go out again.
void RtmpPublishSession::sendVideoHeader(VideoCodec codec, const QByteArray &configuration)
{
    QByteArray payload;
    if (codec == VideoCodec::hevc) {
        payload.append(char(0x80 | (1 << 4) | 0));  // enhanced, key frame, sequence start
        payload.append("hvc1");
    } else {
        // 0x17 is a key frame (1) in H.264 (7). The zero byte marks a sequence header, whose
        // composition offset is zero.
        payload.append(char(0x17));
        payload.append(char(0));
        appendU24(payload, 0);
    }
    payload.append(configuration);
    m_videoHeader = payload;
    m_videoHeaderSent = false;
}

void RtmpPublishSession::sendAudioHeader(const QByteArray &configuration)
{
    QByteArray payload;
    // 0xAF announces AAC. Its rate and channel bits are fixed for AAC in FLV, and receivers take
    // the real values from the configuration. The next byte is 0 for the configuration and 1 for
    // coded sound.
    payload.append(char(0xAF));
    payload.append(char(0));
    payload.append(configuration);
    m_audioHeader = payload;
    m_audioHeaderSent = false;
}

void RtmpPublishSession::sendVideo(VideoCodec codec, const EncodedPacket &packet)
{
    if (!m_publishing)
        return;
    // A decoder cannot start on a picture that refers to earlier ones, so everything before the
    // first key frame is dropped. This stands before the clock, so a dropped picture does not set
    // the start time.
    if (!m_keySeen && !packet.key)
        return;
    m_keySeen = true;
    // Pictures an encoder's look-ahead still held when sound began go out at
    // the start rather than leave the stream without its key frame.
    const qint64 dts = m_clock.stamp(packet.dtsMs).value_or(0);
    if (!m_videoHeaderSent) {
        sendMedia(rtmp::type::video, dts, m_videoHeader);
        m_videoHeaderSent = true;
    }
    // Messages carry the decoding time; the offset tells when to show the picture. Decoded at 40
    // and shown at 120, it is 80.
    const qint64 composition = packet.ptsMs - packet.dtsMs;
    QByteArray payload;
    if (codec == VideoCodec::hevc) {
        // A key frame gives 0x91, any other 0xA1; the low 1 says that a composition offset
        // follows.
        payload.append(char(0x80 | ((packet.key ? 1 : 2) << 4) | 1));  // coded frames
        payload.append("hvc1");
        appendU24(payload, composition);
    } else {
        payload.append(char(packet.key ? 0x17 : 0x27));
        payload.append(char(1));
        appendU24(payload, composition);
    }
    payload.append(packet.data);
    sendMedia(rtmp::type::video, dts, payload);
}

// Sound from before the common start is dropped, whereas sendVideo moves such pictures to zero.
// The header takes the time of the first packet that is really sent.
void RtmpPublishSession::sendAudio(const EncodedPacket &packet)
{
    if (!m_publishing)
        return;
    const std::optional<qint64> time = m_clock.stamp(packet.dtsMs);
    if (!time)
        return;
    if (!m_audioHeaderSent) {
        sendMedia(rtmp::type::audio, *time, m_audioHeader);
        m_audioHeaderSent = true;
    }
    QByteArray payload;
    payload.append(char(0xAF));
    payload.append(char(1));
    payload.append(packet.data);
    sendMedia(rtmp::type::audio, *time, payload);
}

QCoro::Task<> RtmpSessionRegistry::registerRtmp()
{
    m_registered = true;
    co_return;
}

// Gives a null pointer, not an exception, for another scheme or before registerRtmp has run. The
// session it returns is not connected yet.
QCoro::Task<std::shared_ptr<RtmpSession>> RtmpSessionRegistry::publishingSession(QUrl endpoint)
{
    const QString scheme = endpoint.scheme().toLower();
    if (!m_registered || (scheme != "rtmp" && scheme != "rtmps"))
        co_return std::shared_ptr<RtmpSession>();
    co_return std::shared_ptr<RtmpSession>(std::make_shared<RtmpPublishSession>(endpoint));
}

}  // namespace tolvex
