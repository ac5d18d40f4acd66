#include "station_screen_state.h"

#include "foundation/process_start.h"
#include "settings/settings_dialog.h"
#include "taskmanager/task_manager_args.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>

namespace tolvex {

// The board connection: which board the screen talks to and with what
// pairing, what the settings dialog changed, and the board's task manager.

namespace {

const QString boardReloadToast = QStringLiteral("Could not connect to the configured DVB board.");
const QString stopReceiveToast = QStringLiteral("Could not stop the previous receive stream.");

QUrl descriptionUrl(const QString &host)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    url.setPort(8087);
    url.setPath(QStringLiteral("/device.json"));
    return url;
}

// The host whose token the control client uses and whose rejection drops
// the pairing.
QString controlHost(const DvbDevice &board) { return board.txStatus().host().toLower(); }

std::optional<QString> uuidOf(const std::optional<DvbDevice> &board)
{
    return board ? std::optional(board->uuid()) : std::nullopt;
}

// Forgets the stored pairing of `board` once the board at its address is
// seen to be that board still. Another board that took the address rejects
// a token it never issued, which says nothing of the pairing with this one;
// forgetting it would make the operator pair this board again. When the
// board cannot be read the entry stays: a stale one is dropped at the next
// rejection.
QCoro::Task<> forgetPairing(QPointer<StationScreenState> self, DvbDevice board)
{
    if (!self)
        co_return;
    std::optional<QString> there;
    try {
        const QUrl description = descriptionUrl(board.host());
        const DvbDevice found = co_await self->dvb.connect(description);
        there = found.uuid();
    } catch (...) {
    }
    if (!self || there != board.uuid())
        co_return;
    try {
        co_await StationSettings::clearBoardPairing(self->settings.secureStore(), board.uuid());
    } catch (...) {
        // The board no longer knows the pairing either way; a stale entry is
        // dropped again at the next rejection.
    }
}

}  // namespace

// Outside the dialog's callback, whose captures may go while this waits.
static QCoro::Task<QStringList> speakerNamesOf(QPointer<StationScreenState> state)
{
    if (!state)
        co_return QStringList();
    co_return co_await state->speakerNames();
}

QCoro::Task<> StationScreenState::loadDvbDevice()
{
    const QString host = settings.dvbtHost;
    if (host.isEmpty()) {
        dvbDevice.reset();
        co_return;
    }
    const QString uuid = settings.dvbtUuid;
    QPointer self(this);
    std::optional<DvbDevice> found;
    try {
        DvbDevice device = co_await dvb.connect(descriptionUrl(host));
        if (device.uuid() == uuid)
            found = std::move(device);
    } catch (...) {
    }
    if (!self)
        co_return;
    dvbDevice = std::move(found);
    if (!dvbDevice && dvbMode() && !shuttingDown)
        setMessage(boardReloadToast);
}

QCoro::Task<> StationScreenState::reloadDvbDevice()
{
    QPointer self(this);
    const std::optional<QString> before = uuidOf(dvbDevice);
    co_await loadDvbDevice();
    if (!self)
        co_return;
    if (uuidOf(dvbDevice) != before) {
        // Heartbeats and the stop check belong to the board that was.
        stopTxHeartbeats();
        clearTxStopCheck();
    }
    co_await applyBoardPairing();
}

QCoro::Task<> StationScreenState::applyBoardPairing()
{
    QPointer self(this);
    const quint64 generation = ++m_pairingGeneration;
    co_await stopBoardMonitor();
    if (!self)
        co_return;
    const std::optional<DvbDevice> board = dvbDevice;
    std::optional<SdrPairing> found;
    if (board) {
        try {
            found = co_await StationSettings::loadBoardPairing(settings.secureStore(), board->uuid());
        } catch (...) {
            found.reset();
        }
        if (!self)
            co_return;
    }
    // A slow read must not hand one board's pairing to another, nor undo
    // what a later application of the pairing has set up.
    if (shuttingDown || dvbDevice != board || generation != m_pairingGeneration)
        co_return;
    pairing = std::move(found);
    pairingLost = false;
    // The pairing read now is the one in force: a token kept for an earlier
    // transmission's stop must not be cleared from under it later, even when
    // it is the same token paired again.
    m_tokenKeptForStop.reset();
    if (board)
        dvb.setToken(controlHost(*board), pairing ? pairing->token : QString());
    if (pairing)
        dvb.setOnAuthLost([this](const QString &host) { boardAuthLost(host); });
    else
        dvb.setOnAuthLost(nullptr);
    if (board && pairing) {
        // Another application may have run while the store was read.
        co_await stopBoardMonitor();
        auto client = std::make_shared<SdrBoardClient>(sdrBoardOrigin(board->txStatus()), m_timers);
        boardClient = client;
        boardMonitor = std::make_unique<SdrBoardMonitor>(
            client, pairing->token,
            [this, madeFor = std::weak_ptr(client)](const std::optional<SdrBoardReadout> &readout) {
                onBoardReadout(madeFor, readout);
            },
            [this] { boardAuthLost(); }, m_clock, m_timers);
        boardMonitor->start();
    }
    rebuildIfShown();
}

void StationScreenState::onBoardReadout(const std::weak_ptr<SdrBoardClient> &madeFor,
                                        const std::optional<SdrBoardReadout> &readout)
{
    if (!m_shown || shuttingDown || !boardClient || boardClient != madeFor.lock())
        return;
    boardReadout = readout;
    boardReadoutSeen = true;
    emit rebuild();
}

QCoro::Task<> StationScreenState::stopBoardMonitor()
{
    if (std::unique_ptr<SdrBoardMonitor> monitor = std::move(boardMonitor)) {
        monitor->stop();
        // The monitor may be what called in here (its auth-lost callback); it
        // goes once that call has returned.
        QMetaObject::invokeMethod(
            this, [gone = std::shared_ptr<SdrBoardMonitor>(std::move(monitor))] {}, Qt::QueuedConnection);
    }
    if (std::shared_ptr<SdrBoardClient> client = std::exchange(boardClient, nullptr))
        client->close();
    boardReadout.reset();
    boardReadoutSeen = false;
    co_return;
}

void StationScreenState::boardAuthLost(std::optional<QString> host)
{
    const std::optional<DvbDevice> board = dvbDevice;
    // A rejection from a board that has been replaced meanwhile says nothing
    // about this one.
    if (host && (!board || host->toLower() != controlHost(*board)))
        return;
    // Whichever request hears the refusal first, the board takes no
    // heartbeat from this pairing any more: a transmission ends now.
    const bool transmission = transmitting() || dvbTransmitting || (dvbPttDown && pttBusy);
    stopTxHeartbeats();
    if (pairing) {
        run(stopBoardMonitor());
        const QString token = pairing->token;
        pairing.reset();
        if (board) {
            // The transmission's stop still carries the token that armed the
            // board: a board that refused one route may yet take it.
            if (transmission)
                m_tokenKeptForStop = KeptToken{controlHost(*board), token};
            else
                dvb.setToken(controlHost(*board), QString());
        }
        dvb.setOnAuthLost(nullptr);
        if (board)
            run(forgetPairing(QPointer(this), *board));
        if (m_shown && !shuttingDown) {
            pairingLost = true;
            emit rebuild();
        }
    }
    if (transmission)
        endTransmissionUnpaired();
}

QCoro::Task<> StationScreenState::runSettingsDialog()
{
    QPointer self(this);
    auto *dialog = new SettingsDialog(
        settings, [self] { return speakerNamesOf(self); },
        [self](double volume) {
            if (self)
                self->previewSpeakerVolume(volume);
        },
        dialogParent);
    dialog->setObjectName(QStringLiteral("settings-dialog"));
    auto closed = std::make_shared<Completion>();
    auto gone = std::make_shared<bool>(false);
    connect(dialog, &QDialog::finished, dialog, [closed] { closed->finish(); });
    // The screen may go, and the dialog with it, before the operator answers.
    connect(dialog, &QObject::destroyed, [closed, gone] {
        *gone = true;
        closed->finish();
    });
    const std::shared_ptr<PairingRequests> pairing = dialog->pairingRequests();
    dialog->open();
    co_await *closed;
    if (!*gone)
        dialog->deleteLater();
    // A pairing asked for in the dialog goes on after it closed; the board is
    // read again only once the board has answered, so a late pairing is
    // applied at once, and a late failure is told.
    co_await pairing->settled();
    if (self && pairing->lateFailure && m_shown && !shuttingDown) {
        setMessage(QStringLiteral("Board pairing did not finish: ") + *pairing->lateFailure);
        emit rebuild();
    }
}

QCoro::Task<> StationScreenState::editSettings()
{
    if (shuttingDown)
        co_return;
    QPointer self(this);
    const QString videoDevice = settings.videoDevice;
    const bool wasDvb = dvbMode();
    const QString host = settings.dvbtHost;
    const bool lowLatency = settings.dvbtLowLatency;
    const QString speaker = settings.speakerDevice;

    // The port the board's receiver works on now, so that the dialog shows it.
    if (!iqReceiver && dvbReceiver && dvbReceiver->status() && dvbReceiver->status()->rfPort
        && !settings.dvbtRx.rfPort())
        settings.dvbtRx = settings.dvbtRx.copyWith(dvbReceiver->status()->rfPort);

    co_await runSettingsDialog();
    if (!self || !m_shown || shuttingDown)
        co_return;
    if (settings.speakerDevice != speaker) {
        try {
            co_await applySpeaker();
        } catch (...) {
            // Reception is reopened below all the same; the speaker menu
            // still offers the choice.
        }
        if (!self)
            co_return;
    }
    try {
        co_await setReceiveVolume(receiveLevel);
    } catch (...) {
    }
    if (!self)
        co_return;
    if (const std::shared_ptr<SharedCompletion> opening = receiveOpening) {
        co_await *opening;
        if (!self)
            co_return;
    }
    if (!m_shown || shuttingDown)
        co_return;

    co_await closeDvbReceiver();
    if (!self)
        co_return;
    if (dvbMode() != wasDvb || (dvbMode() && (settings.dvbtHost != host || settings.dvbtLowLatency != lowLatency))) {
        try {
            co_await stopReceive();
        } catch (...) {
            if (self)
                setMessage(stopReceiveToast);
        }
        if (!self)
            co_return;
    }
    co_await reloadDvbDevice();
    if (!self || !m_shown || shuttingDown)
        co_return;
    emit rebuild();
    if (cameraOn && (settings.videoDevice != videoDevice || !camera.textureId())) {
        bool failed = false;
        try {
            co_await camera.start(frontCamera);
        } catch (...) {
            failed = true;
        }
        if (!self)
            co_return;
        if (failed) {
            setMessage(cameraToast);
            rebuildIfShown();
        }
    }
    co_await openReceive();
}

void StationScreenState::pressSettings() { run(editSettings()); }

void StationScreenState::openBoardTaskManager(const DvbDevice &board)
{
    if (shuttingDown)
        return;
    if (taskManagers.contains(board.uuid())) {
        const QPointer<QProcess> process = taskManagers.take(board.uuid());
        if (process && process->state() != QProcess::NotRunning)
            process->terminate();
        rebuildIfShown();
        return;
    }
    if (panelBoard && panelBoard->uuid() == board.uuid()) {
        panelBoard.reset();
        rebuildIfShown();
        return;
    }
    run(launchTaskManagerWindow(board));
}

bool StationScreenState::taskManagerOpen(const DvbDevice &board) const
{
    return (panelBoard && panelBoard->uuid() == board.uuid()) || taskManagers.contains(board.uuid());
}

QString StationScreenState::taskManagerTooltip(const DvbDevice &board) const
{
    return taskManagerOpen(board) ? QStringLiteral("Close Board Task Manager") : QStringLiteral("Board Task Manager");
}

QCoro::Task<> StationScreenState::launchTaskManagerWindow(DvbDevice board)
{
    QPointer self(this);
    const QString program = taskManagerProgram.isEmpty()
                                ? QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()
                                : taskManagerProgram;
    // Owned by the screen until it has ended, so it is never killed by
    // going out of scope; the pairing token is read by the task manager
    // itself and never passed.
    auto *process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(boardTaskManagerArgs(board));
    process->setWorkingDirectory(QFileInfo(program).absolutePath());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    const QString uuid = board.uuid();
    connect(process, &QProcess::finished, this, [this, uuid, process] { taskManagerEnded(uuid, process); });
    bool started = false;
    if (!program.isEmpty())
        started = co_await startProcess(*process);
    if (!self)
        co_return;
    if (!started) {
        process->deleteLater();
        if (m_shown) {
            panelBoard = std::move(board);
            emit rebuild();
        }
        co_return;
    }
    if (!m_shown || shuttingDown) {
        process->terminate();
        co_return;
    }
    // A process still running for the board (a second launch raced the
    // first) is not left without an owner's hand on it.
    if (const QPointer<QProcess> earlier = taskManagers.value(uuid); earlier && earlier != process)
        earlier->terminate();
    taskManagers.insert(uuid, process);
    emit rebuild();
}

void StationScreenState::taskManagerEnded(const QString &uuid, QProcess *process)
{
    // Only this very process: a newer one for the same board stays.
    if (m_shown && taskManagers.value(uuid) == process) {
        taskManagers.remove(uuid);
        emit rebuild();
    }
    process->deleteLater();
}

}  // namespace tolvex
