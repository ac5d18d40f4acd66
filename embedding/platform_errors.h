#pragma once

#include <QString>

#include <functional>

namespace tolvex {

// The two places where errors nobody caught end up, as the app's error log
// expects to hook them: the toolkit's hook (an error while building, laying
// out or painting views) and the platform's hook for uncaught asynchronous
// errors. Both run on the main thread.
class PlatformErrors {
public:
    // description, the toolkit library that caught it, stack
    using ToolkitHook = std::function<void(const QString &, const QString &, const QString &)>;
    // error text, stack; answers whether the error was handled
    using UncaughtHook = std::function<bool(const QString &, const QString &)>;

    static ToolkitHook toolkitHook();
    static void setToolkitHook(ToolkitHook hook);
    static UncaughtHook uncaughtHook();
    static void setUncaughtHook(UncaughtHook hook);

    // Without a hook, or when the hook does not handle the error, the
    // platform's own report goes to standard error.
    static void reportToolkitError(const QString &description, const QString &library, const QString &stack = {});
    static void reportUncaught(const QString &error, const QString &stack = {});
};

}  // namespace tolvex
