#pragma once

#include "broadcast_data_decoder.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/http_exchange.h"

#include <QList>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

namespace tolvex {

// The receive stream could not be read for broadcast data: a refusal
// ("Broadcast data stream unavailable.") or its end ("Broadcast data stream
// ended.").
class BroadcastStreamError : public StationError {
public:
    using StationError::StationError;
};

// A second reader of the received transport stream (the board's receive
// stream with its authorization, or the local relay's "/stream.ts") beside
// the player: it feeds the decoder and keeps doing so, starting again 2 s
// after any failure or end of the stream, until it is closed.
class BroadcastDataReceiver {
public:
    using ErrorCallback = std::function<void(const StationError &error)>;

    static constexpr Nanos openLimit = std::chrono::seconds(10);
    static constexpr Nanos headLimit = std::chrono::seconds(10);
    static constexpr Nanos retryDelay = std::chrono::seconds(2);

    // `decoder` and `timers` must outlive the receiver.
    BroadcastDataReceiver(BroadcastDataDecoder &decoder, ErrorCallback onError, TimerSource &timers);
    ~BroadcastDataReceiver();
    BroadcastDataReceiver(const BroadcastDataReceiver &) = delete;
    BroadcastDataReceiver &operator=(const BroadcastDataReceiver &) = delete;

    // Reads `uri` until closed; every problem goes to the error callback,
    // and the returned task never fails.
    QCoro::Task<> start(QUrl uri, QList<HttpHeader> headers);
    // Stops reading at once: nothing of the reading so far reaches the
    // decoder or the error callback after this.
    QCoro::Task<> close();

    bool isReading() const { return m_client != nullptr; }

private:
    void ended(int status, std::exception_ptr failure, const QUrl &uri, const QList<HttpHeader> &headers);
    void report(const StationError &error, const QUrl &uri, const QList<HttpHeader> &headers);

    BroadcastDataDecoder &m_decoder;
    ErrorCallback m_onError;
    TimerSource &m_timers;
    std::shared_ptr<HttpExchange> m_client;
    std::unique_ptr<Timer> m_retry;
    std::unique_ptr<Timer> m_firedRetry;  // kept until the next retry: it may not go while it fires
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
