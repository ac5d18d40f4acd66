#pragma once

#include <QString>

#include <optional>

namespace tolvex {

// The media player library, loaded once per process. The file named by
// "LIBMPV_LIBRARY_PATH" is used when it loads; otherwise the system's
// "libmpv.so.2". Players resolve their functions through it.
class MpvLibrary {
public:
    static constexpr const char *systemLibrary = "libmpv.so.2";

    // Loads the library on the first call and keeps it for the process's
    // life; fails with a StationError naming the library that is missing.
    static MpvLibrary &ensureInitialized();

    // One load attempt: `configuredPath` first when given, then
    // `systemName`. Fails when neither loads.
    static MpvLibrary load(const std::optional<QString> &configuredPath, const QString &systemName);

    MpvLibrary(MpvLibrary &&other) noexcept;
    MpvLibrary &operator=(MpvLibrary &&) = delete;
    ~MpvLibrary();

    // What was loaded: the configured path or the system name.
    const QString &path() const { return m_path; }
    // A function of the library by name, or nullptr.
    void *symbol(const char *name) const;

private:
    MpvLibrary(void *handle, QString path);

    void *m_handle;
    QString m_path;
};

}  // namespace tolvex
