/*
 * Runs the station screen's media actions, mostly as coroutines on StationScreenState. An action
 * checks its preconditions, changes state, and after a co_await tests a QPointer to itself before
 * touching members again, because the screen may be gone by then; many also give up once
 * `shuttingDown` is set. Device choices go from the stored setting through the player's list to
 * both players. Videos and shared windows both go through `media` as a path, which tells one from
 * the other, and syncWindowPreview derives the preview from that path and the connection state.
 */
#include "station_screen_state.h"

#include "window_preview.h"

#include "foundation/app_error_log.h"
#include "foundation/errors.h"
#include "transmit/broadcast_overlay.h"

#include <QFile>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <array>

namespace tolvex {

// The media controls: camera, slides, video, the shared window and the speaker.

namespace {

const QString cameraSwitchToast =
    QStringLiteral("Could not switch to that camera. Check it is connected and not in use by another app.");
const QString slidesFailedToast = QStringLiteral("Could not load slideshow images.");
const QString videoFailedToast = QStringLiteral("Could not open the video file.");

QString connectionName(Connection state)
{
    switch (state) {
    case Connection::idle:
        return QStringLiteral("idle");
    case Connection::connecting:
        return QStringLiteral("connecting");
    case Connection::streaming:
        return QStringLiteral("streaming");
    case Connection::failed:
        return QStringLiteral("failed");
    }
    return QStringLiteral("idle");
}

// What the worker makes of the chosen slides: the pictures, or the failure
// as a sentence and whether it was a format error (shown as it is).
struct PreparedSlides {
    QList<QByteArray> pictures;
    // When set, `pictures` is empty: one bad file fails the whole choice.
    std::optional<QString> failure;
    bool formatFailure = false;
};

// Reads, decodes, turns and re-encodes each picture and draws one trial
// overlay with it, all on a worker thread: twenty camera pictures take
// seconds, and the event loop keeps the board's heartbeats going meanwhile.
PreparedSlides prepareSlidesNow(const QList<PickedFile> &files, const QString &callsign)
{
    PreparedSlides prepared;
    try {
        for (const PickedFile &file : files) {
            QByteArray bytes;
            // Contents already in memory win over the path. A file that cannot be opened leaves
            // `bytes` empty and ends in the same error as an empty one.
            if (file.contents) {
                bytes = *file.contents;
            } else if (!file.path.isEmpty()) {
                QFile source(file.path);
                if (source.open(QIODevice::ReadOnly))
                    bytes = source.readAll();
            }
            if (bytes.isEmpty())
                throw StateError(QStringLiteral("Image data unavailable."));
            QByteArray png = normalizeSlideshowImageNow(bytes);
            OverlayContent trial;
            trial.callsign = callsign;
            trial.slide = png;
            // The drawing is thrown away; the call is there so that a picture the overlay cannot
            // draw throws now, before any slide is shown.
            renderBroadcastOverlay(trial);
            prepared.pictures << std::move(png);
        }
    } catch (const FormatError &error) {
        // The kind of failure leaves the worker as a flag in the result, and prepareSlides turns
        // it back into the matching exception. Pictures finished before the failure are dropped.
        return PreparedSlides{{}, error.message(), true};
    } catch (...) {
        return PreparedSlides{{}, failureText(std::current_exception()), false};
    }
    return prepared;
}

}  // namespace

QCoro::Task<QList<AudioOutput>> StationPlayer::audioOutputs()
{
    const QStringList names = co_await audioDevices();
    QList<AudioOutput> outputs;
    // The name serves as the description too, except for "auto", whose empty description marks it
    // as no real device.
    for (const QString &name : names)
        outputs << AudioOutput{name, name == QLatin1String("auto") ? QString() : name};
    co_return outputs;
}

// Lists the real output devices, without the "auto" entry. A short first reading is given one more
// chance after a wait, so a caller may be held up for the length of that wait.
QCoro::Task<QList<AudioOutput>> StationScreenState::mpvSpeakers()
{
    QList<AudioOutput> devices;
    if (!player)
        co_return devices;
    QPointer self(this);
    // The player is watched separately from the screen, since either can go away during a wait; an
    // empty list is returned then.
    QPointer<StationPlayer> source(player.get());
    devices = co_await player->audioOutputs();
    if (!self || !source)
        co_return QList<AudioOutput>();
    if (devices.size() < 2) {
        // The player may not have found the outputs yet: wait up to 2 s for
        // a list of more than one entry.
        auto reported = std::make_shared<Completion>();
        // Whichever comes first, a list of more than one entry or the time limit, finishes the
        // wait. Both callbacks hold `reported` by shared pointer, so it exists for as long as
        // either of them could run.
        const QMetaObject::Connection listening =
            connect(source, &StationPlayer::audioOutputsChanged, this, [reported](int count) {
                if (count > 1)
                    reported->finish();
            });
        const std::unique_ptr<Timer> limit = m_timers.singleShot(speakerListWait, [reported] { reported->finish(); });
        co_await *reported;
        // Done before the check on `self`: this is a static QObject call on the connection handle
        // and does not use this object.
        disconnect(listening);
        if (!self || !source)
            co_return QList<AudioOutput>();
        try {
            QList<AudioOutput> again = co_await source->audioOutputs();
            if (!self)
                co_return QList<AudioOutput>();
            // The second reading replaces the first only when it is longer, so a list that shrank
            // meanwhile does not lose entries.
            if (again.size() > devices.size())
                devices = std::move(again);
        } catch (...) {
            // The list already read stands.
        }
    }
    QList<AudioOutput> speakers;
    for (const AudioOutput &device : std::as_const(devices))
        if (device.name != QLatin1String("auto") && !device.description.isEmpty())
            speakers << device;
    co_return speakers;
}

QCoro::Task<QStringList> StationScreenState::speakerNames()
{
    const QList<AudioOutput> speakers = co_await mpvSpeakers();
    QStringList names;
    for (const AudioOutput &speaker : speakers)
        if (!names.contains(speaker.description))
            names << speaker.description;
    co_return names;
}

// Resolves the stored speaker to a device name and sets it on both players. With nothing stored,
// the name stays "auto" and the device list is not read, which also avoids its wait. A stored
// speaker that is not found falls back to "auto" for now, while the setting itself is left as it
// is.
QCoro::Task<> StationScreenState::applySpeaker()
{
    QPointer self(this);
    AudioOutput chosen{QStringLiteral("auto"), QString()};
    const QString stored = settings.speakerDevice;
    if (!stored.isEmpty()) {
        const QList<AudioOutput> speakers = co_await mpvSpeakers();
        if (!self)
            co_return;
        QStringList descriptions;
        for (const AudioOutput &speaker : speakers)
            descriptions << speaker.description;
        // The match yields a description, which is then looked up again to get the device and its
        // name.
        const std::optional<QString> match = matchSpeaker(stored, descriptions);
        const auto found = std::find_if(speakers.cbegin(), speakers.cend(), [&](const AudioOutput &speaker) {
            return match && speaker.description == *match;
        });
        if (found != speakers.cend())
            chosen = *found;
        else
            log(QStringLiteral("audio"),
                QStringLiteral("speaker \"") + stored + QStringLiteral("\" not found; using system default"));
    }
    // One at a time, the receive player first; a failure on either leaves
    // the other its device.
    const std::array<StationPlayer *, 2> targets{player.get(), effects.get()};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Checked before each player, because the pointers come from this object's members and the
        // screen may have gone while the first device was being set.
        if (!self)
            co_return;
        if (!targets[i])
            continue;
        try {
            co_await targets[i]->setAudioDevice(chosen.name);
        } catch (...) {
        }
    }
}

// Shows and logs the choice at once, then saves it in a separate task, so that a slow or failing
// save does not hold up the change of device. `device` is a reference and is not read after the
// first suspension.
QCoro::Task<> StationScreenState::selectSpeaker(const QString &device)
{
    QPointer self(this);
    settings.speakerDevice = device;
    rebuildIfShown();
    log(QStringLiteral("audio"),
        QStringLiteral("speaker ") + (device.isEmpty() ? QStringLiteral("system default") : device));
    // The lambda takes its values as parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would vanish with the temporary lambda at the first
    // suspension. `self` is tested before the raw settings pointer is used.
    run([](StationSettings *settings, QPointer<StationScreenState> self) -> QCoro::Task<> {
        try {
            if (self)
                co_await settings->save();
        } catch (...) {
        }
    }(&settings, self));
    co_await applySpeaker();
}

QCoro::Task<> StationScreenState::toggleSpeaker()
{
    // The flag changes and is shown first; then the unchanged receive level is sent again.
    // Unmuting therefore needs no remembered volume.
    speakerMuted = !speakerMuted;
    rebuildIfShown();
    log(QStringLiteral("audio"), speakerMuted ? QStringLiteral("speaker muted") : QStringLiteral("speaker unmuted"));
    try {
        co_await setReceiveVolume(receiveLevel);
    } catch (...) {
    }
}

void StationScreenState::previewSpeakerVolume(double volume)
{
    if (!player)
        return;
    try {
        // `volume` is a percentage of the receive level: level 80 at 50 gives 40. Neither value is
        // stored, so the preview leaves the settings alone.
        player->setVolume(speakerMuted ? 0.0 : receiveLevel * volume / 100.0);
    } catch (...) {
    }
}

QString StationScreenState::recordingElapsed() const
{
    if (!recorder.isRecording())
        return QString();
    return recordingElapsedText(recorder.startedAt(), recorder.clock());
}

// Formats as minutes and two-digit seconds, without hours: 125 seconds read 2:05 and 3725 read
// 62:05.
QString StationScreenState::recordingElapsedText(const QDateTime &start, const QDateTime &now)
{
    // The wall clock may be set back while recording: never below zero.
    const qint64 seconds = std::max<qint64>(0, start.secsTo(now));
    return QString::number(seconds / 60) + QLatin1Char(':') + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QCoro::Task<> StationScreenState::toggleCamera()
{
    if (shuttingDown)
        co_return;
    // The new state is drawn before the device has answered. Nothing follows the start, so only
    // the stop branch needs a guard before it draws again.
    cameraOn = !cameraOn;
    rebuildIfShown();
    if (cameraOn) {
        co_await camera.start(frontCamera);
    } else {
        QPointer self(this);
        co_await camera.stop();
        if (self)
            rebuildIfShown();
    }
}

// Moves to the next camera in the list, wrapping at the end: from the third of three, (2 + 1) % 3
// leads back to the first. The new choice is put in place before the switch, written to disk only
// once the switch has worked, and undone if it fails.
QCoro::Task<> StationScreenState::switchCamera()
{
    // `switchingCamera` refuses a second switch while one is awaited; otherwise `previous` could
    // hold a choice that has not been confirmed.
    if (shuttingDown || cameras.size() < 2 || switchingCamera)
        co_return;
    QPointer self(this);
    const QString previous = settings.videoDevice;
    qsizetype at = -1;
    for (qsizetype i = 0; i < cameras.size(); ++i)
        if (cameras[i].id == previous)
            at = i;
    // A device that names no known camera selects the first.
    const CaptureDevice next = at < 0 ? cameras.first() : cameras[(at + 1) % cameras.size()];
    settings.videoDevice = next.id;
    frontCamera = next.id == QLatin1String("front");
    switchingCamera = true;
    rebuildIfShown();

    bool switched = false;
    try {
        switched = co_await camera.switchDevice(frontCamera);
    } catch (...) {
        switched = false;
    }
    if (!self)
        co_return;
    if (switched) {
        run([](QPointer<StationScreenState> self) -> QCoro::Task<> {
            try {
                if (self)
                    co_await self->settings.save();
            } catch (...) {
            }
        }(self));
    } else {
        // Both values go back together, as `frontCamera` is derived from the device id.
        settings.videoDevice = previous;
        frontCamera = previous == QLatin1String("front");
    }
    // Cleared on success and failure alike; left set, it would make the guard at the top refuse
    // each later switch.
    switchingCamera = false;
    if (!switched)
        setMessage(cameraSwitchToast);
    rebuildIfShown();
}

QCoro::Task<QList<QByteArray>> StationScreenState::prepareSlides(QList<PickedFile> files)
{
    // Copied here, on the calling thread, so that the worker never reads the settings.
    const QString callsign = settings.callsign;
    const PreparedSlides prepared = co_await QtConcurrent::run(prepareSlidesNow, files, callsign);
    if (prepared.failure) {
        // The exception's type decides what the operator sees: pickSlides shows a FormatError in
        // its own words and replaces others with a general sentence.
        if (prepared.formatFailure)
            throw FormatError(*prepared.failure);
        throw StateError(*prepared.failure);
    }
    co_return prepared.pictures;
}

// Works as a toggle: with slides showing it stops them and opens no dialog. Otherwise the files
// pass from the dialog through prepareSlides to `media`, and nothing reaches `media` unless all of
// them could be prepared.
QCoro::Task<> StationScreenState::pickSlides()
{
    if (shuttingDown || !media)
        co_return;
    QPointer self(this);
    if (!media->slides().isEmpty()) {
        co_await media->stopSlides();
        co_return;
    }
    std::optional<QString> failure;
    try {
        const std::optional<QList<PickedFile>> files = co_await dialogs.openSlides(dialogParent);
        if (!self || !files || files->isEmpty())
            co_return;
        // Too many files are refused as a whole, before any is read, instead of being cut to the
        // limit.
        if (files->size() > slideLimit)
            throw FormatError(QStringLiteral("Choose at most 20 slideshow images."));
        QList<QByteArray> pictures = co_await prepareSlides(*files);
        // Preparing can take seconds, so both conditions are checked again before the slides are
        // shown.
        if (!self || shuttingDown)
            co_return;
        co_await media->showSlides(std::move(pictures));
    } catch (const FormatError &error) {
        failure = error.message();
    } catch (...) {
        failure = slidesFailedToast;
    }
    // The handlers above only note the text, which leaves one place to check that the screen still
    // exists and is not closing.
    if (self && failure && !shuttingDown) {
        setMessage(*failure);
        rebuildIfShown();
    }
}

QString StationScreenState::videosPath() const
{
    try {
        // Without a folder the dialog merely gets an empty starting path; the failure does not
        // stop the choice.
        return videosDirectory();
    } catch (...) {
        return QString();
    }
}

bool StationScreenState::sharingWindow() const
{
    // A shared window occupies the same path as a video file; it counts as shared when the path
    // parses as a CaptureWindow.
    return media && media->videoPath() && CaptureWindow::parse(*media->videoPath()).has_value();
}

QCoro::Task<> StationScreenState::pickVideo()
{
    if (shuttingDown || !media)
        co_return;
    QPointer self(this);
    bool failed = false;
    try {
        // A playing file is stopped, which makes the button a toggle. A shared window instead goes
        // on to the dialog and is stopped further down, once a file has been chosen, so cancelling
        // keeps the share.
        if (media->videoPath() && !sharingWindow()) {
            co_await media->stopVideo();
            co_return;
        }
        const std::optional<QString> path = co_await dialogs.openVideo(dialogParent, videosPath());
        if (!self || shuttingDown || !path || path->isEmpty())
            co_return;
        // Read again after the dialog, since the path may have changed while it was open.
        if (media->videoPath()) {
            co_await media->stopVideo();
            if (!self || shuttingDown)
                co_return;
        }
        co_await media->chooseVideo(*path);
    } catch (...) {
        failed = true;
    }
    if (self && failed && !shuttingDown) {
        setMessage(videoFailedToast);
        rebuildIfShown();
    }
}

// Stops a running share, or lets the operator choose a window from the picker or by clicking on
// it. Whatever `media` holds is left running until a window is known, so a cancelled or failed
// choice changes nothing there.
QCoro::Task<> StationScreenState::shareWindow()
{
    if (shuttingDown || !media)
        co_return;
    QPointer self(this);
    const QString share = QStringLiteral("share");
    if (sharingWindow()) {
        log(share, QStringLiteral("stop sharing requested"));
        co_await media->stopVideo();
        co_return;
    }
    log(share, QStringLiteral("window picker opened"));
    // A copy, so that the defaults filled in below do not stick to the member; operations already
    // set are kept.
    WindowPickerOperations operations = windowOperations;
    if (!operations.list) {
        Messenger *messenger = m_services.messenger;
        operations.list = [messenger]() -> QCoro::Task<QList<CaptureWindow>> {
            // The channel is a local of the coroutine and so lives in its frame until the list has
            // arrived.
            MethodChannel channel(messenger, publisherMethodChannelName);
            co_return co_await listCaptureWindows(channel);
        };
    }
    if (!operations.thumbnails)
        operations.thumbnails = windowThumbnails;
    if (!operations.prepare)
        operations.prepare = [](std::int64_t id) { return prepareWindowCapture(QVariant::fromValue(id)); };
    const std::optional<WindowChoice> choice = co_await dialogs.windowPicker(dialogParent, operations);
    if (!self || shuttingDown || !choice) {
        if (self)
            log(share, QStringLiteral("window picker cancelled"));
        co_return;
    }
    std::optional<CaptureWindow> window = choice->window;
    // A choice without a window means the operator asked to pick by clicking.
    if (!window) {
        log(share, QStringLiteral("pick by click started"));
        try {
            if (windowByClick) {
                window = co_await windowByClick();
            } else {
                MethodChannel channel(m_services.messenger, publisherMethodChannelName);
                window = co_await tolvex::pickWindowByClick(channel);
            }
        } catch (...) {
            const QString text = failureText(std::current_exception());
            if (self) {
                AppErrorLog::record(text);
                log(share, QStringLiteral("ERROR ") + text);
            }
            // A failed pick continues as if no window had been chosen, so the operator gets the
            // same message for both.
            window.reset();
        }
        if (!self || shuttingDown)
            co_return;
        if (!window) {
            log(share, QStringLiteral("pick by click: no window chosen"));
            setMessage(QStringLiteral("No window was chosen to share."));
            rebuildIfShown();
            co_return;
        }
    }
    log(share, QStringLiteral("window chosen hwnd=") + QString::number(window->id) + QStringLiteral(" app=")
                   + (window->app.isEmpty() ? QStringLiteral("?") : window->app) + QStringLiteral(" minimized=false")
                   + QStringLiteral(" on_air=") + connectionName(ptt.state()));
    // Stops a video file as well as an earlier share, as both use the one path.
    if (media->videoPath()) {
        co_await media->stopVideo();
        if (!self || shuttingDown)
            co_return;
    }
    co_await media->chooseVideo(window->path());
}

// Brings the preview in line with the current state and may be called repeatedly. A preview is
// wanted only off the air, with a shared window chosen and its video not playing.
void StationScreenState::syncWindowPreview()
{
    std::optional<CaptureWindow> wanted;
    const bool onAir = ptt.state() == Connection::connecting || ptt.state() == Connection::streaming;
    if (!shuttingDown && !onAir && media && media->videoPath() && !media->videoPlaying())
        wanted = CaptureWindow::parse(*media->videoPath());
    const std::optional<std::int64_t> current =
        windowPreview ? std::optional<std::int64_t>(windowPreview->window().id) : std::nullopt;
    const std::optional<std::int64_t> wantedId = wanted ? std::optional<std::int64_t>(wanted->id) : std::nullopt;
    // Compared by window id, so the running preview goes on undisturbed; two empty values also
    // match, and nothing happens.
    if (current == wantedId)
        return;
    disposeWindowPreview();
    if (!wanted)
        return;
    QPointer self(this);
    // Built in two steps because the callback needs a weak pointer to the preview, which cannot
    // exist before the object does. The first value is a placeholder. Capturing the shared pointer
    // instead would make the preview own itself and never be freed.
    auto preview = std::make_shared<WindowPreview>(*wanted, nullptr);
    std::weak_ptr<WindowPreview> weak = preview;
    *preview = WindowPreview(*wanted, [self, weak](QByteArray frame) {
        // A frame from a preview that has since been replaced is dropped, so it cannot overwrite
        // the picture of the new window.
        if (!self || self->windowPreview != weak.lock())
            return;
        self->windowPreviewFrame = std::move(frame);
        self->rebuildIfShown();
    });
    // Set before the start, because the callback compares against this member and would discard a
    // frame that arrived earlier.
    windowPreview = preview;
    preview->start();
}

// Stops the preview before letting go of it, and drops the last frame too, so that an old window's
// picture does not stay on the screen. Does no harm when there is no preview.
void StationScreenState::disposeWindowPreview()
{
    if (windowPreview)
        windowPreview->stop();
    windowPreview.reset();
    windowPreviewFrame.reset();
}

}  // namespace tolvex
