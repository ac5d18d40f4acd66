#pragma once

#include "codec.h"
#include "foundation/checked_number.h"

#include <QVariant>

#include <optional>

namespace tolvex {

// Numbers in the overlay maps of "start" arrive as any of the codec's number
// kinds. A fraction is cut off; a real that is not finite or does not fit a
// 64-bit integer is no number at all, so it never reaches a conversion.
// Booleans count as 0 and 1 only where the sender is known to send them for
// numbers.
enum class BooleansAsNumbers { refused, accepted };

inline std::optional<qint64> channelInteger(const QVariant &value, BooleansAsNumbers booleans)
{
    if (const std::optional<qint64> integer = codecInt(value))
        return integer;
    if (const std::optional<double> real = codecDouble(value))
        return truncatedInteger<qint64>(*real);
    if (booleans == BooleansAsNumbers::accepted)
        if (const std::optional<bool> flag = codecBool(value))
            return *flag ? 1 : 0;
    return std::nullopt;
}

inline std::optional<double> channelReal(const QVariant &value, BooleansAsNumbers booleans)
{
    if (const std::optional<double> real = codecDouble(value))
        return real;
    if (const std::optional<qint64> integer = codecInt(value))
        return double(*integer);
    if (booleans == BooleansAsNumbers::accepted)
        if (const std::optional<bool> flag = codecBool(value))
            return *flag ? 1.0 : 0.0;
    return std::nullopt;
}

}  // namespace tolvex
