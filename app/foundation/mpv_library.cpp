/*
 * Finds and opens the media player library at run time and hands out its functions by name.
 * Candidates are tried in order, and the first that opens becomes an object owning the handle,
 * which is closed when that object is destroyed.
 */
#include "mpv_library.h"

#include "foundation/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <dlfcn.h>

#include <optional>
#include <utility>

namespace tolvex {

namespace {

void *open(const QString &path)
{
    // RTLD_NOW resolves the library's function references at once, so one with missing
    // dependencies fails here and the next candidate gets its turn.
    return ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

QStringList MpvLibrary::defaultCandidates()
{
    QStringList candidates;
    const QString configured = qEnvironmentVariable("LIBMPV_LIBRARY_PATH");
    if (!configured.isEmpty())
        candidates << configured;
    candidates << QString::fromLatin1(systemLibrary);
    return candidates;
}

MpvLibrary &MpvLibrary::ensureInitialized(const QStringList &candidates)
{
    static std::optional<MpvLibrary> library;
    // Once loaded, later calls ignore their candidates. If load throws, the optional stays empty
    // and the next call tries again.
    if (!library)
        library.emplace(load(candidates));
    return *library;
}

MpvLibrary MpvLibrary::load(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        if (void *handle = open(candidate))
            return MpvLibrary(handle, candidate);
    }
    const QString missing =
        candidates.isEmpty() ? QString::fromLatin1(systemLibrary) : QFileInfo(candidates.last()).fileName();
    throw StationError("Could not load the media player library " + missing + ".");
}

MpvLibrary::MpvLibrary(void *handle, QString path) : m_handle(handle), m_path(std::move(path)) {}

// Emptying the source's handle keeps its destructor from closing the library now owned here.
MpvLibrary::MpvLibrary(MpvLibrary &&other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path))
{
}

MpvLibrary::~MpvLibrary()
{
    if (m_handle)
        ::dlclose(m_handle);
}

void *MpvLibrary::symbol(const char *name) const
{
    return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

}  // namespace tolvex
