#pragma once

#include "foundation/clock.h"

#include <QHostAddress>
#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace tolvex {

// Joins the receiver program's transport stream, sent as UDP datagrams to a
// loopback port, to the player's HTTP address "/stream.ts" on loopback. Every
// client gets its own copy of what arrives after it connected, after one null
// packet; nothing is kept for later clients.
class TsRelay : public QObject {
    Q_OBJECT

public:
    // A client whose unsent bytes pass this is dropped, so that a stalled
    // player cannot make the relay grow without bound.
    static constexpr qint64 maxClientBacklog = 4 * 1024 * 1024;
    static constexpr Nanos flowingWithin = std::chrono::seconds(2);
    // The player and the broadcast-data reader are the relay's clients; a
    // local stranger cannot make it hold or feed more than these at once.
    static constexpr int maxStreamingClients = 8;
    static constexpr int maxWaitingClients = 8;
    // How long a connection may take to send its request.
    static constexpr Nanos requestLimit = std::chrono::seconds(5);
    // Datagrams passed on in one turn of the event loop; the rest wait for the next.
    static constexpr int maxDatagramsPerTurn = 64;

    // `clock` and `timers` default to the process's monotonic clock and its timers.
    explicit TsRelay(const Clock *clock = nullptr, TimerSource *timers = nullptr, QObject *parent = nullptr);
    ~TsRelay() override;

    // Binds the UDP socket, then the HTTP server, both on 127.0.0.1 at ports the
    // system chooses. Throws StateError when either cannot be bound; the socket
    // is closed again then.
    void bind();
    QUrl streamUri() const;
    quint16 udpPort() const;
    // A datagram was accepted at most 2 s ago.
    bool receivedWithin() const;
    qint64 packetCount() const { return m_packets; }
    int clientCount() const { return static_cast<int>(m_clients.size()); }

    // Final: closes the socket, lets each client go (at most 1 s each to take
    // what it was sent) and closes the server.
    void close();

private:
    struct Client {
        QTcpSocket *socket;
        QByteArray request;
        bool streaming = false;
        std::unique_ptr<Timer> deadline;  // of the request, while it is awaited
    };

    void read();
    void accept();
    void serve(QTcpSocket *socket);
    void drop(QTcpSocket *socket);
    void send(QTcpSocket *socket, QByteArrayView bytes);
    Client *find(QTcpSocket *socket);

    int streamingClients() const;

    SteadyClock m_steady;
    const Clock &m_clock;
    TimerSource &m_timers;
    QUdpSocket *m_socket;
    QTcpServer *m_server;
    std::vector<Client> m_clients;
    std::optional<Nanos> m_lastDatagram;
    qint64 m_packets = 0;
    bool m_closed = false;
};

}  // namespace tolvex
