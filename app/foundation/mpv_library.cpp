#include "mpv_library.h"

#include "foundation/errors.h"

#include <QFile>
#include <QtGlobal>

#include <dlfcn.h>

#include <utility>

namespace tolvex {

namespace {

void *open(const QString &path)
{
    return ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

MpvLibrary &MpvLibrary::ensureInitialized()
{
    static MpvLibrary library = [] {
        std::optional<QString> configured;
        if (qEnvironmentVariableIsSet("LIBMPV_LIBRARY_PATH"))
            configured = qEnvironmentVariable("LIBMPV_LIBRARY_PATH");
        return load(configured, QString::fromLatin1(systemLibrary));
    }();
    return library;
}

MpvLibrary MpvLibrary::load(const std::optional<QString> &configuredPath, const QString &systemName)
{
    if (configuredPath && !configuredPath->isEmpty()) {
        if (void *handle = open(*configuredPath))
            return MpvLibrary(handle, *configuredPath);
    }
    if (void *handle = open(systemName))
        return MpvLibrary(handle, systemName);
    throw StationError("Could not load the media player library " + systemName + ".");
}

MpvLibrary::MpvLibrary(void *handle, QString path) : m_handle(handle), m_path(std::move(path)) {}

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
