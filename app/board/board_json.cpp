#include "board_json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvex::boardjson {

const Json &member(const Json &object, const char *name)
{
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

qint64 truncated(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double high = 9.2e18;
    return qint64(std::trunc(std::clamp(value, -high, high)));
}

}  // namespace tolvex::boardjson
