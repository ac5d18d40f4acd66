/*
 * Wraps Qt's event delivery, so that an exception leaving an event handler is reported and the
 * event loop goes on.
 */
#include "host_application.h"

#include "platform_errors.h"

#include <exception>

namespace tolvex {

HostApplication::HostApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    setApplicationName("TOLVEX");
    setQuitOnLastWindowClosed(true);
}

bool HostApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        PlatformErrors::reportToolkitError(QString::fromUtf8(error.what()), "Qt Widgets");
    } catch (...) {
        PlatformErrors::reportToolkitError("unknown error", "Qt Widgets");
    }
    // The event counts as not handled, since the handler did not finish.
    return false;
}

}  // namespace tolvex
