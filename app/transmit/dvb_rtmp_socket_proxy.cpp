/*
 * Stands between a publisher on this machine and a remote RTMP endpoint, and lets the stream out
 * at a limited rate, media no earlier than its timestamps call for. start listens on loopback and
 * returns an address with a random stream name. Connections wait in m_waiting, where greet answers
 * them locally, until one publishes under that name and becomes m_connection. Then the endpoint is
 * dialled, the chunks held so far go first, and pump moves one chunk at a time while fromBoard
 * carries answers back. fail reports one failure to the owner and closes the proxy for good.
 */
#include "dvb_rtmp_socket_proxy.h"

#include "amf.h"

#include "foundation/app_log.h"
#include "foundation/checked_number.h"

#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

namespace tolvex {

namespace {

using namespace std::chrono_literals;

constexpr auto handshakeFlushLimit = 10s;
constexpr auto pieceFlushLimit = 200ms;
constexpr qint64 publisherReadBuffer = 1 << 20;
// What a connection may send before its publish: a few commands and control
// messages; more is no publisher's. It counts every chunk byte, of messages
// not yet complete too, so that a stranger cannot grow our memory.
constexpr qsizetype maxHeldBytes = 65'536;
// Chunk streams a connection may use; the host's publisher uses a handful.
constexpr int maxChunkStreams = 64;

const QString closedSentence = QStringLiteral("RTMP transport is closed.");

// Rounds up, for a numerator of 0 or more and a positive denominator: 7 over 2 gives 4.
std::int64_t ceilDiv(std::int64_t numerator, std::int64_t denominator)
{
    return (numerator + denominator - 1) / denominator;
}

// Audio or video that carries coded media, as opposed to sequence headers.
bool isMediaFrame(const RtmpChunk &chunk, bool hevc)
{
    if ((chunk.typeId != rtmp::type::audio && chunk.typeId != rtmp::type::video) || chunk.messagePrefix.size() < 2)
        return false;
    const auto first = static_cast<unsigned char>(chunk.messagePrefix[0]);
    // In this layout the high bit marks the newer header and the low four bits name the packet
    // type. A first byte of 0x91 has the bit set and type 1, so it is media; 0x90 has type 0 and
    // is not.
    if (chunk.typeId == rtmp::type::video && hevc) {
        const int packetType = first & 0x0F;
        return (first & 0x80) && (packetType == 1 || packetType == 3);
    }
    return chunk.messagePrefix[1] == 1;
}

bool isKeyframe(const RtmpChunk &chunk)
{
    // The mask drops the high bit, so 0x17 and 0x91 both give 1. The first byte is read without a
    // size check: prepare asks this only after isMediaFrame has found two bytes.
    return chunk.typeId == rtmp::type::video && ((static_cast<unsigned char>(chunk.messagePrefix[0]) >> 4) & 7) == 1;
}

// What the board sends back: small messages, in chunks of any size it sets.
RtmpChunkRules boardRules()
{
    RtmpChunkRules rules = serverReplyRules();
    rules.endOfStream = QStringLiteral("DVB RTMP peer disconnected.");
    return rules;
}

RtmpChunkRules chunkRules()
{
    RtmpChunkRules rules;
    rules.maxMessageLength = DvbRtmpSocketProxy::maxMessageLength;
    rules.maxChunkStreams = maxChunkStreams;
    rules.maxChunkSize = 65'536;
    rules.endOfStream = QStringLiteral("RTMP peer closed the connection.");
    return rules;
}

}  // namespace

std::int64_t DvbPacer::rate(std::int64_t videoBitrate, std::int64_t audioBitrate)
{
    // Twice the two bitrates plus 2 percent, rounded up. 4,000,000 and 128,000 make 4,210,560 with
    // the 2 percent, so the rate is 8,421,120 bits a second.
    return 2 * ceilDiv(102 * (videoBitrate + audioBitrate), 100);
}

// m_rate is at least 1, so the divisions by it cannot fail on a zero bitrate. m_burstUs is worked
// out from it, so the class has to declare m_rate first.
DvbPacer::DvbPacer(std::int64_t rate)
    : m_rate(std::max<std::int64_t>(1, rate))
    , m_burstUs(ceilDiv(pieceSize * 8 * 1'000'000, m_rate))
{
}

void DvbPacer::sent(qsizetype length, std::int64_t nowUs)
{
    // Idle time earns at most one burst. After a long pause the time counts from nowUs -
    // m_burstUs, and a full piece costs exactly m_burstUs, so the next piece may follow at once
    // and the one after that waits. At 8,000,000 bits a second, 1,000 bytes cost 1,000
    // microseconds.
    m_nextSendUs = std::max(m_nextSendUs, nowUs - m_burstUs) + ceilDiv(std::int64_t(length) * 8'000'000, m_rate);
}

std::optional<std::int64_t> mediaDueUs(std::int64_t timestampMs, std::int64_t firstKeyframeMs)
{
    // Both steps are checked, so a timestamp that does not fit gives nothing instead of a wrong
    // time. A frame stamped before the keyframe gets a negative time and is due at once.
    const auto sinceKeyframe = checkedSubtract(timestampMs, firstKeyframeMs);
    return sinceKeyframe ? checkedMultiply(*sinceKeyframe, 1000) : std::nullopt;
}

void DvbLateness::check(std::int64_t dueUs, std::int64_t nowUs)
{
    const std::int64_t lag = nowUs - dueUs;
    // Up to 300 ms late is tolerated and ends a lag. Beyond 1 s the check throws at once; in
    // between, it throws when no chunk came within 300 ms for more than 2 s. A lag of 400 ms first
    // seen at 5 s and still there at 7.1 s throws.
    if (lag <= 300'000) {
        m_lagStartUs.reset();
        return;
    }
    if (!m_lagStartUs)
        m_lagStartUs = nowUs;
    if (lag > 1'000'000 || nowUs - *m_lagStartUs > 2'000'000)
        throw MediaFailure(QStringLiteral("DVB output fell more than 300 ms behind; transmission stopped."));
}

// One publisher socket and, after admission, its socket to the endpoint. It starts in m_waiting
// and moves to m_connection. Callbacks carry the serial or compare the upstream pointer instead of
// holding on to the object, because it may be gone when they run.
struct DvbRtmpSocketProxy::Connection {
    enum class Phase { hello, acknowledgement, chunks };
    enum class Board { none, hello, ready };

    quint64 serial = 0;
    QPointer<QTcpSocket> publisher;
    QPointer<QTcpSocket> upstream;
    bool publisherEnded = false;
    Phase phase = Phase::hello;  // of the publisher's handshake with the proxy
    QByteArray handshake;
    RtmpChunkReader reader{chunkRules()};
    std::optional<QString> application;
    bool publishing = false;
    // What the board is to hear once the publish is handed out: the
    // publisher's chunks up to it, names put back.
    QByteArray held;
    std::unique_ptr<Timer> publishDeadline;

    // The board's side: its handshake, then its messages. Until it answered
    // the publish, its answers to what the proxy already answered are dropped.
    Board board = Board::none;
    QByteArray boardHello;
    RtmpChunkReader boardReader{boardRules()};
    bool boardAnsweredPublish = false;

    // The chunk on its way to the board.
    bool sending = false;
    QByteArray wire;
    qsizetype sent = 0;
    // Set for a media chunk until its time has come; other chunks go as soon as the rate allows.
    std::optional<std::int64_t> dueUs;

    bool flushing = false;
    std::unique_ptr<Timer> wake;
    std::unique_ptr<Timer> flushLimit;

    ~Connection()
    {
        for (QTcpSocket *socket : {publisher.data(), upstream.data()}) {
            if (socket) {
                // abort can emit disconnected; cut off first, the signal cannot call back into the
                // proxy while this object is being destroyed. Deletion is deferred, since this may
                // run inside one of the socket's own signals.
                socket->disconnect();
                socket->abort();
                socket->deleteLater();
            }
        }
    }
};

DvbRtmpSocketProxy::DvbRtmpSocketProxy(FailureCallback onFailure, bool rewriteTiming, const Clock *clock,
                                       TimerSource *timers, QObject *parent)
    : QObject(parent)
    , m_onFailure(std::move(onFailure))
    , m_clock(clock ? *clock : m_steady)
    , m_timers(timers ? *timers : m_steady)
{
    // With m_timing set, video messages are collected whole and rewritten in prepare; without it
    // their chunks pass through as they came.
    if (rewriteTiming)
        m_timing.emplace();
}

DvbRtmpSocketProxy::~DvbRtmpSocketProxy()
{
    close();
}

QUrl DvbRtmpSocketProxy::start(const Transmission &transmission)
{
    if (m_closed)
        throw MediaFailure(closedSentence);
    m_transmission = transmission;
    m_pacer.emplace(DvbPacer::rate(transmission.videoBitrate, transmission.audioBitrate));

    m_server = new QTcpServer(this);
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        throw StateError(m_server->errorString());
    connect(m_server, &QTcpServer::newConnection, this, &DvbRtmpSocketProxy::accept);

    // The board's path keeps its application; its last segment, the stream
    // name, is handed out as a random one and put back on the way.
    QString boardPath = transmission.endpoint.path();
    // For an endpoint path of /live/room/key the application is live/room, m_boardStreamPath is
    // live/room/key, and the publisher gets live/room/ with a random name.
    if (boardPath.startsWith(QLatin1Char('/')))
        boardPath.remove(0, 1);
    const qsizetype lastSlash = boardPath.lastIndexOf(QLatin1Char('/'));
    const QString application = lastSlash < 0 ? boardPath : boardPath.left(lastSlash);
    m_boardStreamPath = boardPath;
    m_publish.emplace(application + QLatin1Char('/') + LoopbackPublish::randomName());

    // Copied from the endpoint so that its query stays. The scheme is plain rtmp even for an rtmps
    // endpoint: TLS is spoken on the upstream side.
    QUrl uri = transmission.endpoint;
    uri.setScheme(QStringLiteral("rtmp"));
    uri.setHost(QStringLiteral("127.0.0.1"));
    uri.setPort(m_server->serverPort());
    uri.setPath(QLatin1Char('/') + m_publish->path());
    return uri;
}

void DvbRtmpSocketProxy::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_waiting.clear();
    m_connection.reset();
    if (m_server)
        m_server->close();
}

void DvbRtmpSocketProxy::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_closed || m_connection || m_waiting.size() >= maxWaitingConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        // Unread bytes stay in the kernel, so a publisher ahead of the
        // schedule is held back by TCP rather than by our memory.
        socket->setReadBufferSize(publisherReadBuffer);
        auto connection = std::make_unique<Connection>();
        const quint64 serial = m_nextSerial++;
        connection->serial = serial;
        connection->publisher = socket;
        // The timer only asks for the drop, so that it is not destroyed while it runs.
        connection->publishDeadline = m_timers.singleShot(publishLimit, [this, serial] {
            QMetaObject::invokeMethod(this, [this, serial] { drop(serial); }, Qt::QueuedConnection);
        });
        m_waiting.push_back(std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, serial] {
            // After admission the same socket feeds pump; until then its bytes are for greet.
            if (m_connection && m_connection->serial == serial)
                pump();
            else
                greet(serial);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, serial] {
            if (m_connection && m_connection->serial == serial) {
                m_connection->publisherEnded = true;
                pump();
            } else {
                drop(serial);
            }
        });
        greet(serial);
    }
}

void DvbRtmpSocketProxy::greet(quint64 serial)
{
    const auto waiting = [this, serial]() -> Connection * {
        for (const auto &connection : m_waiting) {
            if (connection->serial == serial)
                return connection.get();
        }
        return nullptr;
    };
    try {
        // Each step may drop or admit the connection; check it still waits.
        while (Connection *connection = waiting()) {
            QTcpSocket *publisher = connection->publisher;
            if (m_closed || !publisher)
                return;
            if (connection->phase != Connection::Phase::chunks) {
                const bool hello = connection->phase == Connection::Phase::hello;
                const qsizetype need = hello ? 1 + rtmp::handshakeSize : rtmp::handshakeSize;
                // Reads exactly the rest of this step: 1,537 bytes for the hello, 1,536 for the
                // acknowledgement. Chunk bytes that follow stay in the socket for the reader.
                connection->handshake += publisher->read(need - connection->handshake.size());
                if (connection->handshake.size() < need)
                    return;
                if (hello)
                    publisher->write(rtmp::serverHandshake(connection->handshake));
                connection->handshake.clear();
                connection->phase = hello ? Connection::Phase::acknowledgement : Connection::Phase::chunks;
                continue;
            }
            std::optional<RtmpChunk> chunk = connection->reader.next();
            if (!chunk) {
                if (publisher->bytesAvailable() <= 0)
                    return;
                // One byte above the limit is enough to show the excess, however much the socket
                // holds. consumed counts too, so many small messages cannot stay under it.
                connection->reader.append(publisher->read(maxHeldBytes + 1));
                if (connection->reader.consumed() + connection->reader.buffered() > maxHeldBytes) {
                    drop(serial);
                    return;
                }
                continue;
            }
            introduce(*connection, *chunk);
        }
    } catch (...) {
        // Before its publish a connection is nobody the transmission depends on.
        drop(serial);
    }
}

// Takes one chunk of a connection that has not published yet. drop destroys the connection, so
// each path returns right after it. Commands are answered here because the endpoint is not dialled
// yet; they are also kept in held, so that the endpoint hears them later.
void DvbRtmpSocketProxy::introduce(Connection &connection, const RtmpChunk &chunk)
{
    if (chunk.typeId == rtmp::type::audio || chunk.typeId == rtmp::type::video) {
        drop(connection.serial);
        return;
    }
    if (chunk.typeId != rtmp::type::amf0Command && chunk.typeId != rtmp::type::amf3Command) {
        connection.held += chunk.wire;
        if (connection.held.size() > maxHeldBytes)
            drop(connection.serial);
        return;
    }
    if (!chunk.completesMessage)
        return;
    const std::optional<QByteArray> wire = command(connection, chunk);
    if (!wire) {
        drop(connection.serial);
        return;
    }
    connection.held += *wire;
    if (connection.held.size() > maxHeldBytes) {
        drop(connection.serial);
        return;
    }
    // An AMF3 command has one extra byte before its values; min keeps an empty message from being
    // cut past its end.
    const qsizetype start = chunk.typeId == rtmp::type::amf3Command ? 1 : 0;
    const AmfList values = AmfReader(chunk.message.sliced(std::min(start, chunk.message.size()))).readAll();
    // command sets publishing once the handed-out name was published. That command gets no local
    // reply: the endpoint's own answer to it is passed on by fromBoard.
    if (connection.publishing) {
        admit(connection.serial);
        return;
    }
    if (connection.publisher) {
        connection.publisher->write(LoopbackPublish::reply(values));
        connection.publisher->flush();
    }
}

void DvbRtmpSocketProxy::drop(quint64 serial)
{
    // A refused or silent connection goes quietly and frees its place.
    std::erase_if(m_waiting, [serial](const auto &connection) { return connection->serial == serial; });
}

void DvbRtmpSocketProxy::admit(quint64 serial)
{
    const auto found = std::find_if(m_waiting.begin(), m_waiting.end(),
                                    [serial](const auto &connection) { return connection->serial == serial; });
    if (found == m_waiting.end() || m_connection)
        return;
    // This leaves an empty pointer in m_waiting, which greet and drop would read through; the list
    // is cleared below before either can run.
    m_connection = std::move(*found);
    m_connection->publishDeadline.reset();
    // The publisher is in: whoever else still waits has no place left.
    m_waiting.clear();
    connectUpstream();
}

void DvbRtmpSocketProxy::connectUpstream()
{
    const QUrl &endpoint = m_transmission.endpoint;
    const bool tls = endpoint.scheme() == QLatin1String("rtmps");
    QTcpSocket *upstream = tls ? new QSslSocket(this) : new QTcpSocket(this);
    m_connection->upstream = upstream;

    connect(upstream, &QTcpSocket::readyRead, this, [this, upstream] {
        // A signal from the socket of a connection already refused must not touch the one that
        // followed it.
        if (!m_connection || m_connection->upstream != upstream)
            return;
        try {
            fromBoard();
        } catch (...) {
            fail(std::current_exception());
        }
    });
    connect(upstream, &QTcpSocket::bytesWritten, this, [this, upstream] {
        if (!m_connection || m_connection->upstream != upstream || !m_connection->flushing
            || upstream->bytesToWrite() > 0)
            return;
        m_connection->flushing = false;
        m_connection->flushLimit.reset();
        QMetaObject::invokeMethod(this, &DvbRtmpSocketProxy::pump, Qt::QueuedConnection);
    });
    connect(upstream, &QTcpSocket::disconnected, this, [this, upstream] {
        if (m_connection && m_connection->upstream == upstream)
            fail(std::make_exception_ptr(MediaFailure(QStringLiteral("DVB RTMP peer disconnected."))));
    });
    connect(upstream, &QTcpSocket::errorOccurred, this, [this, upstream](QAbstractSocket::SocketError error) {
        // A close by the peer also raises disconnected, which reports it above.
        if (!m_connection || m_connection->upstream != upstream || error == QAbstractSocket::RemoteHostClosedError)
            return;
        // Before upstreamReady there was no working link, so the socket's text goes to fail, which
        // logs it and gives the owner the general sentence. Later errors are logged here and
        // reported as a failed connection.
        if (m_connection->board == Connection::Board::none) {
            fail(std::make_exception_ptr(StateError(upstream->errorString())));
            return;
        }
        if (!m_closed)
            AppLog::error(QStringLiteral("tx"), upstream->errorString());
        fail(std::make_exception_ptr(MediaFailure(QStringLiteral("DVB RTMP connection failed."))));
    });

    // For TLS the hello has to wait for encrypted, not connected; otherwise it would be written
    // before the TLS handshake is complete.
    if (tls) {
        auto *secure = static_cast<QSslSocket *>(upstream);
        connect(secure, &QSslSocket::encrypted, this, &DvbRtmpSocketProxy::upstreamReady);
        secure->connectToHostEncrypted(endpoint.host(), static_cast<quint16>(endpoint.port(443)));
    } else {
        connect(upstream, &QTcpSocket::connected, this, &DvbRtmpSocketProxy::upstreamReady);
        upstream->connectToHost(endpoint.host(), static_cast<quint16>(endpoint.port(1935)));
    }
}

void DvbRtmpSocketProxy::upstreamReady()
{
    if (!m_connection || !m_connection->upstream)
        return;
    QTcpSocket *upstream = m_connection->upstream;
    upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A small kernel buffer makes a slow endpoint show soon in bytesToWrite, which flushUpstream
    // watches.
    upstream->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 65'536);
    // Closing resets the connection instead of draining what is queued.
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(upstream->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    m_connection->board = Connection::Board::hello;
    upstream->write(rtmp::clientHello());
    if (flushUpstream(handshakeFlushLimit) == Step::done)
        fromBoard();
}

void DvbRtmpSocketProxy::fromBoard()
{
    Connection &connection = *m_connection;
    QTcpSocket *upstream = connection.upstream;
    if (!upstream || connection.board == Connection::Board::none)
        return;
    QByteArray bytes = upstream->readAll();
    if (connection.board == Connection::Board::hello) {
        constexpr qsizetype serverHelloSize = 1 + 2 * rtmp::handshakeSize;
        connection.boardHello += bytes;
        // The answer is one byte and two blocks of 1,536, 3,073 in all. It may come in parts, so
        // it is gathered; of 3,100 bytes the last 27 are chunks already and go to boardReader
        // below.
        if (connection.boardHello.size() < serverHelloSize)
            return;
        bytes = connection.boardHello.sliced(serverHelloSize);
        upstream->write(rtmp::clientAcknowledgement(QByteArrayView(connection.boardHello).first(serverHelloSize)));
        connection.boardHello.clear();
        connection.board = Connection::Board::ready;
        // The held chunks are the first the board reads; a connection refused
        // earlier left no debt in the schedule.
        m_pacer.emplace(m_pacer->rate());
        m_pacingStart = m_clock.now();
        connection.sending = true;
        connection.wire = std::exchange(connection.held, QByteArray());
        connection.sent = 0;
        connection.dueUs.reset();
        if (flushUpstream(handshakeFlushLimit) == Step::done)
            QMetaObject::invokeMethod(this, &DvbRtmpSocketProxy::pump, Qt::QueuedConnection);
    }
    connection.boardReader.append(bytes);
    while (std::optional<RtmpChunk> chunk = connection.boardReader.next()) {
        // The reader took any new chunk size; the publisher reads ours, the default.
        if (!chunk->completesMessage || chunk->typeId == rtmp::type::setChunkSize)
            continue;
        if (!connection.boardAnsweredPublish
            && (chunk->typeId == rtmp::type::amf0Command || chunk->typeId == rtmp::type::amf3Command)) {
            const qsizetype start = chunk->typeId == rtmp::type::amf3Command ? 1 : 0;
            const AmfList values =
                AmfReader(chunk->message.sliced(std::min(start, chunk->message.size()))).readAll();
            const QString name = !values.empty() && values[0].isString() ? values[0].toString() : QString();
            if (name == QLatin1String("_result") || name == QLatin1String("_error"))
                continue;  // the proxy answered these commands itself
            if (name == QLatin1String("onStatus"))
                connection.boardAnsweredPublish = true;
        }
        if (connection.publisher)
            connection.publisher->write(rtmp::messageChunks(chunk->chunkStreamId, chunk->typeId, chunk->timestamp,
                                                            chunk->messageStreamId, chunk->message));
    }
}

// Two clocks run: this one from the endpoint's handshake, for the rate, and mediaUs from the first
// keyframe, for due times. Both read 0 until they start.
std::int64_t DvbRtmpSocketProxy::pacingUs() const
{
    using namespace std::chrono;
    return m_pacingStart ? duration_cast<microseconds>(m_clock.now() - *m_pacingStart).count() : 0;
}

std::int64_t DvbRtmpSocketProxy::mediaUs() const
{
    using namespace std::chrono;
    return m_mediaStart ? duration_cast<microseconds>(m_clock.now() - *m_mediaStart).count() : 0;
}

void DvbRtmpSocketProxy::pump()
{
    try {
        // Each round takes one step of one chunk; every wait returns and
        // comes back here through a timer or a socket event.
        for (;;) {
            // Fetched anew in each round, because prepare may have refused the connection and
            // freed it.
            Connection *connection = m_connection.get();
            // Several events may call pump at the same stage; a pending flush or timer makes the
            // extra calls return, and the end of that wait calls again.
            if (m_closed || !connection || connection->board != Connection::Board::ready || connection->flushing
                || (connection->wake && connection->wake->isActive()))
                return;
            if (connection->sending) {
                if (sendCurrent() == Step::waiting)
                    return;
                connection->sending = false;
                continue;
            }
            std::optional<RtmpChunk> chunk = connection->reader.next();
            if (!chunk) {
                if (connection->publisher && connection->publisher->bytesAvailable() > 0) {
                    connection->reader.append(connection->publisher->readAll());
                    continue;
                }
                // The end counts only once the socket is empty and the reader yields no further
                // chunk, so the last chunks still go out.
                if (connection->publisherEnded)
                    endOfPublisher();
                return;
            }
            prepare(std::move(*chunk));
        }
    } catch (...) {
        fail(std::current_exception());
    }
}

bool DvbRtmpSocketProxy::prepare(RtmpChunk chunk)
{
    Connection &connection = *m_connection;
    const bool media = isMediaFrame(chunk, m_transmission.hevc);
    const bool isAudioOrVideo = chunk.typeId == rtmp::type::audio || chunk.typeId == rtmp::type::video;
    if (isAudioOrVideo && !connection.publishing) {
        // Only the publish handed out reaches the board.
        refuse();
        return false;
    }
    // The first coded keyframe sets time zero for the due times; media before it carries none and
    // waits only for the rate.
    if (media && isKeyframe(chunk) && !m_firstKeyframeMs) {
        m_firstKeyframeMs = chunk.timestamp;
        m_mediaStart = m_clock.now();
    }

    QByteArray wire;
    if (chunk.typeId == rtmp::type::amf0Command || chunk.typeId == rtmp::type::amf3Command) {
        // A command may be changed, which needs the whole message; until its last chunk nothing is
        // sent and pump reads on.
        if (!chunk.completesMessage)
            return false;
        std::optional<QByteArray> commandWire = command(connection, chunk);
        if (!commandWire) {
            refuse();
            return false;
        }
        wire = std::move(*commandWire);
    } else if (chunk.typeId == rtmp::type::video && m_timing) {
        if (!chunk.completesMessage)
            return false;
        const QByteArray rewritten = m_timing->rewrite(chunk.message);
        if (rewritten.size() > maxMessageLength)
            throw FormatError(QStringLiteral("Normalized RTMP video is too large."));
        wire = rtmp::messageChunks(chunk.chunkStreamId, rtmp::type::video, chunk.timestamp, chunk.messageStreamId,
                                   rewritten, connection.reader.chunkSize());
    } else {
        wire = std::move(chunk.wire);
    }

    connection.sending = true;
    connection.wire = std::move(wire);
    connection.sent = 0;
    connection.dueUs.reset();
    // With the keyframe at 4,000 ms, a frame stamped 4,040 is due 40,000 microseconds after
    // m_mediaStart.
    if (media && m_firstKeyframeMs) {
        connection.dueUs = mediaDueUs(chunk.timestamp, *m_firstKeyframeMs);
        if (!connection.dueUs)
            throw FormatError(QStringLiteral("RTMP timestamp out of range."));
    }
    return true;
}

// Gives the bytes to forward for one command, or nothing when the connection has to go: an
// application or stream that was not handed out, or a publish without a stream. It needs a
// complete message, which both callers check first.
std::optional<QByteArray> DvbRtmpSocketProxy::command(Connection &connection, const RtmpChunk &chunk)
{
    const qsizetype start = chunk.typeId == rtmp::type::amf3Command ? 1 : 0;
    // Every command leaves as one format-0 chunk plus continuations, so the
    // board never reads a later header against a length we changed.
    const auto rechunk = [&](const QByteArray &payload) {
        // The reader's chunk size is the one the endpoint knows too, because the publisher's size
        // message is forwarded like other control chunks.
        return rtmp::messageChunks(chunk.chunkStreamId, chunk.typeId, chunk.timestamp, chunk.messageStreamId,
                                   payload, connection.reader.chunkSize());
    };
    if (chunk.message.size() <= start)
        return rechunk(chunk.message);

    AmfList values = AmfReader(chunk.message.sliced(start)).readAll();
    if (values.empty() || !values[0].isString())
        return rechunk(chunk.message);
    const QString name = values[0].toString();

    if (name == QLatin1String("connect")) {
        if (!m_publish->acceptsConnect(values))
            return std::nullopt;
        connection.application = LoopbackPublish::connectApplication(values);
        return rechunk(chunk.message);
    }
    const auto stream = LoopbackPublish::streamName(values);
    if (!stream) {
        if (name == QLatin1String("publish"))
            return std::nullopt;
        return rechunk(chunk.message);
    }
    if (!connection.application || !m_publish->acceptsStream(*connection.application, *stream))
        return std::nullopt;
    const QString application = withoutQuery(*connection.application);
    const qsizetype query = stream->indexOf(QLatin1Char('?'));
    // With m_boardStreamPath live/room/key and application live/room, the cut after 10 characters
    // leaves key; a query the publisher added, such as ?a=1, is kept, giving key?a=1.
    values[3] = m_boardStreamPath.mid(application.size() + 1) + (query < 0 ? QString() : stream->mid(query));
    if (name == QLatin1String("publish"))
        connection.publishing = true;

    // Puts back the leading byte of an AMF3 command, which was not among the values.
    QByteArray payload = chunk.message.first(start);
    for (const AmfValue &value : values)
        payload += encodeAmf(value);
    return rechunk(payload);
}

DvbRtmpSocketProxy::Step DvbRtmpSocketProxy::sendCurrent()
{
    Connection &connection = *m_connection;
    // The due time is judged once for a chunk: it is cleared after the check, so a chunk resumed
    // halfway is not measured for lateness again.
    if (connection.dueUs) {
        const std::int64_t now = mediaUs();
        if (now < *connection.dueUs) {
            wakeAt(std::chrono::microseconds(*connection.dueUs - now));
            return Step::waiting;
        }
        m_lateness.check(*connection.dueUs, now);
        connection.dueUs.reset();
    }
    while (connection.sent < connection.wire.size()) {
        const std::int64_t now = pacingUs();
        if (now < m_pacer->nextSendUs()) {
            wakeAt(std::chrono::microseconds(m_pacer->nextSendUs() - now));
            return Step::waiting;
        }
        const qsizetype piece = std::min(DvbPacer::pieceSize, connection.wire.size() - connection.sent);
        connection.upstream->write(connection.wire.constData() + connection.sent, piece);
        // Counted before the flush, because a wait there returns and the next call has to begin
        // after this piece.
        connection.sent += piece;
        m_pacer->sent(piece, pacingUs());
        if (flushUpstream(pieceFlushLimit) == Step::waiting)
            return Step::waiting;
    }
    return Step::done;
}

void DvbRtmpSocketProxy::wakeAt(std::chrono::microseconds delay)
{
    // Qt timers count whole milliseconds in an int; waking early would only
    // wait again, so a far due time is reached in steps of at most an hour.
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::microseconds>(delay, 1h));
    // The timer only queues pump. Run directly, pump could replace wake from inside its own
    // callback.
    m_connection->wake = m_timers.singleShot(rounded, [this] {
        QMetaObject::invokeMethod(this, &DvbRtmpSocketProxy::pump, Qt::QueuedConnection);
    });
}

// Done means the socket holds nothing more. Otherwise pump stays blocked by flushing until
// bytesWritten finds the socket empty, or the limit runs out and the transmission fails.
DvbRtmpSocketProxy::Step DvbRtmpSocketProxy::flushUpstream(std::chrono::milliseconds limit)
{
    Connection &connection = *m_connection;
    connection.upstream->flush();
    if (connection.upstream->bytesToWrite() == 0)
        return Step::done;
    connection.flushing = true;
    connection.flushLimit = m_timers.singleShot(limit, [this] {
        QMetaObject::invokeMethod(this, [this] {
            if (m_connection && m_connection->flushing)
                fail(std::make_exception_ptr(StateError(QStringLiteral("DVB RTMP flush timed out."))));
        }, Qt::QueuedConnection);
    });
    return Step::waiting;
}

void DvbRtmpSocketProxy::endOfPublisher()
{
    // A connection that never published was not the host's: it goes quietly.
    if (!m_connection->publishing) {
        refuse();
        return;
    }
    m_connection->reader.finish();
}

// Destroys the Connection, so callers return without using a reference to it again.
void DvbRtmpSocketProxy::refuse()
{
    // The connection goes quietly, and the place is free for the publisher.
    m_connection.reset();
}

void DvbRtmpSocketProxy::fail(std::exception_ptr error)
{
    // Later errors are dropped, including one raised while the owner's handler runs; the first one
    // stands.
    if (m_closed || m_reported)
        return;
    m_reported = true;
    std::optional<MediaFailure> failure;
    QString text;
    try {
        std::rethrow_exception(error);
    } catch (const MediaFailure &media) {
        // A MediaFailure reaches the owner with its own sentence; other errors are logged with
        // their text and replaced by the general one.
        failure = media;
        text = media.message();
    } catch (const StationError &station) {
        text = station.message();
    } catch (const std::exception &other) {
        text = QString::fromUtf8(other.what());
    }
    if (!failure)
        failure = MediaFailure(QStringLiteral("DVB RTMP proxy failed; transmission stopped."));
    AppLog::log(QStringLiteral("tx"), QStringLiteral("dvb rtmp proxy error: ") + text);

    // The owner's handler may delete this proxy; then close must not run on it.
    QPointer<DvbRtmpSocketProxy> self(this);
    try {
        if (m_onFailure)
            m_onFailure(*failure);
    } catch (...) {
        // The proxy closes whatever the owner's handler does; an exception
        // cannot travel on through the event loop.
    }
    if (self)
        close();
}

}  // namespace tolvex
