#pragma once

#include "dvb_tx_status.h"

#include <foundation/clock.h>

#include <QCoroTask>

#include <QMap>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tolvex {

// Warns the operator during the last five seconds before the board's
// dead-man or time-out timer cuts the carrier: one tick at 5, 4, 3, 2 and 1
// seconds left of the earlier deadline. When the dead-man's deadline passes
// with no heartbeat accepted meanwhile, `onDeadmanPassed` hears it with the
// board's dead-man time: the board has cut the carrier whether or not it can
// say so.
class DvbDeadmanWarning {
public:
    DvbDeadmanWarning(std::function<Nanos()> now, std::function<void()> onTick, TimerSource &timers,
                      std::function<void(Nanos deadmanSpan)> onDeadmanPassed = {});
    ~DvbDeadmanWarning();

    DvbDeadmanWarning(const DvbDeadmanWarning &) = delete;
    DvbDeadmanWarning &operator=(const DvbDeadmanWarning &) = delete;

    // The safety figures of a status read while the board was on air (none
    // otherwise), and the clock reading taken just before that read.
    void observe(const std::optional<DvbTxSafety> &safety, Nanos readAt);
    // A heartbeat sent at `sentAt` was accepted.
    void heartbeatAccepted(Nanos sentAt);
    void clear();

    std::optional<Nanos> deadline() const { return m_deadline; }
    int ticksLeft() const { return m_ticksLeft; }
    Nanos now() const { return m_now(); }

private:
    void updateDeadline();
    void schedule(Nanos deadline);
    void watchDeadman();

    std::function<Nanos()> m_now;
    std::function<void()> m_onTick;
    TimerSource &m_timers;
    std::function<void(Nanos)> m_onDeadmanPassed;
    std::unique_ptr<Timer> m_timer;
    std::unique_ptr<Timer> m_deadmanTimer;
    std::optional<std::pair<Nanos, Nanos>> m_lastAccepted;  // sent at, accepted at
    std::optional<Nanos> m_deadmanSpan;  // the board's dead-man time
    std::optional<Nanos> m_totDeadline;
    std::optional<Nanos> m_deadmanDeadline;
    std::optional<Nanos> m_deadline;
    int m_ticksLeft = 5;
};

// Keeps one board's transmitter fed with a heartbeat every 3 s, the first at
// once, and tells its warning which heartbeats the board accepted. Made with
// std::make_shared: a beat in flight holds its heartbeat.
class DvbTxHeartbeat : public std::enable_shared_from_this<DvbTxHeartbeat> {
public:
    using Send = std::function<QCoro::Task<>()>;
    using OnFailure = std::function<void(const std::exception &failure, int count)>;

    DvbTxHeartbeat(Send send, std::function<void()> onUnauthorized, OnFailure onFailure,
                   std::unique_ptr<DvbDeadmanWarning> warning, TimerSource &timers);
    ~DvbTxHeartbeat();

    void start();
    void stop();
    bool isRunning() const { return m_timer != nullptr; }
    int failures() const { return m_failures; }
    DvbDeadmanWarning &warning() { return *m_warning; }

    static constexpr Nanos period = std::chrono::seconds(3);

private:
    QCoro::Task<> beat();

    Send m_send;
    std::function<void()> m_onUnauthorized;
    OnFailure m_onFailure;
    std::unique_ptr<DvbDeadmanWarning> m_warning;
    TimerSource &m_timers;
    std::unique_ptr<Timer> m_timer;
    quint64 m_run = 0;  // which start the timer belongs to
    int m_failures = 0;
};

// The heartbeats by board (the station keys them by the board's UUID).
class DvbTxHeartbeats {
public:
    // Creates and starts a heartbeat for the key unless one is running.
    void start(const QString &key, const std::function<std::shared_ptr<DvbTxHeartbeat>()> &create);
    std::shared_ptr<DvbTxHeartbeat> current(const QString &key) const;
    bool any() const;
    void stopAll();

private:
    QMap<QString, std::shared_ptr<DvbTxHeartbeat>> m_heartbeats;
};

}  // namespace tolvex
