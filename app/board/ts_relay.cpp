/*
 * Takes MPEG transport stream datagrams from a loopback UDP socket and copies them to HTTP clients
 * on a loopback TCP server. A connection is first a waiting client with a deadline; serve()
 * collects its request head and then refuses it or marks it streaming, after which read() feeds it
 * through send(). m_clients is the shared state, and drop() removes an entry and its socket
 * together. Since send() can drop a client, pointers and iterators into the list must not be used
 * after it. Call bind() before asking for the address or port.
 */
#include "ts_relay.h"

#include "foundation/errors.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

namespace tolvex {

namespace {

constexpr int packetSize = 188;
constexpr qsizetype maxRequestHead = 16 * 1024;
constexpr int closeWaitMs = 1000;

// PID 0x1FFF, payload only, continuity counter 0: players skip it, and it
// tells them at once that a transport stream is coming.
QByteArray nullPacket()
{
    QByteArray packet(packetSize, '\0');
    packet[0] = char(0x47);
    packet[1] = char(0x1F);
    packet[2] = char(0xFF);
    packet[3] = char(0x10);
    return packet;
}

const QByteArray streamHead = QByteArrayLiteral(
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: video/mp2t\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: close\r\n"
    "\r\n");

const QByteArray notFound = QByteArrayLiteral(
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n");

const QByteArray full = QByteArrayLiteral(
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n");

bool isStreamRequest(const QByteArray &head)
{
    const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET" || !requestLine[2].startsWith("HTTP/"))
        return false;
    // Only the path is compared, so /stream.ts with a query string matches too. Other methods,
    // HEAD included, are turned down above.
    return QUrl(QString::fromLatin1(requestLine[1])).path() == QLatin1String("/stream.ts");
}

}  // namespace

// Without a given clock or timer source the references bind to m_steady, which is declared before
// them and so is already constructed.
TsRelay::TsRelay(const Clock *clock, TimerSource *timers, QObject *parent)
    : QObject(parent)
    , m_clock(clock ? *clock : m_steady)
    , m_timers(timers ? *timers : m_steady)
    , m_socket(new QUdpSocket(this))
    , m_server(new QTcpServer(this))
{
    connect(m_socket, &QUdpSocket::readyRead, this, &TsRelay::read);
    connect(m_server, &QTcpServer::newConnection, this, &TsRelay::accept);
}

TsRelay::~TsRelay() = default;

void TsRelay::bind()
{
    if (!m_socket->bind(QHostAddress::LocalHost, 0))
        throw StateError(m_socket->errorString());
    if (!m_server->listen(QHostAddress::LocalHost, 0)) {
        const QString failure = m_server->errorString();
        m_socket->close();
        throw StateError(failure);
    }
}

QUrl TsRelay::streamUri() const
{
    QUrl uri;
    uri.setScheme(QStringLiteral("http"));
    uri.setHost(QStringLiteral("127.0.0.1"));
    uri.setPort(m_server->serverPort());
    uri.setPath(QStringLiteral("/stream.ts"));
    return uri;
}

quint16 TsRelay::udpPort() const
{
    return m_socket->localPort();
}

bool TsRelay::receivedWithin() const
{
    // False until the first datagram has been accepted, as there is no time to compare yet.
    return m_lastDatagram && m_clock.now() - *m_lastDatagram <= flowingWithin;
}

void TsRelay::read()
{
    // A few at a time: the socket reports again while datagrams wait, so a
    // stream faster than its clients take it never holds the loop.
    for (int taken = 0; taken < maxDatagramsPerTurn && m_socket->hasPendingDatagrams(); ++taken) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.senderAddress().isLoopback())
            continue;
        const QByteArray data = datagram.data();
        // Only whole 188-byte packets are passed on: 1316 bytes are 7 packets, 1300 bytes are
        // ignored. An ignored datagram is not counted and does not refresh m_lastDatagram. The
        // sync byte is checked on the first packet alone.
        if (data.isEmpty() || data.size() % packetSize != 0 || data[0] != char(0x47))
            continue;
        m_packets += data.size() / packetSize;
        m_lastDatagram = m_clock.now();
        // The sockets are copied out because send() may drop a client and erase it from m_clients,
        // which would break a loop over that list. Dropped sockets are freed by deleteLater, so
        // the copied pointers hold for this turn.
        std::vector<QTcpSocket *> streaming;
        for (const Client &client : m_clients) {
            if (client.streaming)
                streaming.push_back(client.socket);
        }
        for (QTcpSocket *socket : streaming)
            send(socket, data);
    }
}

void TsRelay::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Clients that were refused but have not disconnected yet still count as waiting.
        const qsizetype waiting = qsizetype(m_clients.size()) - streamingClients();
        if (waiting >= maxWaitingClients) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        // The timer only asks for the drop, so that it is not destroyed while it runs.
        auto deadline = m_timers.singleShot(requestLimit, [this, socket] {
            QMetaObject::invokeMethod(this, [this, socket] {
                // Between the timer firing and this queued call the client may have gone or begun
                // streaming, so it is looked up again; the pointer is only compared until it is
                // found.
                if (const Client *client = find(socket); client && !client->streaming)
                    drop(socket);
            }, Qt::QueuedConnection);
        });
        m_clients.push_back(Client{socket, {}, false, std::move(deadline)});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
        // The request may have arrived before readyRead was connected, and no signal would
        // announce those bytes again.
        serve(socket);
    }
}

int TsRelay::streamingClients() const
{
    return int(std::count_if(m_clients.begin(), m_clients.end(), [](const Client &client) { return client.streaming; }));
}

void TsRelay::serve(QTcpSocket *socket)
{
    Client *client = find(socket);
    if (!client)
        return;
    if (client->streaming) {
        // A streaming client has nothing more to say; what it sends is dropped.
        socket->readAll();
        return;
    }
    // A request head can arrive in pieces, so it is gathered until the blank line; 16384 bytes
    // without one are still kept, one more drops the client.
    client->request += socket->readAll();
    const qsizetype headEnd = client->request.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (client->request.size() > maxRequestHead)
            drop(socket);
        return;
    }
    if (m_closed || !isStreamRequest(client->request.left(headEnd))) {
        client->request.clear();
        socket->write(notFound);
        // This lets the answer go out before closing. The client stays listed until the
        // disconnected signal drops it, and its deadline still runs, so a peer that lingers is cut
        // off. The client pointer must not be used after this call.
        socket->disconnectFromHost();
        return;
    }
    client->request.clear();
    if (streamingClients() >= maxStreamingClients) {
        socket->write(full);
        socket->disconnectFromHost();
        return;
    }
    client->deadline.reset();
    // Marked and given its head in the same call, so no datagram can get in ahead of the HTTP
    // head. The send comes last because it may drop the client.
    client->streaming = true;
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    send(socket, streamHead + nullPacket());
}

void TsRelay::send(QTcpSocket *socket, QByteArrayView bytes)
{
    // A short or failed write would leave a gap in the stream, so the client is dropped rather
    // than continued.
    if (socket->write(bytes.constData(), bytes.size()) != bytes.size()
        || socket->bytesToWrite() > maxClientBacklog) {
        drop(socket);
        return;
    }
    socket->flush();
}

void TsRelay::drop(QTcpSocket *socket)
{
    auto found = std::find_if(m_clients.begin(), m_clients.end(),
                              [socket](const Client &client) { return client.socket == socket; });
    if (found == m_clients.end())
        return;
    // Erased and disconnected before abort(), whose disconnected signal would otherwise call
    // drop() again. deleteLater is needed because this can run inside one of the socket's own
    // signals.
    m_clients.erase(found);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

// The result points into the vector and is valid only until a client is added or removed.
TsRelay::Client *TsRelay::find(QTcpSocket *socket)
{
    auto found = std::find_if(m_clients.begin(), m_clients.end(),
                              [socket](const Client &client) { return client.socket == socket; });
    return found == m_clients.end() ? nullptr : &*found;
}

void TsRelay::close()
{
    if (m_closed)
        return;
    m_closed = true;
    m_socket->close();
    // The list is emptied at once, so clientCount() is 0 while sockets are still finishing. Each
    // socket now deletes itself: on disconnecting, or by the timer, which is cancelled if the
    // socket is gone first.
    for (const Client &client : std::exchange(m_clients, {})) {
        QTcpSocket *socket = client.socket;
        socket->disconnect(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(closeWaitMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        socket->disconnectFromHost();
    }
    m_server->close();
}

}  // namespace tolvex
