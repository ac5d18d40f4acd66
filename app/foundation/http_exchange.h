#pragma once

#include "clock.h"
#include "errors.h"

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

class QNetworkReply;
class QNetworkRequest;

namespace tolvex {

using HttpHeader = std::pair<QByteArray, QByteArray>;

struct HttpRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<HttpHeader> headers;
    // Sent with its content-length when present, even when empty.
    std::optional<QByteArray> body;
    // The authorities to trust instead of the system's, for a peer whose
    // certificate a test made.
    std::optional<QSslConfiguration> tls;
    // Bytes of the body handed to the connection so far, and the body's size.
    std::function<void(qint64 sent, qint64 total)> onUploadProgress;
    // Reads the reply on the calling thread over a connection of its own
    // instead of on the network thread. For a long stream of small pieces,
    // such as a board's event stream, handing every piece across threads
    // costs more than all the work done with it. Only a plain http GET
    // without a body can go this way; any other request ignores it.
    bool onThisThread = false;
};

// Each limit is optional; a step without one may take as long as it takes.
struct HttpLimits {
    std::optional<Nanos> open;     // until the request has gone out on a connection
    std::optional<Nanos> head;     // from then until the status line and headers
    std::optional<Nanos> bodyGap;  // before the first body piece and between two pieces
    std::optional<Nanos> body;     // from the head until the body is complete
    std::optional<Nanos> whole;    // the whole call
    std::optional<qint64> maxBodyBytes;
    // Asks the peer not to keep the connection for a later request.
    bool closeConnection = false;
};

struct HttpResponse {
    int status = 0;
    QList<HttpHeader> headers;
    QByteArray body;  // empty for a streamed call

    // The first header of that name, compared without regard to case.
    std::optional<QByteArray> header(QByteArrayView name) const;
};

enum class HttpStep { Open, Head, Body, Whole };

// A limit expired.
class HttpTimeout : public StationError {
public:
    HttpTimeout(HttpStep step, const QString &message) : StationError(message), m_step(step) {}
    HttpStep step() const { return m_step; }

private:
    HttpStep m_step;
};

// The connection failed or broke, the peer spoke no HTTP, or the exchange was closed.
class HttpConnectionFailure : public StationError {
public:
    using StationError::StationError;
};

// The body grew past the call's maxBodyBytes.
class HttpBodyTooLarge : public StationError {
public:
    using StationError::StationError;
};

// The one way the station speaks HTTP: a call is one request and its reply,
// with its own limits on each step on the given timers, redirects returned
// as they are, HTTP/2 off and no proxy.
class HttpExchange final : public QObject {
    Q_OBJECT
public:
    explicit HttpExchange(TimerSource &timers, QObject *parent = nullptr);
    // Calls through the network thread go through `manager`, which may serve
    // other exchanges and must outlive this one: a manager waits for its
    // thread when it goes, so an owner that makes an exchange per request
    // keeps one manager instead. Closing still ends only this exchange's calls.
    HttpExchange(TimerSource &timers, QNetworkAccessManager &manager, QObject *parent = nullptr);
    ~HttpExchange() override;

    // The whole body is collected into the response.
    QCoro::Task<HttpResponse> send(HttpRequest request, HttpLimits limits);
    // Each body piece goes to `onPiece` as it arrives; the response has none.
    // `onHead`, when given, sees the status and headers once they arrive,
    // before the first piece, so that a caller can tell a refusal's body
    // from the stream it asked for.
    QCoro::Task<HttpResponse> stream(HttpRequest request, HttpLimits limits,
                                     std::function<void(const QByteArray &)> onPiece,
                                     std::function<void(const HttpResponse &head)> onHead = {});

    // Ends every call in flight with HttpConnectionFailure; later calls fail the same way.
    void close();
    bool isClosed() const { return m_closed; }

private:
    struct Steps;
    struct Call;
    struct SocketCall;
    QNetworkReply *dispatch(const QNetworkRequest &wire, const HttpRequest &request);
    QCoro::Task<HttpResponse> run(HttpRequest request, HttpLimits limits,
                                  std::function<void(const QByteArray &)> onPiece,
                                  std::function<void(const HttpResponse &head)> onHead);
    QCoro::Task<HttpResponse> runOnThisThread(HttpRequest request, HttpLimits limits,
                                              std::function<void(const QByteArray &)> onPiece,
                                              std::function<void(const HttpResponse &head)> onHead);

    TimerSource &m_timers;
    std::unique_ptr<QNetworkAccessManager> m_ownManager;
    QNetworkAccessManager &m_manager;
    std::set<QNetworkReply *> m_inFlight;
    std::set<SocketCall *> m_socketCalls;
    bool m_closed = false;
    // Calls on this thread end through a queued step, which may come after
    // the exchange is gone; they read this before touching it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
