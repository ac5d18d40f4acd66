/*
 * Suspends a coroutine until a one-shot timer, or an early finish() on the caller's completion,
 * resumes it.
 */
#include "completion.h"

namespace tolvex {

QCoro::Task<> sleepFor(TimerSource &timers, Nanos delay, Completion *wake)
{
    if (delay <= Nanos::zero())
        co_return;
    Completion own;
    Completion &done = wake ? *wake : own;
    auto timer = timers.singleShot(delay, [&done] { done.finish(); });
    co_await done;
}

}  // namespace tolvex
