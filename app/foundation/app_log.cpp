/*
 * Turns tagged texts into timestamped, redacted lines of one log file per run. The static AppLog
 * functions take calls from any thread, stamp the time there and pass the work to the main thread,
 * where an AppLogFile appends the line or holds it until open() has run. Opening moves the old log
 * aside, judges from its text how that run ended, writes the start line and the held lines, and
 * then starts a heartbeat that reports memory and timer delay. Redaction happens as a line is
 * written, so a secret has to be registered before the lines that may contain it.
 */
#include "app_log.h"

#include "platform_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <ctime>
#include <thread>

namespace tolvex {

namespace {

const QString redactedMark = QStringLiteral("[redacted]");
const QString sizeLimitMarker = QStringLiteral("[log size limit reached; further lines dropped]\n");

// Replaces every match by its first group and the mark. QRegularExpression
// (PCRE2) rather than std::regex, whose recursion overflows the stack on
// values of a few hundred kilobytes.
QString blankAfterFirstGroup(const QString &text, const QRegularExpression &pattern)
{
    QString out;
    qsizetype from = 0;
    auto matches = pattern.globalMatch(text);
    // Text without a match comes back as a shared copy, with no new buffer.
    if (!matches.hasNext())
        return text;
    out.reserve(text.size());
    while (matches.hasNext()) {
        const auto match = matches.next();
        // Copies the untouched text between the end of the last match and this one. With the
        // settings pattern, "key=abc x" becomes "key=", the mark and " x". Each pattern passed in
        // therefore needs a first group that holds what may stay.
        out += QStringView(text).mid(from, match.capturedStart(0) - from);
        out += match.capturedView(1);
        out += redactedMark;
        from = match.capturedEnd(0);
    }
    out += QStringView(text).mid(from);
    return out;
}


QString applicationSupportFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

// Leading white space stays, so the indentation of a stack's first line survives; text of nothing
// but white space becomes empty.
QString trimmedEnd(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    return text.left(end);
}

}  // namespace

QString compiledVersion()
{
    const QString version = QStringLiteral(TOLVEX_VERSION);
    const QString build = QStringLiteral(TOLVEX_BUILD_NUMBER);
    if (version.isEmpty() || build.isEmpty())
        return QStringLiteral("unknown");
    return version + u'+' + build;
}

QString utcIsoText(WallTime time)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<microseconds>(time.time_since_epoch()).count();
    qint64 seconds = sinceEpoch / 1'000'000;
    qint64 micros = sinceEpoch % 1'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
    // microsecond before the epoch gives 0 s and -1, which becomes -1 s and 999999, printed as
    // 23:59:59.999999 on the day before.
    if (micros < 0) {
        micros += 1'000'000;
        --seconds;
    }
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The reentrant form fills a local struct, because lines can be stamped on several threads at
    // once.
    gmtime_r(&whole, &parts);
    QString text = QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900,
                                     parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                                     parts.tm_sec, static_cast<int>(micros / 1000));
    if (micros % 1000 != 0)
        text += QString::asprintf("%03d", static_cast<int>(micros % 1000));
    return text + u'Z';
}

QString redactDiagnostics(const QString &text, const QString &streamKey)
{
    static const QRegularExpression rtmpStreamName(
        QStringLiteral(R"re((rtmps?://[^\s/"]+/[^\s/"]+/)[^\s"]+)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // The optional quotes let one pattern cover both JSON and query strings: "token=abc&x=1"
    // becomes "token=[redacted]&x=1", with the ampersand ending the value.
    static const QRegularExpression secretSetting(
        QStringLiteral(
            R"re(((?:token|key|auth|secret|pass(?:word)?|sig(?:nature)?|uuid)["]?\s*[=:]\s*["]?)[^\s&",}]+)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    // "Authorization: Bearer <token>" has no separator after a secret-like
    // name, so the setting pattern alone would leave the token in the clear.
    static const QRegularExpression bearerCredential(
        QStringLiteral(R"re((\bbearer\s+)[^\s&",}]+)re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);

    QString out = text;
    const QString key = streamKey.trimmed();
    // A very short key would also match inside ordinary words, and an empty one would match at
    // every position and put the mark between all characters.
    if (key.size() >= 4)
        out.replace(key, redactedMark);
    out = blankAfterFirstGroup(out, rtmpStreamName);
    out = blankAfterFirstGroup(out, secretSetting);
    out = blankAfterFirstGroup(out, bearerCredential);
    return out;
}

QString diagnosticsPlatformName()
{
    return platformNameWithVersion();
}

MemoryFigures readMemoryFigures()
{
    MemoryFigures figures;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return figures;
    // Lines read "VmRSS:     12345 kB".
    const auto kibibytes = [](const QByteArray &line) {
        // For "VmRSS:     12345 kB" the value is "12345 kB", the part before the blank is 12345,
        // and the result is 12,641,280 bytes. Text that is not a number yields 0.
        const QByteArray value = line.mid(line.indexOf(':') + 1).trimmed();
        const qsizetype blank = value.indexOf(' ');
        return value.left(blank < 0 ? value.size() : blank).toLongLong() * 1024;
    };
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            figures.residentBytes = kibibytes(line);
        else if (line.startsWith("VmHWM:"))
            figures.peakResidentBytes = kibibytes(line);
    }
    return figures;
}

// ---- AppLogFile ----

AppLogFile::AppLogFile(AppLogEnvironment environment) : m_environment(std::move(environment))
{
    // One SteadyClock can fill either gap, so it is made when at least one is open. A clock or
    // timer source handed in is held as a plain pointer and must outlive this object.
    if (!m_environment.clock || !m_environment.timers) {
        m_ownClock = std::make_unique<SteadyClock>();
        if (!m_environment.clock)
            m_environment.clock = m_ownClock.get();
        if (!m_environment.timers)
            m_environment.timers = m_ownClock.get();
    }
    if (!m_environment.version)
        m_environment.version = compiledVersion;
    if (!m_environment.wallClock)
        m_environment.wallClock = [] { return std::chrono::system_clock::now(); };
    if (!m_environment.platformName)
        m_environment.platformName = diagnosticsPlatformName;
    if (!m_environment.memory)
        m_environment.memory = readMemoryFigures;
}

// Members go in reverse order of declaration, so the heartbeat timer is gone before the file and
// the clock it uses.
AppLogFile::~AppLogFile() = default;

void AppLogFile::setStreamKey(const QString &streamKey)
{
    // A replaced key may still turn up in a late line.
    if (m_streamKey != streamKey)
        rememberSecret(m_streamKey);
    m_streamKey = streamKey;
}

void AppLogFile::rememberSecret(const QString &secret)
{
    const QString trimmed = secret.trimmed();
    // The set is kept for the whole run and searched for every line, so duplicates are left out.
    // The length check also drops the empty key that setStreamKey passes on at its first call.
    if (trimmed.size() >= 4 && !m_secrets.contains(trimmed))
        m_secrets.append(trimmed);
}

QString AppLogFile::redacted(const QString &text) const
{
    QString out = text;
    for (const QString &secret : m_secrets)
        out.replace(secret, redactedMark);
    return redactDiagnostics(out, m_streamKey);
}

void AppLogFile::write(WallTime time, const QString &tag, const QString &text)
{
    try {
        const QString line = utcIsoText(time) + QStringLiteral(" [") + tag + QStringLiteral("] ")
                             + redacted(text) + u'\n';
        if (!m_file.isOpen()) {
            // When the waiting list is full the newest line is dropped, which preserves the
            // earliest lines of the start.
            if (m_pending.size() < pendingLimit)
                m_pending.append(line);
            return;
        }
        append(line);
    } catch (...) {
        // Writing a line never raises; this one is lost.
    }
}

void AppLogFile::append(const QString &line)
{
    if (!m_file.isOpen() || m_written > sizeLimit)
        return;
    const QByteArray bytes = line.toUtf8();
    if (m_file.write(bytes) != bytes.size()) {
        m_file.flush();
        return;
    }
    // Flushing after each line hands it to the system at once, so a crash still leaves it for the
    // next run's verdict.
    m_file.flush();
    m_written += line.size();
    // The line that crosses the limit is written whole, followed by the marker. The check at the
    // top then turns later lines away, so the marker appears once.
    if (m_written > sizeLimit) {
        m_file.write(sizeLimitMarker.toUtf8());
        m_file.flush();
    }
}

void AppLogFile::open()
{
    if (m_opened)
        return;
    // Set before the steps, so that even a failed attempt counts. A second pass would move this
    // run's own log aside as if it were the previous one.
    m_opened = true;
    try {
        openSteps();
    } catch (...) {
        // Opening never fails the start; the lines keep waiting.
    }
}

QString AppLogFile::folder() const
{
    return m_environment.folder.isEmpty() ? applicationSupportFolder() : m_environment.folder;
}

void AppLogFile::openSteps()
{
    const QString where = folder();
    if (where.isEmpty() || !QDir().mkpath(where))
        return;
    const QString current = QDir(where).filePath(QStringLiteral("app.log"));
    const QString previous = QDir(where).filePath(QStringLiteral("app.previous.log"));

    std::optional<QString> verdict;
    // The old log is read before it is moved, since the verdict needs its text. Each failure
    // returns before m_file is opened, so the new run never appends to a log that could not be
    // moved.
    if (QFile::exists(current)) {
        QFile old(current);
        if (!old.open(QIODevice::ReadOnly))
            return;
        // An undecodable byte (a line cut short by a crash) becomes a
        // replacement character; it must not keep the old log in place.
        verdict = AppLog::previousSessionEnd(QString::fromUtf8(old.readAll()));
        old.close();
        // QFile::rename does not replace an existing file, so the older log has to go first.
        if (QFile::exists(previous) && !QFile::remove(previous))
            return;
        if (!QFile::rename(current, previous))
            return;
    }

    m_file.setFileName(current);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;

    QString version;
    // The version comes from a supplied function; if it throws, the start line is still written
    // with "unknown".
    try {
        version = m_environment.version();
    } catch (...) {
    }
    if (version.isEmpty())
        version = QStringLiteral("unknown");

    // hardware_concurrency() may return 0 when the count is not known, hence the lower bound of 1.
    const QString start = QStringLiteral("start version=") + version + QStringLiteral(" pid=")
                          + QString::number(QCoreApplication::applicationPid())
                          + QStringLiteral(" os=\"") + m_environment.platformName()
                          + QStringLiteral("\" cpus=")
                          + QString::number(std::max(1u, std::thread::hardware_concurrency()));
    log(QStringLiteral("app"), start);
    if (verdict)
        log(QStringLiteral("app"), *verdict);

    // The waiting lines keep their own times, so they stand after the start
    // line although they are older.
    const QStringList waiting = std::exchange(m_pending, {});
    // These lines already carry their time, tag, redaction and line end, so they go straight to
    // append() and not through write().
    for (const QString &line : waiting)
        append(line);

    startHeartbeat();
}

void AppLogFile::startHeartbeat()
{
    m_heartbeat.reset();
    m_heartbeatStart = m_environment.clock->now();
    m_expectedMs = heartbeatInterval.count();
    m_heartbeat = m_environment.timers->periodic(heartbeatInterval, [this] { heartbeat(); });
}

void AppLogFile::heartbeat()
{
    using namespace std::chrono;
    const qint64 elapsedMs =
        duration_cast<milliseconds>(m_environment.clock->now() - m_heartbeatStart).count();
    // The first beat is expected at 10,000 ms. If it comes at 10,250 the delay is 250 and the next
    // is expected at 20,250, so each figure covers one interval and delays do not add up. A beat
    // that catches up at 20,000 then shows -250.
    const qint64 lateMs = elapsedMs - m_expectedMs;
    m_expectedMs = elapsedMs + heartbeatInterval.count();
    const MemoryFigures memory = m_environment.memory();
    constexpr qint64 mebibyte = 1'048'576;
    log(QStringLiteral("heartbeat"),
        QStringLiteral("rss_mb=") + QString::number(memory.residentBytes / mebibyte)
            + QStringLiteral(" max_rss_mb=") + QString::number(memory.peakResidentBytes / mebibyte)
            + QStringLiteral(" timer_late_ms=") + QString::number(lateMs));
}

// ---- AppLog ----

namespace {

std::unique_ptr<AppLogFile> &replacementFile()
{
    static std::unique_ptr<AppLogFile> file;
    return file;
}

// Lines from other threads (Qt messages of a worker, for one) are written on
// the main thread, so the log needs no lock.
template <typename Write>
void onLogThread(Write write)
{
    // Before the application object exists there is no event loop to queue on, so the write runs
    // directly on the caller's thread.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        QMetaObject::invokeMethod(app, std::move(write), Qt::QueuedConnection);
    else
        write();
}

}  // namespace

AppLogFile &AppLog::file()
{
    if (const auto &replacement = replacementFile())
        return *replacement;
    // Made once, on whichever thread logs first, and never destroyed: the
    // log stays open until the process ends.
    static AppLogFile *const process = new AppLogFile();
    return *process;
}

void AppLog::replaceFile(std::unique_ptr<AppLogFile> file)
{
    // This destroys an earlier replacement, so references obtained from file() must not be kept
    // across the call. A null pointer brings the process's own file back.
    replacementFile() = std::move(file);
}

QString AppLog::filePath()
{
    return QDir(file().folder()).filePath(QStringLiteral("app.log"));
}

QString AppLog::previousFilePath()
{
    return QDir(file().folder()).filePath(QStringLiteral("app.previous.log"));
}

void AppLog::open()
{
    onLogThread([] { file().open(); });
}

void AppLog::log(const QString &tag, const QString &text)
{
    try {
        // The time is taken here and not in the queued call, so a line from another thread shows
        // when it happened, even if it lands after younger lines.
        const WallTime time = file().now();
        onLogThread([time, tag, text] { file().write(time, tag, text); });
    } catch (...) {
    }
}

QString AppLog::errorText(const QString &error, const QString &stack)
{
    const QString trace = trimmedEnd(stack);
    if (trace.isEmpty())
        return QStringLiteral("ERROR ") + error;
    return QStringLiteral("ERROR ") + error + u'\n' + trace;
}

void AppLog::error(const QString &tag, const QString &error, const QString &stack)
{
    log(tag, errorText(error, stack));
}

std::optional<QString> AppLog::previousSessionEnd(const QString &previousText)
{
    // The exit record is looked for first and anywhere in the text, so it outweighs a crash record
    // in the same log.
    if (previousText.contains(QStringLiteral("native: process exiting normally")))
        return std::nullopt;
    static const QRegularExpression crash(QStringLiteral("native: CRASH[^\\n]*"));
    const auto match = crash.match(previousText);
    if (match.hasMatch())
        return QStringLiteral("previous session crashed: ") + match.captured(0);
    const QString trimmed = trimmedEnd(previousText);
    // The text is trimmed first because a log ends in a line break, which would make the last line
    // empty. With no break at all lastIndexOf gives -1, so the cut starts at 0 and takes the whole
    // text.
    const QString lastLine = trimmed.mid(trimmed.lastIndexOf(u'\n') + 1);
    return QStringLiteral(
               "previous session ended unexpectedly (no exit or crash record; killed, power loss "
               "or a fail-fast abort). Last line: ")
           + lastLine;
}

void AppLog::setStreamKey(const QString &streamKey)
{
    // Queued the same way as log lines, so a key set on one thread takes effect before the lines
    // that thread logs afterwards.
    onLogThread([streamKey] { file().setStreamKey(streamKey); });
}

void AppLog::rememberSecret(const QString &secret)
{
    onLogThread([secret] { file().rememberSecret(secret); });
}

}  // namespace tolvex
