/*
 * Opens the received stream, keeps playback close to the live edge and measures how late the
 * picture is. openReceive queues the requests and openReceiveOnce closes the old reception before
 * it starts the new one. The repeater's HLS stream goes straight to the player, while DVB-T runs
 * under a DvbReceiver that calls back into openDvbStream and stopReceive. receiveUri tells the
 * other methods whether a stream counts as open. The screen can be destroyed or reception replaced
 * during a co_await, hence the checks of a QPointer, a receiver pointer or the chase number after
 * waits.
 */
#include "station_screen_state.h"

#include "board/receive_buffer.h"
#include "foundation/endpoints.h"
#include "foundation/number_text.h"
#include "transmit/host_publisher.h"
#include "transmit/latency_stamp.h"

#include <QDateTime>
#include <QPointer>
#include <QUrl>

#include <variant>

namespace tolvex {

// The reception road: what the screen plays and how it follows the air.

using namespace std::chrono_literals;

namespace {

constexpr Nanos chasePeriod = 100ms;
// A new stream gets two seconds to fill its buffer before the first look; after a seek one second
// is enough.
constexpr Nanos chaseFirstCheck = 2s;
constexpr Nanos chaseAfterSeek = 1s;
constexpr Nanos latencyLogGap = 5s;
constexpr Nanos overlayLatencyGap = 2s;

// One static object, because the latency chase keeps a pointer to its policy long after the call
// that started it.
const RepeaterReceiveBuffer &repeaterBuffer()
{
    static const RepeaterReceiveBuffer buffer;
    return buffer;
}

// Whether the receiver hears a DVB-T signal at all, locked or not yet.
bool signalPresent(const DvbRxStatus &status)
{
    // At the agc and gi stages the receiver may be working on noise, so these count as a signal
    // only with valid TPS data. A status without a stage falls back on the equalizer's lock, and
    // an unknown lock counts as silence.
    if (status.lockStage) {
        const DvbLockStage stage = *status.lockStage;
        if (stage != DvbLockStage::agc && stage != DvbLockStage::gi)
            return true;
        return status.tps && status.tps->valid;
    }
    return status.eqLocked.value_or(false);
}

}  // namespace

QUrl StationScreenState::repeaterHls() const
{
    return m_services.repeaterHls.isEmpty() ? hlsEndpoint() : m_services.repeaterHls;
}

QString StationScreenState::receivePlaybackError() const
{
    return dvbMode() ? dvbPlaybackToast : hlsPlaybackToast;
}

// Wall time for reading the latency stamps in the picture. Gaps and timers in this code use
// m_clock instead, which is kept apart from it.
qint64 StationScreenState::wallClockMs() const
{
    return m_services.wallClockMs ? m_services.wallClockMs() : QDateTime::currentMSecsSinceEpoch();
}

QCoro::Task<> StationScreenState::openReceive()
{
    // Each open waits for the one asked before it, so opens never overlap
    // and each reads the settings as they are when its turn comes.
    const std::shared_ptr<SharedCompletion> previous = receiveOpening;
    const auto mine = std::make_shared<SharedCompletion>();
    // Put in place before the first wait, so the opens form a chain: of three quick requests the
    // second waits for the first and the third for the second.
    receiveOpening = mine;
    QPointer self(this);
    if (previous)
        co_await *previous;
    if (self) {
        try {
            co_await openReceiveOnce();
        } catch (...) {
            if (self)
                m_services.reportError(std::current_exception(), {});
        }
    }
    // Only the newest open clears the field. While others are queued it must stay set, because
    // resumeReceive reads it as "an open is under way".
    if (self && receiveOpening == mine)
        receiveOpening.reset();
    // Outside the check of self: those waiting behind this open must be released even when the
    // screen is gone.
    mine->finish();
}

// One complete reopening. Failures end here as a message on the screen: a FormatError shows its
// own text and leaves receiveFailed false, any other failure sets it and shows the general
// playback message.
QCoro::Task<> StationScreenState::openReceiveOnce()
{
    if (m_services.receptionOff || shuttingDown)
        co_return;
    QPointer self(this);
    // self is tested first, so shuttingDown is not read from a destroyed screen.
    const auto gone = [&] { return !self || shuttingDown; };
    // Read once before the first wait, so this open keeps to one road even if the mode changes
    // meanwhile.
    const bool dvbOpen = dvbMode();
    try {
        // The supervisor goes first, since it could otherwise act on the stream being stopped. The
        // repeater's stream has no supervisor, which is why stopReceive is called as well.
        co_await closeDvbReceiver();
        if (gone())
            co_return;
        co_await stopReceive();
        if (gone())
            co_return;

        std::optional<IqRadio> radio;
        if (dvbOpen)
            radio = selectIqRadio(dvbDevice, settings.dvbtRx);
        QUrl url;
        std::function<QCoro::Task<DvbRxStatus>()> readStatus;
        if (!radio) {
            if (!dvbOpen) {
                url = repeaterHls();
            } else {
                if (!dvbDevice || !dvbDevice->rxPresent())
                    throw FormatError(boardReceiverUnavailableToast);
                // A copy, because dvbDevice can change during the waits below; the status reader
                // keeps asking the board this stream came from.
                const DvbDevice board = *dvbDevice;
                url = board.rxStream();
                // A failed tuning is reported inside and does not throw, so the stream is opened
                // all the same on whatever the board is tuned to.
                co_await tuneBoardReceiver(board);
                if (gone())
                    co_return;
                readStatus = [this, board] { return dvb.rxStatus(board); };
            }
        } else {
            const QString tool = m_services.onAirCli.isEmpty() ? findOnAirCli() : m_services.onAirCli;
            iqReceiver = std::make_unique<OnAirDvbReceiver>(tool, *radio, settings.dvbtRx, m_clock, m_timers);
            // The raw pointer is compared with the member after each wait: closeDvbReceiver moves
            // the receiver out, and then this one must not be used any more.
            OnAirDvbReceiver *iq = iqReceiver.get();
            // The board cannot hand out IQ samples while it transmits; the
            // end of its transmission lets the receiver run again.
            if (std::holds_alternative<PlutoIqRadio>(*radio) && dvbTransmitting) {
                co_await iq->suspend();
                if (gone() || iqReceiver.get() != iq)
                    co_return;
            }
            co_await iq->start();
            if (gone() || iqReceiver.get() != iq)
                co_return;
            url = iq->streamUri();
            readStatus = [iq] { return iq->readStatus(); };
        }

        receiveFailed = false;
        stallWatchdog.reset();

        if (dvbOpen) {
            DvbReceiver::Operations operations;
            operations.readStatus = std::move(readStatus);
            // The supervisor decides when the stream opens; this function just hands it the
            // address and leaves after the first poll.
            operations.openStream = [this, url] { return openDvbStream(url); };
            operations.stopStream = [this] { return stopReceive(); };
            operations.onChanged = [this] {
                if (m_shown && !shuttingDown)
                    emit rebuild();
            };
            operations.log = [this](const QString &line) {
                log(QStringLiteral("dvb"), line);
                // The timeline depends on the exact wording of this log line, so a change of the
                // text in the supervisor has to be made here too.
                if (line == QLatin1String("rx stream opened"))
                    timeline.streamOpened(m_clock.now());
            };
            // The supervisor keeps the stream through the station's own
            // transmission, when the receiver loses the air for a while.
            operations.isTransmitting = [this] { return dvbTransmitting || dvbPttDown || transmitting(); };
            dvbReceiver = std::make_unique<DvbReceiver>(std::move(operations));
            DvbReceiver *receiver = dvbReceiver.get();
            // Clears only the playback error of an earlier attempt; any other message stays on
            // screen.
            if (message == receivePlaybackError())
                setMessage(std::nullopt);
            rebuildIfShown();
            // The first poll runs at once instead of waiting for the next pollRxStatus.
            co_await receiver->poll(m_clock.now());
            co_return;
        }

        const double level = transmitting() ? 0.0 : 100.0;
        co_await setReceiveVolume(level);
        if (gone())
            co_return;
        // Before openStream, so the stream starts with this buffer policy and HLS start position.
        co_await applyReceiveBuffer(repeaterBuffer());
        if (gone())
            co_return;
        co_await player->openStream(url, {});
        if (gone())
            co_return;
        startLatencyChase(repeaterBuffer());
        // Set only once the player has taken the stream, so a failed open leaves no address
        // behind. The chase started above does nothing until this is set.
        receiveUri = url;
        rebuildIfShown();
    } catch (const FormatError &e) {
        if (!self)
            co_return;
        receiveFailed = false;
        setMessage(e.message());
        rebuildIfShown();
    } catch (...) {
        if (!self)
            co_return;
        receiveFailed = true;
        setMessage(receivePlaybackError());
        rebuildIfShown();
    }
}

// Called by the supervisor. Picture and sound go to the player, while a second reader opens the
// same address for broadcast messages.
QCoro::Task<> StationScreenState::openDvbStream(QUrl url)
{
    if (shuttingDown)
        co_return;
    QPointer self(this);
    // Set before the player opens the stream, unlike on the repeater road, so a stopReceive during
    // the waits below also stops the player.
    receiveUri = url;
    const double level = transmitting() ? 0.0 : 100.0;
    co_await setReceiveVolume(level);
    const LiveReceiveBuffer &policy = DvbReceiveBuffer::forLowLatency(settings.dvbtLowLatency);
    co_await applyReceiveBuffer(policy);
    if (!self || shuttingDown)
        co_return;
    const QList<HttpHeader> headers = dvb.authHeaders(url);
    co_await player->openStream(url, headers);
    if (!self || shuttingDown)
        co_return;
    // Made once and kept from stream to stream. The data receiver refers to it, so it must outlive
    // each of them.
    if (!dataDecoder) {
        dataDecoder = std::make_unique<BroadcastDataDecoder>(
            [this](const BroadcastMessage &received) { receivedBroadcastMessage(received); },
            [this] { logInvalidBroadcastData(); }, m_clock);
    }
    // The old reader is closed before the new one is made, so two readers do not feed the one
    // decoder.
    if (std::unique_ptr<BroadcastDataReceiver> previous = std::move(dataReceiver)) {
        co_await previous->close();
        if (!self || shuttingDown)
            co_return;
    }
    dataReceiver = std::make_unique<BroadcastDataReceiver>(
        *dataDecoder, [this](const StationError &) { dataError(broadcastDataToast); }, m_timers);
    // Runs on its own: openDvbStream does not wait for the data reader, and its errors come back
    // through the callback.
    run(dataReceiver->start(url, headers));
    startLatencyChase(policy);
}

// Ends the player's stream and the data reader; messages still queued from the air are dropped.
// Calling it without an open stream is fine and stops after that clean-up.
QCoro::Task<> StationScreenState::stopReceive()
{
    stopLatencyChase();
    QPointer self(this);
    // Moved out before the wait, so a second stop in the meantime finds no reader to close.
    if (std::unique_ptr<BroadcastDataReceiver> reader = std::move(dataReceiver)) {
        co_await reader->close();
        if (!self)
            co_return;
    }
    receivedMessages.clear();
    if (!receiveUri)
        co_return;
    // Emptied before the waits so that the chase and a second stop see no stream; the address is
    // put back if the player fails to stop.
    const QUrl url = *std::exchange(receiveUri, std::nullopt);
    rebuildIfShown();
    try {
        co_await setReceiveVolume(0.0);
        if (player)
            co_await player->stop();
    } catch (...) {
        // Still playing, as far as anyone can tell.
        if (self)
            receiveUri = url;
        throw;
    }
}

// Both receivers move into locals before the first wait. An openReceiveOnce still waiting sees
// that its receiver is gone, and this function needs no QPointer because it touches only locals
// after the waits.
QCoro::Task<> StationScreenState::closeDvbReceiver()
{
    std::unique_ptr<DvbReceiver> receiver = std::move(dvbReceiver);
    std::unique_ptr<OnAirDvbReceiver> iq = std::move(iqReceiver);
    stopLatencyChase();
    // The receiver program goes even when the stream would not stop.
    std::exception_ptr failure;
    // Closed before the IQ receiver, because its status reader may hold a raw pointer to that one.
    // The error is kept for later since C++ allows no co_await inside a catch block.
    if (receiver) {
        try {
            co_await receiver->close();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (iq)
        co_await iq->close();
    if (failure)
        std::rethrow_exception(failure);
}

// Does not throw for a failed tuning: it logs the reason and puts a message on the screen if
// shown. Known error types add their text after a colon; for others the message ends with a full
// stop and only the log has the details.
QCoro::Task<> StationScreenState::tuneBoardReceiver(DvbDevice board)
{
    if (!board.rxPresent())
        co_return;
    QPointer self(this);
    // A copy, so the log and the message name the values asked for even if the settings change
    // during the call.
    const DvbIqReceive wanted = settings.dvbtRx;
    const QString frequency = realText(wanted.frequencyMhz());
    const QString bandwidth = realText(wanted.bandwidthMhz());
    std::optional<QString> failure;
    QString suffix = QStringLiteral(".");
    bool retuned = false;
    try {
        retuned = co_await dvb.tuneRx(board, wanted.rfPort(), wanted.bandwidthMhz(), wanted.frequencyMhz());
    } catch (const DvbApiException &e) {
        failure = e.message();
        suffix = QStringLiteral(": ") + e.message();
    } catch (const FormatError &e) {
        failure = e.message();
        suffix = QStringLiteral(": ") + e.message();
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return;
    if (!failure) {
        log(QStringLiteral("dvb"), QStringLiteral("board receiver %1 %2 MHz, %3 MHz BW")
                                       .arg(retuned ? QStringLiteral("tuned to") : QStringLiteral("already on"),
                                            frequency, bandwidth));
        co_return;
    }
    log(QStringLiteral("dvb"), QStringLiteral("board receiver tuning failed: ") + *failure);
    if (m_shown && !shuttingDown) {
        setMessage(QStringLiteral("Could not tune the board receiver to %1 MHz").arg(frequency) + suffix);
        emit rebuild();
    }
}

// The list is taken by value: it then lives in the coroutine's frame and stays valid across the
// waits. The player is looked up anew for each option, as it may go in between.
QCoro::Task<> StationScreenState::setMpvOptions(QList<std::pair<QString, QString>> options)
{
    QPointer self(this);
    for (const auto &[name, value] : options) {
        if (!self || !player)
            co_return;
        co_await player->setOption(name, value);
    }
}

// The policy is used again after a wait, so the caller must pass one that outlives the call.
QCoro::Task<> StationScreenState::applyReceiveBuffer(const LiveReceiveBuffer &policy)
{
    QPointer self(this);
    co_await setMpvOptions(policy.mpvOptions());
    // The index the player already has is not sent again. change-list with add changes this one
    // entry of demuxer-lavf-o and leaves the others; an index of -1 is sent as
    // "live_start_index=-1".
    const int index = policy.hlsLiveStartIndex();
    if (!self || !player || index == hlsLiveStartIndex)
        co_return;
    std::optional<QString> failure;
    // Built outside the awaited call: g++ 12 mishandles a braced list there.
    const QStringList words{QStringLiteral("change-list"), QStringLiteral("demuxer-lavf-o"), QStringLiteral("add"),
                            QStringLiteral("live_start_index=%1").arg(index)};
    try {
        co_await player->command(words);
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return;
    // Only an index the player took is remembered, so a failed one is
    // tried again at the next open.
    if (failure)
        log(QStringLiteral("latency"), QStringLiteral("Could not set HLS live_start_index: ") + *failure);
    else
        hlsLiveStartIndex = index;
}

// Combines the reception level with the operator's speaker volume: level 100 at speaker volume 40
// gives 40, and level 0 is silent at any volume. The level is remembered even while muted.
QCoro::Task<> StationScreenState::setReceiveVolume(double level)
{
    receiveLevel = level;
    if (player)
        player->setVolume(speakerMuted ? 0.0 : level * settings.speakerVolume / 100.0);
    co_return;
}

void StationScreenState::startLatencyChase(const LiveReceiveBuffer &policy)
{
    stopLatencyChase();
    // The number ties timer callbacks and running checks to this chase. Those of an earlier one
    // carry an older number and drop out.
    const quint64 chase = ++m_chase;
    m_chasePolicy = &policy;
    m_chaseNextAt = m_clock.now() + chaseFirstCheck;
    // A check of the old chase may still be waiting. With its older number it will not clear the
    // flag itself, so it is cleared here.
    m_chaseInFlight = false;
    latencyChase = m_timers.periodic(chasePeriod, [this, chase] { run(chaseLiveEdge(chase)); });
}

void StationScreenState::stopLatencyChase()
{
    // Dropping the timer stops new checks; the new number also makes one already waiting for the
    // player give up its seek.
    ++m_chase;
    latencyChase.reset();
}

// Looks at how much the player has buffered and, if the policy finds it too far behind, jumps
// forward. The timer fires every 100 ms, so with a first check due after 2 s the earlier firings
// return at once.
QCoro::Task<> StationScreenState::chaseLiveEdge(quint64 chase)
{
    if (chase != m_chase || m_chaseInFlight || shuttingDown || !receiveUri || !player || !player->playing()
        || m_clock.now() < m_chaseNextAt)
        co_return;
    // The two property reads can take longer than one timer period; the flag keeps a second check
    // from overlapping this one.
    m_chaseInFlight = true;
    QPointer self(this);
    const LiveReceiveBuffer &policy = *m_chasePolicy;
    try {
        const QString cacheState = co_await player->property(QStringLiteral("demuxer-cache-state"));
        if (!self)
            co_return;
        const QString position = co_await player->property(QStringLiteral("time-pos"));
        if (!self)
            co_return;
        const std::optional<double> skip = liveChaseSkip(policy, cacheState, position);
        // Checked again after the reads: the stream may have been replaced, and a skip worked out
        // for the old one would jump in the new one.
        if (skip && chase == m_chase && latencyChase && !shuttingDown) {
            const QStringList seek{QStringLiteral("seek"), fixedText(*skip, 3), QStringLiteral("relative")};
            co_await player->command(seek);
            if (!self)
                co_return;
            // Until then the player's figures may still be those from before the jump, and another
            // check could skip a second time.
            if (chase == m_chase)
                m_chaseNextAt = m_clock.now() + chaseAfterSeek;
        }
    } catch (...) {
        // A check that fails is as good as none; the next firing looks again.
    }
    // After a restart the flag belongs to the new chase and must be left alone.
    if (self && chase == m_chase)
        m_chaseInFlight = false;
}

QCoro::Task<> StationScreenState::pollRxStatus()
{
    // No polling while the application is in the background.
    const bool away = lifecycle == LifecycleState::hidden || lifecycle == LifecycleState::paused
                      || lifecycle == LifecycleState::detached;
    if (!loaded || shuttingDown || !dvbMode() || away || !dvbReceiver)
        co_return;
    QPointer self(this);
    DvbReceiver *receiver = dvbReceiver.get();
    co_await receiver->poll(m_clock.now());
    // A newer open may have closed that supervisor meanwhile.
    if (!self || shuttingDown || dvbReceiver.get() != receiver || !receiver->status())
        co_return;
    const DvbRxStatus status = *receiver->status();
    const bool present = signalPresent(status);
    // Only the edge from silence to a signal starts an acquisition, and not
    // one the station's own transmission causes.
    if (verboseDiagnostics() && !timeline.isOpen() && rxWasSilent.value_or(false) && present && !dvbTransmitting
        && !dvbPttDown && !transmitting())
        timeline.begin(QStringLiteral("signal appeared"), m_clock.now(), false, receiver->streamOpen());
    // Noted during the station's own transmission as well, so the next poll compares with the true
    // last state.
    rxWasSilent = !present;
    timeline.status(status, m_clock.now());
}

// Reads the time stamp in the current picture, adds the result to the meter and shows the median
// with the buffered time. Log, overlay and screen each apply their own limit on how often they
// change.
QCoro::Task<> StationScreenState::scanRxLatency()
{
    if (scanningLatency || shuttingDown)
        co_return;
    QPointer self(this);
    // With the tools off or nothing received, old figures must not stay on screen; the rebuild is
    // skipped if none were shown.
    if (!settings.latencyTools || m_services.receptionOff || !receiveUri) {
        latencyMeter.reset();
        videoLatencyMs.reset();
        refreshVideoLatency();
        if ((shownLatencyMs || shownBufferMs) && m_shown) {
            shownLatencyMs.reset();
            shownBufferMs.reset();
            emit rebuild();
        }
        co_return;
    }

    scanningLatency = true;
    std::optional<qint64> delayMs;
    try {
        const QSize size = player ? player->videoSize() : QSize();
        // No frame is fetched before a picture is known.
        if (size.width() >= 1 && size.height() >= 1) {
            const std::optional<QImage> frame = co_await player->currentFrame();
            if (!self)
                co_return;
            // The stamp reader gets the raw pixel bytes, so a frame in another format is treated
            // as having no stamp.
            if (frame && frame->format() == QImage::Format_ARGB32) {
                const QByteArrayView pixels(frame->constBits(), frame->sizeInBytes());
                delayMs = decodeLatencyStamp(pixels, frame->width(), frame->height(), wallClockMs());
            }
        }
    } catch (...) {
        delayMs.reset();
    }
    // A scan without a readable stamp is added too, as an empty value, so the meter learns of
    // misses.
    latencyMeter.add(delayMs, wallClockMs());
    if (delayMs)
        timeline.stampDecoded(m_clock.now(), *delayMs);
    scanningLatency = false;

    const std::optional<qint64> median = latencyMeter.medianMs();
    std::optional<qint64> buffer;
    if (player) {
        const auto micros = [](double seconds) {
            // Rounded to whole microseconds, not cut off: 12.3456786 s becomes 12345679.
            return std::chrono::microseconds(qint64(std::llround(seconds * 1e6)));
        };
        buffer = latencyBufferMs(micros(player->bufferedEnd()), micros(player->position()));
    }
    logLatency(median, buffer);
    // Without a median the overlay keeps the last latency; it is cleared in the branch above.
    if (median)
        videoLatencyMs = median;
    refreshVideoLatency();
    if ((median != shownLatencyMs || buffer != shownBufferMs) && m_shown && !shuttingDown) {
        shownLatencyMs = median;
        shownBufferMs = buffer;
        emit rebuild();
    }
}

// Writes at most one line in 5 s. A scan without a median returns before the time is noted, so it
// does not delay the next line.
void StationScreenState::logLatency(std::optional<qint64> medianMs, std::optional<qint64> bufferMs)
{
    if (!medianMs)
        return;
    const Nanos now = m_clock.now();
    if (latencyLoggedAt && now - *latencyLoggedAt < latencyLogGap)
        return;
    latencyLoggedAt = now;
    QString path = QStringLiteral("repeater-hls");
    QString profile = QStringLiteral("repeater-low-latency");
    if (dvbMode()) {
        path = iqReceiver ? QStringLiteral("dvbt-iq") : QStringLiteral("dvbt");
        profile = settings.dvbtLowLatency ? QStringLiteral("dvbt-low-latency") : QStringLiteral("dvbt-normal");
    }
    log(QStringLiteral("latency"), latencyLogLine(bufferMs, *medianMs, path, profile));
}

QString StationScreenState::videoLatencyText() const
{
    if (settings.latencyTools && videoLatencyMs)
        return latencyVideoLabel(*videoLatencyMs);
    return {};
}

void StationScreenState::refreshVideoLatency()
{
    const QString text = videoLatencyText();
    // The overlay is part of the transmitted video, so off the air there is nothing to redraw.
    if (text == overlayLatencyText || !transmitting())
        return;
    const Nanos now = m_clock.now();
    // One latency replacing another is drawn at most every 2 s; a latency
    // appearing or going is drawn at once.
    if (!text.isEmpty() && !overlayLatencyText.isEmpty() && overlayLatencyAt && now - *overlayLatencyAt < overlayLatencyGap)
        return;
    overlayLatencyAt = now;
    run(updateOverlay());
}

// Brings playback back to live: by a seek if the open stream allows it, otherwise by a full open.
// While an open is under way it does nothing, since that one ends at the live edge anyway.
QCoro::Task<> StationScreenState::resumeReceive()
{
    if (m_services.receptionOff || shuttingDown || receiveOpening)
        co_return;
    QPointer self(this);
    bool failed = false;
    try {
        // The seek goes to one second before the end, so it needs a duration above that: at 42.5 s
        // the target is "41.500". DVB-T has no such timeline and is opened anew.
        if (dvbMode() || !player || player->duration() <= 1.0) {
            co_await openReceive();
        } else {
            // Back to the live edge of the stream that is still open.
            const QStringList seek{QStringLiteral("seek"), fixedText(player->duration() - 1.0, 3),
                                   QStringLiteral("absolute")};
            co_await player->command(seek);
            if (!self)
                co_return;
            // A seek does not end a pause, so playback is started separately.
            const QStringList play{QStringLiteral("set"), QStringLiteral("pause"), QStringLiteral("no")};
            co_await player->command(play);
        }
    } catch (...) {
        failed = true;
    }
    if (!self || !failed)
        co_return;
    receiveFailed = true;
    if (m_shown) {
        setMessage(liveEdgeToast);
        emit rebuild();
    }
}

// Switches the board's receive port. pendingRxPort lets the screen show the choice while the board
// is still working on it.
QCoro::Task<> StationScreenState::setRxPort(int port)
{
    if (!dvbDevice)
        co_return;
    // Copied, so the request does not depend on dvbDevice staying as it is during the wait.
    const DvbDevice board = *dvbDevice;
    QPointer self(this);
    pendingRxPort = port;
    rebuildIfShown();
    std::optional<QString> failure;
    try {
        co_await dvb.setRxPort(board, port);
    } catch (const DvbApiException &e) {
        failure = QStringLiteral("Could not switch to RX%1: ").arg(port) + e.message();
    } catch (const FormatError &e) {
        failure = QStringLiteral("Could not switch to RX%1: ").arg(port) + e.message();
    } catch (...) {
        failure = QStringLiteral("Could not switch to RX%1. Check the board and network.").arg(port);
    }
    if (!self)
        co_return;
    if (!failure && m_shown && !shuttingDown) {
        // Only a port the board took is stored; only the receive settings
        // are written, so nothing else held in memory alone is saved with it.
        settings.dvbtRx = settings.dvbtRx.copyWith(port);
        emit rebuild();
        // The saving task is passed as a parameter, not captured: the lambda object is gone after
        // this statement, while parameters live on in the coroutine's frame.
        run([](QCoro::Task<> saving) -> QCoro::Task<> {
            try {
                co_await std::move(saving);
            } catch (...) {
                // The board has the port; the next start asks it again.
            }
        }(settings.saveDvbRx()));
        // Polled at once, so the status for the new port does not wait for the next regular poll.
        if (DvbReceiver *receiver = dvbReceiver.get()) {
            co_await receiver->poll(m_clock.now());
            if (!self)
                co_return;
        }
    } else if (failure && m_shown && !shuttingDown) {
        setMessage(*failure);
        emit rebuild();
    }
    if (m_shown && !shuttingDown) {
        pendingRxPort.reset();
        emit rebuild();
    }
}

// Called for the board's own transmission. Receivers on another radio keep running, as they do not
// share the board's hardware.
QCoro::Task<> StationScreenState::suspendBoardIqReception()
{
    if (OnAirDvbReceiver *iq = iqReceiver.get(); iq && std::holds_alternative<PlutoIqRadio>(iq->radio()))
        co_await iq->suspend();
}

void StationScreenState::resumeIqReception()
{
    if (iqReceiver)
        iqReceiver->resume();
}

}  // namespace tolvex
