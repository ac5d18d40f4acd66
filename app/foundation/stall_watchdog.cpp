/*
 * Reports a value that has stayed the same for more than 10 s while sampling was active.
 */
#include "stall_watchdog.h"

namespace tolvex {

namespace {

constexpr Nanos stallLimit = std::chrono::seconds(10);

}  // namespace

bool StallWatchdog::sample(Nanos now, bool active, const QVariant &value)
{
    if (!active) {
        reset();
        return false;
    }
    if (value == m_value) {
        if (!m_since) {
            m_since = now;
        } else if (now - *m_since > stallLimit) {
            // Restarts the clock: a value stuck since 0 s and sampled every second is reported at
            // 11 s, then at 22 s.
            m_since = now;
            return true;
        }
        return false;
    }
    m_value = value;
    m_since = now;
    return false;
}

void StallWatchdog::reset()
{
    m_value = QVariant();
    m_since.reset();
}

}  // namespace tolvex
