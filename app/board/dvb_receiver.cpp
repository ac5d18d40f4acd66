/*
 * Decides at each poll whether the receive stream should be open, and grades the signal from its
 * MER margin, packet errors and bit error rate. DvbReceiver::poll goes through runPoll, which
 * reads the status, feeds DvbMerMonitor and then opens, keeps or stops the stream. The player's
 * callbacks only change flags and times, and a later poll acts on them. Callers pass in the time,
 * so their readings must come from one clock that does not go backwards.
 */
#include "dvb_receiver.h"

#include "board_debug.h"

#include <foundation/number_text.h>
#include <foundation/retry_policy.h>

#include <exception>
#include <numeric>

namespace tolvex {

using namespace std::chrono_literals;

namespace {

// The MER a code rate needs for error-free reception.
std::optional<double> neededMerDb(const std::optional<QString> &fecRate)
{
    if (fecRate == QLatin1String("1/2"))
        return 5.0;
    if (fecRate == QLatin1String("2/3"))
        return 7.0;
    return std::nullopt;
}

}  // namespace

// --- DvbMerMonitor -------------------------------------------------------

void DvbMerMonitor::add(const DvbRxStatus &status, Nanos at)
{
    m_lastAt = at;
    const Tuning tuning{status.freqHz, status.bwHz, status.rfPort};
    // A retuned receiver measures another signal, so old values must not enter its margins or
    // packet rate. The first status has no earlier tuning to differ from.
    if (m_tuning && *m_tuning != tuning) {
        clearHistory();
        m_lastCounts.reset();
        m_badPacketRate.reset();
    }
    m_tuning = tuning;
    m_fecRate = status.fecRate;
    // Must come before the branches below: without MER support or signal, clearHistory also drops
    // the error time countPackets may just have added, while the packet rate stays readable.
    countPackets(status, at);
    m_history.removeIf([at](const auto &entry) { return at - entry.first > 30s; });
    m_badPacketTimes.removeIf([at](Nanos time) { return at - time > 5s; });

    if (!status.merSupported) {
        m_state = DvbMerState::unsupported;
        clearHistory();
    } else if (status.eqLocked == true) {
        if (!status.merDb) {
            m_state = DvbMerState::measuring;
            m_merDb.reset();
        } else {
            m_state = DvbMerState::value;
            m_merDb = status.merDb;
            m_history.append({at, *status.merDb});
            // marginDb reads m_state and m_merDb, so both are set first. When the code rate has no
            // known need, the old margins are dropped, so no mean rests on an earlier rate.
            if (const auto margin = marginDb()) {
                m_margins.append(*margin);
                while (m_margins.size() > 3)
                    m_margins.removeFirst();
            } else {
                m_margins.clear();
            }
        }
    } else {
        m_state = DvbMerState::noSignal;
        clearHistory();
    }
}

void DvbMerMonitor::countPackets(const DvbRxStatus &status, Nanos at)
{
    // A status without both counters leaves no baseline, so a rate needs two complete readings in
    // a row. Bad packets going from 100 to 110 in 2 s give 5 per second.
    const std::optional<Counts> previous = m_lastCounts;
    if (status.badPackets && status.okPackets)
        m_lastCounts = Counts{at, *status.badPackets, *status.okPackets};
    else
        m_lastCounts.reset();
    m_badPacketRate.reset();
    if (!previous || !m_lastCounts)
        return;
    // A counter that went down means the receiver restarted its counting.
    if (m_lastCounts->bad < previous->bad || m_lastCounts->good < previous->good)
        return;
    const double elapsed = std::chrono::duration<double>(at - previous->at).count();
    if (!(elapsed > 0))
        return;
    m_badPacketRate = double(m_lastCounts->bad - previous->bad) / elapsed;
    if (m_lastCounts->bad > previous->bad)
        m_badPacketTimes.append(at);
}

void DvbMerMonitor::clear()
{
    m_state.reset();
    clearHistory();
    m_lastCounts.reset();
    m_badPacketRate.reset();
    m_tuning.reset();
}

void DvbMerMonitor::clearHistory()
{
    m_merDb.reset();
    m_history.clear();
    m_margins.clear();
    m_badPacketTimes.clear();
}

QList<double> DvbMerMonitor::history() const
{
    QList<double> values;
    for (const auto &entry : m_history)
        values.append(entry.second);
    return values;
}

std::optional<double> DvbMerMonitor::marginDb() const
{
    const auto needed = neededMerDb(m_fecRate);
    if (m_state != DvbMerState::value || !m_merDb || !needed)
        return std::nullopt;
    return *m_merDb - *needed;
}

std::optional<DvbMerGrade> DvbMerMonitor::grade() const
{
    if (m_state != DvbMerState::value)
        return std::nullopt;
    // A bad packet in the last 5 s outranks any margin. Its age is measured against the last added
    // status, not the time of the call.
    for (const Nanos time : m_badPacketTimes) {
        if (m_lastAt - time <= 5s)
            return DvbMerGrade::poor;
    }
    if (m_margins.isEmpty())
        return std::nullopt;
    // At rate 2/3, MER values of 9, 10 and 11 dB give margins of 2, 3 and 4; their mean of exactly
    // 3 is still marginal.
    const double mean = std::accumulate(m_margins.begin(), m_margins.end(), 0.0) / double(m_margins.size());
    if (mean < 0)
        return DvbMerGrade::poor;
    if (mean > 3)
        return DvbMerGrade::good;
    return DvbMerGrade::marginal;
}

std::optional<QString> DvbMerMonitor::label() const
{
    if (!m_state)
        return std::nullopt;
    switch (*m_state) {
    case DvbMerState::unsupported: return QStringLiteral("MER: not supported by this board's firmware");
    case DvbMerState::noSignal: return QStringLiteral("No signal");
    case DvbMerState::measuring: return QStringLiteral("Measuring...");
    case DvbMerState::value: return fixedText(m_merDb.value_or(0), 1) + QStringLiteral(" dB");
    }
    return std::nullopt;
}

// --- DvbReceiver ---------------------------------------------------------

DvbReceiver::DvbReceiver(Operations operations) : m_ops(std::move(operations)) {}

DvbReceiver::~DvbReceiver()
{
    m_closed = true;
}

void DvbReceiver::changed()
{
    if (!m_closed && m_ops.onChanged)
        m_ops.onChanged();
}

QCoro::Task<> DvbReceiver::poll(Nanos now)
{
    if (m_closed)
        co_return;
    if (m_pendingPoll) {
        // The local copy keeps the completion alive after the running poll resets the member. The
        // second caller's time is not used.
        const auto running = m_pendingPoll;
        co_await *running;
        co_return;
    }
    const auto pending = std::make_shared<SharedCompletion>();
    m_pendingPoll = pending;
    try {
        co_await runPoll(now);
    } catch (const std::exception &e) {
        qCDebug(boardDebug).noquote() << "DVB receiver poll failed." << e.what();
    }
    // Cleared before finish, so a waiter that polls again on waking starts a new poll and does not
    // join the finished one.
    if (m_pendingPoll == pending)
        m_pendingPoll.reset();
    pending->finish();
}

QCoro::Task<> DvbReceiver::close()
{
    // Set first, so new polls return at once and the running one gives up at its next check. The
    // wait comes before stop, because that poll may be in the middle of opening the stream that
    // stop must then close.
    m_closed = true;
    if (m_pendingPoll) {
        const auto running = m_pendingPoll;
        co_await *running;
    }
    co_await stop();
}

QCoro::Task<> DvbReceiver::stop()
{
    if (!m_streamOpen)
        co_return;
    // Cleared before the wait, so player callbacks that arrive during the stop are ignored. If
    // stopping fails the flag returns, and a later poll or close can try again.
    m_streamOpen = false;
    m_lastPosition.reset();
    m_lastProgressAt.reset();
    std::exception_ptr error;
    try {
        co_await m_ops.stopStream();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        m_streamOpen = true;
        std::rethrow_exception(error);
    }
}

bool DvbReceiver::holdingAt(Nanos now) const
{
    return (m_ops.isTransmitting && m_ops.isTransmitting()) || (m_holdUntil && now < *m_holdUntil);
}

bool DvbReceiver::holding() const
{
    return m_streamOpen && holdingAt(m_lastSeenAt);
}

QCoro::Task<> DvbReceiver::runPoll(Nanos now)
{
    m_lastSeenAt = now;

    std::optional<DvbRxStatus> read;
    std::exception_ptr readError;
    try {
        read = co_await m_ops.readStatus();
    } catch (...) {
        readError = std::current_exception();
    }
    if (m_closed)
        co_return;
    if (readError) {
        // A failed read drops the MER values but leaves the stream and the last status alone, so a
        // short network fault does not close the stream. m_statusError makes state report failed
        // until a read succeeds.
        m_merMonitor.clear();
        try {
            std::rethrow_exception(readError);
        } catch (const DvbStatusException &e) {
            m_statusError = e.message();
        } catch (...) {
            m_statusError = QStringLiteral("Could not read DVB receiver status. Check the board and network.");
        }
        qCDebug(boardDebug).noquote() << "DVB receiver status request failed." << failureText(readError);
        changed();
        co_return;
    }
    m_status = *read;
    m_merMonitor.add(*read, now);
    m_statusError.reset();

    const bool locked = read->locked;
    if (m_lastLocked != locked) {
        if (m_lastLocked)
            m_ops.log(locked ? QStringLiteral("rx lock regained") : QStringLiteral("rx lock lost"));
        m_lastLocked = locked;
    }
    const bool held = holdingAt(now);
    if (held)
        m_lastHeldAt = now;

    std::exception_ptr stopError;
    if (!locked) {
        if (!m_unlockedSince)
            m_unlockedSince = now;
        // With lock lost at 100 s and no hold, a poll at 104 s keeps the stream and one at 105 s
        // closes it. A hold does not restart this count, so the stream may close at the first poll
        // after the hold. Failed playback closes at once.
        if (m_streamOpen && !m_playbackFailed && (held || now - *m_unlockedSince < 5s)) {
            changed();
            co_return;
        }
        if (m_streamOpen) {
            if (m_playbackFailed) {
                m_ops.log(QStringLiteral("rx stream closed: playback ended while unlocked"));
            } else {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *m_unlockedSince);
                m_ops.log(QStringLiteral("rx stream closed: unlocked for %1 s").arg(seconds.count()));
            }
        }
        try {
            co_await stop();
        } catch (...) {
            stopError = std::current_exception();
        }
        if (!stopError) {
            m_playbackFailed = false;
            m_streamError.reset();
            // Closing without lock also wipes the back-off, so the first locked poll after this
            // may open the stream.
            m_openAttempts = 0;
            m_nextOpenAt = Nanos::zero();
            changed();
            co_return;
        }
    } else {
        m_unlockedSince.reset();
        // Silence counts from the last progress, or from the opening if there was none, and a
        // later held poll moves the start. With progress at 100 s and a held poll at 108 s, a poll
        // at 115 s sees 7 s and waits; one at 119 s sees 11 s and reopens.
        std::optional<Nanos> reference = m_lastProgressAt ? m_lastProgressAt : m_openedAt;
        if (m_lastHeldAt && (!reference || *m_lastHeldAt > *reference))
            reference = m_lastHeldAt;
        const bool stalled = m_streamOpen && !held && reference && now - *reference > 10s;
        if (m_playbackFailed || stalled) {
            if (m_playbackFailed) {
                m_streamError = QStringLiteral("DVB board playback failed while the receiver was locked.");
                m_ops.log(QStringLiteral("rx stream reopening: playback failed while locked"));
            } else {
                m_ops.log(QStringLiteral("rx stream reopening: no data for 10 s"));
            }
            try {
                co_await stop();
            } catch (...) {
                stopError = std::current_exception();
            }
            if (!stopError)
                m_playbackFailed = false;
        }
        if (!stopError) {
            if (m_closed)
                co_return;
            if (!m_streamOpen && now >= m_nextOpenAt) {
                // Set before the wait, so callbacks during opening count and close knows there is
                // a stream to stop. The back-off runs from this opening, so a stream that lasted
                // longer than the delay is reopened in the same poll that stops it.
                m_streamOpen = true;
                m_openedAt = now;
                m_nextOpenAt = now + RetryPolicy().delay(m_openAttempts);
                ++m_openAttempts;
                std::exception_ptr openError;
                try {
                    co_await m_ops.openStream();
                } catch (...) {
                    openError = std::current_exception();
                }
                if (!openError) {
                    m_ops.log(QStringLiteral("rx stream opened"));
                    if (!m_playbackFailed)
                        m_streamError.reset();
                } else {
                    // Counted as an open stream that failed: the next locked
                    // poll stops it and reopens it when the back-off allows.
                    m_playbackFailed = true;
                    qCDebug(boardDebug).noquote()
                        << "Could not open the DVB receiver stream." << failureText(openError);
                }
            }
            changed();
            co_return;
        }
    }

    if (m_closed)
        co_return;
    m_streamError = QStringLiteral("Could not stop the previous DVB receive stream.");
    qCDebug(boardDebug).noquote() << "Could not stop DVB receive playback." << failureText(stopError);
    changed();
}

void DvbReceiver::transmissionChanged(Nanos now)
{
    // Each call starts a new 15 s hold: a change at 200 s holds until just before 215 s. Setting
    // m_lastHeldAt as well gives an open stream a fresh 10 s before it counts as stalled.
    m_holdUntil = now + 15s;
    m_lastHeldAt = now;
    m_ops.log(QStringLiteral("rx holding stream through transmission change"));
}

void DvbReceiver::playbackProgress(double position, Nanos now)
{
    // A stuck player repeats its position, so an unchanged one is not progress, nor is zero.
    // Reports count only for an open, locked stream with no failure waiting for a poll.
    if (m_closed || !m_streamOpen || m_playbackFailed || !m_status || !m_status->locked || !(position > 0)
        || m_lastPosition == position)
        return;
    m_lastSeenAt = now;
    m_lastPosition = position;
    m_lastProgressAt = now;
    m_streamError.reset();
    m_openAttempts = 0;
    changed();
}

void DvbReceiver::playbackError()
{
    if (m_closed || !m_streamOpen)
        return;
    m_ops.log(QStringLiteral("rx playback error"));
    // Only marks the failure; the next poll that reads a status stops the stream. Without
    // m_lastProgressAt, state leaves receiving at once.
    m_playbackFailed = true;
    m_lastProgressAt.reset();
}

DvbReceiveState DvbReceiver::state() const
{
    if (m_statusError || m_streamError)
        return DvbReceiveState::failed;
    if (!m_status)
        return DvbReceiveState::checking;
    if (m_status->locked && m_lastProgressAt && m_lastSeenAt - *m_lastProgressAt <= 3s)
        return DvbReceiveState::receiving;
    return DvbReceiveState::waiting;
}

QString DvbReceiver::message() const
{
    if (m_statusError)
        return *m_statusError;
    if (m_streamError)
        return *m_streamError;
    switch (state()) {
    case DvbReceiveState::checking:
        return QStringLiteral("Checking DVB receiver...");
    case DvbReceiveState::receiving: {
        QString text = QStringLiteral("Receiving DVB stream");
        if (const auto quality = m_status->signalQuality())
            text += QStringLiteral(" \u2022 ") + *quality;
        return text;
    }
    default:
        break;
    }
    if (m_status && m_status->locked)
        return QStringLiteral("Waiting for DVB stream");
    // No transmission is reported when nothing has been found, or when the receiver is still at
    // the agc or gi stage without valid TPS. Valid TPS at those stages already counts as a signal.
    const bool validTps = m_status && m_status->tps && m_status->tps->valid;
    if (!m_status || (!m_status->lockStage && m_status->eqLocked != true)
        || ((m_status->lockStage == DvbLockStage::agc || m_status->lockStage == DvbLockStage::gi) && !validTps))
        return QStringLiteral("Waiting for DVB signal - no transmission");
    QString text = QStringLiteral("DVB signal found - locking");
    if (m_status->lockStage)
        text += QStringLiteral(" (") + label(*m_status->lockStage) + QLatin1Char(')');
    return text;
}

std::optional<DvbBerGrade> DvbReceiver::berGrade() const
{
    if (state() != DvbReceiveState::receiving || !m_status || !m_status->locked || !m_status->preVitBer)
        return std::nullopt;
    // Both limits belong to marginal: 0.001 is no longer good and 0.01 is not yet poor.
    const double ber = *m_status->preVitBer;
    if (ber < 0.001)
        return DvbBerGrade::good;
    if (ber <= 0.01)
        return DvbBerGrade::marginal;
    return DvbBerGrade::poor;
}

}  // namespace tolvex
