#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace tolvex {

// Values on the channels are limited to what the standard message codec
// carries: null, bool, int32, int64 (kept apart from int32), double, string,
// bytes, list and string-keyed map. Anything else cannot cross a channel.
bool isCodecValue(const QVariant &value);

// Readers that never convert between kinds: a bool is not an integer, an
// integer is not a double, a string of digits is not a number.
std::optional<bool> codecBool(const QVariant &value);
// An integer of either width.
std::optional<qint64> codecInt(const QVariant &value);
// An integer of either width whose value lies within the 32-bit signed range.
std::optional<qint32> codecInt32(const QVariant &value);
std::optional<double> codecDouble(const QVariant &value);
std::optional<QString> codecString(const QVariant &value);
std::optional<QByteArray> codecBytes(const QVariant &value);
std::optional<QVariantMap> codecMap(const QVariant &value);

}  // namespace tolvex
