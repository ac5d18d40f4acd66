/*
 * Keeps one HTTP reading of a transport stream alive and passes its bytes to the decoder. A start
 * drops the previous exchange, opens a new one and waits until it finishes; the outcome goes
 * through ended() to report(), which arms a timer that calls start() again. The pointer in
 * m_client names the current reading and the shared m_alive flag outlives the object, so a
 * coroutine that resumes late can tell whether it still counts.
 */
#include "broadcast_data_receiver.h"

#include <QMetaObject>

#include <exception>

namespace tolvex {

namespace {

constexpr int okStatus = 200;

}  // namespace

BroadcastDataReceiver::BroadcastDataReceiver(BroadcastDataDecoder &decoder, ErrorCallback onError,
                                             TimerSource &timers)
    : m_decoder(decoder), m_onError(std::move(onError)), m_timers(timers)
{
}

BroadcastDataReceiver::~BroadcastDataReceiver()
{
    *m_alive = false;
    m_retry.reset();
    if (const auto client = std::exchange(m_client, nullptr))
        client->close();
}

QCoro::Task<> BroadcastDataReceiver::start(QUrl uri, QList<HttpHeader> headers)
{
    co_await close();
    // Copied into the coroutine frame, because after a wait the receiver may be destroyed;
    // current() tests this flag before it touches a member.
    const std::shared_ptr<bool> alive = m_alive;
    const auto client = std::make_shared<HttpExchange>(m_timers);
    m_client = client;
    const auto current = [this, alive, client] { return *alive && m_client == client; };

    HttpLimits limits;
    limits.open = openLimit;
    limits.head = headLimit;
    int status = 0;
    const auto onHead = [&status, client](const HttpResponse &head) {
        status = head.status;
        // A refusal's body is no stream: end the call, but not from within
        // the exchange's own signal.
        if (status != okStatus)
            QMetaObject::invokeMethod(client.get(), [exchange = client.get()] { exchange->close(); },
                                      Qt::QueuedConnection);
    };
    const auto onPiece = [this, &status, current](const QByteArray &piece) {
        if (status == okStatus && current())
            m_decoder.add(piece);
    };

    const HttpRequest request{"GET", uri, headers, std::nullopt};
    std::exception_ptr failure;
    try {
        const HttpResponse response = co_await client->stream(request, limits, onPiece, onHead);
        status = response.status;
    } catch (...) {
        // Only stored here, so that current() is asked before the failure is reported.
        failure = std::current_exception();
    }
    // A close, a newer start or the destructor has taken over, so this reading ends without a
    // report or a retry.
    if (!current())
        co_return;

    ended(status, failure, uri, headers);
}

// Kept out of the coroutine: g++ 12 mishandles temporaries in its branches.
void BroadcastDataReceiver::ended(int status, std::exception_ptr failure, const QUrl &uri,
                                  const QList<HttpHeader> &headers)
{
    // Tested before the failure, since closing the exchange after a refusal may itself surface as
    // an exception. A status of 0 means that no head arrived, and the exception then tells why.
    if (status != 0 && status != okStatus) {
        report(BroadcastStreamError(QStringLiteral("Broadcast data stream unavailable.")), uri, headers);
        return;
    }
    if (!failure) {
        report(BroadcastStreamError(QStringLiteral("Broadcast data stream ended.")), uri, headers);
        return;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const StationError &error) {
        report(error, uri, headers);
    } catch (const std::exception &error) {
        report(StationError(QString::fromUtf8(error.what())), uri, headers);
    }
}

QCoro::Task<> BroadcastDataReceiver::close()
{
    m_retry.reset();
    // Taken away first, so that the call's late events find it replaced.
    if (const auto client = std::exchange(m_client, nullptr))
        client->close();
    co_return;
}

void BroadcastDataReceiver::report(const StationError &error, const QUrl &uri, const QList<HttpHeader> &headers)
{
    m_client.reset();
    m_retry = m_timers.singleShot(retryDelay, [this, uri, headers] {
        // start() begins with close(), which resets m_retry; moving the timer away first keeps it
        // from being destroyed inside its own callback.
        m_firedRetry = std::move(m_retry);
        start(uri, headers);
    });
    // Last: the callback may close or restart the receiver.
    if (m_onError)
        m_onError(error);
}

}  // namespace tolvex
