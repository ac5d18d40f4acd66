#pragma once

#include "foundation/clock.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <memory>

namespace tolvex {

// Awaiting this resumes the coroutine on the main thread's loop once
// `delay` has passed on `timers`. The resumption is queued rather than run
// inside the timer's callback, so the timer is never destroyed while it fires.
class TimerSleep {
public:
    TimerSleep(TimerSource &timers, Nanos delay) : m_timers(timers), m_delay(delay) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        m_timer = m_timers.singleShot(m_delay, [waiting] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiting] { waiting.resume(); },
                                      Qt::QueuedConnection);
        });
    }
    void await_resume() noexcept {}

private:
    TimerSource &m_timers;
    Nanos m_delay;
    std::unique_ptr<Timer> m_timer;
};

}  // namespace tolvex
