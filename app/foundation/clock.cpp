/*
 * Supplies monotonic time and cancellable timers in two forms: SteadyClock runs on the system's
 * steady clock and Qt timers, while VirtualClock stands still until advance() moves it. Callers
 * own the returned timer, and destroying it stops the callback. The virtual clock keeps plain
 * pointers to its scheduled timers in m_due, ordered by due time, and advance() runs them on the
 * caller's stack.
 */
#include "clock.h"

#include <QTimer>

#include <algorithm>

namespace tolvex {

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(Nanos interval, bool repeat, std::function<void()> fire)
    {
        using namespace std::chrono;
        // Qt's default coarse timers may be off by several percent, which would show up as delay
        // in a long interval.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setSingleShot(!repeat);
        // Fractions of a millisecond are cut off, so 1.9 ms becomes 1 ms; a negative interval
        // becomes 0.
        m_timer.setInterval(duration_cast<milliseconds>(std::max(interval, Nanos::zero())));
        QObject::connect(&m_timer, &QTimer::timeout, std::move(fire));
        m_timer.start();
    }
    void cancel() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
};

}  // namespace

Nanos SteadyClock::now() const
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

std::unique_ptr<Timer> SteadyClock::singleShot(Nanos delay, std::function<void()> fire)
{
    return std::make_unique<QtTimer>(delay, false, std::move(fire));
}

std::unique_ptr<Timer> SteadyClock::periodic(Nanos interval, std::function<void()> fire)
{
    return std::make_unique<QtTimer>(interval, true, std::move(fire));
}

SteadyClock &processSteadyClock()
{
    static SteadyClock *const clock = new SteadyClock;
    return *clock;
}

class VirtualClock::VirtualTimer final : public Timer {
public:
    VirtualTimer(VirtualClock *clock, Nanos interval, std::function<void()> fire)
        : clock(clock), interval(interval), fire(std::move(fire))
    {
    }
    // The clock holds a plain pointer to this timer, so it has to be taken out of the queue before
    // the memory goes.
    ~VirtualTimer() override { cancel(); }

    void cancel() override
    {
        if (clock && scheduled)
            clock->unschedule(this);
    }
    bool isActive() const override { return scheduled; }

    VirtualClock *clock;
    Nanos interval;
    std::function<void()> fire;
    bool scheduled = false;
    Key key{};
};

VirtualClock::VirtualClock(Nanos start) : m_now(start) {}

VirtualClock::~VirtualClock()
{
    // Timers may outlive the clock in a test's teardown; they become inert.
    for (auto &[key, timer] : m_due) {
        timer->scheduled = false;
        timer->clock = nullptr;
    }
}

std::unique_ptr<Timer> VirtualClock::singleShot(Nanos delay, std::function<void()> fire)
{
    // The zero interval is what marks a timer as single-shot when advance() decides whether to
    // schedule it again.
    return add(delay, Nanos::zero(), std::move(fire));
}

std::unique_ptr<Timer> VirtualClock::periodic(Nanos interval, std::function<void()> fire)
{
    // A zero interval would fire forever within one advance.
    return add(interval, std::max(interval, Nanos(1)), std::move(fire));
}

std::unique_ptr<Timer> VirtualClock::add(Nanos delay, Nanos interval, std::function<void()> fire)
{
    auto timer = std::make_unique<VirtualTimer>(this, interval, std::move(fire));
    schedule(timer.get(), m_now + std::max(delay, Nanos::zero()));
    return timer;
}

void VirtualClock::schedule(VirtualTimer *timer, Nanos due)
{
    // The running number keeps keys unique and lets timers due at the same moment fire in the
    // order they were scheduled.
    timer->key = {due, m_sequence++};
    timer->scheduled = true;
    m_due.emplace(timer->key, timer);
}

void VirtualClock::unschedule(VirtualTimer *timer)
{
    m_due.erase(timer->key);
    timer->scheduled = false;
}

void VirtualClock::advance(Nanos by)
{
    const Nanos end = m_now + std::max(by, Nanos::zero());
    // With a 10 ns period from 0, advancing by 25 fires at 10 and 20 and ends at 25. Timers that a
    // callback adds fire in the same call if they are due by the end.
    while (!m_due.empty() && m_due.begin()->first.first <= end) {
        VirtualTimer *timer = m_due.begin()->second;
        m_now = m_due.begin()->first.first;
        // Rescheduling comes before the callback, so the callback can cancel its own timer. After
        // fire() the pointer may dangle and must not be used.
        unschedule(timer);
        if (timer->interval > Nanos::zero())
            schedule(timer, m_now + timer->interval);
        // Copy: the callback may destroy its own timer.
        auto fire = timer->fire;
        fire();
    }
    m_now = end;
}

}  // namespace tolvex
