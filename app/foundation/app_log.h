#pragma once

#include "foundation/app_error_log.h"
#include "foundation/clock.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

// "2024-05-01T12:00:00.123Z", or with six fraction digits when the
// microseconds are not zero ("2024-05-01T12:00:00.123456Z").
QString utcIsoText(WallTime time);

// Blanks secrets out of log lines and reports: the stream key (when it is at
// least 4 characters long), the stream names of RTMP addresses, the values of
// secret-like settings (token, key, auth, secret, password, signature, uuid)
// and Bearer credentials.
QString redactDiagnostics(const QString &text, const QString &streamKey = {});

// "linux" and the distribution's pretty name: where the station ran.
QString diagnosticsPlatformName();

// This build's version and build number as "version+build", or "unknown"
// when either is missing.
QString compiledVersion();

// The process's resident memory now and at its peak, in bytes; zero when the
// figures cannot be read.
struct MemoryFigures {
    qint64 residentBytes = 0;
    qint64 peakResidentBytes = 0;
};
MemoryFigures readMemoryFigures();

// What one run's log depends on. The defaults serve the station; tests hand
// in a folder of their own, virtual clocks and fixed figures.
struct AppLogEnvironment {
    // Empty: the application-support folder, resolved when the log opens.
    QString folder;
    WallClock wallClock = [] { return std::chrono::system_clock::now(); };
    // Monotonic time and timers for the heartbeat; both default to the
    // process's steady clock.
    Clock *clock = nullptr;
    TimerSource *timers = nullptr;
    std::function<QString()> version;
    std::function<QString()> platformName = diagnosticsPlatformName;
    std::function<MemoryFigures()> memory = readMemoryFigures;
};

// One run's "app.log": the lines waiting for the file, the file itself with
// its size cap, and the heartbeat. Writing never raises; a line that cannot
// be written is lost.
class AppLogFile {
public:
    static constexpr int pendingLimit = 500;
    static constexpr qint64 sizeLimit = 8'388'608;
    static constexpr std::chrono::milliseconds heartbeatInterval{10'000};

    explicit AppLogFile(AppLogEnvironment environment = {});
    ~AppLogFile();
    AppLogFile(const AppLogFile &) = delete;
    AppLogFile &operator=(const AppLogFile &) = delete;

    // Moves the previous run's log aside, opens "app.log", writes the start
    // line and the verdict on the previous run, then the waiting lines.
    // Runs once; a failure leaves the lines waiting for the rest of the run.
    void open();
    bool isOpen() const { return m_file.isOpen(); }

    WallTime now() const { return m_environment.wallClock(); }
    void log(const QString &tag, const QString &text) { write(now(), tag, text); }
    void write(WallTime time, const QString &tag, const QString &text);

    // Secrets that every later line loses, besides what redactDiagnostics
    // finds by pattern: the current stream key and known pairing tokens.
    void setStreamKey(const QString &streamKey);
    void rememberSecret(const QString &secret);

    int pendingCount() const { return static_cast<int>(m_pending.size()); }
    // Where "app.log" and "app.previous.log" are, or would be.
    QString folder() const;

private:
    void openSteps();
    void append(const QString &line);
    void startHeartbeat();
    void heartbeat();
    QString redacted(const QString &text) const;

    AppLogEnvironment m_environment;
    std::unique_ptr<SteadyClock> m_ownClock;
    QFile m_file;
    bool m_opened = false;
    qint64 m_written = 0;
    QStringList m_pending;
    QString m_streamKey;
    QStringList m_secrets;
    std::unique_ptr<Timer> m_heartbeat;
    Nanos m_heartbeatStart{};
    qint64 m_expectedMs = 0;
};

// The station's process-wide log. Any component writes a tagged line at any
// time, also before the file is open and from any thread (lines from other
// threads are handed to the main thread). Writing never raises.
class AppLog {
public:
    static void open();
    static void log(const QString &tag, const QString &text);
    // "ERROR " and the error, with the stack on the following lines when it
    // holds more than white space.
    static void error(const QString &tag, const QString &error, const QString &stack = {});

    // The verdict on the previous run from its whole log text, or none after
    // a clean exit.
    static std::optional<QString> previousSessionEnd(const QString &previousText);

    static void setStreamKey(const QString &streamKey);
    static void rememberSecret(const QString &secret);

    // The process's log file. Tests may put one of their own in its place
    // before anything is written.
    static AppLogFile &file();
    static void replaceFile(std::unique_ptr<AppLogFile> file);

    // This run's log and the previous run's, for the diagnostics report.
    static QString filePath();
    static QString previousFilePath();

    static QString errorText(const QString &error, const QString &stack);
};

}  // namespace tolvex
