#include "platform_errors.h"

#include <QtDebug>

namespace tolvex {

void PlatformErrors::reportToolkitError(const QString &description, const QString &library)
{
    qCritical().noquote() << description + " (" + library + ")";
}

void PlatformErrors::reportUncaught(const QString &error)
{
    qCritical().noquote() << "Uncaught error: " + error;
}

}  // namespace tolvex
