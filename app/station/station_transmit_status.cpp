#include "station_screen_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

namespace tolvex {

// The watch over the board's transmitter: the board, not the station, has
// the last word on whether it is on the air. A status poll once a second
// while there is something to watch, the stop confirmation, the dead-man
// warning sound, the heartbeat the board refuses, the summary of the
// transmission that just ended and the camera preview after it.

namespace {

const QString pairingRejectedToast = QStringLiteral("The DVB board no longer accepts this app's pairing, so it will "
                                                    "stop transmitting. Pair the board again in Settings.");
const QString previewNotRestoredToast = QStringLiteral("Could not restore camera preview after DVB transmission.");

}  // namespace

QCoro::Task<> StationScreenState::pollTxStatus()
{
    QPointer self(this);
    const std::optional<DvbDevice> board = dvbDevice;
    const std::shared_ptr<DvbTxHeartbeat> heartbeat = board ? heartbeats.current(board->uuid()) : nullptr;
    if (txStopCheck && txStopCheck->deadline < m_clock.now())
        txStopCheck.reset();
    const std::shared_ptr<const TxStopCheck> check = txStopCheck;
    const bool confirming = board && check && check->board.uuid() == board->uuid();
    const bool stationOnAir = board && transmitting();
    if (!board || (!stationOnAir && !heartbeat && !confirming)) {
        if (txLatencySummary || txSafety) {
            txLatencySummary.reset();
            txSafety.reset();
            if (m_shown && !shuttingDown)
                emit rebuild();
        }
        co_return;
    }
    if (txStatusInFlight)
        co_return;
    txStatusInFlight = true;
    const Nanos readAt = m_clock.now();
    std::optional<DvbTxStatus> status;
    try {
        status = co_await dvb.txStatus(*board);
    } catch (...) {
        status.reset();
    }
    if (!self)
        co_return;
    txStatusInFlight = false;
    if (!m_shown || shuttingDown || !dvbDevice || dvbDevice->uuid() != board->uuid())
        co_return;
    if (!status) {
        if (txLatencySummary) {
            txLatencySummary.reset();
            emit rebuild();
        }
        co_return;
    }
    if (confirming && txStopCheck == check) {
        confirmTxStopped(check, *status);
        co_return;
    }

    bool watched = false;
    bool disarmedByBoard = false;
    std::optional<QString> stopMessage;
    if (heartbeat && heartbeats.current(board->uuid()) == heartbeat) {
        watched = true;
        heartbeat->warning().observe(status->onAir ? status->safety : std::nullopt, readAt);
        const bool wasOnAir = boardWasOnAir;
        boardWasOnAir = status->onAir;
        if (!wasOnAir && status->onAir)
            timeline.mark(QStringLiteral("board on air"), m_clock.now());
        if (wasOnAir && !status->onAir) {
            stopMessage = dvbTxStopMessage(*status);
            log(QStringLiteral("dvb"),
                QStringLiteral("board left the air: reason=%1 tripped=%2")
                    .arg(status->unkeyReason,
                         status->safety ? QString::number(status->safety->tripped) : QStringLiteral("null")));
        }
        disarmedByBoard = status->armed == false && !status->onAir;
    }
    txLatencySummary = transmitting() ? latencySummary(*status) : std::nullopt;
    txSafety = watched && status->onAir ? status->safety : std::nullopt;
    if (stopMessage)
        setMessage(*stopMessage);
    emit rebuild();

    if (disarmedByBoard) {
        log(QStringLiteral("dvb"), QStringLiteral("board transmitter disarmed; releasing transmit"));
        stopTxHeartbeats();
        if (dvbPttDown || transmitting())
            co_await releaseDvbPtt();
        else
            co_await stopDvbTransmission(true);
    }
}

void StationScreenState::confirmTxStopped(const std::shared_ptr<const TxStopCheck> &check, const DvbTxStatus &status)
{
    if (!status.onAir) {
        txStopCheck.reset();
        if (const std::optional<QString> sentence = dvbTxStopMessage(status)) {
            log(QStringLiteral("dvb"), QStringLiteral("board had already left the air: ") + status.unkeyReason);
            showToast(*sentence);
        }
        // The stop that failed kept IQ reception from the board paused; the
        // board is off the air now, so its IQ output is free again.
        if (check->retry && !dvbTransmitting)
            resumeIqReception();
        return;
    }
    // One repeat at a time: repeats queue behind each other at the board, and
    // a later start would wait for all of them.
    if (check->retry && !m_repeatingStop)
        run(repeatStop(check));
}

QCoro::Task<> StationScreenState::repeatStop(std::shared_ptr<const TxStopCheck> check)
{
    QPointer self(this);
    m_repeatingStop = true;
    bool stopped = true;
    const ControlTurn turn = takeControlTurn();
    if (turn.previous)
        co_await *turn.previous;
    if (!self)
        co_return;
    try {
        co_await dvb.stopTx(check->board);
    } catch (...) {
        // The next poll sends it again while the check lives.
        stopped = false;
    }
    co_await endControlTurn(turn, {});
    if (!self)
        co_return;
    m_repeatingStop = false;
    if (!stopped)
        co_return;
    if (txStopCheck == check)
        txStopCheck = stopCheck(check->board, false);
    if (!dvbTransmitting)
        resumeIqReception();
}

QCoro::Task<> StationScreenState::showTxSummary()
{
    if (!dvbMode() || !settings.dvbtShowTxSummary || !dvbDevice)
        co_return;
    QPointer self(this);
    const int generation = ++txSummaryGeneration;
    // Named first: a callback converted on the way into a coroutine was
    // destroyed twice by this compiler.
    const std::function<bool()> stillWanted = [self, generation] {
        return self && !self->shuttingDown && self->txSummaryGeneration == generation;
    };
    const DvbDevice board = *dvbDevice;
    const std::optional<DvbTxSession> session = co_await dvb.lastSession(board, stillWanted);
    if (!self || !session || txSummaryGeneration != generation || shuttingDown || !m_shown)
        co_return;
    // A missing figure (-1) counts as ended just now.
    if (session->endedAgoS > 10)
        co_return;
    txSummary = *session;
    txSummaryShownAt = generation;
    emit rebuild();
}

void StationScreenState::closeTxSummary()
{
    ++txSummaryGeneration;
    if (!txSummary)
        return;
    txSummary.reset();
    rebuildIfShown();
}

void StationScreenState::txSummaryClosed(int shownAt)
{
    if (!txSummary || txSummaryShownAt != shownAt)
        return;
    txSummary.reset();
    rebuildIfShown();
}

QCoro::Task<> StationScreenState::warnDeadman()
{
    if (warningDeadman || shuttingDown || !dvbPttDown || !transmitting() || !effects)
        co_return;
    QPointer self(this);
    warningDeadman = true;
    QUrl sound = deadmanSound;
    if (sound.isEmpty())
        sound = QUrl::fromLocalFile(
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/ptt_off.wav")));
    try {
        const QList<HttpHeader> noHeaders;
        co_await effects->openStream(sound, noHeaders);
    } catch (const std::exception &e) {
        if (self)
            log(QStringLiteral("audio"), QStringLiteral("deadman warning unavailable: ") + QString::fromUtf8(e.what()));
    }
    if (self)
        warningDeadman = false;
}

void StationScreenState::txDeadmanPassed(Nanos deadmanSpan)
{
    if (shuttingDown || !m_shown || !(dvbPttDown || transmitting() || dvbTransmitting))
        return;
    // The board says so only once it can be reached again, and the screen
    // must not show the transmission on the air meanwhile.
    log(QStringLiteral("dvb"),
        QStringLiteral("no heartbeat accepted within the board's dead-man time; releasing transmit"));
    m_boardLinkLost = true;
    showToast(dvbDeadmanStopMessage(std::chrono::round<std::chrono::seconds>(deadmanSpan).count()));
    if (dvbPttDown || transmitting())
        run(releaseDvbPtt());
    else
        run(stopDvbTransmission());
}

void StationScreenState::txHeartbeatUnauthorized()
{
    log(QStringLiteral("dvb"), QStringLiteral("tx heartbeat rejected (401); pairing lost"));
    // The heartbeat runs only while this screen has the board armed, so the
    // pairing's loss ends that transmission.
    boardAuthLost();
}

void StationScreenState::endTransmissionUnpaired()
{
    if (!m_shown || shuttingDown)
        return;
    pairingLost = true;
    showToast(pairingRejectedToast);
    // Without heartbeats the station can neither feed nor watch the board,
    // so the transmission ends here rather than at the board's dead-man.
    if (dvbPttDown || transmitting())
        run(releaseDvbPtt());
    else if (dvbTransmitting)
        run(stopDvbTransmission());
}

QCoro::Task<> StationScreenState::restoreDvbPreview()
{
    QPointer self(this);
    co_await ptt.waitForTeardown();
    if (!self || shuttingDown || !m_shown)
        co_return;
    if (!cameraOn || lifecycle != LifecycleState::resumed || camera.textureId())
        co_return;
    try {
        co_await camera.start(frontCamera);
    } catch (...) {
        if (self && !shuttingDown)
            showToast(previewNotRestoredToast);
    }
}

}  // namespace tolvex
