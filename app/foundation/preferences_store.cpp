/*
 * Holds the whole preferences document in memory and mirrors it to one JSON file. The file is read
 * once, in open; after that value answers from memory alone, so an edit made to the file from
 * outside goes unseen and the next apply writes over it. A change is made on a copy, saved, and
 * only then taken over as the current document. No lock guards the document, so calls from several
 * threads need ordering by the caller.
 */
#include "preferences_store.h"

#include "app_log.h"
#include "errors.h"
#include "json_nesting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <limits>

namespace tolvex {

namespace {

using Json = nlohmann::ordered_json;

// The JSON library holds strings as UTF-8 in std::string. Passing the length keeps a text with an
// embedded null character whole.
std::string utf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Keeps the kind of the value through the file: a qint64 25 is written as 25 and a double 25.0 as
// 25.0, which value later tells apart.
Json toJson(const PreferenceValue &value)
{
    return std::visit(
        [](const auto &held) -> Json {
            using T = std::decay_t<decltype(held)>;
            // QString has no conversion to JSON of its own, and qint64 may be a different type
            // from std::int64_t even at the same width, hence the two explicit cases. bool and
            // double convert directly.
            if constexpr (std::is_same_v<T, QString>)
                return utf8(held);
            else if constexpr (std::is_same_v<T, qint64>)
                return static_cast<std::int64_t>(held);
            else
                return held;
        },
        value);
}

}  // namespace

std::unique_ptr<JsonPreferencesStore> JsonPreferencesStore::open(const QString &folder)
{
    const QString where = folder.isEmpty()
                              ? QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
                              : folder;
    const QString path = QDir(where).filePath(QString::fromLatin1(fileName));
    // A missing file leaves this empty object in place, so a first start succeeds and creates no
    // file until the first apply.
    Json document = Json::object();
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly))
            throw StateError(QStringLiteral("Could not read the station preferences (") + path
                             + QStringLiteral(")."));
        const QByteArray bytes = file.readAll();
        file.close();
        // A file nested deeper than any the station writes counts as no
        // JSON: it could not be copied or written out again.
        Json parsed = parseJsonWithin(bytes);
        // Valid JSON of another kind, such as a list, is set aside too, because the keys need an
        // object to live in.
        if (parsed.is_object()) {
            document = std::move(parsed);
        } else {
            // Keep what was there for a person to look at; the station goes
            // on with its defaults.
            const QString aside = path + QStringLiteral(".invalid");
            // QFile::rename refuses to replace an existing file, so an earlier set-aside copy has
            // to go first; only the latest one is kept.
            QFile::remove(aside);
            // Going on after a failed rename would let the next apply overwrite the content that
            // was to be kept.
            if (!QFile::rename(path, aside))
                throw StateError(QStringLiteral("Could not read the station preferences (") + path
                                 + QStringLiteral(")."));
            AppLog::log(QStringLiteral("settings"),
                        QStringLiteral("preferences were not a JSON object; kept as ") + aside);
        }
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<JsonPreferencesStore>(new JsonPreferencesStore(path, std::move(document)));
}

JsonPreferencesStore::JsonPreferencesStore(QString path, nlohmann::ordered_json document)
    : m_path(std::move(path)), m_document(std::move(document))
{
}

std::optional<PreferenceValue> JsonPreferencesStore::value(const QString &key) const
{
    const auto found = m_document.find(utf8(key));
    if (found == m_document.end())
        return std::nullopt;
    const Json &member = *found;
    if (member.is_boolean())
        return member.get<bool>();
    // The parser stores non-negative integers as unsigned, while apply stores signed ones, so the
    // same 25 comes through here after a restart and through the next check before it. This test
    // must come first, since is_number_integer also holds for unsigned numbers.
    if (member.is_number_unsigned()) {
        const auto number = member.get<std::uint64_t>();
        // A number above the qint64 maximum reads as absent instead of turning negative in the
        // cast.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(number);
    }
    if (member.is_number_integer())
        return static_cast<qint64>(member.get<std::int64_t>());
    if (member.is_number_float())
        return member.get<double>();
    if (member.is_string())
        return QString::fromStdString(member.get<std::string>());
    return std::nullopt;
}

bool JsonPreferencesStore::apply(const std::vector<PreferenceChange> &changes)
{
    // Copying and dumping can throw; the interface promises false for a failure, so no exception
    // leaves this method.
    try {
        Json next = m_document;
        // Changes take effect in order, so the last one for a repeated key wins. Removing an
        // absent key does nothing.
        for (const PreferenceChange &change : changes) {
            if (change.value)
                next[utf8(change.key)] = toJson(*change.value);
            else
                next.erase(utf8(change.key));
        }
        const std::string text = next.dump(2) + '\n';

        if (!QDir().mkpath(QFileInfo(m_path).absolutePath()))
            return false;
        // QSaveFile writes to a temporary file and replaces the real one in commit, so every
        // earlier return leaves the old preferences intact.
        QSaveFile file(m_path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        if (file.write(text.data(), static_cast<qint64>(text.size()))
            != static_cast<qint64>(text.size())) {
            file.cancelWriting();
            return false;
        }
        if (!file.commit())
            return false;
        // Done only after the commit, so memory never holds a change that the disk refused.
        m_document = std::move(next);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace tolvex
