/*
 * Decides whether a QVariant may cross a channel, and reads single kinds out of one. The checks
 * compare the exact type id, because QVariant's own accessors convert, as toInt does from the
 * string "12" to 12. A reader returns nullopt on a mismatch, which keeps a wrong kind apart from a
 * real zero, false or empty value.
 */
#include "codec.h"

#include <limits>

namespace tolvex {

namespace {

int typeOf(const QVariant &value) { return value.metaType().id(); }

}  // namespace

bool isCodecValue(const QVariant &value)
{
    // An invalid QVariant counts as null; its type id matches no case below and would be refused.
    if (!value.isValid())
        return true;
    switch (typeOf(value)) {
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    // Containers pass only when every nested item does: [1, ["a", 2.5]] passes, one QDateTime at
    // any depth fails the whole, and an empty list passes.
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (const QVariant &item : list) {
            if (!isCodecValue(item))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!isCodecValue(it.value()))
                return false;
        }
        return true;
    }
    // Close relatives end here too: a uint, a float or a QStringList has a type id of its own.
    default:
        return false;
    }
}

std::optional<bool> codecBool(const QVariant &value)
{
    if (typeOf(value) != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

std::optional<qint64> codecInt(const QVariant &value)
{
    switch (typeOf(value)) {
    case QMetaType::Int:
        return value.toInt();
    case QMetaType::LongLong:
        return value.toLongLong();
    default:
        return std::nullopt;
    }
}

std::optional<qint32> codecInt32(const QVariant &value)
{
    const std::optional<qint64> wide = codecInt(value);
    // The range is checked before the cast, so 2147483648 gives nullopt instead of a wrapped
    // negative number, while a 64-bit 5 is accepted.
    if (!wide || *wide < std::numeric_limits<qint32>::min() || *wide > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(*wide);
}

std::optional<double> codecDouble(const QVariant &value)
{
    if (typeOf(value) != QMetaType::Double)
        return std::nullopt;
    return value.toDouble();
}

std::optional<QString> codecString(const QVariant &value)
{
    if (typeOf(value) != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

std::optional<QByteArray> codecBytes(const QVariant &value)
{
    if (typeOf(value) != QMetaType::QByteArray)
        return std::nullopt;
    return value.toByteArray();
}

std::optional<QVariantMap> codecMap(const QVariant &value)
{
    if (typeOf(value) != QMetaType::QVariantMap)
        return std::nullopt;
    return value.toMap();
}

}  // namespace tolvex
