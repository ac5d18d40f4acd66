#pragma once

#include <QString>

#include <functional>

namespace tolvex {

// Where errors that nobody caught are reported: an error while building,
// laying out or painting views, and an error that escaped the app's entry
// or an asynchronous task. Each kind goes to one replaceable hook; until the
// app installs its own, the hooks print to standard error. Installing a hook
// hands back the one it replaces, so the new hook can pass errors on.
class PlatformErrors {
public:
    // `library` names the toolkit library that caught the error.
    using ToolkitHook =
        std::function<void(const QString &description, const QString &library, const QString &stack)>;
    using UncaughtHook = std::function<void(const QString &error, const QString &stack)>;

    static ToolkitHook setToolkitErrorHook(ToolkitHook hook);
    static UncaughtHook setUncaughtErrorHook(UncaughtHook hook);

    static void reportToolkitError(const QString &description, const QString &library,
                                   const QString &stack = {});
    static void reportUncaught(const QString &error, const QString &stack = {});
};

}  // namespace tolvex
