// The station screen's board connection on virtual time: rejections of the
// pairing, a slow secure store, reading the board again, the settings
// dialog's return, and the task manager started as a second process.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "board_sim.h"
#include "taskmanager/task_manager_args.h"

#include <QtTest>

#include <QDir>
#include <QFile>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// The simulated board of two tests listens here; the other tests use neighbouring loopback
// addresses of their own.
const QHostAddress simAddress(QStringLiteral("127.0.53.11"));
// boardRejectingThePairingDropsIt leaves the simulated board's uuid at its default and expects the
// pairing stored under this one to be forgotten, so the two have to match.
const QString simUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");
// Recognisable on purpose: bearer() looks for it among the request headers, and the task manager
// test searches the child's arguments and environment for it.
const QString token = QString(64, QLatin1Char('a'));
// Expected in state.message when DVB mode is on and the configured address does not answer; two of
// the tables below share it.
const QString reloadToast = QStringLiteral("Could not connect to the configured DVB board.");

// A board known without asking it; its control API is on `host`.
DvbDevice boardOn(const QString &host, const QString &uuid = simUuid)
{
    // The host goes in twice, as the board's own address and inside its control URL, so both point
    // at the same board. The uuid is what the stored pairing is keyed by.
    return DvbDevice::forTaskManager(uuid, QStringLiteral("Bench board"), host,
                                     QUrl(QStringLiteral("http://%1:8088/api/tx/").arg(host)));
}

// Writes the pairing to the secure store only; the screen state does not have it until
// applyBoardPairing() reads it back.
void storePairing(BoardStation &station, const QString &uuid)
{
    auto saved = finish(StationSettings::saveBoardPairing(
        station.secrets, uuid, SdrPairing{token, QStringLiteral("0123abcd"), QStringLiteral("station")}));
    // A failing QVERIFY here returns from this helper, not from the test: the test is marked
    // failed but runs on.
    QVERIFY(saved->value);
}

// Tells whether the state's DVB client would send the shared token to this board. It asks for the
// headers of the board's status URL and compares their values, not their names, so it works for
// pairings made by storePairing() and not for a token the simulator made up.
bool bearer(const StationScreenState &state, const DvbDevice &board)
{
    const QList<HttpHeader> headers = state.dvb.authHeaders(board.txStatus());
    return std::any_of(headers.begin(), headers.end(),
                       [](const HttpHeader &h) { return h.second == "Bearer " + token.toUtf8(); });
}

// A file that cannot be opened reads as an empty string, just like an empty one, so callers wait
// for the file to exist before they read it.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

// Qt Test runs a slot once for each row of its _data function. Each run builds a fresh
// BoardStation, so stored pairings, recorded calls and the clock do not carry over from one row to
// the next.
class StationBoardTest : public QObject {
    Q_OBJECT
private slots:
    void authLost_data();
    void authLost();
    void boardRejectingThePairingDropsIt();
    void slowPairingReadAppliesOnlyToItsBoard_data();
    void slowPairingReadAppliesOnlyToItsBoard();
    void reloadForgetsTheOldBoardsTransmission_data();
    void reloadForgetsTheOldBoardsTransmission();
    void settingsReturn_data();
    void settingsReturn();
    void settingsReturnWaitsForAnOpenInProgress();
    void dialogShowsTheReceiversPort_data();
    void dialogShowsTheReceiversPort();
    void settingsReturnStopsWhenTheScreenGoes();
    void taskManagerRunsAsASecondProgram();
    void lateExitLeavesTheNewerTaskManager();
    void taskManagerFallsBackToThePanel();
};

void StationBoardTest::authLost_data()
{
    QTest::addColumn<bool>("paired");
    QTest::addColumn<QString>("from");  // "board", "foreign", "readout", "none"
    QTest::addColumn<QString>("answering");  // the uuid of the board at the address
    // From here on the columns are expected results: heartbeats stopped, the pairing dropped from
    // the running state, and the stored copy deleted. They are separate because a pairing can be
    // dropped and yet stay in the store.
    QTest::addColumn<bool>("stopsHeartbeats");
    QTest::addColumn<bool>("drops");
    QTest::addColumn<bool>("forgets");  // the stored pairing

    const QString other = QStringLiteral("0b7c4d2e-1f3a-4b5c-8d6e-7f8091a2b3c4");
    // A loss reported for a host other than the current board's changes nothing.
    QTest::newRow("foreign host, paired") << true << "foreign" << simUuid << false << false << false;
    // Heartbeats stop even without a pairing, but nothing counts as lost because there was nothing
    // to lose.
    QTest::newRow("unpaired") << false << "board" << simUuid << true << false << false;
    QTest::newRow("paired") << true << "board" << simUuid << true << true << true;
    QTest::newRow("paired, host in capitals") << true << "BOARD" << simUuid << true << true << true;
    // The readout loop names no host, and its report is taken to be about the current board.
    QTest::newRow("paired, from the readout loop") << true << "readout" << simUuid << true << true << true;
    // Another board took the address: this board's pairing is not its to end.
    QTest::newRow("paired, another board there") << true << "board" << other << true << true << false;
}

void StationBoardTest::authLost()
{
    QFETCH(bool, paired);
    QFETCH(QString, from);
    QFETCH(QString, answering);
    QFETCH(bool, stopsHeartbeats);
    QFETCH(bool, drops);
    QFETCH(bool, forgets);

    BoardStation station;
    const QString host = QStringLiteral("127.0.53.12");
    sim::BoardSimOptions options;
    options.address = QHostAddress(host);
    options.udpPort = 0;
    options.uuid = answering;
    sim::BoardSim there(options, station.clock, station.clock);
    QString error;
    QVERIFY2(there.start(&error), qPrintable(error));
    // The board accepts the same token the station has stored, so the loss under test comes from
    // boardAuthLost() below and not from a refused readout.
    there.addPairing(QStringLiteral("station"), token);
    const DvbDevice board = boardOn(host);
    if (paired)
        storePairing(station, board.uuid());
    BoardState &state = *station.state;
    state.dvbDevice = board;
    // Reads the stored pairing and, if there is one, starts the monitor and the bearer header. It
    // succeeds in the unpaired row too; the checks that follow fix the starting point.
    QVERIFY(finish(state.applyBoardPairing())->value);
    QCOMPARE(state.pairing.has_value(), paired);
    QCOMPARE(bool(state.boardMonitor), paired);
    QCOMPARE(bearer(state, board), paired);
    // Clears what the setup recorded, so that the list holds just the calls boardAuthLost()
    // causes.
    state.calls.clear();

    if (from == "foreign")
        state.boardAuthLost(QStringLiteral("127.0.53.99"));
    else if (from == "readout")
        state.boardAuthLost();
    else
        state.boardAuthLost(from == "BOARD" ? board.host().toUpper() : board.host());
    // Lets queued work run first; otherwise the foreign-host row could pass merely because an
    // unwanted reaction had not happened yet.
    ScriptedHost::settle();

    QCOMPARE(state.calls.contains("stopTxHeartbeats"), stopsHeartbeats);
    // Pairing, monitor, client and bearer header have to go together. In the foreign-host row
    // paired is true and drops false, so all four stay; in the unpaired row all four are absent
    // while pairingLost remains false.
    QCOMPARE(state.pairing.has_value(), paired && !drops);
    QCOMPARE(state.pairingLost, drops);
    QCOMPARE(bool(state.boardMonitor), paired && !drops);
    QCOMPARE(bool(state.boardClient), paired && !drops);
    QCOMPARE(bearer(state, board), paired && !drops);
    // A dropped pairing is forgotten once the board at the address is seen
    // to be this one.
    const QString key = boardPairingSecretKey(board.uuid());
    // Waits until the board at the address has been asked who it is. Without this the row with
    // another board there would find the key still stored simply by looking too early.
    if (drops)
        QTRY_VERIFY(there.descriptionServer().answered() > 0);
    if (forgets) {
        QTRY_VERIFY(!station.secrets.inner.entries.contains(key));
    } else {
        ScriptedHost::settle();
        // With another board answering, the key must survive; in the unpaired row it never
        // existed, so the expected value is paired itself.
        QCOMPARE(station.secrets.inner.entries.contains(key), paired);
    }
}

// The real board forgets the pairing; the next readout finds out and the
// screen drops it too.
void StationBoardTest::boardRejectingThePairingDropsIt()
{
    BoardStation station;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.udpPort = 0;
    // The simulator runs on the station's virtual clock, so one advance() moves both.
    sim::BoardSim board(options, station.clock, station.clock);
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));
    // Called without a token, addPairing() returns the one the board will accept, and that is
    // stored for the station under the board's uuid.
    const QString boardToken = board.addPairing(QStringLiteral("station"));
    QVERIFY(finish(StationSettings::saveBoardPairing(
                       station.secrets, simUuid,
                       SdrPairing{boardToken, QStringLiteral("0123abcd"), QStringLiteral("station")}))
                ->value);
    BoardState &state = *station.state;
    // The board comes from the settings here, so reloadDvbDevice() goes the whole way: it loads
    // the device and then applies the stored pairing.
    state.settings.dvbtHost = simAddress.toString();
    state.settings.dvbtUuid = simUuid;
    QVERIFY(finish(state.reloadDvbDevice())->value);
    QVERIFY(state.dvbDevice && state.pairing);
    // The pairing has to work once before it is taken away; otherwise the later loss would not
    // show that the screen noticed a change.
    QTRY_VERIFY(state.boardReadoutSeen);
    QVERIFY(state.boardReadout);

    // A second client ends the pairing directly at the board. The screen's state is not told and
    // can learn of it only from its own next request.
    SdrBoardClient other(state.dvbDevice->txStatus(), station.clock);
    QVERIFY(finish(other.unpair(boardToken))->value);
    state.calls.clear();
    // Virtual time stands still until it is moved; one monitor period makes the next readout due,
    // and that readout meets the refusal.
    station.clock.advance(SdrBoardMonitor::period);
    QTRY_VERIFY(state.pairingLost);
    QVERIFY(!state.pairing);
    QVERIFY(!state.boardMonitor);
    QVERIFY(state.calls.contains("stopTxHeartbeats"));
    QTRY_VERIFY(!station.secrets.inner.entries.contains(boardPairingSecretKey(simUuid)));
}

void StationBoardTest::slowPairingReadAppliesOnlyToItsBoard_data()
{
    // What happens to the current device while the secure store is still reading the first board's
    // pairing.
    QTest::addColumn<QString>("meanwhile");  // "nothing", "replaced", "gone"
    QTest::addColumn<bool>("applied");
    QTest::newRow("board kept") << "nothing" << true;
    QTest::newRow("board replaced") << "replaced" << false;
    QTest::newRow("board gone") << "gone" << false;
}

void StationBoardTest::slowPairingReadAppliesOnlyToItsBoard()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, applied);

    BoardStation station;
    const DvbDevice first = boardOn(QStringLiteral("127.0.53.13"));
    storePairing(station, first.uuid());
    BoardState &state = *station.state;
    state.dvbDevice = first;
    // While holdReads is set, reads from the secure store wait for this completion, which leaves
    // applyBoardPairing() suspended half way.
    auto release = std::make_shared<Completion>();
    station.secrets.holdReads = release;
    auto applying = launch(state.applyBoardPairing());
    ScriptedHost::settle();
    QVERIFY(!applying->done);

    if (meanwhile == "replaced")
        state.dvbDevice = boardOn(QStringLiteral("127.0.53.14"), QStringLiteral("0e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e16"));
    else if (meanwhile == "gone")
        state.dvbDevice.reset();
    // Takes the hold away before letting the waiting read go on; `release` still owns the
    // completion, so it outlives the reset.
    station.secrets.holdReads.reset();
    release->finish();
    QTRY_VERIFY(applying->done);

    // The result counts only if the board it was read for is still the current one. After a
    // replacement the pairing must reach neither the new board's state nor, as the last check
    // shows, requests to the first.
    QCOMPARE(state.pairing.has_value(), applied);
    QCOMPARE(bool(state.boardMonitor), applied);
    QCOMPARE(bearer(state, first), applied);
}

void StationBoardTest::reloadForgetsTheOldBoardsTransmission_data()
{
    // `before` is the device the screen starts with and `host` the address then configured;
    // `forgets` says whether the old board's heartbeats and stop check are expected to be cleared.
    QTest::addColumn<QString>("before");  // "none", "sim", "other"
    QTest::addColumn<QString>("host");    // "", "sim", "down"
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<bool>("forgets");
    QTest::addColumn<QString>("toast");

    QTest::newRow("same board") << "sim" << "sim" << true << false << "";
    QTest::newRow("none to a board") << "none" << "sim" << true << true << "";
    QTest::newRow("board to none") << "sim" << "" << true << true << "";
    // The address is the same and only the uuid differs, which is enough to count as another
    // board.
    QTest::newRow("another uuid") << "other" << "sim" << true << true << "";
    QTest::newRow("unreachable, dvb") << "sim" << "down" << true << true << reloadToast;
    // There was no board before and there is none after, so nothing is forgotten, and outside DVB
    // mode an unreachable board raises no message.
    QTest::newRow("unreachable, repeater") << "none" << "down" << false << false << "";
}

void StationBoardTest::reloadForgetsTheOldBoardsTransmission()
{
    QFETCH(QString, before);
    QFETCH(QString, host);
    QFETCH(bool, dvbMode);
    QFETCH(bool, forgets);
    QFETCH(QString, toast);

    BoardStation station;
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.udpPort = 0;
    sim::BoardSim board(options, station.clock, station.clock);
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));
    BoardState &state = *station.state;
    state.settings.dvbtMode = dvbMode;
    state.settings.dvbtUuid = simUuid;
    state.settings.dvbtHost = simAddress.toString();
    if (before != "none")
        QVERIFY(finish(state.loadDvbDevice())->value);
    // Swaps in a device with the same address but a different uuid, so the reload can tell the two
    // apart by uuid alone.
    if (before == "other")
        state.dvbDevice = boardOn(simAddress.toString(), QStringLiteral("0e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e16"));
    // "down" is an address where this test starts no simulator; an empty host means no board is
    // configured.
    state.settings.dvbtHost = host == "sim" ? simAddress.toString() : host == "down" ? QStringLiteral("127.0.53.99") : "";
    state.calls.clear();

    // An unreachable board still gives a true result; the failure shows in the missing device and,
    // in DVB mode, in the message.
    QVERIFY(finish(state.reloadDvbDevice())->value);
    QCOMPARE(state.dvbDevice.has_value(), host == "sim");
    const QStringList forgot{"stopTxHeartbeats", "clearTxStopCheck"};
    QStringList expected{"loadDvbDevice"};
    // The clearing belongs between loading the device and applying the pairing. For "none to a
    // board" the list is loadDvbDevice, stopTxHeartbeats, clearTxStopCheck, applyBoardPairing; for
    // "same board" the middle two are absent.
    if (forgets)
        expected << forgot;
    expected << "applyBoardPairing";
    QCOMPARE(state.calls, expected);
    QCOMPARE(state.message.value_or(QString()), toast);
}

void StationBoardTest::settingsReturn_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<bool>("previewRestarted");

    // The calls made whatever was edited. Rows that need reception stopped put stopReceive between
    // the two lists, after the receiver is closed and before the device is loaded again.
    const QStringList head{"dialog", "setReceiveVolume", "closeDvbReceiver"};
    const QStringList tail{"loadDvbDevice", "applyBoardPairing", "openReceive"};
    const QString stopToast = QStringLiteral("Could not stop the previous receive stream.");
    QTest::newRow("closed unchanged") << false << "" << head + tail << "" << false;
    QTest::newRow("closed unchanged, dvb") << true << "" << head + tail << "" << false;
    QTest::newRow("repeater to dvb") << false << "mode" << head + QStringList{"stopReceive"} + tail << "" << false;
    QTest::newRow("dvb to repeater") << true << "mode" << head + QStringList{"stopReceive"} + tail << "" << false;
    // Board address and low latency matter to reception in DVB mode only: the same edits in
    // repeater mode leave stopReceive out. The toast appears because no board answers at the new
    // address.
    QTest::newRow("board address, dvb") << true << "host" << head + QStringList{"stopReceive"} + tail << reloadToast
                                        << false;
    QTest::newRow("board address, repeater") << false << "host" << head + tail << "" << false;
    QTest::newRow("low latency, dvb") << true << "lowLatency" << head + QStringList{"stopReceive"} + tail << ""
                                      << false;
    QTest::newRow("low latency, repeater") << false << "lowLatency" << head + tail << "" << false;
    // The new speaker is applied before the volume is set, so the order at the head of the list
    // changes too.
    QTest::newRow("speaker") << false << "speaker"
                             << QStringList{"dialog", "applySpeaker", "setReceiveVolume", "closeDvbReceiver"} + tail
                             << "" << false;
    // A camera change leaves the reception calls as they are and shows up as one more previewStart
    // at the host.
    QTest::newRow("camera") << false << "camera" << head + tail << "" << true;
    // A failed stop is reported but does not end the sequence: the device is still loaded and
    // reception opened again.
    QTest::newRow("stop fails") << false << "mode, stop fails" << head + QStringList{"stopReceive"} + tail
                                << stopToast << false;
    // A failing volume call neither shows a message nor holds up the later steps.
    QTest::newRow("volume fails") << false << "volume fails" << head + tail << "" << false;
}

void StationBoardTest::settingsReturn()
{
    QFETCH(bool, dvbMode);
    QFETCH(QString, edit);
    QFETCH(QStringList, calls);
    QFETCH(QString, toast);
    QFETCH(bool, previewRestarted);

    BoardStation station;
    BoardState &state = *station.state;
    state.settings.dvbtMode = dvbMode;
    // A preview has to be running before the dialog opens, so that a restart can be told from a
    // first start; the count is taken after it for the same reason.
    QVERIFY(finish(state.camera.start(true))->value);
    QVERIFY(state.camera.textureId());
    const qsizetype previews = station.host.methods().count("previewStart");
    // The edit "mode, stop fails" does two jobs: it matches here and also starts with "mode"
    // below, so the mode change calls for the very stop that then fails.
    if (edit.contains("stop fails"))
        state.failing << "stopReceive";
    if (edit == "volume fails")
        state.failing << "setReceiveVolume";
    // Plays the operator's part while the dialog is open. An edit that matches no branch, such as
    // "" or "volume fails", leaves the settings as they were.
    state.operatorEdits = [edit](StationSettings &settings) {
        if (edit.startsWith("mode"))
            settings.dvbtMode = !settings.dvbtMode;
        else if (edit == "host")
            settings.dvbtHost = QStringLiteral("127.0.53.98");
        else if (edit == "lowLatency")
            settings.dvbtLowLatency = !settings.dvbtLowLatency;
        else if (edit == "speaker")
            settings.speakerDevice = QStringLiteral("Headphones");
        else if (edit == "camera")
            settings.videoDevice = QStringLiteral("back");
    };

    auto editing = launch(state.editSettings());
    QTRY_VERIFY(editing->done);
    QVERIFY2(!editing->error, qPrintable(editing->errorText()));
    QCOMPARE(state.calls, calls);
    QCOMPARE(state.message.value_or(QString()), toast);
    QCOMPARE(station.host.methods().count("previewStart") - previews, previewRestarted ? 1 : 0);
}

void StationBoardTest::settingsReturnWaitsForAnOpenInProgress()
{
    BoardStation station;
    BoardState &state = *station.state;
    auto opening = std::make_shared<SharedCompletion>();
    // A set receiveOpening means an open is still under way. The dialog's return may set the
    // volume meanwhile but must not go on to closing the receiver, which is why the list below
    // ends at setReceiveVolume.
    state.receiveOpening = opening;
    auto editing = launch(state.editSettings());
    ScriptedHost::settle();
    QCOMPARE(state.calls, (QStringList{"dialog", "setReceiveVolume"}));
    // Cleared before it is finished, so that the resumed return no longer finds an open in
    // progress.
    state.receiveOpening.reset();
    opening->finish();
    QTRY_VERIFY(editing->done);
    QCOMPARE(state.calls.last(), QStringLiteral("openReceive"));
}

void StationBoardTest::dialogShowsTheReceiversPort_data()
{
    QTest::addColumn<std::optional<int>>("stored");
    QTest::addColumn<std::optional<int>>("reported");
    QTest::addColumn<std::optional<int>>("shown");
    // A port the receiver reports fills the gap when none is stored; in the next row a stored 1
    // wins over a reported 2.
    QTest::newRow("none stored") << std::optional<int>() << std::optional(2) << std::optional(2);
    QTest::newRow("stored port kept") << std::optional(1) << std::optional(2) << std::optional(1);
    QTest::newRow("receiver reports none") << std::optional<int>() << std::optional<int>() << std::optional<int>();
}

void StationBoardTest::dialogShowsTheReceiversPort()
{
    QFETCH(std::optional<int>, stored);
    QFETCH(std::optional<int>, reported);
    QFETCH(std::optional<int>, shown);

    BoardStation station;
    BoardState &state = *station.state;
    state.settings.dvbtMode = true;
    state.settings.dvbtRx = state.settings.dvbtRx.copyWith(stored);
    // A receiver made of plain functions: the status carries the reported port, and opening and
    // stopping do nothing.
    DvbReceiver::Operations operations;
    operations.readStatus = [reported]() -> QCoro::Task<DvbRxStatus> {
        DvbRxStatus status;
        status.rfPort = reported;
        co_return status;
    };
    operations.openStream = []() -> QCoro::Task<> { co_return; };
    operations.stopStream = []() -> QCoro::Task<> { co_return; };
    operations.isTransmitting = [] { return false; };
    state.dvbReceiver = std::make_unique<DvbReceiver>(operations);
    // One poll fills status(), from which the dialog can take the port.
    QVERIFY(finish(state.dvbReceiver->poll(station.clock.now()))->value);
    QVERIFY(state.dvbReceiver->status());
    // Starts at -1 rather than empty, so that the row expecting no port fails if the dialog
    // callback never runs.
    std::optional<int> seen = -1;
    state.operatorEdits = [&seen](StationSettings &settings) { seen = settings.dvbtRx.rfPort(); };

    QVERIFY(finish(state.editSettings())->value);
    QCOMPARE(seen, shown);
    QVERIFY(finish(state.dvbReceiver->close())->value);
}

void StationBoardTest::settingsReturnStopsWhenTheScreenGoes()
{
    BoardStation station;
    BoardState &state = *station.state;
    auto answer = std::make_shared<Completion>();
    // Keeps the dialog open while the screen is torn down, so that its answer arrives after the
    // shutdown has finished.
    state.holds["dialog"] = answer;
    auto editing = launch(state.editSettings());
    ScriptedHost::settle();
    state.teardown();
    // The shutdown's own steps mute and stop reception; only what the
    // dialog's return does afterwards matters here.
    QTRY_VERIFY(state.shutdownFinished());
    const QStringList beforeReturn = state.calls;
    answer->finish();
    QTRY_VERIFY(editing->done);
    // Nothing was added: the return stopped instead of setting the volume or opening reception on
    // a screen that is gone.
    QCOMPARE(state.calls, beforeReturn);
}

// The stand-in notes its folder, arguments and environment in "<pid>.args"
// and "<pid>.env" in the folder it starts in; after signal 15 it writes
// "<pid>.terminated" and ends once "<pid>.release" appears.
void StationBoardTest::taskManagerRunsAsASecondProgram()
{
    QTemporaryDir programFolder;
    const QString program = programFolder.filePath(QStringLiteral("tolvex"));
    QVERIFY(QFile::copy(QFINDTESTDATA("task-manager-stand-in"), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));

    BoardStation station;
    const DvbDevice board = boardOn(QStringLiteral("127.0.53.15"));
    storePairing(station, board.uuid());
    BoardState &state = *station.state;
    state.settings.dvbtMode = true;
    state.dvbDevice = board;
    QVERIFY(finish(state.applyBoardPairing())->value);
    // Makes sure the token is in use by the station; its absence from the child's arguments and
    // environment below would mean little otherwise.
    QVERIFY(bearer(state, board));
    state.taskManagerProgram = program;
    QCOMPARE(state.taskManagerTooltip(board), QStringLiteral("Board Task Manager"));

    state.openBoardTaskManager(board);
    QTRY_VERIFY(state.taskManagers.contains(board.uuid()));
    // The QPointer turns null when the process object is deleted, which is how the end of this
    // test sees that it was cleaned up.
    const QPointer<QProcess> process = state.taskManagers.value(board.uuid());
    QVERIFY(process);
    const QDir folder(programFolder.path());
    const QString pid = QString::number(process->processId());
    QTRY_VERIFY(QFile::exists(folder.filePath(pid + ".env")));
    QStringList args = readFile(folder.filePath(pid + ".args")).split('\n', Qt::SkipEmptyParts);
    // The first line is the folder the child started in, compared in canonical form because the
    // temporary path may contain links. Taking it off leaves just the arguments for the next
    // check.
    QCOMPARE(args.takeFirst(), QDir(programFolder.path()).canonicalPath());
    QCOMPARE(args, boardTaskManagerArgs(board));
    const QString environment = readFile(folder.filePath(pid + ".env"));
    // An unreadable file would come back empty and pass the token check below without proving
    // anything.
    QVERIFY(!environment.isEmpty());
    QVERIFY(!environment.contains(token));
    QVERIFY(!args.join(' ').contains(token));
    QVERIFY(state.taskManagerOpen(board));
    QCOMPARE(state.taskManagerTooltip(board), QStringLiteral("Close Board Task Manager"));

    // The second press sends signal 15 and forgets the process at once.
    state.openBoardTaskManager(board);
    QVERIFY(!state.taskManagers.contains(board.uuid()));
    QVERIFY(!state.taskManagerOpen(board));
    QTRY_VERIFY(QFile::exists(folder.filePath(pid + ".terminated")));
    QFile(folder.filePath(pid + ".release")).open(QIODevice::WriteOnly);
    QTRY_VERIFY(!process);
    QVERIFY(!state.panelBoard);
}

void StationBoardTest::lateExitLeavesTheNewerTaskManager()
{
    QTemporaryDir programFolder;
    const QString program = programFolder.filePath(QStringLiteral("tolvex"));
    QVERIFY(QFile::copy(QFINDTESTDATA("task-manager-stand-in"), program));
    QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::ExeOwner));
    const QDir folder(programFolder.path());

    BoardStation station;
    const DvbDevice board = boardOn(QStringLiteral("127.0.53.16"));
    BoardState &state = *station.state;
    state.dvbDevice = board;
    state.taskManagerProgram = program;

    state.openBoardTaskManager(board);
    QTRY_VERIFY(state.taskManagers.contains(board.uuid()));
    const QPointer<QProcess> old = state.taskManagers.value(board.uuid());
    const QString oldPid = QString::number(old->processId());
    QTRY_VERIFY(QFile::exists(folder.filePath(oldPid + ".env")));
    // The second press closes: the old process gets its signal but stays alive until its release
    // file appears, which leaves time to start another.
    state.openBoardTaskManager(board);
    QTRY_VERIFY(QFile::exists(folder.filePath(oldPid + ".terminated")));
    // The old one is still running when the new one starts.
    state.openBoardTaskManager(board);
    QTRY_VERIFY(state.taskManagers.contains(board.uuid()));
    const QPointer<QProcess> newer = state.taskManagers.value(board.uuid());
    QVERIFY(newer && newer != old);
    QVERIFY(old && old->state() == QProcess::Running);

    // The old process ends only now, with the newer one already registered under the same uuid.
    // Its exit may remove its own entry but not the newer one's.
    QFile(folder.filePath(oldPid + ".release")).open(QIODevice::WriteOnly);
    QTRY_VERIFY(!old);
    QCOMPARE(state.taskManagers.value(board.uuid()), newer);
    QCOMPARE(newer->state(), QProcess::Running);
    QVERIFY(state.taskManagerOpen(board));
    // Written before the closing press, so the newer process can end as soon as it gets the
    // signal; the wait after it keeps the folder in place until then.
    QFile(folder.filePath(QString::number(newer->processId()) + ".release")).open(QIODevice::WriteOnly);
    state.openBoardTaskManager(board);
    QTRY_VERIFY(!newer);
}

void StationBoardTest::taskManagerFallsBackToThePanel()
{
    BoardStation station;
    const DvbDevice board = boardOn(QStringLiteral("127.0.53.17"));
    BoardState &state = *station.state;
    state.dvbDevice = board;
    QTemporaryDir nowhere;
    // The folder "missing" does not exist in the fresh temporary folder, so the program cannot
    // start.
    state.taskManagerProgram = nowhere.filePath(QStringLiteral("missing/tolvex"));

    state.openBoardTaskManager(board);
    // The failed start falls back to the panel inside the screen, possibly a little later, hence
    // the wait. The panel then counts as an open task manager although no process is listed.
    QTRY_VERIFY(state.panelBoard.has_value());
    QCOMPARE(state.panelBoard->uuid(), board.uuid());
    QVERIFY(state.taskManagers.isEmpty());
    QVERIFY(state.taskManagerOpen(board));
    QCOMPARE(state.taskManagerTooltip(board), QStringLiteral("Close Board Task Manager"));

    // Another press closes the panel at once, as it would end a process, and does not try the
    // program again.
    state.openBoardTaskManager(board);
    QVERIFY(!state.panelBoard);
    QVERIFY(!state.taskManagerOpen(board));
}

QTEST_MAIN(StationBoardTest)
#include "tst_station_board.moc"
