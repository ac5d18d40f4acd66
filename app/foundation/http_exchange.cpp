/*
 * Runs HTTP requests as coroutines under separate time limits for opening, waiting for the head,
 * receiving the body and the whole call. run() picks one of two paths: a plain http GET that asks
 * for it uses a socket on the calling thread, and the rest goes through QNetworkAccessManager. On
 * both, signals feed a call object on the coroutine's frame, and finishing its completion resumes
 * the coroutine, which turns the recorded outcome into a response or an exception. A call
 * therefore has to record why it ends before it cuts the transfer. close() ends the calls in
 * flight and makes later ones fail.
 */
#include "http_exchange.h"

#include "completion.h"
#include "http_reply_reader.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <algorithm>

namespace tolvex {

namespace {

constexpr qint64 readBufferBytes = 256 * 1024;

// Each limit has its own sentence, so the operator can tell a host that is unreachable from one
// that went silent.
QString stepMessage(HttpStep step, const QString &host)
{
    switch (step) {
    case HttpStep::Open:
        return QStringLiteral("Could not connect to %1 in time.").arg(host);
    case HttpStep::Head:
        return QStringLiteral("%1 did not answer in time.").arg(host);
    case HttpStep::Body:
        return QStringLiteral("%1 stopped sending its reply.").arg(host);
    case HttpStep::Whole:
        return QStringLiteral("%1 did not finish its reply in time.").arg(host);
    }
    return {};
}

// Errors QNAM reports for an HTTP status that arrived; the reply itself is
// what the caller wants then.
bool isStatusError(QNetworkReply::NetworkError error)
{
    // The range spans several groups of the enum, from content errors to server errors. The two
    // excluded values lie inside it but mean that the protocol broke down, not that a status
    // arrived.
    return error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownServerError
        && error != QNetworkReply::ProtocolFailure && error != QNetworkReply::ProtocolUnknownError;
}

// The request's own bytes for a connection that serves only it.
QByteArray requestBytes(const HttpRequest &request, const HttpLimits &limits)
{
    QByteArray target = request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty() || target.startsWith('?'))
        target.prepend('/');
    // The authority keeps an explicit port, as in "board:8080", while the user info is removed so
    // that credentials do not end up in the host header.
    QByteArray out = "GET " + target + " HTTP/1.1\r\nhost: "
        + request.url.adjusted(QUrl::RemoveUserInfo).authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
    for (const auto &[name, value] : request.headers)
        out += name + ": " + value + "\r\n";
    if (limits.closeConnection)
        out += "connection: close\r\n";
    return out + "\r\n";
}

}  // namespace

// The plain verbs go through their own calls: only those report when the
// request has gone out, which is where the open limit ends.
QNetworkReply *HttpExchange::dispatch(const QNetworkRequest &wire, const HttpRequest &request)
{
    const QByteArray method = request.method.toUpper();
    const QByteArray body = request.body.value_or(QByteArray());
    // A GET or DELETE that carries a body cannot use its plain call, which takes none, and falls
    // through to the custom request.
    if (method == "GET" && !request.body)
        return m_manager.get(wire);
    if (method == "POST")
        return m_manager.post(wire, body);
    if (method == "PUT")
        return m_manager.put(wire, body);
    if (method == "DELETE" && !request.body)
        return m_manager.deleteResource(wire);
    if (method == "HEAD")
        return m_manager.head(wire);
    QNetworkReply *reply = m_manager.sendCustomRequest(wire, request.method, body);
    // run() reads this mark to choose how the open and head limits are applied.
    reply->setProperty("tolvexCustomVerb", true);
    return reply;
}

// Names match in any letter case, and the first of several equal headers wins.
std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// The limits of one call while it runs: `cut` ends the call's transfer when
// one of them expires.
struct HttpExchange::Steps {
    Steps(TimerSource &timers, const HttpLimits &limits) : timers(timers), limits(limits) {}
    virtual ~Steps() = default;

    TimerSource &timers;
    // A reference to the coroutine's own parameter, which lives on the same frame as the call and
    // so outlasts it.
    const HttpLimits &limits;
    // The limit that ended the call, or empty. It is read after the call wakes up, to choose the
    // exception.
    std::optional<HttpStep> expired;
    bool tooLarge = false;
    bool headSeen = false;
    // Read on every piece instead of restarting a timer: a stream of a
    // thousand pieces a second would otherwise make and drop a timer each.
    const Clock *clock = timers.clock();
    Nanos lastPiece{};
    // Holds the open, head and gap limits one after another; assigning the next one destroys and
    // so cancels the one before.
    std::unique_ptr<Timer> stepTimer;
    std::unique_ptr<Timer> spentTimer;
    std::unique_ptr<Timer> bodyTimer;
    std::unique_ptr<Timer> wholeTimer;

    virtual void cut() = 0;

    // No delay means no limit. Assigning the null result to a timer member also removes the limit
    // that was running there.
    std::unique_ptr<Timer> limit(std::optional<Nanos> delay, HttpStep step)
    {
        if (!delay)
            return nullptr;
        return timers.singleShot(*delay, [this, step] { stop(step); });
    }

    // The first reason is kept: a limit that expires after the body grew too large, or after
    // another limit, does not replace it.
    void stop(HttpStep step)
    {
        if (!expired && !tooLarge)
            expired = step;
        cut();
    }

    // The head can arrive before the word that the request has gone out. The gap limit is then
    // already in stepTimer and must not be replaced by the head limit.
    void sent()
    {
        if (!headSeen)
            stepTimer = limit(limits.head, HttpStep::Head);
    }

    // From the head on: the gap and the body limits.
    void headArrived()
    {
        headSeen = true;
        startGap();
        // Bounds the time from the head to the end of the body, however steadily the pieces come;
        // the gap limit bounds only the silence between them.
        bodyTimer = limit(limits.body, HttpStep::Body);
    }

    // The gap limit, from now: with a clock one timer serves the whole body,
    // moved on only when it fires early because pieces came meanwhile.
    void startGap()
    {
        // Without a clock the time since the last piece cannot be measured, so a fresh timer is
        // started here and again in pieceArrived().
        if (!limits.bodyGap || !clock) {
            stepTimer = limit(limits.bodyGap, HttpStep::Body);
            return;
        }
        lastPiece = clock->now();
        waitGap(*limits.bodyGap);
    }

    void waitGap(Nanos delay)
    {
        // When the gap timer itself calls this, it must outlive its own
        // callback: it is put aside, stopped, until the next move.
        if (stepTimer)
            stepTimer->cancel();
        spentTimer = std::move(stepTimer);
        stepTimer = timers.singleShot(delay, [this] {
            // With a gap of 5 s and the last piece at 3 s, the timer fires at 5 s, finds 2 s of
            // silence and waits 3 s more. It fires next at 8 s, exactly one gap after that piece.
            const Nanos silent = clock->now() - lastPiece;
            if (silent >= *limits.bodyGap)
                stop(HttpStep::Body);
            else
                waitGap(*limits.bodyGap - silent);
        });
    }

    void pieceArrived()
    {
        if (clock && limits.bodyGap)
            lastPiece = clock->now();
        else
            stepTimer = limit(limits.bodyGap, HttpStep::Body);
    }

    // Stops the timers without destroying them, because end() may be running inside the callback
    // of one of them. spentTimer is missing here since waitGap() had already cancelled it when
    // putting it aside.
    void cancelTimers()
    {
        if (stepTimer)
            stepTimer->cancel();
        if (bodyTimer)
            bodyTimer->cancel();
        if (wholeTimer)
            wholeTimer->cancel();
    }

    // Destroys the timers, whose callbacks point into the call; the coroutines do this once they
    // have been resumed.
    void dropTimers()
    {
        stepTimer.reset();
        spentTimer.reset();
        bodyTimer.reset();
        wholeTimer.reset();
    }
};

// What one call through the network thread knows while it runs; it lives on
// the call's coroutine frame.
struct HttpExchange::Call final : HttpExchange::Steps {
    using Steps::Steps;

    QNetworkReply *reply = nullptr;
    std::function<void(const QByteArray &)> onPiece;
    std::function<void(const HttpResponse &)> onHead;
    QByteArray body;
    Completion finished;
    QObject listener;

    // Aborting makes the reply emit finished, and that signal is what wakes run().
    void cut() override { reply->abort(); }

    // Reached from metaDataChanged and from read(), whichever comes first; headSeen makes the
    // second visit do nothing, so onHead runs at most once.
    void head()
    {
        if (headSeen)
            return;
        headArrived();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (onHead && status.isValid()) {
            HttpResponse response;
            response.status = status.toInt();
            for (const auto &pair : reply->rawHeaderPairs())
                response.headers.append({pair.first, pair.second});
            onHead(response);
        }
    }

    void read()
    {
        // Makes sure that onHead has seen the head before onPiece gets the first bytes.
        head();
        const QByteArray piece = reply->readAll();
        if (piece.isEmpty())
            return;
        pieceArrived();
        // A streamed piece is handed on and not kept, so maxBodyBytes limits only a body that is
        // collected here.
        if (onPiece) {
            onPiece(piece);
            return;
        }
        body += piece;
        if (limits.maxBodyBytes && body.size() > *limits.maxBodyBytes) {
            // Set before abort(), because aborting can resume run() at once and run() looks at
            // this flag.
            tooLarge = true;
            reply->abort();
        }
    }
};

// What one call on this thread knows while it runs; it lives on the call's
// coroutine frame. Its end is always a queued step, so the frame never goes
// while the socket or a timer is still inside one of its own callbacks.
struct HttpExchange::SocketCall final : HttpExchange::Steps {
    using Steps::Steps;

    QTcpSocket socket;
    QByteArray request;
    HttpReplyReader reader;
    std::function<void(const QByteArray &)> onPiece;
    std::function<void(const HttpResponse &)> onHead;
    QByteArray body;
    QByteArray piece;
    // The first failure text; later ones are dropped, since they tend to be consequences of it.
    std::optional<QString> failure;
    bool closed = false;
    bool ended = false;
    Completion finished;
    QObject listener;

    void cut() override { end(); }

    void fail(const QString &message)
    {
        if (!failure)
            failure = message;
        end();
    }

    void end()
    {
        if (ended)
            return;
        // Set before the socket is aborted: abort() can emit disconnected, which leads to
        // peerClosed(), and that has to find the call already ended.
        ended = true;
        cancelTimers();
        socket.abort();
        // Posted to the listener, so if the call is destroyed first, the pending step is dropped
        // along with it.
        QMetaObject::invokeMethod(&listener, [this] { finished.finish(); }, Qt::QueuedConnection);
    }

    void connected() { socket.write(request); }

    void written()
    {
        // bytesWritten can come for a part of the request; the wait for the head starts only when
        // nothing is left to write. Until then the open limit is still running.
        if (!ended && socket.bytesToWrite() == 0)
            sent();
    }

    void read()
    {
        if (ended)
            return;
        const QByteArray bytes = socket.readAll();
        if (bytes.isEmpty())
            return;
        // Remembered before feeding, since one batch of bytes can finish the head and already
        // contain body, or even the entire reply.
        const bool hadHead = reader.state() != HttpReplyReader::State::head;
        // Emptied, not freed: the next piece reuses its room.
        piece.resize(0);
        reader.feed(bytes, piece);
        const auto state = reader.state();
        // A reader that failed has also left the head state, but without a usable status, so that
        // case must not be announced as a head.
        if (!hadHead && state != HttpReplyReader::State::head && state != HttpReplyReader::State::failed) {
            headArrived();
            if (onHead) {
                onHead(HttpResponse{reader.status(), reader.headers(), {}});
                // The callback may have closed the exchange; once the call has ended, nothing more
                // is delivered.
                if (ended)
                    return;
            }
        }
        if (!piece.isEmpty()) {
            pieceArrived();
            if (onPiece) {
                onPiece(piece);
                if (ended)
                    return;
            } else {
                body += piece;
                if (limits.maxBodyBytes && body.size() > *limits.maxBodyBytes) {
                    tooLarge = true;
                    return end();
                }
            }
        }
        // Tested only after the piece was delivered, so body bytes decoded ahead of the error
        // still reach the caller.
        if (reader.state() == HttpReplyReader::State::failed)
            return fail(QStringLiteral("The reply from %1 is not HTTP.").arg(socket.peerName()));
        if (reader.state() == HttpReplyReader::State::complete)
            end();
    }

    // Bytes can still be waiting in the socket when the peer closes, so they are read first.
    // reader.end() then tells the reader that no more will come, and its state decides whether the
    // reply counts as complete or was cut short.
    void peerClosed()
    {
        if (ended)
            return;
        read();
        if (ended)
            return;
        reader.end();
        if (reader.state() == HttpReplyReader::State::complete)
            return end();
        fail(QStringLiteral("%1 closed the connection before its reply was complete.").arg(socket.peerName()));
    }

    void broke()
    {
        // Qt reports a peer's ordinary close as an error too. It can be the regular end of a
        // reply, so it takes the same path as disconnected; whichever signal comes second finds
        // the call ended.
        if (socket.error() == QAbstractSocket::RemoteHostClosedError)
            return peerClosed();
        fail(socket.errorString());
    }
};

HttpExchange::HttpExchange(TimerSource &timers, QObject *parent)
    : HttpExchange(timers, *new QNetworkAccessManager, parent)
{
    // The delegated constructor only took a reference to the new manager; ownership is taken here.
    m_ownManager.reset(&m_manager);
}

HttpExchange::HttpExchange(TimerSource &timers, QNetworkAccessManager &manager, QObject *parent)
    : QObject(parent), m_timers(timers), m_manager(manager)
{
    // Boards live on the local network; a proxy from the environment would
    // only get in the way.
    m_manager.setProxy(QNetworkProxy::NoProxy);
    // A redirect is returned to the caller as the response it is, with its status and headers.
    m_manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Socket calls resume later from the event loop, when this object is gone. They hold their own
// copy of m_alive and learn from it not to touch the members.
HttpExchange::~HttpExchange()
{
    *m_alive = false;
    close();
}

void HttpExchange::close()
{
    m_closed = true;
    // Aborting resumes each waiting call, which removes itself from the set.
    const auto inFlight = m_inFlight;
    // Walks a copy because the resumed calls erase themselves from the set. The lookup skips a
    // reply whose call has already ended as a result of an earlier abort.
    for (QNetworkReply *reply : inFlight) {
        if (m_inFlight.count(reply))
            reply->abort();
    }
    // The set itself can be walked here: end() only queues the wake-up, so no call erases itself
    // during the loop.
    for (SocketCall *call : m_socketCalls) {
        call->closed = true;
        call->end();
    }
}

QCoro::Task<HttpResponse> HttpExchange::send(HttpRequest request, HttpLimits limits)
{
    return run(std::move(request), std::move(limits), {}, {});
}

// When onPiece is given, the body goes there piece by piece and the returned response has an empty
// one.
QCoro::Task<HttpResponse> HttpExchange::stream(HttpRequest request, HttpLimits limits,
                                               std::function<void(const QByteArray &)> onPiece,
                                               std::function<void(const HttpResponse &head)> onHead)
{
    return run(std::move(request), std::move(limits), std::move(onPiece), std::move(onHead));
}

QCoro::Task<HttpResponse> HttpExchange::run(HttpRequest request, HttpLimits limits,
                                            std::function<void(const QByteArray &)> onPiece,
                                            std::function<void(const HttpResponse &head)> onHead)
{
    const QString host = request.url.host();
    if (m_closed)
        throw HttpConnectionFailure(QStringLiteral("The connection to %1 was closed.").arg(host));
    // The request to stay on this thread is honoured only for a plain http GET without a body;
    // https and other verbs take the manager's path regardless.
    if (request.onThisThread && request.url.scheme() == QLatin1String("http") && !request.body
        && request.method.toUpper() == "GET")
        co_return co_await runOnThisThread(std::move(request), std::move(limits), std::move(onPiece),
                                           std::move(onHead));

    QNetworkRequest wire(request.url);
    wire.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/2 and the cache are switched off so that each call is an HTTP/1.1 exchange with the
    // host itself and not a stored answer.
    wire.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    wire.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    wire.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    for (const auto &[name, value] : request.headers)
        wire.setRawHeader(name, value);
    if (limits.closeConnection)
        wire.setRawHeader("connection", "close");
    if (request.body)
        wire.setHeader(QNetworkRequest::ContentLengthHeader, request.body->size());
    if (request.tls)
        wire.setSslConfiguration(*request.tls);

    Call call(m_timers, limits);
    call.onPiece = std::move(onPiece);
    call.onHead = std::move(onHead);
    call.reply = dispatch(wire, request);
    QNetworkReply *reply = call.reply;
    m_inFlight.insert(reply);

    // The call's listener goes with the call, and with it these connections.
    connect(reply, &QNetworkReply::requestSent, &call.listener, [&call] { call.sent(); });
    connect(reply, &QNetworkReply::metaDataChanged, &call.listener, [&call] { call.head(); });
    connect(reply, &QIODevice::readyRead, &call.listener, [&call] { call.read(); });
    connect(reply, &QNetworkReply::finished, &call.listener, [&call] { call.finished.finish(); });
    if (request.onUploadProgress) {
        connect(reply, &QNetworkReply::uploadProgress, &call.listener,
                [report = request.onUploadProgress](qint64 sent, qint64 total) {
                    // Qt also reports progress with a total that is unknown or zero, from which no
                    // fraction can be worked out.
                    if (total > 0)
                        report(sent, total);
                });
    }
    if (reply->property("tolvexCustomVerb").toBool()) {
        // No word comes when such a request has gone out: open and head share one limit.
        std::optional<Nanos> both;
        // An open limit of 3 s and a head limit of 5 s give 8 s. If either is missing, the shared
        // wait has no limit, because one part of it may take any time.
        if (limits.open && limits.head)
            both = *limits.open + *limits.head;
        call.stepTimer = call.limit(both, HttpStep::Head);
    } else {
        call.stepTimer = call.limit(limits.open, HttpStep::Open);
    }
    call.wholeTimer = call.limit(limits.whole, HttpStep::Whole);
    co_await call.finished;
    call.dropTimers();
    reply->deleteLater();
    m_inFlight.erase(reply);

    // Comes first because a call cut by its limit also ends with a cancelled reply, which would
    // otherwise read as a closed connection.
    if (call.expired)
        throw HttpTimeout(*call.expired, stepMessage(*call.expired, host));
    if (call.tooLarge)
        throw HttpBodyTooLarge(QStringLiteral("The reply from %1 is too large.").arg(host));
    if (m_closed && reply->error() == QNetworkReply::OperationCanceledError)
        throw HttpConnectionFailure(QStringLiteral("The connection to %1 was closed.").arg(host));

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const auto error = reply->error();
    // A 404 sets an error as well as a status and is returned as a normal response. Without a
    // status, or with an error of another kind, there is no usable reply.
    if (!status.isValid() || (error != QNetworkReply::NoError && !isStatusError(error)))
        throw HttpConnectionFailure(reply->errorString());
    // Whatever arrived with the finish signal still belongs to the body.
    if (reply->bytesAvailable() > 0) {
        call.read();
        // The late read can start a gap limit again, and nobody would be waiting for it.
        call.dropTimers();
    }
    // Checked a second time because the late read may have pushed the body over its limit.
    if (call.tooLarge)
        throw HttpBodyTooLarge(QStringLiteral("The reply from %1 is too large.").arg(host));

    HttpResponse response;
    response.status = status.toInt();
    for (const auto &pair : reply->rawHeaderPairs())
        response.headers.append({pair.first, pair.second});
    response.body = std::move(call.body);
    co_return response;
}

QCoro::Task<HttpResponse> HttpExchange::runOnThisThread(HttpRequest request, HttpLimits limits,
                                                        std::function<void(const QByteArray &)> onPiece,
                                                        std::function<void(const HttpResponse &head)> onHead)
{
    // A copy on the frame, still readable after the exchange itself has been destroyed.
    const auto alive = m_alive;
    const QString host = request.url.host();
    SocketCall call(m_timers, limits);
    call.request = requestBytes(request, limits);
    call.onPiece = std::move(onPiece);
    call.onHead = std::move(onHead);
    // The set holds a pointer into this frame, so the entry has to be erased before the coroutine
    // ends, as happens below.
    m_socketCalls.insert(&call);

    connect(&call.socket, &QAbstractSocket::connected, &call.listener, [&call] { call.connected(); });
    connect(&call.socket, &QIODevice::bytesWritten, &call.listener, [&call] { call.written(); });
    connect(&call.socket, &QIODevice::readyRead, &call.listener, [&call] { call.read(); });
    connect(&call.socket, &QAbstractSocket::disconnected, &call.listener, [&call] { call.peerClosed(); });
    connect(&call.socket, &QAbstractSocket::errorOccurred, &call.listener, [&call] { call.broke(); });
    call.stepTimer = call.limit(limits.open, HttpStep::Open);
    call.wholeTimer = call.limit(limits.whole, HttpStep::Whole);
    // Each turn of the event loop takes at most this much of a reply, so that
    // a peer that floods it cannot hold the loop for long.
    call.socket.setReadBufferSize(readBufferBytes);
    // Port 80 is used when the address names none.
    call.socket.connectToHost(host, quint16(request.url.port(80)));
    co_await call.finished;
    call.dropTimers();
    // Has to come before the first use of a member, because the destructor may have run during the
    // wait.
    if (!*alive)
        throw HttpConnectionFailure(QStringLiteral("The connection to %1 was closed.").arg(host));
    m_socketCalls.erase(&call);

    // The outcomes are tested in a fixed order, so a call with several recorded reports the limit
    // first, then the size, the closing and last the socket's own failure.
    if (call.expired)
        throw HttpTimeout(*call.expired, stepMessage(*call.expired, host));
    if (call.tooLarge)
        throw HttpBodyTooLarge(QStringLiteral("The reply from %1 is too large.").arg(host));
    if (call.closed)
        throw HttpConnectionFailure(QStringLiteral("The connection to %1 was closed.").arg(host));
    if (call.failure)
        throw HttpConnectionFailure(*call.failure);
    HttpResponse response;
    response.status = call.reader.status();
    response.headers = call.reader.headers();
    response.body = std::move(call.body);
    co_return response;
}

}  // namespace tolvex
