#pragma once

#include "clock.h"

#include <QVariant>

#include <optional>

namespace tolvex {

// Notices a watched value (the player's position, say) that stops changing:
// an unchanged value is reported once it has stood for more than 10 s, and
// again every further 10 s while it stays unchanged and watching is active.
// The caller hands in its monotonic clock's reading with every sample.
class StallWatchdog {
public:
    // True when a stall is to be reported now. Inactive samples forget the
    // value, so watching starts afresh when it resumes.
    bool sample(Nanos now, bool active, const QVariant &value);
    void reset();

    // The last value watched, null when none.
    const QVariant &value() const { return m_value; }
    // When the value was last seen to change or last reported.
    std::optional<Nanos> since() const { return m_since; }

private:
    QVariant m_value;
    std::optional<Nanos> m_since;
};

}  // namespace tolvex
