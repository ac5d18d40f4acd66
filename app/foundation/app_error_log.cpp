/*
 * Collects the run's recent errors in a bounded list in memory and copies each one into the log.
 * install() puts four hooks in place: Qt's message handler, the terminate handler and two
 * PlatformErrors hooks. What they accept goes to record() and to AppLog, and then on to the
 * handler that was replaced. The list has no lock and belongs to the main thread, so Qt messages
 * from other threads are queued there unless they are fatal.
 */
#include "app_error_log.h"

#include "app_log.h"

#include "platform_errors.h"

#include <QCoreApplication>
#include <QThread>

#include <cxxabi.h>
#include <execinfo.h>

#include <exception>
#include <typeinfo>

namespace tolvex {

namespace {

// A function-local static is built on first use, so an error recorded during static initialisation
// still finds a list.
QStringList &errorEntries()
{
    static QStringList entries;
    return entries;
}

bool &installedFlag()
{
    static bool installed = false;
    return installed;
}

QtMessageHandler previousMessageHandler = nullptr;
std::terminate_handler previousTerminateHandler = nullptr;
PlatformErrors::ToolkitHook previousToolkitHook;
PlatformErrors::UncaughtHook previousUncaughtHook;

// A message raised while the hook itself logs must not loop back into it.
thread_local bool inMessageHook = false;

const QString uncaughtTag = QStringLiteral("uncaught");

// Records and logs on the calling thread: the main thread, or a thread that
// is taking the process down with it, where a queued line would never land.
void recordAndLog(const QString &tag, const QString &recorded, const QString &logged,
                  const QString &stack)
{
    AppErrorLog::record(recorded);
    AppLog::file().log(tag, AppLog::errorText(logged, stack));
}

void recordToolkitError(const QString &description, const QString &library, const QString &stack)
{
    // The list keeps the bare description while the log line also names the library: "socket
    // closed" from "Qt Network" is recorded as it is and logged as "ERROR socket closed (Qt
    // Network)".
    recordAndLog(QString::fromLatin1(AppErrorLog::toolkitTag), description,
                 description + QStringLiteral(" (") + library + u')', stack);
}

void toolkitErrorHook(const QString &description, const QString &library, const QString &stack)
{
    recordToolkitError(description, library, stack);
    if (previousToolkitHook)
        previousToolkitHook(description, library, stack);
}

void uncaughtErrorHook(const QString &error, const QString &stack)
{
    recordAndLog(uncaughtTag, error, error, stack);
    // The platform still reports it its own way: the hook never marks an
    // error handled.
    if (previousUncaughtHook)
        previousUncaughtHook(error, stack);
}

void toolkitMessageHook(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Debug, info and warning messages are Qt's chatter, not errors: let them
    // in and they push real errors out of the diagnostics report.
    const bool isError = type == QtCriticalMsg || type == QtFatalMsg;
    if (isError && !inMessageHook) {
        inMessageHook = true;
        const QString library = AppErrorLog::toolkitLibrary(context.category);
        QCoreApplication *app = QCoreApplication::instance();
        // A fatal message is handled at once on any thread, because Qt aborts after the handler
        // returns and a queued call would not run. Without an application object there is no
        // thread to hand over to, so that case is direct too.
        if (type != QtFatalMsg && app && QThread::currentThread() != app->thread()) {
            // The error list lives on the main thread; AppLog hops there itself.
            QMetaObject::invokeMethod(
                app, [message] { AppErrorLog::record(message); }, Qt::QueuedConnection);
            AppLog::error(QString::fromLatin1(AppErrorLog::toolkitTag),
                          message + QStringLiteral(" (") + library + u')');
        } else {
            recordToolkitError(message, library, {});
        }
        inMessageHook = false;
    }
    if (previousMessageHandler)
        previousMessageHandler(type, context, message);
}

QString currentExceptionText()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return QStringLiteral("terminate called without an active exception");
    try {
        // An exception_ptr gives no access to its object, so it is thrown again to reach what() in
        // a catch.
        std::rethrow_exception(current);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        // The name is the mangled one: a thrown int reads "uncaught exception of type i".
        const std::type_info *type = abi::__cxa_current_exception_type();
        return QStringLiteral("uncaught exception of type ")
               + QString::fromLatin1(type ? type->name() : "unknown");
    }
}

QString currentStack()
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    char **symbols = backtrace_symbols(frames, count);
    if (!symbols)
        return {};
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines.append(QString::fromLocal8Bit(symbols[i]));
    // One allocation holds the pointer array and its strings, so a single free releases both.
    free(symbols);
    return lines.join(u'\n');
}

[[noreturn]] void uncaughtExceptionHook()
{
    // An exception leaving this block would keep the previous handler from running, so a failure
    // to log is dropped.
    try {
        const QString text = currentExceptionText();
        recordAndLog(uncaughtTag, text, text, currentStack());
    } catch (...) {
    }
    // The previous handler still reports the error and ends the process.
    if (previousTerminateHandler)
        previousTerminateHandler();
    // A terminate handler must not return; this covers a previous handler that is absent or comes
    // back.
    std::abort();
}

}  // namespace

void AppErrorLog::record(const QString &text)
{
    QStringList &entries = errorEntries();
    entries.append(utcIsoText(std::chrono::system_clock::now()) + u' ' + text);
    while (entries.size() > capacity)
        entries.removeFirst();
}

QStringList AppErrorLog::entries()
{
    return errorEntries();
}

void AppErrorLog::install()
{
    // A second pass would save these hooks as the previous ones, and each would then call itself
    // without end.
    if (installedFlag())
        return;
    installedFlag() = true;
    previousMessageHandler = qInstallMessageHandler(toolkitMessageHook);
    previousTerminateHandler = std::set_terminate(uncaughtExceptionHook);
    previousToolkitHook = PlatformErrors::setToolkitErrorHook(toolkitErrorHook);
    previousUncaughtHook = PlatformErrors::setUncaughtErrorHook(uncaughtErrorHook);
}

QString AppErrorLog::toolkitLibrary(const char *category)
{
    const QLatin1StringView name(category ? category : "");
    if (name.startsWith(QLatin1StringView("tolvex.")))
        return QStringLiteral("TOLVEX");
    static const std::pair<const char *, const char *> modules[] = {
        {"qt.widgets", "Qt Widgets"},     {"qt.network", "Qt Network"}, {"qt.qpa", "Qt GUI"},
        {"qt.gui", "Qt GUI"},             {"qt.text", "Qt GUI"},        {"qt.opengl", "Qt GUI"},
        {"qt.accessibility", "Qt GUI"},   {"qt.dbus", "Qt D-Bus"},      {"qt.concurrent", "Qt Concurrent"},
    };
    // The prefix must be the whole name or be followed by a dot: "qt.network.ssl" gives "Qt
    // Network", while "qt.networkx" falls through to "Qt Core".
    for (const auto &[prefix, library] : modules) {
        if (name == QLatin1StringView(prefix) || name.startsWith(QLatin1StringView(prefix) + u'.'))
            return QString::fromLatin1(library);
    }
    return QStringLiteral("Qt Core");
}

bool AppErrorLog::installed()
{
    return installedFlag();
}

}  // namespace tolvex
