#pragma once

#include "clock.h"

#include <QCoroTask>

#include <coroutine>
#include <utility>
#include <vector>

namespace tolvex {

// A one-shot event any number of coroutines can wait for, such as the end of
// an operation that later callers join instead of starting it again. Waiters
// resume inside finish(), in the order they came.
class SharedCompletion {
public:
    SharedCompletion() = default;
    SharedCompletion(const SharedCompletion &) = delete;
    SharedCompletion &operator=(const SharedCompletion &) = delete;

    struct Awaiter {
        SharedCompletion *completion;
        bool await_ready() const noexcept { return completion->m_finished; }
        void await_suspend(std::coroutine_handle<> waiter) { completion->m_waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() noexcept { return Awaiter{this}; }

    bool isFinished() const { return m_finished; }
    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        // A waiter may free this object; resume from a copy.
        const std::vector<std::coroutine_handle<>> waiters = std::exchange(m_waiters, {});
        for (const auto waiter : waiters)
            waiter.resume();
    }

private:
    bool m_finished = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// The same event where one coroutine waits, such as the end of one call.
using Completion = SharedCompletion;

// Waits `delay` on the given timers (virtual ones in tests). `wake`, when
// given, is finished by whoever wants the wait to end early.
QCoro::Task<> sleepFor(TimerSource &timers, Nanos delay, Completion *wake = nullptr);

}  // namespace tolvex
