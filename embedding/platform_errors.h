#pragma once

#include <QString>

namespace tolvex {

// Where errors that nobody caught are reported: an error while building,
// laying out or painting views, and an error that escaped the app's entry
// or an asynchronous task. Both go out as critical Qt messages, which the
// app's error log hooks into; without that hook they reach standard error.
class PlatformErrors {
public:
    static void reportToolkitError(const QString &description, const QString &library);
    static void reportUncaught(const QString &error);
};

}  // namespace tolvex
