/*
 * Decides on camera access by probing the video device nodes until one is found that does not
 * refuse this user.
 */
#include "capture_permission.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <unistd.h>

namespace tolvex {

CapturePermission::CapturePermission(QString deviceDirectory) : m_deviceDirectory(std::move(deviceDirectory)) {}

bool CapturePermission::granted(MediaKind kind) const
{
    if (kind == MediaKind::audio)
        return true;
    const QStringList devices = QDir(m_deviceDirectory).entryList({"video*"}, QDir::System | QDir::Files);
    if (devices.isEmpty())
        return true;
    for (const QString &device : devices) {
        const QByteArray path = QFile::encodeName(m_deviceDirectory + '/' + device);
        // Only EACCES and EPERM count as refusals; a node removed since the listing gives ENOENT
        // and so answers true.
        if (::access(path.constData(), R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM))
            return true;
    }
    return false;
}

}  // namespace tolvex
