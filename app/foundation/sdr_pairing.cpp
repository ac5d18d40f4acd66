/*
 * Turns a pairing into JSON and back for the secure store. The checks sit on the reading side:
 * fromJson hands out a pairing only when token and id have the right length and digits, while
 * toJson writes the fields as they are.
 */
#include "sdr_pairing.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvex {

namespace {

using Json = nlohmann::ordered_json;

// Checked by hand rather than with a "^...$" pattern, whose "$" would also
// accept a trailing line break.
bool hexDigits(const QString &text, qsizetype count)
{
    return text.size() == count && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                   || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
                   || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
           });
}

// A missing key and a value that is not a string both give none, so a number or null never reaches
// get<std::string>(), which would throw.
std::optional<QString> textMember(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

bool SdrPairing::validToken(const QString &text)
{
    return hexDigits(text, 64);
}

bool SdrPairing::validId(const QString &text)
{
    return hexDigits(text, 8);
}

std::optional<SdrPairing> SdrPairing::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    const auto token = textMember(json, "token");
    const auto id = textMember(json, "id");
    if (!token || !validToken(*token) || !id || !validId(*id))
        return std::nullopt;
    // The name alone is optional: missing or not a string, it becomes empty.
    return SdrPairing{*token, *id, textMember(json, "name").value_or(QString())};
}

Json SdrPairing::toJson() const
{
    Json json = Json::object();
    json["token"] = token.toStdString();
    json["id"] = id.toStdString();
    json["name"] = name.toStdString();
    return json;
}

}  // namespace tolvex
