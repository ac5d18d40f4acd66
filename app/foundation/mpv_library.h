#pragma once

#include <QString>
#include <QStringList>

namespace tolvex {

// The media player library, loaded once per process. The file named by
// "LIBMPV_LIBRARY_PATH" is used when it loads; otherwise the system's
// "libmpv.so.2". Players resolve their functions through it.
class MpvLibrary {
public:
    static constexpr const char *systemLibrary = "libmpv.so.2";

    // Where the library is looked for, in order: the file named by
    // "LIBMPV_LIBRARY_PATH" when that is set, then the system's library.
    static QStringList defaultCandidates();

    // Loads the library from the first candidate that loads, on the first
    // successful call, and keeps it for the process's life; fails with a
    // StationError naming the library that is missing.
    static MpvLibrary &ensureInitialized(const QStringList &candidates = defaultCandidates());

    // One load attempt over `candidates` in order; fails when none loads.
    static MpvLibrary load(const QStringList &candidates);

    MpvLibrary(MpvLibrary &&other) noexcept;
    MpvLibrary &operator=(MpvLibrary &&) = delete;
    ~MpvLibrary();

    // The candidate that loaded.
    const QString &path() const { return m_path; }
    // A function of the library by name, or nullptr.
    void *symbol(const char *name) const;

private:
    MpvLibrary(void *handle, QString path);

    void *m_handle;
    QString m_path;
};

}  // namespace tolvex
