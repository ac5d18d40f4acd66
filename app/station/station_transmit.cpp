/*
 * Turns push-to-talk presses into a running broadcast and back, either to a repeater over RTMP or
 * through a DVB board. Both starts go through togglePtt, startTransmission and prepareAndStart; a
 * DVB release goes through releaseDvbPtt and dvbTeardown instead of the toggle. For DVB the board
 * is armed before the publisher starts, and on release disarmed after ptt.stop. Flags such as
 * pttBusy, dvbPttDown and dvbTransmitting can change during a co_await, so the coroutines read
 * them again afterwards. Start and stop requests to the board queue through control turns, so a
 * stop cannot overtake the start it belongs to.
 */
#include "station_screen_state.h"

#include "foundation/endpoints.h"
#include "foundation/morse.h"

#include <QPointer>

namespace tolvex {

// The transmit road: what happens between the operator's push-to-talk and
// the push-to-talk controller, arming and disarming the board around a DVB
// transmission, and the Morse identification at the end of a repeater one.

namespace {

const QString nvencToast = QStringLiteral(
    "NVIDIA NVENC is unavailable on this computer. Choose another DVB transmission profile in Settings.");
const QString amfToast = QStringLiteral(
    "AMD AMF is unavailable on this computer. Choose another DVB transmission profile in Settings.");
const QString intelToast = QStringLiteral("Intel hardware encoding is unavailable for this DVB profile. Choose "
                                          "another transmission profile in Settings.");
const QString hevcUnsupported =
    QStringLiteral("This device cannot encode the selected H.265 profile. Choose a lower resolution or H.264.");
const QString cameraUnavailable =
    QStringLiteral("Camera is unavailable. Choose a working device or disable camera.");
const QString transmitterUnavailable = QStringLiteral("DVB board transmitter is unavailable.");
// The board wants a paired station; its authentication stays on.
const QString boardNeedsPairing =
    QStringLiteral("This DVB board requires authentication. Pair this app with the DVB board in Settings.");
// The fallback of startFailureSentence, for exceptions of a type it does not recognise.
const QString prepareFailed = QStringLiteral("Could not prepare broadcast media.");
const QString identificationFailed = QStringLiteral("CW identification failed. Identify manually before retrying.");

// No AMF encoder exists on this system; the answer is fixed for the process.
QCoro::Task<bool> amfAvailable() { co_return false; }

// Both encoders are checked through intelEncoderDevice, so startTransmission treats them as one
// case.
bool intelFamily(DvbEncoder encoder) { return encoder == DvbEncoder::vaapi || encoder == DvbEncoder::qsv; }

}  // namespace

// Throws FormatError when DVB mode has no board with a transmitter. During a start that reaches
// the operator through startFailureSentence, so call it where the exception is caught.
QUrl StationScreenState::publishEndpoint() const
{
    if (!dvbMode())
        return rtmpEndpoint(repeaterRtmpServer(), settings.streamKey);
    if (!dvbDevice || !dvbDevice->txPresent())
        throw FormatError(transmitterUnavailable);
    return settings.dvbtUdp ? dvbDevice->udpEndpoint() : dvbDevice->rtmpEndpoint();
}

// Can throw, because it asks publishEndpoint for the address. It reads the settings at the moment
// of the call, which prepareAndStart makes only after the board is armed.
PublishRequest StationScreenState::publishRequest(QByteArray overlayPng, bool slideshow) const
{
    const bool dvb = dvbMode();
    PublishRequest request;
    request.endpoint = publishEndpoint();
    request.message = broadcastMessage;
    request.muxBitrate = settings.dvbtTx.muxrateBps();
    // The operator's quality setting counts for the repeater only; DVB is pinned to low, the same
    // value the H.265 probe in prepareAndStart asks about.
    request.quality = dvb ? Quality(Quality::low) : settings.quality;
    request.serviceName = settings.callsign;
    request.camera = cameraOn;
    request.overlay = std::move(overlayPng);
    request.slideshow = slideshow;
    request.frontCamera = frontCamera;
    request.spectrum = settings.spectrum;
    if (dvb)
        request.dvbProfile = settings.dvbtProfile;
    request.hevc = settings.dvbtHevc;
    request.latencyStamp = settings.latencyTools;
    request.lowLatency = settings.repeaterLowLatencyTransmit;
    request.dvbLowLatency = settings.dvbtLowLatency;
    return request;
}

// Rethrows the stored exception to choose a sentence by its type. A FormatError already carries
// text meant for the operator and passes unchanged, while HTTP failures get a board prefix in DVB
// mode. A 401 from the board becomes the pairing sentence instead of the board's own message.
QString StationScreenState::startFailureSentence(std::exception_ptr error, bool dvb)
{
    try {
        std::rethrow_exception(error);
    } catch (const DvbApiException &e) {
        if (e.statusCode() == 401)
            return boardNeedsPairing;
        return QStringLiteral("DVB board: ") + e.message();
    } catch (const FormatError &e) {
        return e.message();
    } catch (const HttpConnectionFailure &e) {
        return dvb ? QStringLiteral("DVB board control request failed: ") + e.message() : e.message();
    } catch (const HttpBodyTooLarge &e) {
        return dvb ? QStringLiteral("DVB board control request failed: ") + e.message() : e.message();
    } catch (...) {
    }
    return prepareFailed;
}

void StationScreenState::showToast(const QString &text)
{
    setMessage(text);
    rebuildIfShown();
}

QCoro::Task<> StationScreenState::togglePtt()
{
    if (shuttingDown)
        co_return;
    if (transmitting()) {
        // Ending is never refused while a start is still being worked
        // through: that start may be what holds the station on the air.
        if (identifying || ptt.stopping())
            co_return;
        co_await endTransmissionByToggle();
        co_return;
    }
    // A start is still being worked through and nothing is on the air yet, so a second one would
    // run beside it.
    if (pttBusy)
        co_return;
    co_await startTransmission();
}

// Checks settings and encoder first, then hands over to prepareAndStart and turns whatever it
// throws into a message. The object may be destroyed during a co_await; self then reads null, and
// members must not be touched before that check.
QCoro::Task<> StationScreenState::startTransmission()
{
    QPointer self(this);
    closeTxSummary();
    const bool dvb = dvbMode();
    // The callsign is needed in both modes, the stream key only for the repeater and a board only
    // for DVB. If one is missing, the settings open instead of a start.
    if (settings.callsign.trimmed().isEmpty() || (!dvb && settings.streamKey.isEmpty()) || (dvb && !dvbDevice)) {
        run(editSettings());
        co_return;
    }
    const DvbEncoder encoder = settings.dvbtProfile.encoder();
    if (dvb && encoder == DvbEncoder::nvenc) {
        const bool available = co_await nvencAvailable();
        if (!self || shuttingDown)
            co_return;
        if (!available) {
            showToast(nvencToast);
            co_return;
        }
    }
    if (dvb && encoder == DvbEncoder::amf) {
        const bool available = co_await amfAvailable();
        if (!self || shuttingDown)
            co_return;
        if (!available) {
            showToast(amfToast);
            co_return;
        }
    }
    if (dvb && intelFamily(encoder)) {
        // Held during the device lookup so that another press cannot begin a second start.
        pttBusy = true;
        std::optional<QString> device;
        try {
            device = co_await intelEncoderDevice(settings.dvbtProfile);
        } catch (...) {
            // Without this a failed lookup would leave pttBusy set, and later presses would be
            // refused.
            if (self && !shuttingDown)
                pttBusy = false;
            throw;
        }
        if (!self || shuttingDown)
            co_return;
        pttBusy = false;
        if (!device) {
            // The press is used up here: leaving it down or latched would make the next press look
            // like a release or a repeat.
            dvbPttDown = false;
            dvbPttLatched = false;
            showToast(intelToast);
            co_return;
        }
        // The operator let go during the lookup. Nothing has been armed yet, so there is nothing
        // to undo.
        if (!dvbPttDown)
            co_return;
    }

    pttBusy = true;
    setMessage(std::nullopt);
    rebuildIfShown();
    std::exception_ptr failure;
    try {
        co_await prepareAndStart(dvb);
    } catch (...) {
        // Kept for later because C++ does not allow co_await inside a catch block, and the board
        // has to be stopped first.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // dvbTransmitting is set before the start request leaves, so this sends a stop even when
        // arming itself failed and the board's state is unknown. If nothing was armed it returns
        // early.
        co_await stopDvbTransmission();
        if (!self)
            co_return;
        if (!shuttingDown)
            setMessage(startFailureSentence(failure, dvb));
    }
    pttBusy = false;
    rebuildIfShown();
}

// Runs the steps of a start in order: H.265 probe, camera check, overlay, arming, click,
// publisher. A DVB release clears dvbPttDown, which is checked between the steps; before arming a
// plain return is enough, after it the board has to be stopped as well.
QCoro::Task<> StationScreenState::prepareAndStart(bool dvb)
{
    QPointer self(this);
    if (dvb && settings.dvbtHevc) {
        // Asks with the profile, bitrate and latency setting of the real request, before the board
        // is armed, so an unsupported encoder never keys it up.
        PublishRequest probe;
        probe.endpoint = publishEndpoint();
        probe.quality = Quality::low;
        probe.camera = false;
        probe.slideshow = false;
        probe.frontCamera = true;
        probe.dvbProfile = settings.dvbtProfile;
        probe.hevc = true;
        probe.dvbLowLatency = settings.dvbtLowLatency;
        probe.muxBitrate = settings.dvbtTx.muxrateBps();
        bool supported = false;
        try {
            supported = co_await publisher.supportsHevc(probe);
        } catch (...) {
            // A probe that throws counts as no support, so the operator gets the H.265 sentence
            // rather than the general one.
            supported = false;
        }
        if (!self)
            co_return;
        if (!supported)
            throw FormatError(hevcUnsupported);
        if (shuttingDown || !dvbPttDown)
            co_return;
    }
    if (cameraOn && !camera.textureId())
        throw FormatError(cameraUnavailable);
    // Read once, so the media player and the publish request agree even if the slides change
    // during the waits below.
    const bool slideshow = media && !media->slides().isEmpty();
    QByteArray png = co_await overlay();
    if (!self || shuttingDown || (dvb && !dvbPttDown))
        co_return;
    if (dvb) {
        co_await startDvbTransmission();
        if (!self)
            co_return;
        // Let go while the board was being armed. If the release has already sent its stop,
        // dvbTransmitting is false and this call sends no second one.
        if (!dvbPttDown) {
            co_await stopDvbTransmission();
            co_return;
        }
    }
    co_await click(true);
    if (!self)
        co_return;
    if (shuttingDown || (dvb && !dvbPttDown)) {
        co_await stopDvbTransmission();
        co_return;
    }
    if (media)
        media->setNativeSlideshow(slideshow);
    co_await ptt.start(publishRequest(std::move(png), slideshow));
    if (!self)
        co_return;
    // A start can also fail without throwing; the state shows it, and the board must not stay
    // armed with no stream behind it.
    if (ptt.state() == Connection::failed)
        co_await stopDvbTransmission();
}

QCoro::Task<> StationScreenState::endTransmissionByToggle()
{
    QPointer self(this);
    // The identification goes out over the running stream, so it has to finish before ptt.stop and
    // is skipped when nothing is streaming.
    if (ptt.state() == Connection::streaming && settings.cwEnabled && !settings.callsign.isEmpty()) {
        co_await identify();
        if (!self)
            co_return;
    }
    if (shuttingDown)
        co_return;
    co_await ptt.stop();
    if (!self)
        co_return;
    co_await stopDvbAfterPttRelease();
    if (!self)
        co_return;
    co_await click(false);
}

// Takes a press in DVB mode. While latched it means release, and dvbPttUnlatching makes dvbPttUp
// ignore the key-up that follows. Otherwise it starts a transmission, unless an earlier start or
// stop is still in progress.
void StationScreenState::pressDvbPtt()
{
    if (dvbPttLatched) {
        dvbPttUnlatching = true;
        run(releaseDvbPtt());
        return;
    }
    closeTxSummary();
    // A press left over from a start that never went on the air.
    if (dvbPttDown && !transmitting() && !pttBusy)
        dvbPttDown = false;
    if (dvbPttDown)
        return;
    if (transmitting() || pttBusy || ptt.busy() || ptt.starting() || ptt.stopping())
        return;
    // Set before togglePtt runs, because the start gives up as soon as it finds dvbPttDown false.
    dvbPttDown = true;
    pttPressedAt = m_clock.now();
    if (verboseDiagnostics())
        timeline.begin(QStringLiteral("PTT pressed"), m_clock.now(), settings.latencyTools,
                       dvbReceiver && dvbReceiver->streamOpen(),
                       dvbReceiver ? dvbReceiver->status() : std::nullopt);
    run(togglePtt());
}

void StationScreenState::dvbPttUp()
{
    if (dvbPttUnlatching) {
        dvbPttUnlatching = false;
        return;
    }
    // A short tap latches the transmission on; a longer hold ends it on release. The comparison is
    // strict, so a hold of exactly latchWindow counts as a release.
    if (dvbPttDown && pttPressedAt && m_clock.now() - *pttPressedAt < latchWindow) {
        dvbPttLatched = true;
        return;
    }
    run(releaseDvbPtt());
}

QCoro::Task<> StationScreenState::releaseDvbPtt()
{
    dvbPttLatched = false;
    if (!dvbPttDown && !transmitting())
        co_return;
    // Cleared before the teardown begins, so a start still waiting on something sees the release
    // at its next check.
    dvbPttDown = false;
    timeline.cancel();
    // Nobody waits for the teardown: the operator may press again meanwhile.
    run(dvbTeardown());
}

// The order matters: the stream ends first, then the board is disarmed, and the preview returns
// only once the controller has finished its own teardown.
QCoro::Task<> StationScreenState::dvbTeardown()
{
    QPointer self(this);
    co_await ptt.stop();
    if (!self)
        co_return;
    co_await stopDvbAfterPttRelease();
    if (!self)
        co_return;
    co_await ptt.waitForTeardown();
    if (!self)
        co_return;
    co_await restoreDvbPreview();
}

QCoro::Task<> StationScreenState::stopDvbAfterPttRelease()
{
    QPointer self(this);
    // Read beforehand, because stopDvbTransmission clears the flag. Without it the summary would
    // also appear for a press that never armed the board.
    const bool armed = dvbTransmitting;
    co_await stopDvbTransmission();
    if (self && armed)
        run(showTxSummary());
}

// Chains board requests: each turn holds the completion of the one before it and leaves its own
// for the next. If a start takes turn A and a stop then takes B, B waits on A, so the stop leaves
// after the start has been answered. Callers wait on previous themselves, then close with
// endControlTurn.
StationScreenState::ControlTurn StationScreenState::takeControlTurn()
{
    ControlTurn turn{m_lastControlRequest, std::make_shared<SharedCompletion>(), m_transmitLife.alive};
    m_lastControlRequest = turn.mine;
    return turn;
}

QCoro::Task<> StationScreenState::endControlTurn(ControlTurn turn, std::exception_ptr failure)
{
    if (!*turn.alive) {
        // The state is being destroyed and its board client fails what is
        // in flight: nothing of it may run on, so this never returns.
        const auto never = std::make_shared<SharedCompletion>();
        co_await *never;
    }
    // Finished before the rethrow, so a failed request does not block the ones queued behind it.
    turn.mine->finish();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> StationScreenState::startDvbTransmission()
{
    QPointer self(this);
    // A copy, so the start and its heartbeats stay with the same board even if dvbDevice changes
    // during the waits.
    const std::optional<DvbDevice> board = dvbDevice;
    if (!board || !board->txPresent())
        throw FormatError(transmitterUnavailable);
    // Set before the first co_await, so a release from here on finds something to stop.
    dvbTransmitting = true;
    m_boardLinkLost = false;
    // A stop still being repeated for an earlier transmission must not
    // follow this start to the board.
    txStopCheck.reset();
    if (dvbReceiver)
        dvbReceiver->transmissionChanged(m_clock.now());
    co_await suspendBoardIqReception();
    if (!self)
        co_return;
    // Let go (or shut down) before the start left: its stop has already gone
    // out, and a start sent now would arm the board with nobody to disarm it.
    if (!dvbTransmitting || shuttingDown)
        co_return;
    // Copied before waiting for the turn, so settings edited meanwhile do not alter this start.
    const QString callsign = settings.callsign;
    const DvbTxConfig config = settings.dvbtTx;
    const bool udp = settings.dvbtUdp;
    const double atten = settings.dvbtAttenuationDb;
    const double gain = settings.dvbtIqGainDb;
    const ControlTurn turn = takeControlTurn();
    if (turn.previous)
        co_await *turn.previous;
    std::exception_ptr failure;
    try {
        if (!self)
            co_return;
        co_await dvb.startTx(*board, callsign, config, udp, atten, gain);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await endControlTurn(turn, failure);
    if (!self)
        co_return;
    timeline.mark(QStringLiteral("board transmitter armed"), m_clock.now());
    boardWasOnAir = false;
    // Reset a second time because an older stop may have failed while this start waited its turn,
    // and set up a new check.
    txStopCheck.reset();
    // A stop asked for during the request has cleared the flag and is queued behind this turn, so
    // no heartbeats are started for a board about to be disarmed.
    if (shuttingDown || !dvbTransmitting)
        co_return;
    heartbeats.start(board->uuid(), [this, board] { return makeHeartbeat(*board); });
    log(QStringLiteral("dvb"), QStringLiteral("tx heartbeat started"));
}

// Builds the sender, its failure handlers and the deadman warning. The callbacks hold a QPointer,
// so one that fires after the screen has gone does nothing, except the send itself, which throws.
std::shared_ptr<DvbTxHeartbeat> StationScreenState::makeHeartbeat(const DvbDevice &board)
{
    QPointer self(this);
    auto warning = std::make_unique<DvbDeadmanWarning>(
        [this] { return m_clock.now(); },
        [self] {
            if (self)
                self->run(self->warnDeadman());
        },
        m_timers,
        [self](Nanos deadmanSpan) {
            if (self)
                self->txDeadmanPassed(deadmanSpan);
        });
    return std::make_shared<DvbTxHeartbeat>(
        [self, board]() -> QCoro::Task<> {
            if (!self)
                throw StateError(QStringLiteral("The station screen has closed."));
            co_await self->dvb.txHeartbeat(board);
        },
        [self] {
            if (self)
                self->txHeartbeatUnauthorized();
        },
        [self](const std::exception &failure, int count) {
            // Logs the failure counted as 1 and not the higher counts, so a lost link does not
            // fill the log.
            if (self && count == 1)
                self->log(QStringLiteral("dvb"),
                          QStringLiteral("tx heartbeat failed: ") + QString::fromUtf8(failure.what()));
        },
        std::move(warning), m_timers);
}

// Silences the heartbeats, then queues a stop request. Without force it returns early unless a
// start has set dvbTransmitting; force sends the stop regardless. A failed request is not thrown
// on but shown as a message, unless another sentence already explains it.
QCoro::Task<> StationScreenState::stopDvbTransmission(bool force)
{
    QPointer self(this);
    stopTxHeartbeats();
    if (!force && !dvbTransmitting) {
        if (m_stopsUnderWay == 0)
            releaseKeptToken();
        co_return;
    }
    // A start this screen sent may have keyed the board up before any status
    // showed it on the air.
    const bool mayBeOnAir = boardWasOnAir || dvbTransmitting;
    const bool wasOnAir = boardWasOnAir;
    // Cleared before any wait, so a second unforced call returns early and a start still under way
    // sees that it was cancelled.
    dvbTransmitting = false;
    boardWasOnAir = false;
    txSafety.reset();
    if (dvbReceiver)
        dvbReceiver->transmissionChanged(m_clock.now());
    const std::optional<DvbDevice> board = dvbDevice;
    if (!board) {
        if (m_stopsUnderWay == 0)
            releaseKeptToken();
        co_return;
    }
    // The board was seen on the air, so its going off is expected within stopConfirmation.
    if (wasOnAir)
        txStopCheck = stopCheck(*board, false);
    // Counts stops in flight, since they may still need the kept token. With two under way, the
    // first to finish brings the count to 1 and keeps the token; the second brings it to 0 and
    // releases it.
    ++m_stopsUnderWay;
    const ControlTurn turn = takeControlTurn();
    if (turn.previous)
        co_await *turn.previous;
    if (!self)
        co_return;
    std::exception_ptr failure;
    try {
        co_await dvb.stopTx(*board);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        // Passes no failure on, since the request's own failure is handled below, after the count
        // and token are settled.
        co_await endControlTurn(turn, {});
    } catch (...) {
    }
    if (!self)
        co_return;
    if (--m_stopsUnderWay == 0)
        releaseKeptToken();
    if (!failure) {
        // Unless a newer transmission is being armed and wants the board's
        // IQ output off.
        if (!dvbTransmitting)
            resumeIqReception();
        co_return;
    }
    // The stop did not get through and the carrier may still be up, so the check now asks for
    // retries, with stopRetryWindow as its limit.
    if (mayBeOnAir)
        txStopCheck = stopCheck(*board, true);
    if (!m_shown || shuttingDown)
        co_return;
    // The pairing-lost sentence already says why the stop cannot get through.
    bool unauthorized = false;
    try {
        std::rethrow_exception(failure);
    } catch (const DvbApiException &e) {
        unauthorized = e.statusCode() == 401;
    } catch (...) {
    }
    if (unauthorized && pairingLost)
        co_return;
    // So does the link-lost sentence, and the board has cut the carrier itself.
    if (m_boardLinkLost)
        co_return;
    showToast(QStringLiteral("Could not stop DVB transmission: ") + failureText(failure));
}

void StationScreenState::releaseKeptToken()
{
    // The exchange empties the slot first, so a kept token is dealt with once however many stops
    // end here.
    const std::optional<KeptToken> kept = std::exchange(m_tokenKeptForStop, std::nullopt);
    // A pairing applied since has set a token of its own.
    if (kept && dvb.token(kept->host) == kept->token)
        dvb.setToken(kept->host, QString());
}

std::shared_ptr<const StationScreenState::TxStopCheck> StationScreenState::stopCheck(const DvbDevice &board,
                                                                                     bool retry) const
{
    return std::make_shared<const TxStopCheck>(
        TxStopCheck{board, retry, m_clock.now() + (retry ? stopRetryWindow : stopConfirmation)});
}

void StationScreenState::stopTxHeartbeats()
{
    // Stops are also requested when no heartbeat runs; returning here keeps the log line to real
    // ones.
    if (!heartbeats.any())
        return;
    heartbeats.stopAll();
    log(QStringLiteral("dvb"), QStringLiteral("tx heartbeat stopped"));
}

void StationScreenState::clearTxStopCheck() { txStopCheck.reset(); }

// The click is the operator's own cue and never part of the broadcast: a
// machine without a working sound output still transmits, and the log says
// why it stayed silent.
QCoro::Task<> StationScreenState::click(bool on)
{
    QPointer self(this);
    std::exception_ptr failure;
    try {
        co_await publisher.click(on);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        log(QStringLiteral("audio"), QStringLiteral("push-to-talk click unavailable: ") + failureText(failure));
}

// Sends the callsign as Morse and shows its progress letter by letter. A failure only sets a
// message, so endTransmissionByToggle still goes on to take the station off the air.
QCoro::Task<> StationScreenState::identify()
{
    QPointer self(this);
    identifying = true;
    rebuildIfShown();
    const Nanos startedAt = m_clock.now();
    std::unique_ptr<Timer> progress;
    try {
        const QString callsign = settings.callsign;
        const std::vector<std::chrono::microseconds> offsets = morseCharacterOffsets(callsign, settings.wpm);
        progress = m_timers.periodic(morseProgressPeriod, [this, callsign, offsets, startedAt] {
            showMorseProgress(callsign, offsets, startedAt);
        });
        const std::vector<float> pcm = morsePcm(callsign, settings.wpm);
        co_await publisher.sendIdentification(QList<float>(pcm.begin(), pcm.end()));
    } catch (...) {
        if (self)
            setMessage(identificationFailed);
    }
    // The ticks end before cwText is cleared, so none can write letters back into it.
    progress.reset();
    if (!self)
        co_return;
    cwText.clear();
    identifying = false;
    rebuildIfShown();
}

// Counts the characters whose offset has been reached and shows that much of the callsign. With
// offsets of 0, 400 and 900 ms, 500 ms after the start gives 2, so the first two letters appear.
void StationScreenState::showMorseProgress(const QString &callsign,
                                           const std::vector<std::chrono::microseconds> &offsets, Nanos startedAt)
{
    if (ptt.state() != Connection::streaming || shuttingDown)
        return;
    const Nanos elapsed = m_clock.now() - startedAt;
    qsizetype sent = 0;
    for (const std::chrono::microseconds offset : offsets)
        if (offset <= elapsed)
            ++sent;
    const QString letters = callsign.left(sent);
    // Most work is saved here: the screen and overlay are redrawn when a letter is added, not on
    // each tick.
    if (letters == cwText)
        return;
    cwText = letters;
    rebuildIfShown();
    run(updateOverlay());
}

QCoro::Task<QByteArray> StationScreenState::overlay()
{
    overlayLatencyText = videoLatencyText();
    OverlayContent content;
    content.callsign = settings.callsign;
    // A playing video takes the slide's place, and the camera then moves to a small picture, which
    // is hidden while the camera is off.
    const bool videoPlaying = media && media->videoPlaying();
    if (media && !media->slides().isEmpty() && !videoPlaying)
        content.slide = media->slides().value(media->index());
    content.camera = cameraOn;
    content.cwText = cwText;
    content.message = videoText;
    content.latency = overlayLatencyText;
    content.style = settings.callsignStyle;
    content.cameraPip = videoPlaying;
    content.hidePip = !cameraOn;
    co_return co_await broadcastOverlay(std::move(content));
}

QCoro::Task<> StationScreenState::updateOverlay()
{
    if (overlayUpdates)
        co_await overlayUpdates->update();
}

}  // namespace tolvex
