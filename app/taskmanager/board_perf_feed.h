#pragma once

#include "board_perf_reading.h"
#include "board_perf_sample.h"
#include "sse_decoder.h"

#include "foundation/clock.h"
#include "foundation/completion.h"
#include "foundation/http_exchange.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

enum class BoardPerfStatus { connecting, live, polling, warmingUp, unauthorized, unsupported, offline };

// The samples a state holds, oldest first. Samples never change once read,
// so states share them and a new state copies only the list of references:
// at a thousand samples a second, copying 120 whole samples for every state
// would cost more than reading them.
using BoardPerfSamples = QList<std::shared_ptr<const BoardPerfSample>>;

// What the feed publishes: a status and the samples held at that moment.
// Each state keeps its own list; later changes of the feed never show in it.
class BoardPerfState {
public:
    BoardPerfState() = default;
    BoardPerfState(BoardPerfStatus status, BoardPerfSamples samples)
        : m_status(status), m_samples(std::move(samples))
    {
    }

    BoardPerfStatus status() const { return m_status; }
    const BoardPerfSamples &samples() const { return m_samples; }
    // The banner text for the status, or none.
    std::optional<QString> message() const;

private:
    BoardPerfStatus m_status = BoardPerfStatus::connecting;
    BoardPerfSamples m_samples;
};

// The client of one board's performance API. It prefers the event stream,
// reconnecting with the last event id, and after two stream attempts in a row
// without a sample polls once a second for the rest of its life. It holds the
// last 120 samples (at most 121 s of board time) and publishes every change
// of one piece of work as one state, through `changed`.
class BoardPerfFeed final : public QObject {
    Q_OBJECT
public:
    using ClientFactory = std::function<std::unique_ptr<HttpExchange>()>;

    // `base` is the board's transmitter API address; only its scheme, host
    // and port are used. Without a factory, clients are plain HttpExchanges
    // on `timers`.
    BoardPerfFeed(const QUrl &base, TimerSource &timers, ClientFactory clients = {},
                  QObject *parent = nullptr);
    ~BoardPerfFeed() override;

    const QString &token() const { return m_token; }
    void setToken(const QString &token) { m_token = token; }

    void start();
    void close();
    // Closes and lets go of every listener.
    void dispose();

    const BoardPerfState &value() const { return m_state; }
    // Between two requests, waiting on its timer.
    bool isWaiting() const { return m_wake != nullptr; }
    const QUrl &streamUrl() const { return m_streamUrl; }
    const QUrl &pollUrl() const { return m_pollUrl; }

signals:
    void changed();

private:
    enum class _Attempt { delivered, failed, warmingUp, unauthorized, unsupported };
    // A reply to a JSON request: its whole body, read by the sample reader.
    struct _JsonAnswer {
        enum Kind { replied, none, unauthorized, unsupported } kind = none;
        QByteArray body;
    };

    QCoro::Task<> _run();
    QCoro::Task<_Attempt> _streamOnce();
    QCoro::Task<> _poll();
    QCoro::Task<_JsonAnswer> _getJson(QUrl url);
    bool _readEvent(const SseEventView &event, bool &delivered, std::optional<_Attempt> &stop);
    void _stopReading(HttpExchange *client);
    void _finishRequest();
    void _authorize(HttpRequest &request) const;
    void _add(BoardPerfSample sample);
    void _setStatus(BoardPerfStatus status);
    void _notify();
    void _publish();
    QCoro::Task<> _wait(Nanos delay);

    TimerSource &m_timers;
    ClientFactory m_clients;
    QUrl m_streamUrl;
    QUrl m_pollUrl;
    QUrl m_historyUrl;
    QString m_token;
    // The network thread's manager behind the default clients, kept for the
    // feed's life: a manager waits for its thread when it goes.
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<HttpExchange> m_client;
    BoardPerfSamples m_samples;
    BoardPerfReader m_reader;
    BoardPerfState m_state;
    Nanos m_reconnectDelay;
    std::optional<QString> m_lastEventId;
    bool m_started = false;
    bool m_closed = false;
    bool m_resynchronise = false;
    bool m_notifyPending = false;
    std::shared_ptr<Completion> m_wake;
    // Coroutines in flight check this after every wait: the feed may be gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
