#include "rtmp_ts_bridge.h"

#include "amf.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <qcoro/qcorosignal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace tolvex {

namespace {

using namespace std::chrono_literals;

constexpr auto lookupLimit = 10s;
constexpr std::uint32_t streamId = 1;

const QString closedSentence = QStringLiteral("RTMP transport is closed.");

// Turns the callback of a host lookup into a signal that can be awaited with
// a time limit.
class HostLookup : public QObject {
    Q_OBJECT

public:
    void start(const QString &host)
    {
        QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) { emit found(info); });
    }

signals:
    void found(const QHostInfo &info);
};

QByteArray number(double value)
{
    return encodeAmf(value);
}

}  // namespace

RtmpTsBridge::RtmpTsBridge(FailureCallback onFailure, bool dataFits, bool rewriteTiming, const Clock *clock,
                           QObject *parent)
    : QObject(parent)
    , m_onFailure(std::move(onFailure))
    , m_dataFits(dataFits)
    , m_rewriteTiming(rewriteTiming)
    , m_clock(clock ? *clock : m_steady)
{
}

RtmpTsBridge::~RtmpTsBridge()
{
    close();
}

RtmpChunkRules RtmpTsBridge::chunkRules()
{
    RtmpChunkRules rules;
    rules.maxMessageLength = 4'194'304;
    rules.maxChunkStreams = maxChunkStreams;
    rules.maxChunkSize = 16'777'216;
    rules.fourByteChunkSize = true;
    rules.endOfStream = QStringLiteral("RTMP publisher closed the connection.");
    return rules;
}

QCoro::Task<QUrl> RtmpTsBridge::start(QUrl endpoint, bool hevc, QString serviceName)
{
    if (endpoint.scheme() != QLatin1String("udp") || endpoint.port() < 0)
        throw MediaFailure(QStringLiteral("DVB UDP bridge requires a UDP endpoint."));
    m_muxer.emplace(hevc, m_rewriteTiming, serviceName);

    QPointer<RtmpTsBridge> self(this);
    QList<QHostAddress> addresses;
    if (QHostAddress literal; literal.setAddress(endpoint.host())) {
        addresses = {literal};
    } else {
        HostLookup lookup;
        lookup.start(endpoint.host());
        const auto info = co_await qCoro(&lookup, &HostLookup::found, lookupLimit);
        if (!self)
            throw MediaFailure(closedSentence);
        if (info)
            addresses = info->addresses();
    }
    if (m_closed)
        throw MediaFailure(closedSentence);
    const auto ipv4 = std::find_if(addresses.begin(), addresses.end(), [](const QHostAddress &address) {
        return address.protocol() == QAbstractSocket::IPv4Protocol;
    });
    if (ipv4 == addresses.end())
        throw MediaFailure(QStringLiteral("The DVB board has no IPv4 address for UDP."));
    m_board = *ipv4;
    m_boardPort = static_cast<quint16>(endpoint.port());

    m_udp = new QUdpSocket(this);
    if (!m_udp->bind(QHostAddress::AnyIPv4, 0))
        throw StateError(m_udp->errorString());
    m_writable = new QSocketNotifier(m_udp->socketDescriptor(), QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, [this] {
        m_writable->setEnabled(false);
        try {
            drain();
        } catch (...) {
            fail(std::current_exception());
        }
    });

    m_server = new QTcpServer(this);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw StateError(m_server->errorString());
    m_carouselStart = m_clock.now();
    connect(m_server, &QTcpServer::newConnection, this, &RtmpTsBridge::accept);

    const QString path = QStringLiteral("tolvex/udp/") + LoopbackPublish::randomName();
    m_publish.emplace(path);
    QUrl uri;
    uri.setScheme(QStringLiteral("rtmp"));
    uri.setHost(QStringLiteral("127.0.0.1"));
    uri.setPort(m_server->serverPort());
    uri.setPath(QLatin1Char('/') + path);
    co_return uri;
}

void RtmpTsBridge::setMessage(std::optional<BroadcastMessage> message)
{
    if (m_dataFits)
        m_carousel.setMessage(std::move(message));
}

void RtmpTsBridge::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_connection && m_connection->socket) {
        m_connection->socket->disconnect(this);
        m_connection->socket->abort();
        m_connection->socket->deleteLater();
    }
    m_connection.reset();
    if (m_writable)
        m_writable->setEnabled(false);
    if (m_udp) {
        m_udp->close();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    m_queue.clear();
    m_queued = 0;
    if (m_server)
        m_server->close();
}

QList<QByteArray> RtmpTsBridge::datagrams(QByteArrayView transportStream)
{
    QList<QByteArray> out;
    for (qsizetype at = 0; at < transportStream.size(); at += datagramSize)
        out.append(transportStream.sliced(at, std::min(datagramSize, transportStream.size() - at)).toByteArray());
    return out;
}

void RtmpTsBridge::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_closed || m_connection) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_connection.emplace(Connection{socket, Phase::hello, {}, 0, RtmpChunkReader(chunkRules()), {}, {}, false});
        connect(socket, &QTcpSocket::readyRead, this, &RtmpTsBridge::receive);
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { publisherGone(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
            if (error != QAbstractSocket::RemoteHostClosedError)
                publisherGone(socket);
        });
        receive();
    }
}

void RtmpTsBridge::receive()
{
    try {
        // Each step may refuse or close the connection; check it is still there.
        while (m_connection && m_connection->socket && m_connection->socket->bytesAvailable() > 0) {
            Connection &connection = *m_connection;
            const QByteArray bytes = connection.socket->readAll();
            if (connection.phase == Phase::chunks) {
                connection.reader.append(bytes);
                chunks(connection);
            } else {
                connection.handshake += bytes;
                handshake(connection);
            }
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

void RtmpTsBridge::handshake(Connection &connection)
{
    constexpr qsizetype helloSize = 1 + rtmp::handshakeSize;
    if (connection.phase == Phase::hello) {
        if (connection.handshake.size() < helloSize)
            return;
        connection.socket->write(rtmp::serverHandshake(QByteArrayView(connection.handshake).first(helloSize)));
        connection.socket->flush();
        connection.handshake.remove(0, helloSize);
        connection.handshakeBytes += helloSize;
        connection.phase = Phase::acknowledgement;
    }
    if (connection.handshake.size() < rtmp::handshakeSize)
        return;
    connection.handshakeBytes += rtmp::handshakeSize;
    connection.phase = Phase::chunks;
    connection.reader.append(QByteArrayView(connection.handshake).sliced(rtmp::handshakeSize));
    connection.handshake.clear();
    chunks(connection);
}

void RtmpTsBridge::chunks(Connection &connection)
{
    // Stop as soon as a message refused the connection or ended the bridge.
    while (m_connection && &*m_connection == &connection && !m_closed) {
        const std::optional<RtmpChunk> chunk = connection.reader.next();
        if (!chunk)
            return;
        if (const auto count = connection.acknowledgements.due(connection.handshakeBytes + connection.reader.consumed()))
            control(rtmp::type::acknowledgement, rtmp::u32(*count));
        if (chunk->completesMessage)
            message(connection, *chunk);
    }
}

void RtmpTsBridge::message(Connection &connection, const RtmpChunk &chunk)
{
    switch (chunk.typeId) {
    case rtmp::type::windowAcknowledgementSize:
        connection.acknowledgements.setWindow(chunk.message);
        break;
    case rtmp::type::audio:
    case rtmp::type::video:
        // Media from anyone but the publisher the bridge handed its URL to
        // never reaches the transmitter.
        if (!connection.publishing) {
            refuse();
            return;
        }
        emitTransportStream(chunk.typeId == rtmp::type::audio ? m_muxer->audio(chunk.timestamp, chunk.message)
                                                             : m_muxer->video(chunk.timestamp, chunk.message));
        break;
    case rtmp::type::amf3Command:
        if (!chunk.message.isEmpty())
            command(connection, chunk.message.sliced(1));
        break;
    case rtmp::type::amf0Command:
        command(connection, chunk.message);
        break;
    default:
        // Set Chunk Size took effect in the reader; stream metadata and the
        // rest carry nothing the bridge needs.
        break;
    }
}

void RtmpTsBridge::command(Connection &connection, const QByteArray &payload)
{
    const AmfList values = AmfReader(payload).readAll();
    if (values.empty() || !values[0].isString())
        return;
    const QString &name = values[0].toString();
    const double transaction = values.size() > 1 && values[1].isNumber() ? values[1].toNumber() : 0;
    const auto result = [&](QByteArray tail) {
        write(3, rtmp::type::amf0Command, 0, encodeAmf(QStringLiteral("_result")) + number(transaction) + tail);
    };

    if (name == QLatin1String("connect")) {
        if (!m_publish->acceptsConnect(values)) {
            refuse();
            return;
        }
        connection.application = LoopbackPublish::connectApplication(values);
        control(rtmp::type::windowAcknowledgementSize, rtmp::u32(rtmp::defaultWindow));
        control(rtmp::type::setPeerBandwidth, rtmp::u32(rtmp::defaultWindow) + QByteArray(1, char(2)));
        result(encodeAmf(AmfMap{{QStringLiteral("fmsVer"), QStringLiteral("FMS/3,0,1,123")},
                                {QStringLiteral("capabilities"), 31}})
               + encodeAmf(AmfMap{{QStringLiteral("level"), QStringLiteral("status")},
                                  {QStringLiteral("code"), QStringLiteral("NetConnection.Connect.Success")},
                                  {QStringLiteral("description"), QStringLiteral("Connection succeeded.")},
                                  {QStringLiteral("objectEncoding"), 0}}));
    } else if (name == QLatin1String("createStream")) {
        result(encodeAmf(nullptr) + number(streamId));
    } else if (name == QLatin1String("releaseStream") || name == QLatin1String("FCPublish")) {
        if (transaction != 0)
            result(encodeAmf(nullptr));
    } else if (name == QLatin1String("FCUnpublish") || name == QLatin1String("closeStream")
               || name == QLatin1String("deleteStream")) {
        m_unpublished = true;
    } else if (name == QLatin1String("publish")) {
        const auto stream = LoopbackPublish::streamName(values);
        if (!connection.application || !stream || !m_publish->acceptsStream(*connection.application, *stream)) {
            refuse();
            return;
        }
        connection.publishing = true;
        control(rtmp::type::userControl, QByteArray(2, '\0') + rtmp::u32(streamId));
        write(5, rtmp::type::amf0Command, streamId,
              encodeAmf(QStringLiteral("onStatus")) + number(0) + encodeAmf(nullptr)
                  + encodeAmf(AmfMap{{QStringLiteral("level"), QStringLiteral("status")},
                                     {QStringLiteral("code"), QStringLiteral("NetStream.Publish.Start")},
                                     {QStringLiteral("description"), QStringLiteral("Publishing to DVB UDP.")}}));
    } else {
        return;
    }
    if (connection.socket)
        connection.socket->flush();
}

void RtmpTsBridge::refuse()
{
    // A refused connection ends quietly and frees the place for the publisher.
    if (!m_connection)
        return;
    if (QTcpSocket *socket = m_connection->socket) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_connection.reset();
}

void RtmpTsBridge::publisherGone(QTcpSocket *socket)
{
    if (!m_connection || m_connection->socket != socket)
        return;
    // A connection that never published was not the host's: it goes quietly.
    if (!m_connection->publishing) {
        refuse();
        return;
    }
    try {
        m_connection->reader.finish();
    } catch (...) {
        fail(std::current_exception());
    }
}

void RtmpTsBridge::fail(std::exception_ptr error)
{
    if (m_closed)
        return;
    const bool report = !m_unpublished && !m_reported;
    std::optional<MediaFailure> failure;
    try {
        std::rethrow_exception(error);
    } catch (const MediaFailure &media) {
        failure = media;
    } catch (...) {
        failure = MediaFailure(QStringLiteral("DVB UDP bridge failed; transmission stopped."));
    }
    close();
    if (report && m_onFailure) {
        m_reported = true;
        m_onFailure(*failure);
    }
}

void RtmpTsBridge::write(int chunkStreamId, int typeId, std::uint32_t messageStreamId, const QByteArray &payload)
{
    if (m_connection && m_connection->socket)
        m_connection->socket->write(rtmp::messageChunks(chunkStreamId, typeId, 0, messageStreamId, payload));
}

void RtmpTsBridge::control(int typeId, const QByteArray &payload)
{
    write(2, typeId, 0, payload);
}

void RtmpTsBridge::emitTransportStream(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    for (QByteArray &datagram : datagrams(bytes))
        send(std::move(datagram));
    if (!m_muxer->hasFirstKeyframe())
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(m_clock.now() - m_carouselStart);
    QByteArray due = m_carousel.takeDue(elapsed.count());
    if (!due.isEmpty())
        send(std::move(due));
}

void RtmpTsBridge::send(QByteArray datagram)
{
    m_queued += datagram.size();
    m_queue.push_back(std::move(datagram));
    if (m_queued > maxQueuedBytes)
        throw MediaFailure(QStringLiteral("DVB UDP output stalled; transmission stopped."));
    drain();
}

void RtmpTsBridge::drain()
{
    if (!m_udp)
        return;
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(m_boardPort);
    board.sin_addr.s_addr = htonl(m_board.toIPv4Address());
    const int descriptor = static_cast<int>(m_udp->socketDescriptor());
    while (!m_queue.empty()) {
        const QByteArray &datagram = m_queue.front();
        // Sent directly so that "would block" is told apart from a real error.
        const ssize_t sent = ::sendto(descriptor, datagram.constData(), datagram.size(), MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr *>(&board), sizeof board);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) {
                m_writable->setEnabled(true);
                return;
            }
            throw std::system_error(errno, std::generic_category(), "UDP send to the DVB board");
        }
        m_queued -= datagram.size();
        m_queue.pop_front();
    }
}

}  // namespace tolvex

#include "rtmp_ts_bridge.moc"
