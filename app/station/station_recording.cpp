/*
 * Lets the operator record the received stream and save single pictures of it. toggleRecording()
 * starts or stops the recorder, and captureSignal() hands saveSignalCapture() the picture source,
 * the folder and the clock it needs. Both are coroutines that can outlive the state object, so
 * they hold a QPointer to it and test that after waiting, before touching members again. The flags
 * recordingStarting, capturing and shuttingDown keep a second press or a closing station from
 * starting overlapping work. The tooltips and captureEnabled() read the same state for the
 * buttons.
 */
#include "station_screen_state.h"

#include "foundation/app_error_log.h"
#include "foundation/endpoints.h"
#include "foundation/no_receive.h"
#include "transmit/signal_capture.h"

#include <QDir>
#include <QStandardPaths>

namespace tolvex {

// Keeping what is received: recordings and single pictures.

namespace {

const QString nothingToRecordToast = QStringLiteral("There is no received stream to record.");
const QString recorderFailedToast = QStringLiteral("Could not start recording. Check FFmpeg.");
const QString nothingRecordedToast = QStringLiteral("Nothing was recorded. Check the received stream.");

// What the operator learns when a recording ends.
QString recordingEndToast(const RecordingEnd &ended)
{
    // With two kept files a.mp4 and b.mp4 this reads "Recording saved to a.mp4, b.mp4". The
    // branches for an empty list below do not use it.
    const QString saved = QStringLiteral("Recording saved to ") + ended.kept.join(QStringLiteral(", "));
    if (!ended.failure.isEmpty()) {
        // A full disk is said as such, also when part of the recording was kept.
        if (ended.kept.isEmpty())
            return QStringLiteral("Recording failed: ") + ended.failure + u'.';
        return saved + QStringLiteral(", then it failed: ") + ended.failure + u'.';
    }
    if (ended.kept.isEmpty())
        return nothingRecordedToast;
    return saved + QStringLiteral(". Use the video button to play it into a transmission.");
}

// The name the operator knows a folder by: its last part.
QString folderName(const QString &path, const QString &fallback)
{
    const QString name = QDir(path).dirName();
    // "/home/op/Videos" gives "Videos". An empty path needs its own test because QDir takes it as
    // the current directory, and the root "/" has no last part, so both give the fallback.
    return path.isEmpty() || name.isEmpty() ? fallback : name;
}

}  // namespace

QCoro::Task<> StationScreenState::toggleRecording()
{
    QPointer self(this);
    if (recorder.isRecording()) {
        // The one-second redraw ends before the wait, so it does not run on while the recorder
        // finishes its files.
        recordingClock.reset();
        const RecordingEnd ended = co_await recorder.stop();
        if (!self || !m_shown)
            co_return;
        setMessage(recordingEndToast(ended));
        emit rebuild();
        co_return;
    }
    if (shuttingDown || recordingStarting)
        co_return;

    // An address already in receiveUri wins. Otherwise a station outside DVB mode records its HLS
    // endpoint, and one in DVB mode records the board's stream, but only if the board has a
    // receiver.
    std::optional<QUrl> source = receiveUri;
    if (!source) {
        if (!dvbMode())
            source = hlsEndpoint();
        else if (dvbDevice && dvbDevice->rxPresent())
            source = dvbDevice->rxStream();
    }
    if (!source) {
        setMessage(nothingToRecordToast);
        rebuildIfShown();
        co_return;
    }
    recorder.onChanged = [this] { rebuildIfShown(); };
    // The board's token travels in the recorder's own request, never on
    // ffmpeg's command line.
    bool started = true;
    const QList<HttpHeader> headers = dvb.authHeaders(*source);
    // isRecording() may not yet be true while start() is awaited, so this flag turns away a second
    // press in that gap. It is cleared on success and on failure alike.
    recordingStarting = true;
    try {
        co_await recorder.start(*source, headers);
    } catch (...) {
        started = false;
    }
    if (!self)
        co_return;
    recordingStarting = false;
    if (!started) {
        if (m_shown) {
            setMessage(recorderFailedToast);
            emit rebuild();
        }
        co_return;
    }
    if (shuttingDown) {
        // The shutdown may already have stopped the recorder.
        co_await recorder.stop();
        co_return;
    }
    // Redraws once a second so that the elapsed time in recordingTooltip() moves on.
    recordingClock = m_timers.periodic(std::chrono::seconds(1), [this] { rebuildIfShown(); });
    rebuildIfShown();
}

QCoro::Task<> StationScreenState::captureSignal()
{
    if (capturing || shuttingDown)
        co_return;
    QPointer self(this);
    capturing = true;
    rebuildIfShown();

    SignalCaptureSources sources;
    sources.capture = [self]() -> QCoro::Task<std::optional<QByteArray>> {
        // The inner lambda captures nothing and takes the pointer as a parameter, which is copied
        // into the coroutine's own frame. A capture would live in the lambda object, which may be
        // gone when the coroutine resumes.
        return [](QPointer<StationScreenState> state) -> QCoro::Task<std::optional<QByteArray>> {
            if (!state || !state->player)
                co_return std::nullopt;
            co_return co_await state->player->snapshotPng();
        }(self);
    };
    sources.picturesDirectory = [self]() -> QCoro::Task<QString> {
        return [](QPointer<StationScreenState> state) -> QCoro::Task<QString> {
            if (!state)
                co_return QString();
            co_return co_await state->publisher.picturesDirectory();
        }(self);
    };
    sources.clock = localTime;

    std::optional<QString> saved;
    std::exception_ptr failure;
    try {
        saved = co_await saveSignalCapture(std::move(sources));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (saved) {
        if (m_shown)
            flash(QStringLiteral("Screen capture saved to ") + *saved + QStringLiteral("."));
    } else {
        // The failure is logged even when the screen is hidden; only the message depends on
        // m_shown.
        const QString text = failureText(failure);
        AppErrorLog::record(QStringLiteral("Signal capture failed: ") + text);
        if (m_shown)
            setMessage(QStringLiteral("Could not save screen capture: ") + text);
    }
    capturing = false;
    rebuildIfShown();
}

QString StationScreenState::recordingTooltip() const
{
    // The folder the recorder writes into, by the name the operator sees;
    // read, not made: showing the control creates nothing.
    if (!recorder.isRecording())
        return QStringLiteral("Record the received stream to ")
               + folderName(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation), QStringLiteral("Movies"));
    // A clock set back during the recording would give a negative time, so it stops at zero. 125
    // seconds show as 2:05, and minutes run past 59: 3725 seconds show as 62:05.
    const qint64 elapsed = std::max<qint64>(0, recorder.startedAt().secsTo(recorder.clock()));
    return QStringLiteral("Stop recording (%1:%2)").arg(elapsed / 60).arg(elapsed % 60, 2, 10, QLatin1Char('0'));
}

QString StationScreenState::captureTooltip() const
{
    // The folder the host saves into, by the name the operator sees.
    return QStringLiteral("Capture the received signal to ")
           + folderName(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation), QStringLiteral("Pictures"));
}

bool StationScreenState::captureEnabled() const
{
    return !noReceive() && receivePlaying() && !capturing && !shuttingDown;
}

}  // namespace tolvex
