/*
 * Takes an RTMP publisher in on a loopback port, turns its audio and video into a transport stream
 * and sends that to the DVB board as UDP datagrams. Bytes pass from receive() through the
 * handshake and the chunk reader to message(), then through the muxer to send() and drain(). Until
 * one connection has published under the URL that start() returned, several may wait; after that
 * the rest are refused. Connections are looked up by serial, because refuse() destroys them and
 * signals or queued calls may come later. An error of the publisher or the output closes the whole
 * bridge and is reported at most once.
 */
#include "rtmp_ts_bridge.h"

#include "amf.h"

#include <QHostInfo>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <qcoro/qcorosignal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tolvex {

namespace {

using namespace std::chrono_literals;

constexpr auto lookupLimit = 10s;
constexpr std::uint32_t streamId = 1;
// What a connection may send after its handshake and before its publish: a
// few commands; more is no publisher's. Every chunk byte counts, of messages
// not yet complete too, so that a stranger cannot grow our memory.
constexpr qint64 maxStrangerBytes = 65'536;
// What one turn of the event loop reads from a connection: a peer that
// sends faster than its chunks are taken apart, in chunks of one byte at
// worst, must not hold the loop.
constexpr qint64 maxReadPerTurn = 256 * 1024;

const QString closedSentence = QStringLiteral("RTMP transport is closed.");

// Turns the callback of a host lookup, or the end of its time limit on the
// bridge's timers, into one signal that can be awaited: no answer in time
// comes as none.
class HostLookup : public QObject {
    Q_OBJECT

public:
    void start(const QString &host, TimerSource &timers)
    {
        m_id = QHostInfo::lookupHost(host, this, [this](const QHostInfo &info) { emit finished(info); });
        // The timer only asks for the signal, so that the awaiting code,
        // which may end this lookup, does not run inside the timer.
        m_limit = timers.singleShot(lookupLimit, [this] {
            QMetaObject::invokeMethod(this, [this] {
                QHostInfo::abortHostLookup(m_id);
                emit finished(std::nullopt);
            }, Qt::QueuedConnection);
        });
    }

    // Ends the time limit; a late answer is not read.
    void stop()
    {
        m_limit.reset();
        QHostInfo::abortHostLookup(m_id);
        // A call the timer has already queued can still emit, so the receivers are cut off as
        // well.
        disconnect();
    }

signals:
    void finished(const std::optional<QHostInfo> &info);

private:
    int m_id = -1;
    std::unique_ptr<Timer> m_limit;
};

QByteArray number(double value)
{
    return encodeAmf(value);
}

}  // namespace

// Without a clock or a timer source the bridge uses its own m_steady for both.
RtmpTsBridge::RtmpTsBridge(FailureCallback onFailure, bool dataFits, bool rewriteTiming, const Clock *clock,
                           TimerSource *timers, QObject *parent)
    : QObject(parent)
    , m_onFailure(std::move(onFailure))
    , m_dataFits(dataFits)
    , m_rewriteTiming(rewriteTiming)
    , m_clock(clock ? *clock : m_steady)
    , m_timers(timers ? *timers : m_steady)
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
    // QUrl gives -1 for a missing port, so an endpoint without one is refused here rather than cut
    // down to a quint16 below.
    if (endpoint.scheme() != QLatin1String("udp") || endpoint.port() < 0)
        throw MediaFailure(QStringLiteral("DVB UDP bridge requires a UDP endpoint."));
    // Made before the server listens, since message() and emitTransportStream() use the muxer
    // without checking that it exists.
    m_muxer.emplace(hevc, m_rewriteTiming, serviceName);

    // The bridge may be destroyed while the lookup is awaited. After resuming, no member may be
    // touched until this pointer has been checked.
    QPointer<RtmpTsBridge> self(this);
    QList<QHostAddress> addresses;
    if (QHostAddress literal; literal.setAddress(endpoint.host())) {
        addresses = {literal};
    } else {
        // Freed later: the awaited signal is still on the stack when this resumes.
        auto *lookup = new HostLookup;
        const auto release = qScopeGuard([lookup] {
            lookup->stop();
            lookup->deleteLater();
        });
        lookup->start(endpoint.host(), m_timers);
        const std::optional<QHostInfo> info = co_await qCoro(lookup, &HostLookup::finished);
        if (!self)
            throw MediaFailure(closedSentence);
        if (!info)
            throw MediaFailure(QStringLiteral("The DVB board's host name could not be looked up in time."));
        addresses = info->addresses();
    }
    // close() may have run during the lookup. Going on would open sockets that a second close() no
    // longer shuts, as it returns at once.
    if (m_closed)
        throw MediaFailure(closedSentence);
    // drain() fills in an IPv4 socket address, so the first address of that family is taken and
    // the others are passed over.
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
    // A UDP socket is writable nearly all the time, so the notifier stays off until drain() finds
    // the socket blocked; left on, it would fire on every turn of the loop.
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, [this] {
        m_writable->setEnabled(false);
        // An exception must not leave a slot and enter the Qt event loop, so send errors are
        // turned into a failure of the bridge here.
        try {
            drain();
        } catch (...) {
            fail(std::current_exception());
        }
    });

    m_server = new QTcpServer(this);
    // Port 0 lets the system choose a free one; serverPort() below puts it into the returned URL.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw StateError(m_server->errorString());
    m_carouselStart = m_clock.now();
    connect(m_server, &QTcpServer::newConnection, this, &RtmpTsBridge::accept);

    const QString path = QStringLiteral("tolvex/udp/") + LoopbackPublish::randomName();
    // Nothing is awaited between listen() and this line, so no connection can be accepted before
    // the path it is checked against exists.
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
    // The carousel stays without a message when the mux has no room for it, whatever the caller
    // sets.
    if (m_dataFits)
        m_carousel.setMessage(std::move(message));
}

void RtmpTsBridge::close()
{
    if (m_closed)
        return;
    // Set before anything is torn down, so that loops and queued calls that look at the flag stop,
    // and a nested close() returns.
    m_closed = true;
    // refuse() erases the entry it finds, so the list shrinks by one each round and must not be
    // walked with an iterator.
    while (!m_connections.empty())
        refuse(m_connections.back()->serial);
    // The notifier watches the descriptor of the UDP socket and has to be off before that is
    // closed.
    if (m_writable)
        m_writable->setEnabled(false);
    if (m_udp) {
        m_udp->close();
        m_udp->deleteLater();
        // drain() takes a null socket as the sign that there is nothing left to send to.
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
        // Worked out anew for each socket, because receive() at the end of the loop can change the
        // list or close the bridge.
        const bool publisherIn = std::any_of(m_connections.begin(), m_connections.end(),
                                             [](const auto &connection) { return connection->publishing; });
        if (m_closed || publisherIn || m_connections.size() >= maxWaitingConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto connection = std::make_unique<Connection>(
            Connection{m_nextSerial++, socket, Phase::hello, {}, 0, RtmpChunkReader(chunkRules()), {}, {}, false, {}});
        // Copied before the connection is moved into the list. The callbacks capture this number
        // and not a pointer, so one that comes after the connection has gone finds nothing and
        // does no harm.
        const quint64 serial = connection->serial;
        // The timer only asks for the refusal, so that it is not destroyed
        // while it runs.
        connection->publishDeadline = m_timers.singleShot(publishLimit, [this, serial] {
            QMetaObject::invokeMethod(this, [this, serial] { refuse(serial); }, Qt::QueuedConnection);
        });
        m_connections.push_back(std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, serial] { receive(serial); });
        connect(socket, &QTcpSocket::disconnected, this, [this, serial] { connectionGone(serial); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, serial](QAbstractSocket::SocketError error) {
            // When the peer closes normally, the disconnected signal reports it; the other errors
            // are handled here.
            if (error != QAbstractSocket::RemoteHostClosedError)
                connectionGone(serial);
        });
        // Bytes may have arrived before readyRead was connected, and no further signal would
        // announce them.
        receive(serial);
    }
}

RtmpTsBridge::Connection *RtmpTsBridge::find(quint64 serial) const
{
    const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                    [serial](const auto &connection) { return connection->serial == serial; });
    return found == m_connections.end() ? nullptr : found->get();
}

void RtmpTsBridge::receive(quint64 serial)
{
    try {
        Connection *connection = find(serial);
        if (!connection || m_closed || !connection->socket || connection->socket->bytesAvailable() <= 0)
            return;
        const QByteArray bytes = connection->socket->read(maxReadPerTurn);
        if (connection->phase == Phase::chunks) {
            connection->reader.append(bytes);
        } else {
            connection->handshake += bytes;
            handshake(*connection);
        }
        // Tested again rather than joined to the branch above, because handshake() may just have
        // moved on to chunks and handed the reader its surplus bytes.
        if (connection->phase == Phase::chunks) {
            // Taken and waiting bytes count together: 60,000 consumed and 6,000 buffered make
            // 66,000, over the limit of 65,536. The test runs before the new bytes are parsed.
            if (!connection->publishing
                && connection->reader.consumed() + connection->reader.buffered() > maxStrangerBytes) {
                refuse(serial);
                return;
            }
            chunks(*connection);
        }
        // Each step may refuse or close the connection; what is left waits
        // for the next turn of the loop.
        connection = find(serial);
        // readyRead does not come again for bytes already in the socket's buffer, so the rest is
        // asked for here, queued to let other events run in between.
        if (connection && !m_closed && connection->socket && connection->socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, [this, serial] { receive(serial); }, Qt::QueuedConnection);
    } catch (...) {
        fault(serial, std::current_exception());
    }
}

// Takes C0 and C1, then C2, in whatever pieces they arrive. Each return keeps the collected bytes
// for the next call.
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
    // Not an else branch: C2 may have come in the same read as C1, and no new signal would bring
    // the code back here.
    if (connection.handshake.size() < rtmp::handshakeSize)
        return;
    connection.handshakeBytes += rtmp::handshakeSize;
    connection.phase = Phase::chunks;
    // What follows C2 is already the first chunk data. It is copied to the reader before the
    // clear, as the view points into the handshake buffer.
    connection.reader.append(QByteArrayView(connection.handshake).sliced(rtmp::handshakeSize));
    connection.handshake.clear();
}

void RtmpTsBridge::chunks(Connection &connection)
{
    // Stop as soon as a message refused the connection or ended the bridge.
    const quint64 serial = connection.serial;
    // The serial was copied because a message may destroy the connection; the lookup has to
    // succeed before the reference is used again.
    while (find(serial) && !m_closed) {
        const std::optional<RtmpChunk> chunk = connection.reader.next();
        if (!chunk)
            return;
        // The count covers the handshake too, 1,537 + 1,536 = 3,073 bytes, plus the chunks taken.
        // It is sent before message(), after which the connection may no longer exist.
        if (const auto count = connection.acknowledgements.due(connection.handshakeBytes + connection.reader.consumed()))
            control(connection, rtmp::type::acknowledgement, rtmp::u32(*count));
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
            refuse(connection.serial);
            return;
        }
        emitTransportStream(chunk.typeId == rtmp::type::audio ? m_muxer->audio(chunk.timestamp, chunk.message)
                                                             : m_muxer->video(chunk.timestamp, chunk.message));
        break;
    case rtmp::type::amf3Command:
        // An AMF3 command has one leading byte before its AMF0 values, which is skipped; an empty
        // payload has none to skip.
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
    if (name == QLatin1String("connect")) {
        if (!m_publish->acceptsConnect(values)) {
            refuse(connection.serial);
            return;
        }
        // Kept for the later publish command, which is refused if no connect was accepted before
        // it.
        connection.application = LoopbackPublish::connectApplication(values);
        if (connection.socket)
            connection.socket->write(LoopbackPublish::reply(values));
    } else if (name == QLatin1String("createStream") || name == QLatin1String("releaseStream")
               || name == QLatin1String("FCPublish")) {
        if (connection.socket)
            connection.socket->write(LoopbackPublish::reply(values));
    } else if (name == QLatin1String("FCUnpublish") || name == QLatin1String("closeStream")
               || name == QLatin1String("deleteStream")) {
        // Only the publisher can end its own publish.
        if (connection.publishing)
            m_unpublished = true;
    } else if (name == QLatin1String("publish")) {
        const auto stream = LoopbackPublish::streamName(values);
        // The order matters: both optionals are tested before they are dereferenced for the
        // comparison.
        if (!connection.application || !stream || !m_publish->acceptsStream(*connection.application, *stream)) {
            refuse(connection.serial);
            return;
        }
        connection.publishing = true;
        // Without this the deadline would later refuse the connection that is now the publisher.
        connection.publishDeadline.reset();
        // The publisher is in: whoever else is still waiting has no place left.
        for (size_t i = m_connections.size(); i-- > 0;) {
            if (m_connections[i]->serial != connection.serial)
                refuse(m_connections[i]->serial);
        }
        // Stream Begin: event type 0 in two bytes, then the stream id in four, so 00 00 00 00 00
        // 01.
        control(connection, rtmp::type::userControl, QByteArray(2, '\0') + rtmp::u32(streamId));
        write(connection, 5, rtmp::type::amf0Command, streamId,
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

void RtmpTsBridge::refuse(quint64 serial)
{
    // A refused connection ends quietly and frees its place.
    const auto found = std::find_if(m_connections.begin(), m_connections.end(),
                                    [serial](const auto &connection) { return connection->serial == serial; });
    if (found == m_connections.end())
        return;
    if (QTcpSocket *socket = (*found)->socket) {
        // Comes before abort(), whose disconnected signal would otherwise re-enter
        // connectionGone() while the entry is still in the list. The socket is deleted later
        // because this may run inside one of its own signals.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    // Destroys the connection with its reader and timer. Callers holding a reference must return
    // or look the serial up again.
    m_connections.erase(found);
}

void RtmpTsBridge::connectionGone(quint64 serial)
{
    Connection *connection = find(serial);
    if (!connection)
        return;
    // A connection that never published was not the host's: it goes quietly.
    if (!connection->publishing) {
        refuse(serial);
        return;
    }
    try {
        // finish() does nothing but throw; the catch passes its MediaFailure, with the sentence
        // from chunkRules(), on to fail().
        connection->reader.finish();
    } catch (...) {
        fail(std::current_exception());
    }
}

void RtmpTsBridge::fault(quint64 serial, std::exception_ptr error)
{
    // Before its publish a connection is nobody the transmission depends on.
    if (const Connection *connection = find(serial); connection && !connection->publishing) {
        refuse(serial);
        return;
    }
    fail(error);
}

void RtmpTsBridge::fail(std::exception_ptr error)
{
    if (m_closed)
        return;
    // After the publisher has ended its publish, a lost connection is the expected end: the bridge
    // still closes but reports nothing.
    const bool report = !m_unpublished && !m_reported;
    std::optional<MediaFailure> failure;
    // Rethrown to sort it by type: a MediaFailure keeps its own sentence, and anything else gets
    // the general one.
    try {
        std::rethrow_exception(error);
    } catch (const MediaFailure &media) {
        failure = media;
    } catch (...) {
        failure = MediaFailure(QStringLiteral("DVB UDP bridge failed; transmission stopped."));
    }
    // The bridge is closed and m_reported set before the callback runs, so a callback that calls
    // back in finds it ended and cannot trigger a second report. No member is touched afterwards.
    close();
    if (report && m_onFailure) {
        m_reported = true;
        m_onFailure(*failure);
    }
}

void RtmpTsBridge::write(Connection &connection, int chunkStreamId, int typeId, std::uint32_t messageStreamId,
                         const QByteArray &payload)
{
    // Cut at the default chunk size of 128 and stamped with time 0.
    if (connection.socket)
        connection.socket->write(rtmp::messageChunks(chunkStreamId, typeId, 0, messageStreamId, payload));
}

void RtmpTsBridge::control(Connection &connection, int typeId, const QByteArray &payload)
{
    // RTMP carries its protocol control messages on chunk stream 2 and message stream 0.
    write(connection, 2, typeId, 0, payload);
}

void RtmpTsBridge::emitTransportStream(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    for (QByteArray &datagram : datagrams(bytes))
        send(std::move(datagram));
    // Carousel data is held back until the muxer has seen a keyframe. It has no timer of its own
    // and goes out in the wake of media, so it pauses when the publisher does.
    if (!m_muxer->hasFirstKeyframe())
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(m_clock.now() - m_carouselStart);
    // Takes the microseconds since start(), including the wait for the keyframe. What is due goes
    // out as one datagram without passing through datagrams().
    QByteArray due = m_carousel.takeDue(elapsed.count());
    if (!due.isEmpty())
        send(std::move(due));
}

void RtmpTsBridge::send(QByteArray datagram)
{
    // m_queued mirrors the bytes in m_queue: raised here, lowered in drain() and zeroed in
    // close(). Over the limit the exception travels up to receive(), which ends the bridge.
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
    // The address family, port and address form what sendto() expects; port and address go in
    // network byte order.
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
                // The datagram stays at the front, so order is kept and nothing is lost; the
                // notifier calls drain() again once the socket can take more.
                m_writable->setEnabled(true);
                return;
            }
            throw std::system_error(errno, std::generic_category(), "UDP send to the DVB board");
        }
        // The size is taken off before the pop, because `datagram` refers to the front element
        // that the pop destroys.
        m_queued -= datagram.size();
        m_queue.pop_front();
    }
}

}  // namespace tolvex

#include "rtmp_ts_bridge.moc"
