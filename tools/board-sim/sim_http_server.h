#pragma once

#include <foundation/clock.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QTcpSocket;

namespace tolvex::sim {

using Header = std::pair<QByteArray, QByteArray>;

// A request as the server read it off the wire.
struct SeenRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    QList<Header> headers;
    QByteArray body;
    Nanos at{};

    QByteArray path() const;
    // The first header of that name, without regard to case.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

// A body without end, such as a received transport stream: each piece
// pushed goes to every connection that is following it at that moment.
class SimStream final : public QObject {
    Q_OBJECT
public:
    void push(const QByteArray &piece) { emit pushed(piece); }
    // The server ends the body: every following connection is closed in order.
    void end() { emit ended(); }
    // Connections following the stream now.
    int followers() const { return m_followers; }

signals:
    void pushed(const QByteArray &piece);
    void ended();

private:
    friend class SimHttpServer;
    int m_followers = 0;
};

struct Reply {
    int status = 200;
    QList<Header> headers;
    QByteArray body;
    // When set, the body is sent first and the stream follows, without a
    // length, until either side closes the connection.
    std::shared_ptr<SimStream> stream = nullptr;

    static Reply json(int status, const QByteArray &body);
};

// How a route misbehaves. Delays run on the server's timers; `never` waits
// for good.
struct Fault {
    static constexpr Nanos never = Nanos::max();

    std::optional<Nanos> beforeHead;  // after the request, before the status line
    std::optional<Nanos> beforeBody;  // between the head and the first body byte
    int pieceBytes = 0;               // above 0: the body goes out in pieces this big
    Nanos pieceGap{};                 // wait before each further piece
    std::optional<int> status;        // replaces the handler's status
    std::optional<QByteArray> body;   // replaces the handler's body
    std::optional<QByteArray> location;  // added as a "location" header
    enum class Drop { None, OnRequest, AfterHead, MidBody };
    Drop drop = Drop::None;           // where the connection is reset
    // False: the route's handler does not run, as when the board refuses a
    // call before acting on it; the reply is the fault's status (500 when
    // unset) and body.
    bool acts = true;
};

// A small HTTP/1.1 server for tests and the board simulator: routes by
// method and path, a fault per path, and a log of every request.
class SimHttpServer final : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<Reply(const SeenRequest &)>;

    explicit SimHttpServer(TimerSource &timers, const Clock &clock, QObject *parent = nullptr);
    ~SimHttpServer() override;

    // A backlog of 0 lets holdAccepts stall connection attempts.
    bool listen(const QHostAddress &address, quint16 port, int backlog = 50);
    quint16 port() const;
    QString errorString() const;

    // An empty method answers any method; a path "*" answers any path.
    void route(const QByteArray &method, const QString &path, Handler handler);
    void setFault(const QString &path, Fault fault);  // "*" for every path
    void clearFaults();

    // Stops taking connections: with a backlog of 0 further connection
    // attempts then hang in the kernel until released.
    void holdAccepts(bool hold);
    // Holds connections for `delay`, then takes them again.
    void holdAcceptsFor(Nanos delay);

    // While silent the server reads requests, also on connections it already
    // holds, but neither runs their handlers nor answers, as a board that
    // cannot be reached. When the silence ends, the connections that wait
    // for an answer are reset: what they asked never arrived.
    void setSilent(bool silent);
    bool silent() const { return m_silent; }
    // Resets every open connection, as a board that went down does.
    void resetConnections();
    // Requests read while silent, never logged nor answered.
    int unanswered() const { return m_unanswered; }
    // Replies sent in full (streams not counted).
    int answered() const { return m_answered; }

    // The log keeps the latest requests only, their bodies cut, so a long
    // run or a flood of requests cannot grow it without end.
    static constexpr qsizetype loggedRequests = 1000;
    static constexpr qsizetype loggedBodyBytes = 64 * 1024;
    // A connection idle, or with a request half sent, for this long is dropped.
    static constexpr Nanos idleLimit = std::chrono::seconds(10);

    const QList<SeenRequest> &requests() const { return m_requests; }
    QList<SeenRequest> requestsTo(const QString &path) const;
    void clearRequests() { m_requests.clear(); }
    int openConnections() const;

signals:
    void requestSeen(const tolvex::sim::SeenRequest &request);

private:
    class Connection;
    friend class Connection;

    Reply answer(const SeenRequest &request) const;
    void log(const SeenRequest &request);
    Fault faultFor(const QByteArray &path) const;
    void accept();

    TimerSource &m_timers;
    const Clock &m_clock;
    QTcpServer m_server;
    std::map<std::pair<QByteArray, QString>, Handler> m_routes;
    std::map<QString, Fault> m_faults;
    QList<SeenRequest> m_requests;
    std::map<Connection *, std::unique_ptr<Connection>> m_connections;
    std::unique_ptr<QTcpSocket> m_filler;
    std::unique_ptr<Timer> m_release;
    bool m_silent = false;
    int m_unanswered = 0;
    int m_answered = 0;
};

}  // namespace tolvex::sim
