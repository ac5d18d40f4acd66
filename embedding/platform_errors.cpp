/*
 * Keeps one process-wide hook per kind of error; the setters swap it and the report functions call
 * it synchronously on the reporting thread. No lock guards the hooks, so installing one must not
 * overlap with reporting from another thread.
 */
#include "platform_errors.h"

#include <cstdio>
#include <utility>

namespace tolvex {

namespace {

// Straight to standard error, not through Qt's message handler: the app
// hooks that handler too, and must not see the same error twice.
void printError(const QString &text, const QString &stack)
{
    QByteArray line = text.toLocal8Bit() + '\n';
    // A stack that is empty or only white space adds no blank line to the output.
    if (!stack.trimmed().isEmpty())
        line += stack.toLocal8Bit() + '\n';
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
}

// The static is built on first use, so even a report made during static initialisation finds the
// default printer. The reference lets the setter replace the hook in place.
PlatformErrors::ToolkitHook &toolkitHook()
{
    static PlatformErrors::ToolkitHook hook = [](const QString &description, const QString &library,
                                                 const QString &stack) {
        printError(description + QStringLiteral(" (") + library + u')', stack);
    };
    return hook;
}

PlatformErrors::UncaughtHook &uncaughtHook()
{
    static PlatformErrors::UncaughtHook hook = [](const QString &error, const QString &stack) {
        printError(QStringLiteral("Uncaught error: ") + error, stack);
    };
    return hook;
}

}  // namespace

PlatformErrors::ToolkitHook PlatformErrors::setToolkitErrorHook(ToolkitHook hook)
{
    return std::exchange(toolkitHook(), std::move(hook));
}

PlatformErrors::UncaughtHook PlatformErrors::setUncaughtErrorHook(UncaughtHook hook)
{
    return std::exchange(uncaughtHook(), std::move(hook));
}

void PlatformErrors::reportToolkitError(const QString &description, const QString &library,
                                        const QString &stack)
{
    // An empty function tests false here, so installing one silences this kind of error.
    if (const ToolkitHook &hook = toolkitHook())
        hook(description, library, stack);
}

void PlatformErrors::reportUncaught(const QString &error, const QString &stack)
{
    if (const UncaughtHook &hook = uncaughtHook())
        hook(error, stack);
}

}  // namespace tolvex
