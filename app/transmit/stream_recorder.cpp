#include "stream_recorder.h"

#include "camera_feed.h"

#include "foundation/app_log.h"
#include "foundation/completion.h"
#include "foundation/errors.h"
#include "foundation/process_start.h"
#include "signal_capture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>

#include <algorithm>

namespace tolvex {

namespace {

const QString logTag = QStringLiteral("recording");
const QString nothingRecorded = QStringLiteral("Nothing was recorded. Check the received stream.");
// ffmpeg's words, from the system's own message, for a disk that is full.
const QString diskFull = QStringLiteral("No space left on device");
constexpr int okStatus = 200;
constexpr int longestDetail = 300;

// The stream the station fetches for ffmpeg gets the same patience ffmpeg's
// own reconnecting reader would give it.
constexpr Nanos feedOpenLimit = std::chrono::seconds(10);
constexpr Nanos feedHeadLimit = std::chrono::seconds(10);
constexpr Nanos feedGapLimit = std::chrono::seconds(10);

bool isHttp(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A stream whose request carries headers is fetched by the station, never
// by ffmpeg: the headers hold the board's bearer token.
bool fetchedByStation(const QUrl &url, const QList<HttpHeader> &headers)
{
    return isHttp(url) && !headers.isEmpty();
}

// How the stream fetched for ffmpeg ended, for the log.
QString feedEnding(int status, std::exception_ptr failure)
{
    if (status != 0 && status != okStatus)
        return QStringLiteral("the received stream answered HTTP %1").arg(status);
    if (!failure)
        return QStringLiteral("the received stream ended");
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QStringLiteral("the received stream failed");
}

QString lastLine(const QByteArray &output)
{
    const QList<QByteArray> lines = output.trimmed().split('\n');
    return QString::fromUtf8(lines.isEmpty() ? QByteArray() : lines.last().trimmed()).left(longestDetail);
}

}  // namespace

QString recordingFileName(const QDateTime &startedAt, int part)
{
    QString name = QStringLiteral("TOLVEX ") + fileTimeText(startedAt);
    if (part >= 2)
        name += QStringLiteral(" part %1").arg(part);
    return name + QStringLiteral(".mkv");
}

QString videosDirectory()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath() + QStringLiteral("/Movies");
    QDir().mkpath(folder);
    return folder;
}

QStringList recordingArguments(const QUrl &url, const QString &output, const QList<HttpHeader> &headers)
{
    QStringList arguments{"-hide_banner", "-loglevel", "error"};
    QString input = url.toString(QUrl::FullyEncoded);
    if (fetchedByStation(url, headers)) {
        input = QStringLiteral("pipe:0");
    } else if (isHttp(url)) {
        arguments << QStringList{"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_on_network_error", "1",
                                 "-reconnect_delay_max", "5"};
    }
    arguments << QStringList{"-i", input, "-map", "0:v?", "-map", "0:a?", "-c", "copy", "-f", "matroska", "-n",
                             output};
    return arguments;
}

StreamRecorder::StreamRecorder(TimerSource &timers, QObject *parent) : QObject(parent), m_timers(timers) {}

StreamRecorder::~StreamRecorder()
{
    m_recording = false;
    m_restart.reset();
    endFeed();
    if (QProcess *process = m_process.data()) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(1000);
    }
}

qint64 StreamRecorder::processId() const
{
    return m_process ? m_process->processId() : 0;
}

QString StreamRecorder::ffmpeg() const
{
    return program.isEmpty() ? ffmpegExecutable() : program;
}

QCoro::Task<QString> StreamRecorder::start(QUrl url, QList<HttpHeader> headers)
{
    // A stop still under way answers for its own parts: this recording
    // begins once that ffmpeg has let go of them.
    while (m_recording || m_stopping) {
        if (m_recording) {
            co_await stop();
        } else {
            const std::shared_ptr<SharedCompletion> stopping = m_stopping;
            co_await *stopping;
        }
    }
    m_source = url;
    m_headers = headers;
    m_startedAt = clock();
    m_part = 0;
    m_parts = std::make_shared<Parts>();
    m_problem.clear();
    m_emptyParts = 0;
    m_recording = true;
    QString path;
    std::exception_ptr failure;
    try {
        path = co_await spawn();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_recording = false;
        std::rethrow_exception(failure);
    }
    co_return path;
}

QCoro::Task<QString> StreamRecorder::spawn()
{
    const QString folder = directory();
    QDir().mkpath(folder);
    m_part += 1;
    const QString name = recordingFileName(m_startedAt, m_part);
    // A restart within the same second, or the hour repeated when daylight
    // saving time ends, names a file that is already there: take the next.
    const QString path = firstFreeFilePath(folder, name.chopped(4), QStringLiteral(".mkv"));

    auto *process = new QProcess(this);
    process->setProgram(ffmpeg());
    process->setArguments(recordingArguments(m_source, path, m_headers));
    connect(process, &QProcess::readyReadStandardOutput, process, [process] { process->readAllStandardOutput(); });
    const std::shared_ptr<Parts> parts = m_parts;
    connect(process, &QProcess::readyReadStandardError, this,
            [this, process, parts] { heard(*process, *parts, process->readAllStandardError()); });
    connect(process, &QProcess::finished, this, [this, process, path, parts] {
        heard(*process, *parts, process->readAllStandardError());
        exited(process, path);
    });
    m_process = process;
    m_parts->files << path;
    m_detail.clear();
    m_feedDetail.clear();

    const bool started = co_await startProcess(*process);
    if (!started)
        notStarted(process, path);
    if (m_process == process && fetchedByStation(m_source, m_headers)) {
        m_feed = std::make_shared<HttpExchange>(m_timers);
        feed(process, m_feed);
    }
    co_return path;
}

QCoro::Task<> StreamRecorder::feed(QPointer<QProcess> process, std::shared_ptr<HttpExchange> http)
{
    const QPointer<StreamRecorder> self(this);
    HttpLimits limits;
    limits.open = feedOpenLimit;
    limits.head = feedHeadLimit;
    limits.bodyGap = feedGapLimit;
    int status = 0;
    const auto onHead = [&status, http](const HttpResponse &head) {
        status = head.status;
        // A refusal's body is not the stream; end the call, though not from
        // within the exchange's own signal.
        if (status != okStatus)
            QMetaObject::invokeMethod(http.get(), [exchange = http.get()] { exchange->close(); },
                                      Qt::QueuedConnection);
    };
    const auto onPiece = [&status, &process](const QByteArray &piece) {
        if (status == okStatus && process && process->bytesToWrite() < maxInputBacklog)
            process->write(piece);
    };

    const HttpRequest request{"GET", m_source, m_headers, std::nullopt};
    std::exception_ptr failure;
    try {
        const HttpResponse response = co_await http->stream(request, limits, onPiece, onHead);
        status = response.status;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && process && process == self->m_process)
        self->m_feedDetail = feedEnding(status, failure);
    // The end of ffmpeg's input is its signal to finish the file.
    if (process)
        process->closeWriteChannel();
}

void StreamRecorder::notStarted(QProcess *process, const QString &path)
{
    m_parts->files.removeAll(path);
    m_part -= 1;
    if (m_process == process)
        m_process = nullptr;
    process->deleteLater();
    throw StateError(QStringLiteral("Could not start ffmpeg to record the received stream."));
}

void StreamRecorder::heard(const QProcess &process, Parts &parts, const QByteArray &output)
{
    const QString line = lastLine(output);
    if (&process == m_process.data() && !line.isEmpty())
        m_detail = line;
    if (parts.failure.isEmpty() && output.contains(diskFull.toUtf8())) {
        parts.failure = diskFull;
        AppLog::log(logTag, QStringLiteral("ffmpeg could not write the recording: ") + diskFull);
    }
}

void StreamRecorder::endFeed()
{
    if (const auto http = std::exchange(m_feed, nullptr))
        http->close();
}

void StreamRecorder::exited(QProcess *process, const QString &path)
{
    process->deleteLater();
    if (!m_recording || process != m_process)
        return;
    m_process = nullptr;
    endFeed();

    Nanos delay = restartDelay;
    bool newProblem = false;
    if (QFileInfo(path).size() <= smallestKeptPart) {
        // ffmpeg ended at once: the stream was refused, empty or not a
        // stream. Its part goes, the number is used again, and the next try
        // waits longer each time so a dead stream leaves no trail of files.
        QFile::remove(path);
        m_parts->files.removeAll(path);
        m_part -= 1;
        m_emptyParts += 1;
        delay = std::min(restartDelay * (1 << std::min(m_emptyParts, 5)), longestRestartDelay);
        if (m_problem.isEmpty()) {
            m_problem = m_parts->failure.isEmpty() ? nothingRecorded : m_parts->failure;
            newProblem = true;
            const QString detail = m_feedDetail.isEmpty() ? m_detail : m_feedDetail;
            AppLog::log(logTag, detail.isEmpty() ? nothingRecorded : nothingRecorded + QStringLiteral(" (") + detail + u')');
        }
    } else {
        m_emptyParts = 0;
        m_problem.clear();
    }
    m_restart = m_timers.singleShot(delay, [this] {
        m_firedRestart = std::move(m_restart);
        restart();
    });
    if (newProblem && onChanged)
        onChanged();
}

QCoro::Task<> StreamRecorder::restart()
{
    if (!m_recording || m_process)
        co_return;
    const QPointer<StreamRecorder> self(this);
    std::exception_ptr failure;
    try {
        co_await spawn();
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        restarted(failure);
}

void StreamRecorder::restarted(std::exception_ptr failure)
{
    if (failure) {
        m_recording = false;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &error) {
            AppLog::log(logTag, QStringLiteral("Recording stopped: ") + QString::fromUtf8(error.what()));
        }
    }
    if (onChanged)
        onChanged();
}

void StreamRecorder::askToFinish(QProcess &process, bool fedByStation)
{
    // ffmpeg that reads its input from standard input takes the end of that
    // input, not a "q", as the sign to finish the file.
    if (fedByStation)
        process.closeWriteChannel();
    else
        process.write("q");
}

QCoro::Task<RecordingEnd> StreamRecorder::stop()
{
    m_recording = false;
    m_restart.reset();
    const QPointer<StreamRecorder> self(this);
    const QPointer<QProcess> process = m_process.data();
    m_process = nullptr;
    // This stop answers for these parts only: a recording started while its
    // ffmpeg finishes has parts of its own.
    const std::shared_ptr<Parts> parts = m_parts;
    const bool fedByStation = m_feed != nullptr;
    endFeed();

    if (process && process->state() != QProcess::NotRunning) {
        const auto stopping = std::make_shared<SharedCompletion>();
        m_stopping = stopping;
        Completion exited;
        QObject listener;
        connect(process, &QProcess::finished, &listener, [&exited] { exited.finish(); });
        askToFinish(*process, fedByStation);
        co_await sleepFor(m_timers, stopGrace, &exited);
        if (process && process->state() != QProcess::NotRunning) {
            Completion killed;
            connect(process, &QProcess::finished, &listener, [&killed] { killed.finish(); });
            process->kill();
            co_await killed;
        }
        if (self && m_stopping == stopping)
            m_stopping = nullptr;
        stopping->finish();
    } else if (const std::shared_ptr<SharedCompletion> pending = m_stopping) {
        // An earlier stop still waits for these parts' ffmpeg: sorting them
        // now could delete the part it is finishing.
        co_await *pending;
    }

    parts->files = keepRecordedParts(parts->files);
    co_return RecordingEnd{parts->files, parts->failure};
}

QStringList StreamRecorder::keepRecordedParts(const QStringList &files)
{
    QStringList kept;
    for (const QString &path : files) {
        const QFileInfo file(path);
        if (file.exists() && file.size() > smallestKeptPart)
            kept << path;
        else if (file.exists())
            QFile::remove(path);
    }
    return kept;
}

}  // namespace tolvex
