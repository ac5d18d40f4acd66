#pragma once

#include <QString>
#include <QStringList>

namespace tolvex {

// The last 40 errors of this run, kept in memory for the diagnostics report.
// Each entry is the UTC time, a blank and the error text.
class AppErrorLog {
public:
    static constexpr int capacity = 40;
    // Tag of the log lines for errors that Qt reports through its messages.
    static constexpr const char *toolkitTag = "qt";

    static void record(const QString &text);
    // Oldest first.
    static QStringList entries();

    // Installs the two error hooks once per process: Qt's message handler
    // (warnings and worse are recorded and logged, then handed on to the
    // previous handler) and the terminate handler for uncaught exceptions
    // (recorded and logged, then the previous handler still reports them).
    static void install();
    static bool installed();
};

}  // namespace tolvex
