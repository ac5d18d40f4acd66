#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace tolvex {

using Nanos = std::chrono::nanoseconds;

// A monotonic clock. Deadlines, back-off and timelines read one of these,
// never the wall clock, so tests can drive them on virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos now() const = 0;
};

// A started timer; destroying it cancels it.
class Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

class TimerSource {
public:
    virtual ~TimerSource() = default;
    // Fires once after `delay`.
    virtual std::unique_ptr<Timer> singleShot(Nanos delay, std::function<void()> fire) = 0;
    // Fires every `interval`, the first time one interval from now.
    virtual std::unique_ptr<Timer> periodic(Nanos interval, std::function<void()> fire) = 0;
    // The clock these timers keep time by, when there is one to read: a
    // deadline that moves often (a gap between pieces of a stream) can then
    // be checked when its timer fires instead of being restarted every time.
    virtual const Clock *clock() const { return nullptr; }
};

// The process's monotonic clock with Qt timers on the calling thread's loop.
class SteadyClock final : public Clock, public TimerSource {
public:
    Nanos now() const override;
    std::unique_ptr<Timer> singleShot(Nanos delay, std::function<void()> fire) override;
    std::unique_ptr<Timer> periodic(Nanos interval, std::function<void()> fire) override;
    const Clock *clock() const override { return this; }
};

// The process's steady clock, never destroyed: work that may outlive what
// started it (a request still running when its dialog closed) keeps time on it.
SteadyClock &processSteadyClock();

// Virtual time for tests: nothing moves until `advance`, which fires every
// timer that falls due on the way, earliest first (ties in start order), with
// `now()` reading each timer's due time while it runs.
class VirtualClock final : public Clock, public TimerSource {
public:
    explicit VirtualClock(Nanos start = Nanos::zero());
    ~VirtualClock() override;

    Nanos now() const override { return m_now; }
    std::unique_ptr<Timer> singleShot(Nanos delay, std::function<void()> fire) override;
    std::unique_ptr<Timer> periodic(Nanos interval, std::function<void()> fire) override;
    const Clock *clock() const override { return this; }

    void advance(Nanos by);
    // Timers still waiting to fire.
    int pendingTimers() const { return static_cast<int>(m_due.size()); }

private:
    class VirtualTimer;
    using Key = std::pair<Nanos, unsigned long long>;

    std::unique_ptr<Timer> add(Nanos delay, Nanos interval, std::function<void()> fire);
    void schedule(VirtualTimer *timer, Nanos due);
    void unschedule(VirtualTimer *timer);

    Nanos m_now;
    unsigned long long m_sequence = 0;
    std::map<Key, VirtualTimer *> m_due;
};

}  // namespace tolvex
