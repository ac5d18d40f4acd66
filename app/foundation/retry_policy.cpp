/*
 * Computes an exponential retry delay: attempts 0 to 4 give 1, 2, 4, 8 and 16 seconds, later ones
 * 16.
 */
#include "retry_policy.h"

#include "errors.h"

#include <algorithm>

namespace tolvex {

std::chrono::seconds RetryPolicy::delay(qint64 attempt) const
{
    if (attempt < 0)
        throw ArgumentError(QStringLiteral("attempt"), QStringLiteral("attempt must not be negative."));
    return std::chrono::seconds(qint64(1) << std::min<qint64>(attempt, 4));
}

}  // namespace tolvex
