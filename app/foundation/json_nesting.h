#pragma once

#include <QByteArrayView>

#include <nlohmann/json.hpp>

namespace tolvex {

// Containers inside containers that the station's own JSON (its settings
// file and the texts in it) or a board's reply may hold; none comes anywhere
// near this deep.
inline constexpr int maxJsonNesting = 64;

// The text's JSON, or a discarded value when it is no JSON or nests deeper
// than `maxNesting` containers. The JSON library reads iteratively, but
// copies and writes out its trees recursively: a deeper tree could exhaust
// the stack wherever it went.
nlohmann::ordered_json parseJsonWithin(QByteArrayView text, int maxNesting = maxJsonNesting);

}  // namespace tolvex
