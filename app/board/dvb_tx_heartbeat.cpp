/*
 * Keeps the transmitter's heartbeat going and warns before the board's time-out or deadman timer
 * runs out. DvbTxHeartbeat sends a beat at once and then periodically, and reports each accepted
 * one to its DvbDeadmanWarning, which moves the deadman deadline forward. The warning combines
 * that with the board's own figures from observe() and ticks through the last five seconds before
 * the earlier deadline. DvbTxHeartbeats holds the heartbeats by key. Beats are coroutines that can
 * finish after a stop or restart, so a run number decides whether their outcome still counts.
 */
#include "dvb_tx_heartbeat.h"

#include "dvb_client.h"

#include <foundation/checked_number.h>

namespace tolvex {

using namespace std::chrono_literals;

namespace {

// Board seconds as a clock offset, in whole microseconds rounded half away
// from zero; none for a span no timer could hold, which would otherwise wrap
// the deadline into the past and silence the warning.
std::optional<Nanos> boardSeconds(double seconds)
{
    return durationFromSeconds<std::chrono::microseconds>(seconds);
}

}  // namespace

DvbDeadmanWarning::DvbDeadmanWarning(std::function<Nanos()> now, std::function<void()> onTick,
                                     TimerSource &timers, std::function<void(Nanos)> onDeadmanPassed)
    : m_now(std::move(now)), m_onTick(std::move(onTick)), m_timers(timers),
      m_onDeadmanPassed(std::move(onDeadmanPassed))
{
}

DvbDeadmanWarning::~DvbDeadmanWarning() = default;

void DvbDeadmanWarning::clear()
{
    m_timer.reset();
    m_deadmanTimer.reset();
    m_lastAccepted.reset();
    m_deadmanSpan.reset();
    m_totDeadline.reset();
    m_deadmanDeadline.reset();
    m_deadline.reset();
    m_ticksLeft = 5;
}

void DvbDeadmanWarning::observe(const std::optional<DvbTxSafety> &safety, Nanos readAt)
{
    if (!safety) {
        clear();
        return;
    }
    // Both deadlines are rebuilt from each report, so a timer the board no longer reports drops
    // out. They count from readAt, not from now, so a delay in handling the report does not
    // stretch them.
    m_totDeadline.reset();
    if (safety->totRemS > 0) {
        if (const auto remaining = boardSeconds(safety->totRemS))
            m_totDeadline = readAt + *remaining;
    }
    m_deadmanDeadline.reset();
    const auto deadmanSpan = boardSeconds(double(safety->deadmanSec));
    if (safety->deadmanActive && safety->deadmanSec > 0 && deadmanSpan && safety->deadmanRemS > 0) {
        if (const auto remaining = boardSeconds(safety->deadmanRemS))
            m_deadmanDeadline = readAt + *remaining;
    }
    // The span is kept only while the deadman is running. For a report read at 10.0 s, a heartbeat
    // sent at 9.8 and accepted at 10.2 and a span of 30 s, the correction below puts the deadline
    // at 39.8.
    m_deadmanSpan.reset();
    if (m_deadmanDeadline)
        m_deadmanSpan = deadmanSpan;
    // The board's figure predates a heartbeat it has since accepted.
    if (m_deadmanSpan && m_lastAccepted && m_lastAccepted->second > readAt)
        m_deadmanDeadline = m_lastAccepted->first + *m_deadmanSpan;
    updateDeadline();
}

void DvbDeadmanWarning::heartbeatAccepted(Nanos sentAt)
{
    // A late answer to an older heartbeat must not pull the deadline back.
    if (m_lastAccepted && m_lastAccepted->first >= sentAt)
        return;
    // The send time is the base for the deadline; the acceptance time tells observe() whether a
    // report is older than this heartbeat. With no span known yet, only the pair is stored, and
    // observe() applies it later.
    m_lastAccepted = {sentAt, m_now()};
    if (m_deadmanSpan) {
        m_deadmanDeadline = sentAt + *m_deadmanSpan;
        updateDeadline();
    }
}

void DvbDeadmanWarning::updateDeadline()
{
    watchDeadman();
    std::optional<Nanos> next;
    // The earlier deadline wins, and either may be missing.
    if (m_totDeadline && (!m_deadmanDeadline || *m_deadmanDeadline >= *m_totDeadline))
        next = m_totDeadline;
    else
        next = m_deadmanDeadline;
    const std::optional<Nanos> previous = m_deadline;
    m_deadline = next;
    if (!next) {
        m_timer.reset();
        m_ticksLeft = 5;
        return;
    }
    // Only a deadline that moves more than a second later starts a new countdown. Smaller shifts
    // between reports, say from 20.0 to 20.4 s, keep the count, so ticks already given are not
    // repeated.
    if (!previous || *next - *previous > 1s)
        m_ticksLeft = 5;
    schedule(*next);
}

void DvbDeadmanWarning::watchDeadman()
{
    m_deadmanTimer.reset();
    if (!m_onDeadmanPassed || !m_deadmanDeadline || !m_deadmanSpan)
        return;
    const Nanos deadline = *m_deadmanDeadline;
    const Nanos span = *m_deadmanSpan;
    // A deadline already past gives a zero delay, so the handler still runs, from the timer.
    m_deadmanTimer = m_timers.singleShot(std::max(Nanos::zero(), deadline - m_now()), [this, deadline, span] {
        if (m_deadmanDeadline != deadline)
            return;
        // The handler may end the heartbeat and with it this warning.
        const std::function<void(Nanos)> passed = m_onDeadmanPassed;
        const Nanos deadmanSpan = span;
        // This call comes last, since neither the members nor the captures may be used after it.
        passed(deadmanSpan);
    });
}

void DvbDeadmanWarning::schedule(Nanos deadline)
{
    m_timer.reset();
    const Nanos remaining = deadline - m_now();
    // Nothing is scheduled once the deadline has passed or the ticks are used up.
    if (remaining <= Nanos::zero() || m_ticksLeft == 0)
        return;
    if (remaining <= std::chrono::seconds(m_ticksLeft)) {
        // With 4.3 s left this gives 4, a tick sounds and the timer waits 0.3 s. At exactly 4 s
        // the subtracted microsecond makes it 3; without it the result would stay 4 and the same
        // second would tick again at once.
        m_ticksLeft = int((remaining - 1us) / 1s);
        m_onTick();
    }
    if (m_ticksLeft > 0) {
        m_timer = m_timers.singleShot(remaining - std::chrono::seconds(m_ticksLeft),
                                      [this, deadline] { schedule(deadline); });
    }
}

DvbTxHeartbeat::DvbTxHeartbeat(Send send, std::function<void()> onUnauthorized, OnFailure onFailure,
                               std::unique_ptr<DvbDeadmanWarning> warning, TimerSource &timers)
    : m_send(std::move(send)),
      m_onUnauthorized(std::move(onUnauthorized)),
      m_onFailure(std::move(onFailure)),
      m_warning(std::move(warning)),
      m_timers(timers)
{
}

DvbTxHeartbeat::~DvbTxHeartbeat() = default;

void DvbTxHeartbeat::start()
{
    if (isRunning())
        return;
    m_failures = 0;
    ++m_run;
    // The timer is set before the first beat, because beat() returns at once unless isRunning().
    m_timer = m_timers.periodic(period, [this] { beat(); });
    beat();
}

void DvbTxHeartbeat::stop()
{
    m_timer.reset();
    // Both start() and stop() advance the number, so a beat still waiting for its answer no longer
    // matches.
    ++m_run;
    m_warning->clear();
}

QCoro::Task<> DvbTxHeartbeat::beat()
{
    if (!isRunning())
        co_return;
    // The beat may outlive a stop; holding the heartbeat keeps `this` valid.
    const auto self = shared_from_this();
    const quint64 run = m_run;
    // Taken before sending, so the deadline is never counted from later than the board could have
    // received the beat.
    const Nanos sentAt = m_warning->now();
    std::exception_ptr failed;
    try {
        co_await m_send();
    } catch (...) {
        failed = std::current_exception();
    }
    // isRunning() alone is not enough: a beat of run 3 that returns after a stop (4) and a new
    // start (5) finds the heartbeat running but must not touch its failure count or deadline.
    const bool sameRun = isRunning() && run == m_run;
    if (!failed) {
        if (sameRun) {
            m_failures = 0;
            m_warning->heartbeatAccepted(sentAt);
        }
        co_return;
    }
    if (!sameRun)
        co_return;
    try {
        std::rethrow_exception(failed);
    } catch (const DvbApiException &e) {
        // Being unauthorized ends the heartbeat before the callback runs and is not counted as a
        // failure.
        if (e.statusCode() == 401) {
            stop();
            if (m_onUnauthorized)
                m_onUnauthorized();
            co_return;
        }
        // The handler gets the number of failures in a row, starting at 1; an accepted beat sets
        // the count back to zero.
        if (m_onFailure)
            m_onFailure(e, ++m_failures);
    } catch (const std::exception &e) {
        if (m_onFailure)
            m_onFailure(e, ++m_failures);
    } catch (...) {
        if (m_onFailure)
            m_onFailure(std::runtime_error("unknown failure"), ++m_failures);
    }
}

void DvbTxHeartbeats::start(const QString &key, const std::function<std::shared_ptr<DvbTxHeartbeat>()> &create)
{
    const auto existing = m_heartbeats.value(key);
    if (existing && existing->isRunning())
        return;
    auto heartbeat = create();
    // Stored before start(), which sends the first beat straight away, so current() can already
    // find it. A stopped heartbeat under the same key is replaced.
    m_heartbeats.insert(key, heartbeat);
    heartbeat->start();
}

std::shared_ptr<DvbTxHeartbeat> DvbTxHeartbeats::current(const QString &key) const
{
    const auto heartbeat = m_heartbeats.value(key);
    // Stopped heartbeats may remain in the map, so being present is not enough.
    return heartbeat && heartbeat->isRunning() ? heartbeat : nullptr;
}

bool DvbTxHeartbeats::any() const
{
    for (const auto &heartbeat : m_heartbeats) {
        if (heartbeat->isRunning())
            return true;
    }
    return false;
}

void DvbTxHeartbeats::stopAll()
{
    // The map is emptied first, so code that runs during a stop() finds no heartbeats there, and
    // the local copy keeps them alive until the loop is done.
    const auto heartbeats = std::exchange(m_heartbeats, {});
    for (const auto &heartbeat : heartbeats)
        heartbeat->stop();
}

}  // namespace tolvex
