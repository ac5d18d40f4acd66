/*
 * Runs the station from start-up to shutdown and turns timer, player and lifecycle events into
 * changes of shared fields, followed by a rebuild signal for the widgets. create() wires the
 * listeners, starts load() without waiting and arms the periodic timers; the one-second tick does
 * nothing until load() has set `loaded`. Asynchronous work goes through run(), which reports
 * whatever escapes it. Coroutines hold a QPointer to the state and test it, mostly with
 * `shuttingDown`, after waiting, because the state may be gone by then. beginShutdown() sets that
 * flag, silences timers and listeners, then lets runShutdown() close the services one after
 * another.
 */
#include "station_screen_state.h"

#include "foundation/app_log.h"
#include "platform_errors.h"

#include <QUrl>

#include <csignal>
#include <utility>

namespace tolvex {

namespace {

// Default for `reportError`, and also the way out for run() when the state, and with it the
// configured handler, no longer exists.
void reportToHook(std::exception_ptr error, const QString &context)
{
    const QString text = failureText(error);
    PlatformErrors::reportUncaught(context.isEmpty() ? text : text + " (" + context + ")");
}

QString flag(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

const QString shutdownContext = QStringLiteral("while shutting down the station");

}  // namespace

// The clock, timers, preferences and secrets pointers are dereferenced here and must not be null.
// `player` and `effects` are moved out before the rest of `services` goes into `m_services`, so
// after construction the players are reached through the public fields. The lambdas for the
// timeline and push-to-talk capture `this` and may run only once the constructor is done, since
// the log hook they lead to is filled in below.
StationScreenState::StationScreenState(Services services, QObject *parent)
    : QObject(parent),
      settings(*services.preferences, *services.secrets),
      dvb(*services.clock, *services.timers),
      player(std::move(services.player)),
      effects(std::move(services.effects)),
      camera(services.messenger),
      timeline([this](const QString &line) { log(QStringLiteral("dvb-timing"), line); }),
      publisher(services.messenger, services.timers),
      ptt(&publisher,
          [this](bool on) -> QCoro::Task<> {
              // Reception is muted while the station itself is on the air.
              return setReceiveVolume(on ? 0.0 : 100.0);
          },
          services.timers),
      recorder(*services.timers),
      m_services(std::move(services)),
      m_clock(*m_services.clock),
      m_timers(*m_services.timers)
{
    // Calling an empty std::function throws, so hooks left unset get their defaults here, before
    // create() can start anything that uses them.
    if (!m_services.cameraDevices)
        m_services.cameraDevices = [] { return cameraDevices(); };
    if (!m_services.log)
        m_services.log = [](const QString &tag, const QString &text) { AppLog::log(tag, text); };
    if (!m_services.reportError)
        m_services.reportError = reportToHook;
}

// Members are destroyed before the QObject base drops its connections, so a signal sent by the
// player on its way out would reach a half-destroyed state. Cutting the subscriptions first
// prevents that.
StationScreenState::~StationScreenState()
{
    for (const auto &subscription : std::as_const(playerSubscriptions))
        disconnect(subscription);
}

namespace {

const QString windowWidthKey = QStringLiteral("windowWidth");
const QString windowHeightKey = QStringLiteral("windowHeight");

}  // namespace

// Gives a size only when both stored values are integers from 1 to 100000. A stored 1280 by 0, or
// a width without a height, counts as no size at all.
std::optional<QSize> StationScreenState::windowSize() const
{
    const PreferencesStore &store = *m_services.preferences;
    const std::optional<PreferenceValue> width = store.value(windowWidthKey);
    const std::optional<PreferenceValue> height = store.value(windowHeightKey);
    if (!width || !height || !std::holds_alternative<qint64>(*width) || !std::holds_alternative<qint64>(*height))
        return std::nullopt;
    const qint64 w = std::get<qint64>(*width);
    const qint64 h = std::get<qint64>(*height);
    // Checked while the values are still 64 bits wide, so the narrowing to int below cannot change
    // them.
    if (w <= 0 || h <= 0 || w > 100000 || h > 100000)
        return std::nullopt;
    return QSize(int(w), int(h));
}

void StationScreenState::rememberWindowSize(QSize size)
{
    // isEmpty() is true as soon as one side is zero or less, so windowSize() would reject such a
    // size anyway. An unchanged size causes no write.
    if (size.isEmpty() || windowSize() == size)
        return;
    // A size that cannot be kept is no reason to bother the operator: the
    // window opens at a comfortable size instead.
    (void)m_services.preferences->apply(
        {{windowWidthKey, qint64(size.width())}, {windowHeightKey, qint64(size.height())}});
}

// Connecting already counts as transmitting, so callers react before the stream is up; code that
// needs a running stream tests for `streaming` itself.
bool StationScreenState::transmitting() const
{
    return ptt.state() == Connection::connecting || ptt.state() == Connection::streaming;
}

void StationScreenState::log(const QString &tag, const QString &text) const { m_services.log(tag, text); }

void StationScreenState::rebuildIfShown()
{
    if (m_shown)
        emit rebuild();
}

// Serial 0 belongs to no flash, since flash() counts from 1. A flash timer still pending therefore
// finds a different serial and leaves this text standing.
void StationScreenState::setMessage(std::optional<QString> text)
{
    message = std::move(text);
    m_messageSerial = 0;
}

// Starts `task` and lets it go: the caller gets no result and learns of no failure. Code up to the
// task's first real wait runs before run() returns.
void StationScreenState::run(QCoro::Task<> task, const QString &context)
{
    // The lambda captures nothing and takes all it needs as parameters, because those are kept in
    // the coroutine's frame while the closure itself is gone after this statement.
    [](QCoro::Task<> running, QPointer<StationScreenState> self, QString where) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
            if (self)
                self->m_services.reportError(std::current_exception(), where);
            else
                reportToHook(std::current_exception(), where);
        }
    }(std::move(task), QPointer(this), context);
}

void StationScreenState::create()
{
    // A second call would connect every listener twice and start a second load.
    if (m_created)
        return;
    m_created = true;
    // 1 and 2: the lifecycle and metrics notices come from the screen's
    // widget; the listeners of the controller, the camera and the media.
    connect(&ptt, &PttController::changed, this, &StationScreenState::refresh);
    connect(&camera, &CameraFeed::changed, this, &StationScreenState::refresh);
    // Both `media` and `overlayUpdates` must exist before load() starts the camera: refresh(),
    // which the camera's signal calls, uses them without a null check.
    media = std::make_unique<BroadcastMedia>(
        [this] {
            // Streaming alone is not enough: while the controller is busy, starting or stopping,
            // its state may be about to change.
            return !shuttingDown && ptt.state() == Connection::streaming && !ptt.busy() && !ptt.starting()
                   && !ptt.stopping();
        },
        [this](const QString &text) {
            setMessage(text);
            rebuildIfShown();
        },
        [this](bool on) { return publisher.setSlideshow(on); }, [this] { return updateOverlay(); }, &publisher,
        &m_clock);
    connect(media.get(), &BroadcastMedia::changed, this, &StationScreenState::refresh);
    overlayUpdates = std::make_unique<OverlayUpdates>(
        [this] { return overlay(); }, [this](QByteArray png) { return publisher.updateOverlay(std::move(png)); },
        [this] { return !shuttingDown && transmitting(); }, [this] { return stopPttForOverlayFailure(); });

    // 3: errors, end of stream, position.
    if (player) {
        playerSubscriptions << connect(player.get(), &StationPlayer::errorOccurred, this,
                                       &StationScreenState::onPlayerError);
        playerSubscriptions << connect(player.get(), &StationPlayer::endOfStream, this,
                                       &StationScreenState::onEndOfStream);
        playerSubscriptions << connect(player.get(), &StationPlayer::positionChanged, this,
                                       &StationScreenState::onPosition);
    }
    // 4: the load, not waited for.
    run(load());
    // 5: buffering.
    if (player)
        playerSubscriptions << connect(player.get(), &StationPlayer::bufferingChanged, this,
                                       &StationScreenState::onBuffering);
    // 6: the four timers.
    m_tickTimer = m_timers.periodic(tickPeriod, [this] { run(tick()); });
    // Unlike tick(), which tests `loaded` and `shuttingDown` itself, the two reception polls get
    // their conditions here.
    m_rxPollTimer = m_timers.periodic(rxPollPeriod, [this] {
        if (loaded && !shuttingDown)
            run(pollRxStatus());
    });
    m_timelineTimer = m_timers.periodic(timelinePeriod, [this] { timelineCheck(); });
    m_latencyScanTimer = m_timers.periodic(latencyScanPeriod, [this] {
        if (!shuttingDown)
            run(scanRxLatency());
    });
}

// Goes through the start-up in order and carries on after a failed settings, speaker, board or
// camera step, leaving a toast behind. There is one toast, so a later failure replaces an earlier
// one. Each wait is followed by a test whether the state still exists and is not shutting down.
QCoro::Task<> StationScreenState::load()
{
    QPointer self(this);
    bool initialized = true;
    try {
        co_await publisher.initialize();
    } catch (...) {
        // The failure leaves the handler as a flag, so that the test for a living state comes
        // before any field is touched.
        initialized = false;
    }
    if (!self || shuttingDown)
        co_return;
    if (!initialized) {
        // Defaults stand in for settings never read; saving them whole
        // would overwrite what is stored.
        settings.markUnread();
        setMessage(keyringToast);
    } else {
        bool settingsRead = true;
        try {
            co_await settings.load();
            verboseDiagnosticsSetting = settings.verboseDiagnostics;
        } catch (...) {
            settingsRead = false;
        }
        if (!self || shuttingDown)
            co_return;
        if (!settingsRead) {
            setMessage(keyringToast);
        } else {
            bool speakerApplied = true;
            try {
                co_await applySpeaker();
            } catch (...) {
                speakerApplied = false;
            }
            if (!self || shuttingDown)
                co_return;
            if (!speakerApplied)
                setMessage(keyringToast);
        }
    }

    co_await connectBoard();
    if (!self || shuttingDown)
        co_return;
    co_await applyBoardPairing();
    if (!self || shuttingDown)
        co_return;
    co_await findCameras();
    if (!self || shuttingDown)
        co_return;
    co_await openReceive();
    // `loaded` opens the way for tick(), the reception poll and the work done on resuming. A
    // screen torn down during the load must not get that far.
    if (!self || shuttingDown || !m_shown)
        co_return;
    loaded = true;
    emit rebuild();
    checkForUpdate();
}

// Sets `dvbDevice` only if the board that answers carries the configured uuid; a different board
// at the same address is treated like no answer. Outside DVB mode a missing board stays silent, as
// reception does not depend on it there.
QCoro::Task<> StationScreenState::connectBoard()
{
    const QString host = settings.dvbtHost;
    if (host.isEmpty())
        co_return;
    QPointer self(this);
    std::optional<DvbDevice> found;
    try {
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(host);
        url.setPort(8087);
        url.setPath(QStringLiteral("/device.json"));
        DvbDevice device = co_await dvb.connect(url);
        if (self && device.uuid() == settings.dvbtUuid)
            found = std::move(device);
    } catch (...) {
    }
    if (!self || shuttingDown)
        co_return;
    dvbDevice = std::move(found);
    if (!dvbDevice && dvbMode())
        setMessage(boardToast);
}

// Listing the devices and starting the camera share one failure path and one toast. An empty list
// leaves the configured device alone, and the camera is started all the same.
QCoro::Task<> StationScreenState::findCameras()
{
    QPointer self(this);
    bool failed = false;
    try {
        QList<CaptureDevice> found = co_await m_services.cameraDevices();
        if (!self || shuttingDown)
            co_return;
        cameras = std::move(found);
        bool known = false;
        for (const CaptureDevice &device : std::as_const(cameras))
            known = known || device.id == settings.videoDevice;
        // Kept in memory only: the stored setting changes when the operator
        // picks a camera.
        if (!cameras.isEmpty() && !known)
            settings.videoDevice = cameras.first().id;
        co_await camera.start(frontCamera);
    } catch (...) {
        failed = true;
    }
    if (self && !shuttingDown && failed)
        setMessage(cameraToast);
}

// Suppose flash 1 starts at 0 s and flash 2 at 3 s. The first timer fires at 6 s, finds serial 2
// and does nothing; the second clears the toast at 9 s.
void StationScreenState::flash(const QString &text)
{
    // The fields are set directly because setMessage() would reset the serial to 0, and the timer
    // would then never match.
    const quint64 serial = ++m_nextSerial;
    message = text;
    m_messageSerial = serial;
    rebuildIfShown();
    // Fired timers go here rather than in their own callback, which a timer
    // may not outlive.
    std::erase_if(m_flashTimers, [](const auto &entry) { return !entry.second->isActive(); });
    // Tied to this showing, not to the text: the same text flashed again
    // gets its own full 6 s.
    m_flashTimers[serial] = m_timers.singleShot(flashDuration, [this, serial] {
        if (m_shown && m_messageSerial == serial) {
            setMessage(std::nullopt);
            emit rebuild();
        }
    });
}

void StationScreenState::dismissMessage()
{
    setMessage(std::nullopt);
    rebuildIfShown();
}

// Advances the slides in either mode. After that DVB mode only asks for the transmitter's status,
// while repeater mode watches for a stalled stream and reopens it with growing attempt numbers.
QCoro::Task<> StationScreenState::tick()
{
    if (!loaded || shuttingDown)
        co_return;
    QPointer self(this);
    if (media && !media->slides().isEmpty()) {
        co_await media->tick();
        if (!self || !m_shown || shuttingDown)
            co_return;
    }
    if (dvbMode()) {
        co_await pollTxStatus();
        co_return;
    }
    // Leaves the watchdog unsampled while an open is under way or the wait after the last attempt
    // has not run out.
    if (reconnecting || receiveOpening || m_clock.now() < nextReconnectAt)
        co_return;
    const Nanos now = m_clock.now();
    // A failed stream counts as active although it plays nothing; otherwise the watchdog would see
    // an idle player and the stream would stay down.
    const bool active = player && (player->playing() || player->buffering() || receiveFailed);
    const double position = player ? player->position() : 0.0;
    if (!stallWatchdog.sample(now, active, position))
        co_return;
    reconnecting = true;
    emit rebuild();
    // Set before the attempt, so the wait counts from its start. The first attempt uses delay(0),
    // the next delay(1), until onPosition() sees progress and puts the counter back to 0.
    nextReconnectAt = now + m_retry.delay(reconnectAttempt);
    ++reconnectAttempt;
    try {
        co_await openReceive();
    } catch (...) {
        // With the state gone no field may be touched, so the error just travels on to run().
        // Otherwise `reconnecting` is cleared first, or no later tick could try again.
        if (!self)
            throw;
        reconnecting = false;
        if (m_shown && !shuttingDown)
            emit rebuild();
        throw;
    }
    if (!self)
        co_return;
    reconnecting = false;
    if (m_shown && !shuttingDown)
        emit rebuild();
}

// While a timeline is open, this adds a status poll every 250 ms to the regular one every 1.5 s.
// It is tested again after check() because the poll is wanted only if the timeline is still open
// then.
void StationScreenState::timelineCheck()
{
    if (shuttingDown || !timeline.isOpen())
        return;
    timeline.check(m_clock.now());
    if (timeline.isOpen())
        run(pollRxStatus());
}

// Common answer to changes in push-to-talk, camera and media. It compares the present transmission
// with `transmissionActive`, so the receiver and the log hear of a start or an end once, however
// many signals arrive in between.
void StationScreenState::refresh()
{
    if (shuttingDown)
        return;
    const bool now = transmitting();
    if (now != transmissionActive) {
        transmissionActive = now;
        if (dvbReceiver)
            dvbReceiver->transmissionChanged(m_clock.now());
        log(QStringLiteral("ptt"), now ? QStringLiteral("transmission active") : QStringLiteral("transmission ended"));
        if (now)
            timeline.mark(QStringLiteral("encoder streaming"), m_clock.now());
    }
    // A failed stream to the transmitter does not by itself end the board's transmission, so the
    // board is told to stop as well.
    if (ptt.state() == Connection::failed && dvbTransmitting)
        run(stopDvbTransmission());
    if (!now) {
        overlayUpdates->invalidate();
        media->endTransmission();
    } else if (ptt.state() == Connection::streaming) {
        run(media->syncNativeLayout());
    }
    if (media->videoPath() && !media->videoPlaying())
        run(media->playIfReady());
    syncWindowPreview();
    rebuildIfShown();
}

// Keeps reception and transmission in step with the window's state. Coming back from merely
// inactive does not resume reception; only hidden or paused sets `wasBackgrounded`, and that stays
// set until a resume after loading.
void StationScreenState::lifecycleChanged(LifecycleState state)
{
    if (shuttingDown)
        return;
    lifecycle = state;
    if (state == LifecycleState::hidden || state == LifecycleState::paused)
        wasBackgrounded = true;
    if (state == LifecycleState::resumed && loaded) {
        if (dvbMode())
            run(restoreDvbPreview());
        if (wasBackgrounded)
            run(resumeReceive());
        wasBackgrounded = false;
    }
    // Paused ends a transmission in both modes. Hidden or inactive ends it only in DVB mode and
    // only if the press is not latched: a held press ends when the window is minimised, a latched
    // one goes on, and a repeater transmission goes on too.
    const bool away = state == LifecycleState::inactive || state == LifecycleState::hidden;
    const bool ends = (state == LifecycleState::paused || (dvbMode() && away)) && !(away && dvbPttLatched)
                      && (transmitting() || dvbPttDown);
    if (ends)
        run(endTransmission());
}

QCoro::Task<> StationScreenState::endTransmission()
{
    if (dvbMode())
        co_await releaseDvbPtt();
    else
        co_await endRepeaterTransmission();
}

// The programme stops first and the board's transmission after it; the state may vanish during the
// first wait.
QCoro::Task<> StationScreenState::endRepeaterTransmission()
{
    QPointer self(this);
    co_await ptt.stop();
    if (!self)
        co_return;
    co_await stopDvbTransmission();
}

QCoro::Task<> StationScreenState::stopPttForOverlayFailure()
{
    QPointer self(this);
    co_await ptt.stop();
    if (!self)
        co_return;
    setMessage(overlayToast);
    rebuildIfShown();
}

void StationScreenState::metricsChanged(QSize windowSize)
{
    if (!m_shown || shuttingDown)
        return;
    // Portrait needs more height than width, so a square window such as 800 by 800 counts as
    // landscape.
    run(orientCamera(windowSize.height() > windowSize.width()));
}

QCoro::Task<> StationScreenState::orientCamera(bool portrait)
{
    QPointer self(this);
    bool failed = false;
    try {
        co_await camera.orientation(portrait);
    } catch (...) {
        failed = true;
    }
    if (self && failed) {
        setMessage(orientationToast);
        rebuildIfShown();
    }
}

// Errors 1 to 20 are logged, then 100, 200 and so on. In DVB mode that is all; in repeater mode
// `receiveFailed` also makes tick() treat the stream as active, so that it can be found stalled
// and reopened.
void StationScreenState::onPlayerError(const QString &text)
{
    ++m_playerErrors;
    // A failing stream reports errors many times a second; the log keeps
    // the first ones and then a sample.
    if (m_playerErrors <= 20 || m_playerErrors % 100 == 0)
        log(QStringLiteral("rx"), QStringLiteral("player error #%1: %2").arg(m_playerErrors).arg(text));
    if (dvbMode())
        return;
    receiveFailed = true;
    if (m_shown) {
        setMessage(hlsPlaybackToast);
        emit rebuild();
    }
}

void StationScreenState::onEndOfStream(bool ended)
{
    if (!ended)
        return;
    if (!dvbMode()) {
        // The repeater's stream is live: it ends only when it is gone (the
        // player reports a dead playlist as its end), and only a failure
        // makes the stall watchdog open it again.
        if (receiveUri)
            onPlayerError(QStringLiteral("the live stream ended"));
        return;
    }
    log(QStringLiteral("rx"), QStringLiteral("player reached end of the DVB stream"));
    if (dvbReceiver)
        dvbReceiver->playbackError();
}

// Uses the position as proof of life, but only while the player plays and is not buffering. DVB
// mode passes it to the receiver even at 0 and tells the timeline only above 0; repeater mode
// takes a position above 0 as recovery.
void StationScreenState::onPosition(double position)
{
    const bool progressing = player && player->playing() && !player->buffering();
    if (dvbMode()) {
        if (!progressing)
            return;
        if (dvbReceiver)
            dvbReceiver->playbackProgress(position, m_clock.now());
        if (position > 0)
            timeline.videoPlaying(m_clock.now());
        return;
    }
    if (position <= 0 || !progressing)
        return;
    reconnectAttempt = 0;
    receiveFailed = false;
    // Only the playback toast is withdrawn; any other message has nothing to do with the stream's
    // recovery.
    if (message == hlsPlaybackToast) {
        setMessage(std::nullopt);
        rebuildIfShown();
    }
}

void StationScreenState::onBuffering(bool buffering)
{
    if (buffering) {
        // Repeated reports of buffering keep the first start time, so the whole pause is measured.
        // A pause of 999 ms is not logged, one of 1000 ms is.
        if (!m_bufferingSince)
            m_bufferingSince = m_clock.now();
        return;
    }
    if (!m_bufferingSince)
        return;
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - *m_bufferingSince).count();
    m_bufferingSince.reset();
    if (ms >= 1000)
        log(QStringLiteral("rx"), QStringLiteral("player buffered %1 ms (dvb=%2 on_air=%3)")
                                      .arg(ms)
                                      .arg(flag(dvbMode()), flag(transmitting())));
}

// Hides the state first, so rebuildIfShown() stays quiet from here on. If shutdown has already
// begun, whoever began it waits for its end and receives its error.
void StationScreenState::teardown()
{
    m_shown = false;
    if (m_shutdownEnd)
        return;
    run(beginShutdown(), shutdownContext);
}

// The first call does the silencing below without a wait in between, so no timer or signal can
// slip in halfway. Every call then waits for the same completion and rethrows the same error.
QCoro::Task<> StationScreenState::beginShutdown()
{
    if (!m_shutdownEnd) {
        m_shutdownEnd = std::make_shared<SharedCompletion>();
        shuttingDown = true;
        for (auto it = taskManagers.cbegin(); it != taskManagers.cend(); ++it) {
            const QPointer<QProcess> &process = it.value();
            // The test for a positive id matters: kill() with 0 would signal this program's whole
            // process group.
            if (process && process->state() != QProcess::NotRunning && process->processId() > 0)
                ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        }
        taskManagers.clear();
        if (overlayUpdates)
            overlayUpdates->invalidate();
        m_tickTimer.reset();
        m_rxPollTimer.reset();
        m_timelineTimer.reset();
        m_latencyScanTimer.reset();
        m_videoTextTimer.reset();
        m_flashTimers.clear();
        stopLatencyChase();
        disconnect(&ptt, &PttController::changed, this, &StationScreenState::refresh);
        disconnect(&camera, &CameraFeed::changed, this, &StationScreenState::refresh);
        if (media) {
            disconnect(media.get(), &BroadcastMedia::changed, this, &StationScreenState::refresh);
            media->dispose();
        }
        disposeWindowPreview();
        heartbeats.stopAll();
        // The error is stored before finish() wakes the waiters, so they find it when they look.
        // The completion is passed in as a shared pointer and does not depend on the member.
        run([](StationScreenState *self, std::shared_ptr<SharedCompletion> end) -> QCoro::Task<> {
            try {
                co_await self->runShutdown();
            } catch (...) {
                self->m_shutdownError = std::current_exception();
            }
            emit self->shutdownEnded();
            end->finish();
        }(this, m_shutdownEnd));
    }
    const std::shared_ptr<SharedCompletion> end = m_shutdownEnd;
    co_await *end;
    if (m_shutdownError)
        std::rethrow_exception(m_shutdownError);
}

// Each shutdown step passes through here, which gives an override one place to watch or fail it;
// the name is for that use. `step` is taken by value because a step that is itself a coroutine
// reads its captures from the closure, which must live until the wait ends.
QCoro::Task<> StationScreenState::runShutdownStep(const QString &, std::function<QCoro::Task<>()> step)
{
    co_await step();
}

QCoro::Task<> StationScreenState::runShutdown()
{
    std::exception_ptr first;
    // A failed step does not stop the ones after it. If the recorder and the camera both fail, the
    // camera's error is reported at once and the recorder's is thrown at the end.
    auto attempt = [&](const QString &name, std::function<QCoro::Task<>()> step) -> QCoro::Task<> {
        try {
            co_await runShutdownStep(name, std::move(step));
        } catch (...) {
            if (!first)
                first = std::current_exception();
            else
                m_services.reportError(std::current_exception(), shutdownContext);
        }
    };
    // The player's signals go first, so nothing it reports while the rest closes is taken for a
    // reception failure.
    for (int i = 0; i < playerSubscriptions.size(); ++i) {
        co_await attempt(QStringLiteral("player subscription %1").arg(i + 1), [this, i]() -> QCoro::Task<> {
            disconnect(playerSubscriptions[i]);
            co_return;
        });
    }
    co_await attempt(QStringLiteral("push-to-talk"), [this] { return ptt.close(); });
    recordingClock.reset();
    co_await attempt(QStringLiteral("recorder"), [this]() -> QCoro::Task<> { co_await recorder.stop(); });
    co_await attempt(QStringLiteral("transmitter"), [this] { return stopDvbTransmission(true); });
    // An open still under way is waited for before the receiver is closed, as it could otherwise
    // set up a receiver after that step. The local copy keeps the completion alive if the field is
    // cleared meanwhile.
    co_await attempt(QStringLiteral("reception open"), [this]() -> QCoro::Task<> {
        if (const std::shared_ptr<SharedCompletion> opening = receiveOpening)
            co_await *opening;
    });
    co_await attempt(QStringLiteral("receiver"), [this] { return closeDvbReceiver(); });
    co_await attempt(QStringLiteral("broadcast data"), [this]() -> QCoro::Task<> {
        // Moved into a local, so the field is already empty while the close is waited for.
        if (std::unique_ptr<BroadcastDataReceiver> receiver = std::move(dataReceiver))
            co_await receiver->close();
    });
    co_await attempt(QStringLiteral("board monitor"), [this] { return stopBoardMonitor(); });
    // Comes after the transmitter, receiver and monitor steps, which may still need to talk to the
    // board.
    co_await attempt(QStringLiteral("board client"), [this]() -> QCoro::Task<> {
        dvb.close();
        co_return;
    });
    co_await attempt(QStringLiteral("camera"), [this] { return camera.close(); });
    co_await attempt(QStringLiteral("effects player"), [this]() -> QCoro::Task<> {
        if (effects)
            co_await effects->dispose();
    });
    co_await attempt(QStringLiteral("receive player"), [this]() -> QCoro::Task<> {
        if (player)
            co_await player->dispose();
    });
    if (first)
        std::rethrow_exception(first);
}

// Called as the last act of load(), after `loaded` is set and the first full rebuild has gone out;
// an override can rely on both.
void StationScreenState::checkForUpdate() {}

}  // namespace tolvex
