#include "board_perf_feed.h"

#include "board_perf_reading.h"

#include <QMetaObject>
#include <QPointer>

#include <algorithm>

namespace tolvex {

using namespace std::chrono_literals;

namespace {

constexpr Nanos _connectTimeout = 2s;
constexpr Nanos _responseTimeout = 5s;
constexpr Nanos _streamIdleTimeout = 15s;
constexpr Nanos _initialReconnectDelay = 2s;
constexpr Nanos _leastReconnectDelay = 100ms;
constexpr Nanos _warmUpRetryDelay = 1s;
constexpr Nanos _pollPeriod = 1s;
constexpr int _failedAttemptsBeforePolling = 2;
constexpr qsizetype _samplesKept = 120;
constexpr qint64 _ageKeptMs = 121000;
constexpr qint64 _resynchroniseGapMs = 130000;
// A history of 120 samples with their process lists stays far below this; a
// board that sends more is faulty and must not exhaust our memory.
constexpr qint64 _maxJsonBodyBytes = 8 * 1024 * 1024;
// The body of a refused stream is a short JSON error at most.
constexpr qint64 _maxErrorBodyBytes = 64 * 1024;

QUrl _address(const QUrl &base, const QString &path)
{
    QUrl url;
    url.setScheme(base.scheme());
    url.setHost(base.host());
    url.setPort(base.port());
    url.setPath(path);
    return url;
}

bool _refused(int status)
{
    return status == 401 || status == 403 || status == 404;
}

// `later` is more than `gap` beyond `earlier`, without overflow at the ends
// of the 64-bit range.
bool _beyond(qint64 later, qint64 earlier, qint64 gap)
{
    return __int128(later) - __int128(earlier) > gap;
}

// Makes `list` hold the samples of `samples`, editing it in place when no
// one else holds it: in a steady stream that is one sample dropped at the
// front and one added at the back instead of a copy of all of them.
void _mirror(BoardPerfSamples &list, const BoardPerfSamples &samples)
{
    if (list.isDetached() && !samples.isEmpty()) {
        const auto first = std::find(list.cbegin(), list.cend(), samples.constFirst());
        const qsizetype dropped = first - list.cbegin();
        const qsizetype kept = list.size() - dropped;
        if (first != list.cend() && kept <= samples.size() && std::equal(first, list.cend(), samples.cbegin())) {
            list.remove(0, dropped);
            for (qsizetype i = kept; i < samples.size(); ++i)
                list.append(samples[i]);
            return;
        }
    }
    list = BoardPerfSamples(samples.cbegin(), samples.cend());
}

}  // namespace

std::optional<QString> BoardPerfState::message() const
{
    switch (m_status) {
    case BoardPerfStatus::connecting:
        if (m_samples.isEmpty())
            return QStringLiteral("Connecting to the board\u2026");
        return std::nullopt;
    case BoardPerfStatus::live:
    case BoardPerfStatus::polling:
        return std::nullopt;
    case BoardPerfStatus::warmingUp:
        return QStringLiteral("The board is warming up; retrying\u2026");
    case BoardPerfStatus::unauthorized:
        return QStringLiteral("Log in to the board to see performance");
    case BoardPerfStatus::unsupported:
        return QStringLiteral("This board firmware has no performance API (update the board software)");
    case BoardPerfStatus::offline:
        return QStringLiteral("The board is not answering; reconnecting\u2026");
    }
    return std::nullopt;
}

BoardPerfFeed::BoardPerfFeed(const QUrl &base, TimerSource &timers, ClientFactory clients, QObject *parent)
    : QObject(parent),
      m_timers(timers),
      m_clients(std::move(clients)),
      m_streamUrl(_address(base, QStringLiteral("/api/perf/stream"))),
      m_pollUrl(_address(base, QStringLiteral("/api/perf"))),
      m_historyUrl(m_pollUrl),
      m_reconnectDelay(_initialReconnectDelay)
{
    if (!m_clients) {
        m_network = std::make_unique<QNetworkAccessManager>();
        m_clients = [this, &timers] { return std::make_unique<HttpExchange>(timers, *m_network); };
    }
    m_historyUrl.setQuery(QStringLiteral("history=120"));
    m_client = m_clients();
}

BoardPerfFeed::~BoardPerfFeed()
{
    // Loops woken by closing must find the feed gone, not half destroyed.
    *m_alive = false;
    close();
}

void BoardPerfFeed::start()
{
    if (m_started || m_closed)
        return;
    m_started = true;
    _run();
}

void BoardPerfFeed::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (auto wake = std::exchange(m_wake, nullptr))
        wake->finish();
    if (m_client)
        m_client->close();
}

void BoardPerfFeed::dispose()
{
    close();
    disconnect(this, &BoardPerfFeed::changed, nullptr, nullptr);
}

QCoro::Task<> BoardPerfFeed::_run()
{
    const auto alive = m_alive;
    int failedInRow = 0;
    while (!m_closed) {
        const _Attempt outcome = co_await _streamOnce();
        if (!*alive || m_closed)
            co_return;
        Nanos pause = m_reconnectDelay;
        switch (outcome) {
        case _Attempt::unauthorized:
            _setStatus(BoardPerfStatus::unauthorized);
            co_return;
        case _Attempt::unsupported:
            _setStatus(BoardPerfStatus::unsupported);
            co_return;
        case _Attempt::warmingUp:
            _setStatus(BoardPerfStatus::warmingUp);
            pause = _warmUpRetryDelay;
            break;
        case _Attempt::delivered:
            failedInRow = 0;
            _setStatus(BoardPerfStatus::offline);
            break;
        case _Attempt::failed:
            if (++failedInRow >= _failedAttemptsBeforePolling) {
                co_await _poll();
                co_return;
            }
            _setStatus(BoardPerfStatus::offline);
            break;
        }
        co_await _wait(pause);
        if (!*alive)
            co_return;
    }
}

QCoro::Task<BoardPerfFeed::_Attempt> BoardPerfFeed::_streamOnce()
{
    const auto alive = m_alive;
    HttpRequest request;
    request.url = m_streamUrl;
    request.headers = {{"accept", "text/event-stream"}, {"cache-control", "no-cache"}};
    // A sample a millisecond: each piece is read where it is parsed.
    request.onThisThread = true;
    if (m_lastEventId)
        request.headers.append({"Last-Event-ID", m_lastEventId->toUtf8()});
    _authorize(request);
    HttpLimits limits;
    limits.open = _connectTimeout;
    limits.head = _responseTimeout;
    limits.bodyGap = _streamIdleTimeout;
    // Clients share one manager; no connection may serve a second request.
    limits.closeConnection = true;

    HttpExchange *client = m_client.get();
    int status = 0;
    bool delivered = false;
    bool reading = true;
    std::optional<_Attempt> stoppedWith;
    QByteArray errorBody;
    bool errorBodyFailed = false;
    std::unique_ptr<Timer> errorBodyTimer;
    SseDecoder decoder(
        [&](const SseEventView &event) { return _readEvent(event, delivered, stoppedWith); },
        [this](Nanos delay) { m_reconnectDelay = std::max(delay, _leastReconnectDelay); });

    const auto onHead = [&](const HttpResponse &head) {
        status = head.status;
        if (status == 200) {
            m_resynchronise = true;
        } else if (_refused(status)) {
            reading = false;
            _stopReading(client);
        } else {
            errorBodyTimer = m_timers.singleShot(_responseTimeout, [&, client] {
                errorBodyFailed = true;
                reading = false;
                _stopReading(client);
            });
        }
    };
    const auto onPiece = [&](const QByteArray &piece) {
        if (!reading)
            return;
        if (status == 200) {
            if (m_closed || !decoder.feed(piece)) {
                reading = false;
                _stopReading(client);
            }
            return;
        }
        errorBody += piece;
        if (errorBody.size() > _maxErrorBodyBytes) {
            errorBodyFailed = true;
            reading = false;
            _stopReading(client);
        }
    };

    bool ended = false;
    try {
        const HttpResponse response = co_await client->stream(request, limits, onPiece, onHead);
        status = response.status;
        ended = true;
    } catch (const StationError &) {
    }
    errorBodyTimer.reset();
    if (!*alive)
        co_return _Attempt::failed;
    if (ended && reading && status == 200)
        decoder.finish();
    _finishRequest();

    if (stoppedWith)
        co_return *stoppedWith;
    if (status == 401 || status == 403)
        co_return _Attempt::unauthorized;
    if (status == 404)
        co_return _Attempt::unsupported;
    if (status == 200 || status == 0)
        co_return delivered ? _Attempt::delivered : _Attempt::failed;
    if (!ended || errorBodyFailed)
        co_return _Attempt::failed;
    const BoardPerfReading refusal = m_reader.read(errorBody);
    co_return refusal.object && refusal.notOk && refusal.warmingUp ? _Attempt::warmingUp : _Attempt::failed;
}

bool BoardPerfFeed::_readEvent(const SseEventView &event, bool &delivered, std::optional<_Attempt> &stop)
{
    if (m_closed)
        return false;
    if (event.event != QLatin1String("perf") && event.event != QLatin1String("message"))
        return true;
    BoardPerfReading reading = m_reader.read(event.data);
    if (!reading.json)
        return true;
    if (reading.object && reading.notOk) {
        if (!reading.warmingUp)
            return true;
        stop = _Attempt::warmingUp;
        return false;
    }
    if (!reading.sample)
        return true;
    m_lastEventId = event.id;
    _add(std::move(*reading.sample));
    _setStatus(BoardPerfStatus::live);
    delivered = true;
    return true;
}

// Called from inside the client's own reading: the close waits until that
// has returned.
void BoardPerfFeed::_stopReading(HttpExchange *client)
{
    QMetaObject::invokeMethod(
        this, [target = QPointer<HttpExchange>(client)] {
            if (target)
                target->close();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> BoardPerfFeed::_poll()
{
    const auto alive = m_alive;
    _setStatus(BoardPerfStatus::polling);

    const _JsonAnswer history = co_await _getJson(m_historyUrl);
    if (!*alive || m_closed)
        co_return;
    if (history.kind == _JsonAnswer::unauthorized || history.kind == _JsonAnswer::unsupported) {
        _setStatus(history.kind == _JsonAnswer::unauthorized ? BoardPerfStatus::unauthorized
                                                             : BoardPerfStatus::unsupported);
        co_return;
    }
    if (auto samples = history.kind == _JsonAnswer::replied ? m_reader.history(history.body) : std::nullopt) {
        // The history is the board's own view of now: after a restart of the
        // board it starts over, as a fresh stream does.
        m_resynchronise = true;
        for (BoardPerfSample &sample : *samples)
            _add(std::move(sample));
        _notify();
    }

    while (!m_closed) {
        const _JsonAnswer answer = co_await _getJson(m_pollUrl);
        if (!*alive || m_closed)
            co_return;
        if (answer.kind == _JsonAnswer::unauthorized || answer.kind == _JsonAnswer::unsupported) {
            _setStatus(answer.kind == _JsonAnswer::unauthorized ? BoardPerfStatus::unauthorized
                                                                : BoardPerfStatus::unsupported);
            co_return;
        }
        BoardPerfReading reading;
        if (answer.kind == _JsonAnswer::replied)
            reading = m_reader.read(answer.body);
        if (!reading.object) {
            _setStatus(BoardPerfStatus::offline);
        } else if (reading.notOk) {
            _setStatus(reading.warmingUp ? BoardPerfStatus::warmingUp : BoardPerfStatus::offline);
        } else if (reading.sample) {
            // Every reply is a fresh answer: a board clock that went back by
            // more than the gap (a restart) starts the list over instead of
            // having every sample dropped until the new clock passes the old.
            m_resynchronise = true;
            _add(std::move(*reading.sample));
            _setStatus(BoardPerfStatus::polling);
        } else {
            _setStatus(BoardPerfStatus::offline);
        }
        _notify();
        co_await _wait(_pollPeriod);
        if (!*alive)
            co_return;
    }
}

QCoro::Task<BoardPerfFeed::_JsonAnswer> BoardPerfFeed::_getJson(QUrl url)
{
    const auto alive = m_alive;
    HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"accept", "application/json"}};
    // Read where it is parsed, as the stream is; a board that floods the
    // reply then costs the network thread nothing.
    request.onThisThread = true;
    _authorize(request);
    HttpLimits limits;
    limits.open = _connectTimeout;
    limits.head = _responseTimeout;
    limits.body = _responseTimeout;
    limits.closeConnection = true;
    limits.maxBodyBytes = _maxJsonBodyBytes;

    HttpExchange *client = m_client.get();
    int status = 0;
    const auto onHead = [&](const HttpResponse &head) {
        status = head.status;
        if (_refused(status))
            _stopReading(client);
    };
    QByteArray body;
    bool complete = false;
    bool tooLarge = false;
    const auto onPiece = [&](const QByteArray &piece) {
        if (_refused(status) || tooLarge)
            return;
        if (body.size() + piece.size() > _maxJsonBodyBytes) {
            tooLarge = true;
            body = QByteArray();
            _stopReading(client);
            return;
        }
        body += piece;
    };
    try {
        const HttpResponse response = co_await client->stream(request, limits, onPiece, onHead);
        status = response.status;
        complete = true;
    } catch (const StationError &) {
    }
    if (!*alive)
        co_return _JsonAnswer{};
    _finishRequest();

    _JsonAnswer answer;
    if (status == 401 || status == 403) {
        answer.kind = _JsonAnswer::unauthorized;
    } else if (status == 404) {
        answer.kind = _JsonAnswer::unsupported;
    } else if (complete && !tooLarge) {
        answer.kind = _JsonAnswer::replied;
        answer.body = std::move(body);
    }
    co_return answer;
}

void BoardPerfFeed::_finishRequest()
{
    // The client may be inside its own close() right now (the feed closing),
    // so it goes at the next turn of the event loop, never here.
    if (auto old = std::move(m_client)) {
        old->close();
        old.release()->deleteLater();
    }
    if (!m_closed)
        m_client = m_clients();
}

void BoardPerfFeed::_authorize(HttpRequest &request) const
{
    if (!m_token.isEmpty())
        request.headers.append({"authorization", "Bearer " + m_token.toUtf8()});
}

void BoardPerfFeed::_add(BoardPerfSample sample)
{
    const qint64 t = sample.tMs;
    if (!m_samples.isEmpty() && m_resynchronise && _beyond(m_samples.constLast()->tMs, t, _resynchroniseGapMs))
        m_samples.clear();
    m_resynchronise = false;
    if (!m_samples.isEmpty() && m_samples.constLast()->tMs >= t)
        return;
    m_samples.append(std::make_shared<const BoardPerfSample>(std::move(sample)));
    while (m_samples.size() > _samplesKept || _beyond(t, m_samples.constFirst()->tMs, _ageKeptMs))
        m_samples.removeFirst();
    _notify();
}

void BoardPerfFeed::_setStatus(BoardPerfStatus status)
{
    if (m_state.status() == status)
        return;
    m_state = BoardPerfState(status, m_state.samples());
    _notify();
}

void BoardPerfFeed::_notify()
{
    if (m_notifyPending || m_closed)
        return;
    m_notifyPending = true;
    QMetaObject::invokeMethod(this, [this] { _publish(); }, Qt::QueuedConnection);
}

void BoardPerfFeed::_publish()
{
    m_notifyPending = false;
    if (m_closed)
        return;
    // The list the feed adds to is never shared, so adding never copies
    // it; the previous state's list, when no listener kept it, is brought up
    // to date to become the new state's.
    const BoardPerfStatus status = m_state.status();
    BoardPerfSamples samples = m_state.samples();
    m_state = BoardPerfState(status, {});
    _mirror(samples, m_samples);
    m_state = BoardPerfState(status, std::move(samples));
    emit changed();
}

QCoro::Task<> BoardPerfFeed::_wait(Nanos delay)
{
    const auto alive = m_alive;
    auto wake = std::make_shared<Completion>();
    m_wake = wake;
    co_await sleepFor(m_timers, delay, wake.get());
    if (*alive && m_wake == wake)
        m_wake.reset();
}

}  // namespace tolvex
