#pragma once

#include <QtGlobal>

#include <chrono>

namespace tolvex {

// Back-off between attempts to open something again: 1, 2, 4, 8, then 16 s
// for every later attempt.
class RetryPolicy {
public:
    // The wait before attempt number `attempt`, counted from 0. Throws
    // ArgumentError for a negative attempt.
    std::chrono::seconds delay(qint64 attempt) const;
};

}  // namespace tolvex
