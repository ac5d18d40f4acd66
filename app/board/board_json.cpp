/*
 * Looks up members by name in a parsed reply and hands them out as typed optionals. The typed
 * readers share one lookup that answers null for whatever is absent, so lookups can be nested
 * without a check in between.
 */
#include "board_json.h"

#include <foundation/checked_number.h>


namespace tolvex::boardjson {

Json parse(QByteArrayView bytes)
{
    return parseJsonWithin(bytes, maxNesting);
}

const Json &member(const Json &object, const char *name)
{
    // Static because a reference to it is returned. A member that is found is returned as a
    // reference into `object`, and lives only as long as that.
    static const Json none;
    if (!object.is_object())
        return none;
    const auto it = object.find(name);
    return it == object.end() ? none : *it;
}

std::optional<double> number(const Json &object, const char *name)
{
    const Json &value = member(object, name);
    if (!value.is_number())
        return std::nullopt;
    return value.get<double>();
}

std::optional<bool> boolean(const Json &object, const char *name)
{
    const Json &value = member(object, name);
    if (!value.is_boolean())
        return std::nullopt;
    return value.get<bool>();
}

std::optional<QString> text(const Json &object, const char *name)
{
    const Json &value = member(object, name);
    if (!value.is_string())
        return std::nullopt;
    return QString::fromStdString(value.get<std::string>());
}

bool isTrue(const Json &object, const char *name)
{
    return boolean(object, name).value_or(false);
}

std::optional<qint64> wholeNumber(const Json &object, const char *name)
{
    const auto value = number(object, name);
    if (!value)
        return std::nullopt;
    // The number arrives as a double, so 1.9 gives 1.
    return truncatedInteger<qint64>(*value);
}

}  // namespace tolvex::boardjson
