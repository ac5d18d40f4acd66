#pragma once

#include "number_text.h"

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace tolvex {

// Numbers that arrive from outside (board JSON, HTTP headers, wire
// timestamps) become integers or durations only through these. A value that
// is not finite or does not fit is absent, exactly as a non-number is:
// converting it anyway is undefined behaviour and, for deadlines, wraps into
// the past.

// The value rounded half away from zero, when the result fits in T.
template <std::integral T>
std::optional<T> roundedInteger(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    const double rounded = roundHalfAway(value);
    // Both bounds are exact powers of two (or zero), so the comparisons are
    // exact: max() as a double rounds up to the next power of two, and adding
    // one to that is absorbed for 64-bit types.
    constexpr double lowest = double(std::numeric_limits<T>::min());
    constexpr double beyond = double(std::numeric_limits<T>::max()) + 1.0;
    if (rounded < lowest || rounded >= beyond)
        return std::nullopt;
    return static_cast<T>(rounded);
}

// The whole part of the value (toward zero), when it fits in T.
template <std::integral T>
std::optional<T> truncatedInteger(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    return roundedInteger<T>(std::trunc(value));
}

// The longest span a duration from outside may have: about 31 years. Anything
// longer is no real board time-out or retry delay, and a bound this far below
// the clock type's range keeps "now + duration" from overflowing.
inline constexpr double maxOutsideSeconds = 1e9;

// Seconds (possibly fractional) as a duration, rounded half away from zero to
// the duration's unit; absent when not finite or beyond maxOutsideSeconds in
// either direction.
template <class Duration>
std::optional<Duration> durationFromSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) > maxOutsideSeconds)
        return std::nullopt;
    using Period = typename Duration::period;
    const double units = seconds * double(Period::den) / double(Period::num);
    const auto count = roundedInteger<typename Duration::rep>(units);
    if (!count)
        return std::nullopt;
    return Duration(*count);
}

// a + b, a - b and a * b on 64-bit integers, absent when the exact result does not fit.
inline std::optional<std::int64_t> checkedAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result))
        return std::nullopt;
    return result;
}

inline std::optional<std::int64_t> checkedSubtract(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_sub_overflow(a, b, &result))
        return std::nullopt;
    return result;
}

inline std::optional<std::int64_t> checkedMultiply(std::int64_t a, std::int64_t b)
{
    std::int64_t result = 0;
    if (__builtin_mul_overflow(a, b, &result))
        return std::nullopt;
    return result;
}

}  // namespace tolvex
