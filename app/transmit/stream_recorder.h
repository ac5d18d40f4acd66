#pragma once

#include "foundation/clock.h"
#include "foundation/completion.h"
#include "foundation/http_exchange.h"

#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// "TOLVEX 2026-03-09 07-05-00.mkv", and from the second part on
// "TOLVEX 2026-03-09 07-05-00 part 2.mkv".
QString recordingFileName(const QDateTime &startedAt, int part);

// The user's videos folder (XDG), created when missing.
QString videosDirectory();

// ffmpeg's arguments to copy `url` into a Matroska file at `output`. A
// stream that needs request headers (the board's authorization) is not
// fetched by ffmpeg: the recorder hands it over on standard input, so that
// no secret ever stands on a command line. An existing file is never
// replaced.
QStringList recordingArguments(const QUrl &url, const QString &output, const QList<HttpHeader> &headers);

// What a stopped recording left: its part files that recorded something,
// oldest first, and why ffmpeg could not write them when it said so ("No
// space left on device").
struct RecordingEnd {
    QStringList kept;
    QString failure;
};

// Records the received stream (the repeater's HLS playlist, the board's
// receive stream or the local relay) with ffmpeg, copying without
// re-encoding. When ffmpeg ends on its own a new part follows after 2 s;
// when a part records nothing, the wait grows and the reason is given once.
class StreamRecorder final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 smallestKeptPart = 1024;  // bytes; smaller parts are deleted
    static constexpr Nanos stopGrace = std::chrono::seconds(5);
    static constexpr Nanos longestRestartDelay = std::chrono::seconds(60);
    // ffmpeg copies faster than any stream arrives; a backlog this large
    // means it has stalled, and further pieces are dropped, not queued.
    static constexpr qint64 maxInputBacklog = 8 * 1024 * 1024;

    // `timers` drives the wait between parts, the stop grace and the limits
    // of the stream fetched for ffmpeg; it must outlive the recorder.
    explicit StreamRecorder(TimerSource &timers, QObject *parent = nullptr);
    ~StreamRecorder() override;

    std::function<QString()> directory = videosDirectory;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    Nanos restartDelay = std::chrono::seconds(2);
    QString program;  // empty: the system's ffmpeg
    // Run after each restart attempt and when a part recorded nothing.
    std::function<void()> onChanged;

    // Starts recording (stopping a running recording first, and waiting for
    // a stop still under way) and answers the first part's path. Raises a
    // StateError when ffmpeg cannot be started.
    QCoro::Task<QString> start(QUrl url, QList<HttpHeader> headers);
    // Ends the recording and answers for its own parts, whatever starts
    // while ffmpeg still finishes them.
    QCoro::Task<RecordingEnd> stop();

    bool isRecording() const { return m_recording; }
    // A stop still waits for its ffmpeg to finish.
    bool isStopping() const { return m_stopping != nullptr; }
    // The local time the recording started at; meaningful while recording.
    const QDateTime &startedAt() const { return m_startedAt; }
    const QStringList &files() const { return m_parts->files; }
    // Why the latest part recorded nothing ("Nothing was recorded. Check the
    // received stream.", or ffmpeg's own "No space left on device"), or empty
    // while parts record.
    const QString &problem() const { return m_problem; }
    // The running ffmpeg's process id, or 0.
    qint64 processId() const;

private:
    // One recording's part files, and what ffmpeg said kept it from writing
    // them. Shared with the ffmpeg of each part, which may still speak after
    // its recording was stopped.
    struct Parts {
        QStringList files;
        QString failure;
    };

    QCoro::Task<QString> spawn();
    QCoro::Task<> feed(QPointer<QProcess> process, std::shared_ptr<HttpExchange> http);
    void exited(QProcess *process, const QString &path);
    QCoro::Task<> restart();
    // The steps around the awaits, kept out of the coroutines: g++ 12
    // mishandles temporaries in coroutine branches.
    [[noreturn]] void notStarted(QProcess *process, const QString &path);
    void restarted(std::exception_ptr failure);
    static void askToFinish(QProcess &process, bool fedByStation);
    static QStringList keepRecordedParts(const QStringList &files);
    // What a part's ffmpeg said; a full disk is kept for its recording's end.
    void heard(const QProcess &process, Parts &parts, const QByteArray &output);
    void endFeed();
    QString ffmpeg() const;

    TimerSource &m_timers;
    QPointer<QProcess> m_process;
    std::shared_ptr<HttpExchange> m_feed;
    QUrl m_source;
    QList<HttpHeader> m_headers;
    QDateTime m_startedAt;
    int m_part = 0;
    bool m_recording = false;
    std::shared_ptr<Parts> m_parts = std::make_shared<Parts>();
    std::shared_ptr<SharedCompletion> m_stopping;
    QString m_problem;
    QString m_detail;      // the part's ffmpeg's last complaint
    QString m_feedDetail;  // how the stream fetched for the part's ffmpeg ended
    int m_emptyParts = 0;
    std::unique_ptr<Timer> m_restart;
    std::unique_ptr<Timer> m_firedRestart;  // kept until the next: it may not go while it fires
};

}  // namespace tolvex
