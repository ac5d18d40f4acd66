#pragma once

#include "board_json.h"

#include <foundation/clock.h>
#include <foundation/completion.h>
#include <foundation/errors.h>
#include <foundation/http_exchange.h>
#include <foundation/sdr_pairing.h>

#include <QCoroTask>

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

enum class SdrBoardError {
    invalidResponse,
    unreachable,
    authRequired,
    pairingDisabled,
    codeRequired,
    tooManyDevices,
    tooManyAttempts,
    storage,
    failed,
};

// A failure of the board's management API, with the operator's sentence.
class SdrBoardException : public StationError {
public:
    SdrBoardException(SdrBoardError kind, const QString &message, std::optional<int> statusCode = std::nullopt,
                      std::optional<std::chrono::milliseconds> retryAfter = std::nullopt)
        : StationError(message), m_kind(kind), m_statusCode(statusCode), m_retryAfter(retryAfter)
    {
    }
    SdrBoardError kind() const { return m_kind; }
    std::optional<int> statusCode() const { return m_statusCode; }
    // How long to wait before trying again (too many wrong codes).
    std::optional<std::chrono::milliseconds> retryAfter() const { return m_retryAfter; }

private:
    SdrBoardError m_kind;
    std::optional<int> m_statusCode;
    std::optional<std::chrono::milliseconds> m_retryAfter;
};

struct SdrBoardReadout {
    std::optional<bool> onAir;
    bool receiverAvailable = false;
    std::optional<bool> tsLocked;

    bool operator==(const SdrBoardReadout &) const = default;
};

struct SdrPairStatus {
    bool pairing = true;
    bool paired = false;
    qint64 devices = 0;
    bool codeRequired = false;
    QString id;
    QString name;
};

// The origin (scheme, host and port) of a board URL: where the management API lives.
QUrl sdrBoardOrigin(const QUrl &url);
// The device name sent when pairing: printable ASCII, trimmed, at most 39 characters.
QString sdrDeviceName(const QString &name);

// The client of the board's management API: pairing and short readouts.
class SdrBoardClient {
public:
    SdrBoardClient(const QUrl &origin, TimerSource &timers);
    ~SdrBoardClient();

    SdrBoardClient(const SdrBoardClient &) = delete;
    SdrBoardClient &operator=(const SdrBoardClient &) = delete;

    const QUrl &origin() const { return m_origin; }

    QCoro::Task<SdrBoardReadout> readout(QString token);
    QCoro::Task<SdrPairStatus> status(QString token);
    QCoro::Task<SdrPairing> pair(QString deviceName, std::optional<QString> code = std::nullopt);
    QCoro::Task<> unpair(QString token);
    void close();

private:
    struct Reply {
        int statusCode = 0;
        std::optional<Json> json;
        std::optional<QString> retryAfterHeader;
    };

    QCoro::Task<Reply> request(QByteArray method, QString path, std::optional<Json> body, QString token);
    // The reply's object, taken over from the reply rather than copied.
    static Json ok(Reply reply);
    static std::optional<std::chrono::milliseconds> retryAfter(const Reply &reply);

    QUrl m_origin;
    HttpExchange m_http;
};

// Reads the board's readout every 2 s for the station screen, until stopped
// or until the board no longer accepts the pairing.
class SdrBoardMonitor {
public:
    using OnReadout = std::function<void(const std::optional<SdrBoardReadout> &)>;

    SdrBoardMonitor(std::shared_ptr<SdrBoardClient> client, QString token, OnReadout onReadout,
                    std::function<void()> onAuthLost, const Clock &clock, TimerSource &timers);
    ~SdrBoardMonitor();

    SdrBoardMonitor(const SdrBoardMonitor &) = delete;
    SdrBoardMonitor &operator=(const SdrBoardMonitor &) = delete;

    const std::shared_ptr<SdrBoardClient> &client() const { return m_client; }
    bool isRunning() const { return m_running; }
    void start();
    void stop();

    static constexpr Nanos period = std::chrono::seconds(2);

private:
    QCoro::Task<> run();

    std::shared_ptr<SdrBoardClient> m_client;
    QString m_token;
    OnReadout m_onReadout;
    std::function<void()> m_onAuthLost;
    const Clock &m_clock;
    TimerSource &m_timers;
    bool m_running = false;
    quint64 m_generation = 0;  // which start a run belongs to
    // Shared with a run in progress, which may outlive the monitor.
    std::shared_ptr<Completion> m_wake;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
