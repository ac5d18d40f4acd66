#include "platform_errors.h"

#include <QtDebug>

namespace tolvex {

namespace {

PlatformErrors::ToolkitHook &toolkit()
{
    static PlatformErrors::ToolkitHook hook;
    return hook;
}

PlatformErrors::UncaughtHook &uncaught()
{
    static PlatformErrors::UncaughtHook hook;
    return hook;
}

}  // namespace

PlatformErrors::ToolkitHook PlatformErrors::toolkitHook()
{
    return toolkit();
}

void PlatformErrors::setToolkitHook(ToolkitHook hook)
{
    toolkit() = std::move(hook);
}

PlatformErrors::UncaughtHook PlatformErrors::uncaughtHook()
{
    return uncaught();
}

void PlatformErrors::setUncaughtHook(UncaughtHook hook)
{
    uncaught() = std::move(hook);
}

void PlatformErrors::reportToolkitError(const QString &description, const QString &library, const QString &stack)
{
    if (ToolkitHook hook = toolkit()) {
        hook(description, library, stack);
        return;
    }
    qCritical().noquote() << description << "(" + library + ")";
}

void PlatformErrors::reportUncaught(const QString &error, const QString &stack)
{
    UncaughtHook hook = uncaught();
    if (hook && hook(error, stack))
        return;
    qCritical().noquote() << "Uncaught error:" << error;
}

}  // namespace tolvex
