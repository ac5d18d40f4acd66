#pragma once

#include <QByteArrayView>
#include <QString>

#include <foundation/json_nesting.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace tolvex {

// Board replies keep their member order when written back out.
using Json = nlohmann::ordered_json;

// Readers for the board's reports: each takes any value and never fails, so
// a missing or mistyped member simply reads as absent.
namespace boardjson {

// Containers inside containers that a board's reply may hold.
inline constexpr int maxNesting = maxJsonNesting;

// The reply's JSON, or a discarded value when it is no JSON or nests deeper
// than maxNesting (parseJsonWithin).
Json parse(QByteArrayView bytes);

// The member when `object` is an object that has it, else null.
const Json &member(const Json &object, const char *name);
std::optional<double> number(const Json &object, const char *name);
std::optional<bool> boolean(const Json &object, const char *name);
std::optional<QString> text(const Json &object, const char *name);
// True only when the member is the JSON value true.
bool isTrue(const Json &object, const char *name);
// A number member cut toward zero; absent when it is missing, not a number,
// or does not fit in 64 bits.
std::optional<qint64> wholeNumber(const Json &object, const char *name);

}  // namespace boardjson

}  // namespace tolvex
