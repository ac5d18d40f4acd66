#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace tolvex {

// A stored preference keeps its kind: 25, 25.0, true and "25" are four
// different values, and reading one as another is the reader's error.
using PreferenceValue = std::variant<bool, qint64, double, QString>;

struct PreferenceChange {
    QString key;
    // None removes the key.
    std::optional<PreferenceValue> value;
};

// The station's key-value store for everything but secrets.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    // The stored value, or none when the key is absent.
    virtual std::optional<PreferenceValue> value(const QString &key) const = 0;
    // Persists the changes together. False when they could not be
    // persisted; then none of them is kept.
    virtual bool apply(const std::vector<PreferenceChange> &changes) = 0;

    bool contains(const QString &key) const { return value(key).has_value(); }
    bool set(const QString &key, const PreferenceValue &value) { return apply({{key, value}}); }
    bool remove(const QString &key) { return apply({{key, std::nullopt}}); }
};

// "preferences.json" in a folder: one JSON object whose members are the keys,
// rewritten whole and atomically on every change. Members of kinds that no
// preference has (null, lists, objects) are kept but read as absent.
class JsonPreferencesStore final : public PreferencesStore {
public:
    static constexpr const char *fileName = "preferences.json";

    // Reads the file of `folder` (empty: the station's configuration
    // folder). A file that is not a JSON object is kept aside as
    // "preferences.json.invalid" and the store starts empty; a file that
    // cannot be read at all fails with a state error, so that nothing
    // overwrites it.
    static std::unique_ptr<JsonPreferencesStore> open(const QString &folder = {});

    std::optional<PreferenceValue> value(const QString &key) const override;
    bool apply(const std::vector<PreferenceChange> &changes) override;

    QString filePath() const { return m_path; }

private:
    explicit JsonPreferencesStore(QString path, nlohmann::ordered_json document);

    QString m_path;
    nlohmann::ordered_json m_document;
};

}  // namespace tolvex
