#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace tolvex {

// A pairing of this station with a board, kept in the secure store.
struct SdrPairing {
    QString token;  // 64 hexadecimal digits
    QString id;     // 8 hexadecimal digits
    QString name;   // the device name under which this station paired; may be empty

    // A pairing only when token and id are well formed; anything else, none.
    static std::optional<SdrPairing> fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    static bool validToken(const QString &text);
    static bool validId(const QString &text);

    bool operator==(const SdrPairing &) const = default;
};

}  // namespace tolvex
