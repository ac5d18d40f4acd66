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

    // Installs the error hooks once per process. Toolkit errors (caught by
    // the host's event dispatch, or Qt's critical and fatal messages) are
    // recorded and logged under "qt" as the description and the catching
    // library in brackets; errors that escaped the entry, a task or a thread
    // are recorded and logged under "uncaught". Each hook then hands the
    // error on to the one it replaced, so the usual reporting still happens.
    static void install();
    static bool installed();

    // The library a Qt message came from, by its logging category: "Qt GUI"
    // for "qt.qpa.xcb", "TOLVEX" for the station's own categories, else
    // "Qt Core".
    static QString toolkitLibrary(const char *category);
};

}  // namespace tolvex
