/*
 * Accepts TCP connections and answers HTTP/1.1 requests on them, with replies bent on purpose by a
 * fault chosen per path. Each connection gathers bytes until read() can cut out a whole request;
 * the server then logs it, looks up the fault and runs the handler. writeHead() and writeBody()
 * send the result step by step through after(), which puts in the delays, and done() frees the
 * connection for its next request. The busy flag keeps one request in progress per connection, so
 * replies leave in request order. The server owns the connections, and a closed one is erased
 * later from the event loop.
 */
#include "sim_http_server.h"

#include <QTcpSocket>

#include <cctype>

#include <sys/socket.h>

namespace tolvex::sim {

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A fault can set any status number, so an unlisted one still needs some phrase to complete
    // the status line.
    default: return "Status";
    }
}

constexpr qsizetype maxHeadBytes = 64 * 1024;
constexpr qsizetype maxBodyBytes = 16 * 1024 * 1024;

// A chunked body that starts at `from` in `buffer`: its data goes to `body`
// and the offset just past it comes back; -1 while it is incomplete, -2 when
// it is malformed or too large.
qsizetype readChunkedBody(const QByteArray &buffer, qsizetype from, QByteArray *body)
{
    // Bounds a size line whose line end has not come; without it a client could feed the buffer
    // for good.
    constexpr qsizetype maxLineBytes = 1024;
    // The caller starts again from the same offset each time more bytes arrive, so data from the
    // last attempt must go.
    body->clear();
    qsizetype at = from;
    // For "4\r\nWiki\r\n0\r\n\r\n" from offset 0, the first size line ends at 1, the data starts
    // at 3 and the next size line at 9. Size 0 then moves on to 12, where an empty line follows at
    // once, and 14 is returned.
    for (;;) {
        const qsizetype lineEnd = buffer.indexOf("\r\n", at);
        if (lineEnd < 0)
            return buffer.size() - at > maxLineBytes ? -2 : -1;
        QByteArray sizeText = buffer.mid(at, lineEnd - at);
        if (const qsizetype extension = sizeText.indexOf(';'); extension >= 0)
            sizeText.truncate(extension);
        sizeText = sizeText.trimmed();
        // Eight hex digits at most keep the size below 2^32, so the sum checked below cannot
        // overflow. The digit test also turns away signs and a "0x" prefix, which the number
        // parser might take.
        bool ok = !sizeText.isEmpty() && sizeText.size() <= 8;
        for (const char c : sizeText)
            ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        const qsizetype size = ok ? sizeText.toLongLong(&ok, 16) : 0;
        // The announced size is checked before its data has arrived, so a chunk that is too large
        // is refused without buffering it.
        if (!ok || body->size() + size > maxBodyBytes)
            return -2;
        at = lineEnd + 2;
        if (size == 0) {
            // Trailer lines, if any, up to the empty line.
            for (;;) {
                const qsizetype end = buffer.indexOf("\r\n", at);
                if (end < 0)
                    return buffer.size() - at > maxHeadBytes ? -2 : -1;
                if (end == at)
                    return end + 2;
                at = end + 2;
            }
        }
        // Waits for the data together with the line end that closes the chunk.
        if (buffer.size() < at + size + 2)
            return -1;
        if (buffer.mid(at + size, 2) != "\r\n")
            return -2;
        body->append(buffer.constData() + at, size);
        at += size + 2;
    }
}

}  // namespace

// Routes, faults and the log are matched on this, so "/api/perf?history=5" counts as "/api/perf".
QByteArray SeenRequest::path() const
{
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

std::optional<QByteArray> SeenRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

Reply Reply::json(int status, const QByteArray &body)
{
    return Reply{status, {{"content-type", "application/json"}}, body};
}

// One accepted connection: reads requests one after the other and plays each
// reply with its route's fault.
class SimHttpServer::Connection {
public:
    Connection(SimHttpServer &server, QTcpSocket *socket) : m_server(server), m_socket(socket)
    {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { read(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { gone(); });
        watchIdle();
    }
    ~Connection()
    {
        // The stream may outlive this connection, and its callbacks hold `this`, so they are cut
        // first. The socket's own signals are cut before the abort for the same reason: it would
        // otherwise call gone() on an object being destroyed.
        unfollow();
        m_timer.reset();
        m_idle.reset();
        m_socket->disconnect();
        m_socket->abort();
        m_socket->deleteLater();
    }

    // The silence ended: a request read meanwhile gets no answer ever.
    void dropUnanswered()
    {
        if (m_unanswered)
            reset();
    }

    // Closes with a TCP reset rather than an orderly end.
    void reset()
    {
        // Lingering switched on with a time of zero makes the close send a reset and discard
        // unsent data.
        const linger hard{1, 0};
        if (m_socket->socketDescriptor() >= 0)
            ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_socket->abort();
        gone();
    }

private:
    // A client that keeps a connection without a request, or stops halfway
    // through one, would otherwise hold it for good.
    void watchIdle()
    {
        // Replacing the timer starts the wait afresh. This happens on connecting, on each arrival
        // of bytes and after each full reply; read() stops it once a request is complete, so slow
        // replies and streams are not cut off.
        m_idle = m_server.m_timers.singleShot(idleLimit, [this] {
            if (m_buffer.isEmpty()) {
                m_socket->disconnectFromHost();
            } else {
                reset();
            }
        });
    }

    void read()
    {
        // Bytes that arrive during a reply stay in the socket until done() calls here again.
        if (m_busy)
            return;
        const QByteArray arrived = m_socket->readAll();
        if (!arrived.isEmpty())
            watchIdle();
        m_buffer += arrived;
        // Until a request is complete nothing is taken out of the buffer, and each call parses the
        // head again from its start.
        const qsizetype headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (m_buffer.size() > maxHeadBytes)
                reset();
            return;
        }
        SeenRequest request;
        const QList<QByteArray> lines = m_buffer.left(headEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        if (first.size() != 3) {
            reset();
            return;
        }
        request.method = first[0];
        request.target = first[1];
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon or without a name are skipped. The first colon splits, so
            // "Host: a:80" keeps "a:80" as its value.
            if (colon <= 0)
                continue;
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        qsizetype end = 0;
        // Chunked coding wins: a content-length sent beside it is not looked at.
        if (request.header("transfer-encoding").value_or(QByteArray()).toLower().contains("chunked")) {
            end = readChunkedBody(m_buffer, headEnd + 4, &request.body);
            if (end == -2) {
                reset();
                return;
            }
            if (end < 0)
                return;
        } else {
            if (auto value = request.header("content-length")) {
                bool ok = false;
                length = value->toLongLong(&ok);
                if (!ok || length < 0 || length > maxBodyBytes) {
                    reset();
                    return;
                }
            }
            // The 4 skips the empty line that ends the head. With the head's end at 40 and a
            // length of 5, the body starts at 44 and 49 bytes are needed.
            if (m_buffer.size() < headEnd + 4 + length)
                return;
            request.body = m_buffer.mid(headEnd + 4, length);
            end = headEnd + 4 + length;
        }
        // Only this request's bytes go; the start of a following one stays for done() to pick up.
        m_buffer.remove(0, end);
        request.at = m_server.m_clock.now();
        m_close = request.header("connection").value_or(QByteArray()).toLower() == "close";
        m_idle.reset();

        if (m_server.m_silent) {
            ++m_server.m_unanswered;
            // Staying busy with no timer running leaves the connection hanging until
            // setSilent(false) resets it or it is closed otherwise.
            m_busy = true;
            m_unanswered = true;
            return;
        }

        m_server.log(request);
        emit m_server.requestSeen(request);

        // Looked up after the signal, so a slot called directly can still set the fault for this
        // very request. The copy keeps later changes of the faults away from a reply in progress.
        m_fault = m_server.faultFor(request.path());
        m_reply = m_fault.acts ? m_server.answer(request)
                               : Reply::json(m_fault.status.value_or(500), m_fault.body.value_or(QByteArray("{}")));
        if (m_fault.status)
            m_reply.status = *m_fault.status;
        if (m_fault.body)
            m_reply.body = *m_fault.body;
        if (m_fault.location)
            m_reply.headers.append({"location", *m_fault.location});
        m_busy = true;
        // Unless the fault says otherwise the handler has already run, so the client sees a reset
        // although its request took effect.
        if (m_fault.drop == Fault::Drop::OnRequest) {
            reset();
            return;
        }
        after(m_fault.beforeHead, [this] { writeHead(); });
    }

    // Without a delay the next step runs at once, inside this call. With `never` no timer is set
    // and the connection stays busy until it is closed. One timer is enough, as each step arranges
    // the next.
    void after(std::optional<Nanos> delay, std::function<void()> next)
    {
        if (!delay || *delay <= Nanos::zero()) {
            next();
            return;
        }
        if (*delay == Fault::never)
            return;
        m_timer = m_server.m_timers.singleShot(*delay, std::move(next));
    }

    void writeHead()
    {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(m_reply.status) + ' '
            + reasonPhrase(m_reply.status) + "\r\n";
        for (const auto &[name, value] : m_reply.headers)
            head += name + ": " + value + "\r\n";
        // A stream has no length to announce, so closing the connection is what marks the end of
        // its body.
        if (m_reply.stream)
            m_close = true;
        else
            head += "content-length: " + QByteArray::number(m_reply.body.size()) + "\r\n";
        if (m_close)
            head += "connection: close\r\n";
        head += "\r\n";
        m_socket->write(head);
        // Hands the head to the kernel now, so it is not held back by a delayed body or lost in
        // the abort of a reset.
        m_socket->flush();
        if (m_fault.drop == Fault::Drop::AfterHead) {
            reset();
            return;
        }
        m_sent = 0;
        after(m_fault.beforeBody, [this] { writeBody(); });
    }

    void writeBody()
    {
        const qsizetype remaining = m_reply.body.size() - m_sent;
        // A body of 10 with pieces of 4 goes out as 4, 4 and 2. A drop in mid-body ignores the
        // piece size: 5 of the 10 are sent before the reset, and a body of one byte is sent whole.
        qsizetype piece = remaining;
        if (m_fault.pieceBytes > 0)
            piece = std::min<qsizetype>(remaining, m_fault.pieceBytes);
        if (m_fault.drop == Fault::Drop::MidBody)
            piece = std::min<qsizetype>(remaining, std::max<qsizetype>(1, m_reply.body.size() / 2));
        m_socket->write(m_reply.body.mid(m_sent, piece));
        m_socket->flush();
        m_sent += piece;
        if (m_fault.drop == Fault::Drop::MidBody) {
            reset();
            return;
        }
        if (m_sent < m_reply.body.size()) {
            after(m_fault.pieceGap, [this] { writeBody(); });
            return;
        }
        // done() is not reached for a stream, so the connection stays busy and further requests on
        // it are not read.
        if (m_reply.stream) {
            follow(m_reply.stream);
            return;
        }
        done();
    }

    void follow(const std::shared_ptr<SimStream> &stream)
    {
        m_following = stream;
        ++stream->m_followers;
        m_followConnection = QObject::connect(stream.get(), &SimStream::pushed, m_socket,
                                              [this](const QByteArray &piece) { m_socket->write(piece); });
        m_endConnection = QObject::connect(stream.get(), &SimStream::ended, m_socket, [this] {
            // Unfollowing first keeps later pieces from being written while the socket sends what
            // it still holds and closes.
            unfollow();
            m_socket->disconnectFromHost();
        });
    }

    // Both gone() and the destructor come here; the check makes sure the follower count drops once
    // only.
    void unfollow()
    {
        if (!m_following)
            return;
        QObject::disconnect(m_followConnection);
        QObject::disconnect(m_endConnection);
        --m_following->m_followers;
        m_following.reset();
    }

    void done()
    {
        // Must be cleared before read() is called below, which returns at once while busy.
        m_busy = false;
        ++m_server.m_answered;
        watchIdle();
        if (m_close) {
            m_socket->disconnectFromHost();
            return;
        }
        // Bytes left over from the last read, or arrived during the reply, may bring no further
        // readyRead, so they are looked for here.
        if (!m_buffer.isEmpty() || m_socket->bytesAvailable() > 0)
            read();
    }

    // Runs from the socket's signals and from this object's own methods, so erasing at once would
    // destroy the object under its caller. The erase is queued instead, and `self` serves only as
    // a key: a second erase finds nothing and does no harm.
    void gone()
    {
        unfollow();
        m_timer.reset();
        SimHttpServer &server = m_server;
        Connection *self = this;
        QMetaObject::invokeMethod(&server, [&server, self] { server.m_connections.erase(self); },
                                  Qt::QueuedConnection);
    }

    SimHttpServer &m_server;
    QTcpSocket *m_socket;
    QByteArray m_buffer;
    bool m_busy = false;
    bool m_close = false;
    bool m_unanswered = false;
    Reply m_reply;
    Fault m_fault;
    qsizetype m_sent = 0;
    std::unique_ptr<Timer> m_timer;
    std::unique_ptr<Timer> m_idle;
    std::shared_ptr<SimStream> m_following;
    QMetaObject::Connection m_followConnection;
    QMetaObject::Connection m_endConnection;
};

SimHttpServer::SimHttpServer(TimerSource &timers, const Clock &clock, QObject *parent)
    : QObject(parent), m_timers(timers), m_clock(clock)
{
    connect(&m_server, &QTcpServer::newConnection, this, &SimHttpServer::accept);
}

SimHttpServer::~SimHttpServer()
{
    // The sockets are children of the TCP server, so the connections that use them must go while
    // it still exists.
    m_connections.clear();
}

bool SimHttpServer::listen(const QHostAddress &address, quint16 port, int backlog)
{
    // The backlog takes effect only when set before listening starts.
    m_server.setListenBacklogSize(backlog);
    return m_server.listen(address, port);
}

quint16 SimHttpServer::port() const
{
    return m_server.serverPort();
}

QString SimHttpServer::errorString() const
{
    return m_server.errorString();
}

void SimHttpServer::route(const QByteArray &method, const QString &path, Handler handler)
{
    // Stored in upper case to match answer(), which raises the request's method likewise. The same
    // method and path again replaces the earlier handler.
    m_routes[{method.toUpper(), path}] = std::move(handler);
}

void SimHttpServer::setFault(const QString &path, Fault fault)
{
    m_faults[path] = std::move(fault);
}

void SimHttpServer::clearFaults()
{
    m_faults.clear();
}

void SimHttpServer::holdAccepts(bool hold)
{
    if (hold) {
        m_server.pauseAccepting();
        // The kernel completes one connection even with a backlog of 0; a
        // connection of our own takes that place.
        m_filler = std::make_unique<QTcpSocket>();
        m_filler->connectToHost(m_server.serverAddress(), m_server.serverPort());
        // Blocks for up to a second so that the place is taken before the caller goes on.
        m_filler->waitForConnected(1000);
    } else {
        // Cancels a timed release still pending, which could otherwise end a later hold too early.
        m_release.reset();
        m_server.resumeAccepting();
        m_filler.reset();
    }
}

void SimHttpServer::setSilent(bool silent)
{
    m_silent = silent;
    if (silent)
        return;
    // The pointers stay valid through the loop, since a reset only queues the erase.
    QList<Connection *> waiting;
    for (const auto &[key, connection] : m_connections)
        waiting.append(key);
    for (Connection *connection : waiting)
        connection->dropUnanswered();
}

void SimHttpServer::resetConnections()
{
    QList<Connection *> open;
    for (const auto &[key, connection] : m_connections)
        open.append(key);
    for (Connection *connection : open)
        connection->reset();
}

void SimHttpServer::holdAcceptsFor(Nanos delay)
{
    holdAccepts(true);
    // A new hold replaces the pending release, so the latest delay counts.
    m_release = m_timers.singleShot(delay, [this] { holdAccepts(false); });
}

QList<SeenRequest> SimHttpServer::requestsTo(const QString &path) const
{
    QList<SeenRequest> seen;
    for (const SeenRequest &request : m_requests) {
        if (QString::fromUtf8(request.path()) == path)
            seen.append(request);
    }
    return seen;
}

void SimHttpServer::log(const SeenRequest &request)
{
    // Cuts a copy, so the handler still gets the whole body.
    SeenRequest kept = request;
    kept.body.truncate(loggedBodyBytes);
    m_requests.append(std::move(kept));
    if (m_requests.size() > loggedRequests)
        m_requests.remove(0, m_requests.size() - loggedRequests);
}

int SimHttpServer::openConnections() const
{
    // A closed connection is counted until the event loop has run its queued erase.
    return int(m_connections.size());
}

void SimHttpServer::accept()
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        auto connection = std::make_unique<Connection>(*this, socket);
        Connection *key = connection.get();
        m_connections.emplace(key, std::move(connection));
    }
}

// A fault for the exact path hides the one for "*" entirely; the two are not merged.
Fault SimHttpServer::faultFor(const QByteArray &path) const
{
    auto it = m_faults.find(QString::fromUtf8(path));
    if (it == m_faults.end())
        it = m_faults.find(QStringLiteral("*"));
    return it == m_faults.end() ? Fault{} : it->second;
}

Reply SimHttpServer::answer(const SeenRequest &request) const
{
    const QString path = QString::fromUtf8(request.path());
    const QByteArray method = request.method.toUpper();
    // For GET on "/a" the order is GET "/a", any method "/a", GET "*", any method "*", so an exact
    // path beats a matching method.
    for (const auto &key : {std::pair{method, path}, std::pair{QByteArray(), path},
                            std::pair{method, QStringLiteral("*")},
                            std::pair{QByteArray(), QStringLiteral("*")}}) {
        auto it = m_routes.find(key);
        if (it != m_routes.end())
            return it->second(request);
    }
    // Tells a known path asked with the wrong method, 405, from an unknown path, 404.
    bool pathKnown = false;
    for (const auto &[key, handler] : m_routes)
        pathKnown = pathKnown || key.second == path;
    return pathKnown ? Reply::json(405, R"({"ok":false,"error":"method not allowed"})")
                     : Reply::json(404, R"({"ok":false,"error":"not found"})");
}

}  // namespace tolvex::sim
