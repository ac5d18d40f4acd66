/*
 * Drives the DVB board side of the settings dialog against in-process board simulators and checks
 * the requests they receive, the entries left in a fake secret store and the texts on the panels.
 * A test starts its boards, writes preferences or a pairing, then loads the settings and builds a
 * state object from them; that order matters, because loading reads what is stored at that moment.
 * Boards, clients and states share one virtual clock, so a delayed reply or a long transmission
 * passes when the test advances it. Tasks are either awaited to their end or launched, which lets
 * a test look at the state halfway.
 */
#include <board/dvb_client.h>
#include <foundation/clock.h>
#include <foundation/settings.h>
#include <settings/dvb_board_panel.h>
#include <settings/sdr_pairing_panel.h>
#include <settings/sdr_pairing_panel_state.h>
#include <settings/settings_dialog.h>

#include <board_sim.h>

#include "fake_secure_store.h"
#include "settings_dialog_fixtures.h"
#include "task_outcome.h"

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using tolvex::test::awaitTask;

namespace {

// Each board gets its own loopback address, with last byte 41 for board 1 and 42 for board 2, so
// several can run at once even though their control servers share a port number.
QHostAddress simAddress(int n)
{
    return QHostAddress(QStringLiteral("127.0.11.%1").arg(40 + n));
}

// Must match the key StationSettings writes. With a wrong key the checks that an entry is absent
// would pass without proving anything; the last test waits for an entry to appear under this key
// and so pins the format.
QString pairingEntry(const QString &uuid)
{
    return QStringLiteral("tolvex.board.") + uuid + QStringLiteral(".pairing");
}

// Gives board n a stable identity. The number is padded to two digits so that the last uuid group
// keeps its twelve characters: n = 1 ends in 7e01 and is called Board A, n = 3 ends in 7e03 and is
// called Board C. The discovery rows use the same letters.
sim::BoardSimOptions boardOptions(int n)
{
    sim::BoardSimOptions options;
    options.address = simAddress(n);
    options.uuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e%1").arg(n, 2, 10, QLatin1Char('0'));
    options.friendlyName = QStringLiteral("Board %1").arg(QChar(u'A' + n - 1));
    options.udpPort = 0;
    return options;
}

Json authRequiredBody()
{
    return Json{{"ok", false}, {"auth_required", true}};
}

}  // namespace

// The board panel and the pairing panel against simulated boards on their own
// loopback addresses: what is sent, what is kept, and what the operator reads.
class TestDvbBoardPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared after m_dir, so at destruction the store goes before the directory it lives in.
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    FakeSecureStore m_secrets;
    // Not reset by init(), so tests rely on how far they advance it and not on an absolute time.
    VirtualClock m_clock;
    // Held by pointer because startBoard() hands out references, which must stay valid when a
    // later board makes the vector grow. Declared after the clock the boards run on, so they are
    // destroyed first.
    std::vector<std::unique_ptr<sim::BoardSim>> m_boards;

    // The reference is good until cleanup(). A failed start ends the whole run through qFatal,
    // since QVERIFY leaves with a plain return and cannot be used in a function that returns a
    // value.
    sim::BoardSim &startBoard(const sim::BoardSimOptions &options)
    {
        m_boards.push_back(std::make_unique<sim::BoardSim>(options, m_clock, m_clock));
        QString why;
        if (!m_boards.back()->start(&why))
            qFatal("board simulator: %s", qPrintable(why));
        return *m_boards.back();
    }
    // Paired earlier: the store holds a token the board knows.
    SdrPairing pairWith(sim::BoardSim &board)
    {
        // The board issues the token, so both sides hold the same one, and it is saved under the
        // uuid the board itself reports. The second field is made up and the name stays empty.
        const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0a1b2c3d"), {}};
        awaitTask(StationSettings::saveBoardPairing(m_secrets, board.options().uuid, pairing));
        return pairing;
    }
    // Takes in what the two stores hold now, so preferences such as dvbtUuid have to be applied
    // before this call.
    StationSettings loaded()
    {
        StationSettings s(*m_preferences, m_secrets);
        awaitTask(s.load());
        return s;
    }
    // Fetches the board's description through a throwaway client, so a faked discovery can answer
    // with devices parsed the normal way while the state under test stays untouched.
    DvbDevice described(sim::BoardSim &board)
    {
        DvbClient client(m_clock, m_clock);
        auto out = awaitTask(client.connect(board.descriptionUrl()));
        return out;
    }

private slots:
    // Qt Test runs this before every data row, not just once per function, so each row starts with
    // an empty directory and an empty secret store.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = JsonPreferencesStore::open(m_dir->path());
        m_secrets = FakeSecureStore();
        QVERIFY(m_preferences->apply({{QStringLiteral("callsign"), QStringLiteral("N0CALL")}}));
    }
    // Also runs after a row that failed. The boards must go here because the next row starts new
    // ones on the same addresses.
    void cleanup() { m_boards.clear(); }

    // The first two rows use the address of the board that is running, so code that quietly
    // stripped the port or the scheme would reach it and show up in its request lists. The row
    // called empty holds two blanks.
    void refusesABadAddressWithoutARequest_data()
    {
        QTest::addColumn<QString>("address");
        const QString host = simAddress(1).toString();
        QTest::newRow("with a port") << host + ":8087";
        QTest::newRow("a URL") << "http://" + host;
        QTest::newRow("IPv6") << "fe80::1";
        QTest::newRow("white space") << "a b";
        QTest::newRow("empty") << "  ";
    }
    void refusesABadAddressWithoutARequest()
    {
        QFETCH(QString, address);
        sim::BoardSim &board = startBoard(boardOptions(1));
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtMode = true;
        state.boardHost = address;
        awaitTask(state.connectBoard());
        QVERIFY(!state.connecting);
        QCOMPARE(state.errorLine().value_or(QString()), QStringLiteral("Enter a board IP address or hostname."));
        // Gives a stray request some real time to arrive; without the wait, the empty lists below
        // could just mean it was still on its way.
        QTest::qWait(20);
        QVERIFY(board.descriptionServer().requests().isEmpty());
        QVERIFY(board.controlServer().requests().isEmpty());
    }

    // The wanted board is the selected one, or the saved one when nothing is selected; if it is
    // not among the answers, the first answer is taken. In the third row A is selected and C is
    // saved, but the answers are B and C: the result is B, so the saved board does not step in for
    // a selected one that is missing.
    void discoverySelectsTheSelectedOrSavedBoard_data()
    {
        QTest::addColumn<QList<int>>("found");
        QTest::addColumn<int>("selected");  // connected before the search; 0 none
        QTest::addColumn<int>("saved");
        QTest::addColumn<int>("expected");
        QTest::newRow("[A,B], saved B") << QList<int>{1, 2} << 0 << 2 << 2;
        QTest::newRow("[A,B], nothing saved") << QList<int>{1, 2} << 0 << 0 << 1;
        QTest::newRow("A selected, [B,C]") << QList<int>{2, 3} << 1 << 3 << 2;
        QTest::newRow("C selected, [A,B,C], saved B") << QList<int>{1, 2, 3} << 3 << 2 << 3;
    }
    void discoverySelectsTheSelectedOrSavedBoard()
    {
        QFETCH(QList<int>, found);
        QFETCH(int, selected);
        QFETCH(int, saved);
        QFETCH(int, expected);
        QMap<int, sim::BoardSim *> boards;
        // All three boards run whatever the row finds, because the third row connects to A
        // although A does not answer the search. They are paired because reading the transmit
        // time-out needs a token the board accepts.
        for (int n : {1, 2, 3}) {
            boards[n] = &startBoard(boardOptions(n));
            pairWith(*boards[n]);
        }
        if (saved)
            QVERIFY(m_preferences->apply({{QStringLiteral("dvbtUuid"), boards[saved]->options().uuid}}));
        QList<DvbDevice> answers;
        for (int n : found)
            answers.append(described(*boards[n]));
        StationSettings live = loaded();
        SettingsDialogInputs inputs = quietInputs();
        // A coroutine lambda keeps its captures in the closure and not in the coroutine, so the
        // closure and answers must both outlive the search. They do, as the search is waited for
        // below.
        inputs.discoverBoards = [&]() -> QCoro::Task<QList<DvbDevice>> { co_return answers; };
        SettingsDialogState state(live, inputs, m_clock, m_clock);
        state.dvbtMode = true;
        if (selected) {
            state.boardHost = boards[selected]->host();
            awaitTask(state.connectBoard());
            QCOMPARE(state.device->uuid(), boards[selected]->options().uuid);
        }
        // launch() returns while the search is still under way, which makes the intermediate flag
        // and button text visible. An awaited task would show the end state alone.
        auto search = launch(state.discoverBoards());
        QVERIFY(state.discovering);
        QCOMPARE(state.mainActionText(), QStringLiteral("Connecting..."));
        QTRY_VERIFY(search->done);
        QVERIFY(!state.discovering);
        QVERIFY2(!state.errorLine(), qPrintable(state.errorLine().value_or(QString())));
        QCOMPARE(state.device->uuid(), boards[expected]->options().uuid);
        QCOMPARE(state.boardHost, boards[expected]->host());
        QCOMPARE(state.panelRows().discoveredBoards, found.size() >= 2);
        QVERIFY(state.txStatus);
        // Zero is a value read from the board and means no time-out; an empty optional would mean
        // that it could not be read, as with a rejected token.
        QCOMPARE(state.txTimeoutSeconds, std::optional<qint64>(0));
    }

    // An empty answer is not a failed search, yet the operator still gets a message, one that
    // points to entering the address by hand.
    void discoveryThatFindsNothingSaysSo()
    {
        StationSettings live = loaded();
        SettingsDialogInputs inputs = quietInputs();
        inputs.discoverBoards = []() -> QCoro::Task<QList<DvbDevice>> { co_return {}; };
        SettingsDialogState state(live, inputs, m_clock, m_clock);
        state.dvbtMode = true;
        awaitTask(state.discoverBoards());
        QCOMPARE(*state.errorLine(),
                 QStringLiteral("No DVB boards found. Enter the board IP address below to connect manually."));
    }

    // On air for 75 s: a one-minute time-out would stop it at once, and the
    // operator is told so; a longer one the board caps is reported.
    void timeoutChangesWhileOnAir()
    {
        // The deadman limit lies far above the 75 s the clock jumps. The cap of 1800 s is below
        // the 45 min (2700 s) asked for later, so the board has to store less than requested.
        sim::BoardSimOptions options = boardOptions(1);
        options.deadmanSec = 100000;
        options.maxTimeoutSec = 1800;
        sim::BoardSim &board = startBoard(options);
        const SdrPairing pairing = pairWith(board);
        StationSettings live = loaded();
        SettingsDialogInputs inputs = quietInputs();
        QStringList asked;
        bool answer = false;
        // Reads answer through a reference, so the test can decline the first question and accept
        // the second without building a new state.
        inputs.confirm = [&](QString title, QString text) -> QCoro::Task<bool> {
            asked.append(title + u'|' + text);
            co_return answer;
        };
        SettingsDialogState state(live, inputs, m_clock, m_clock);
        state.dvbtMode = true;
        awaitTask(state.connectBoard(board.host()));
        QCOMPARE(state.txTimeoutSeconds, std::optional<qint64>(0));
        QVERIFY(state.allowTimeoutOff);

        // Stands in for another program that starts the transmission. It is a separate client and
        // needs the token set by hand, since it shares nothing with the state's own client.
        DvbClient keyer(m_clock, m_clock);
        keyer.setToken(board.host(), pairing.token);
        awaitTask(keyer.startTx(*state.device, QStringLiteral("N0CALL"), DvbTxConfig(), false, -20, 0));
        QVERIFY(board.onAir());
        m_clock.advance(75s);
        // The status the state holds dates from before the transmission. Selecting the board again
        // reads it afresh, so the next change knows that the board is on air and for how long.
        awaitTask(state.selectBoard(*state.device));
        QVERIFY(state.txStatus->onAir);

        // Connecting has already used the tx_rf path to read the time-out. Clearing the list makes
        // the check below count just what the declined change sent, which must be nothing.
        board.controlServer().clearRequests();
        awaitTask(state.setTxTimeout(60));
        QCOMPARE(asked.takeFirst(), QStringLiteral("Change the time-out while on air?|The board applies the new "
                                                   "time-out (1 min) immediately. It has been on the air longer than "
                                                   "that, so transmission stops at once."));
        QCOMPARE(state.txTimeoutSeconds, std::optional<qint64>(0));
        // The key joins the seconds, the off flag and a counter. Declining leaves the first two as
        // they were, so the counter is the part that can make the key differ; a fresh state has 0
        // there.
        QCOMPARE(state.timeoutPickerKey(), QStringLiteral("dvb-tx-timeout-0-true-1"));
        QVERIFY(board.controlServer().requestsTo(QStringLiteral("/api/admin/tx_rf")).isEmpty());

        answer = true;
        awaitTask(state.setTxTimeout(45 * 60));
        QCOMPARE(asked.takeFirst(), QStringLiteral("Change the time-out while on air?|The board applies the new "
                                                   "time-out (45 min) immediately. If it is shorter than the time "
                                                   "already on the air, transmission stops at once."));
        // The state takes over what the board stored and not what was asked: 2700 s becomes 1800
        // s, reported as 30 min. That is still longer than the 75 s on air, so the transmission
        // goes on.
        QCOMPARE(state.txTimeoutSeconds, std::optional<qint64>(1800));
        QCOMPARE(board.maxTxSec(), 1800);
        QCOMPARE(state.txTimeoutMessage.value_or(QString()), QStringLiteral("The board stored 30 min instead."));
        QVERIFY(!state.settingTxTimeout);
        QVERIFY(board.onAir());

        awaitTask(state.stopDvbTx());
        QVERIFY(!board.onAir());
        QVERIFY(!state.txStatus->onAir);
        awaitTask(state.setDvbInhibit(true));
        QVERIFY(board.inhibited());
        QVERIFY(state.txStatus->inhibit);
    }

    // The fault covers the tx_rf path alone, so the description and the status still arrive and
    // the board stays connected. The 401 must remove the pairing in three places: the stored
    // entry, the client's token and the pairing panel, whose key gets a new number.
    void aRejectedTokenDropsThePairing()
    {
        sim::BoardSim &board = startBoard(boardOptions(1));
        pairWith(board);
        sim::Fault rejected;
        rejected.status = 401;
        rejected.body = QByteArray::fromStdString(authRequiredBody().dump());
        board.controlServer().setFault(QStringLiteral("/api/admin/tx_rf"), rejected);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtMode = true;
        awaitTask(state.connectBoard(board.host()));
        QVERIFY(state.device);
        QVERIFY(state.txStatus);
        QVERIFY(!state.txTimeoutSeconds);
        QCOMPARE(state.txTimeoutMessage.value_or(QString()),
                 QStringLiteral("The board no longer accepts this app. Pair it again above."));
        QVERIFY(!m_secrets.entries.contains(pairingEntry(board.options().uuid)));
        QCOMPARE(state.pairingPanelKey(), QStringLiteral("pair-") + board.options().uuid + QStringLiteral("-1"));
        QVERIFY(state.dvbClient.authHeaders(board.controlUrl(QStringLiteral("/api/tx/status"))).isEmpty());
    }

    // A board that asks for a code only once it is tried: the 403 brings up
    // the code field; the right code pairs and the pairing is stored.
    void pairsWithACode()
    {
        sim::BoardSimOptions options = boardOptions(1);
        options.pairingCode = QStringLiteral("246810");
        sim::BoardSim &board = startBoard(options);
        QList<std::optional<SdrPairing>> reported;
        SdrPairingPanelState panel(board.controlUrl(QStringLiteral("/api/tx/status")), options.uuid, m_secrets,
                                   m_clock, [&](const std::optional<SdrPairing> &p) { reported.append(p); });
        // Set by hand in place of refresh(), which would have learned from the board that a code
        // is needed. loading is cleared below for the same reason.
        SdrPairStatus status;  // read before the board's owner turned the code on
        status.pairing = true;
        panel.pairStatus = status;
        panel.loading = false;
        QVERIFY(!panel.showsCodeField());

        awaitTask(panel.pair());
        QCOMPARE(panel.errorText.value_or(QString()), QStringLiteral("Enter the pairing code."));
        QVERIFY(panel.showsCodeField());
        QCOMPARE(panel.codeNote(), QStringLiteral("Open http://%1:8088/pair in a browser on your network to see the "
                                                  "code")
                                       .arg(board.host()));

        // Five digits are refused by the panel itself. The list is emptied first because the
        // attempt above did reach the board.
        board.controlServer().clearRequests();
        panel.code = QStringLiteral("24681");
        awaitTask(panel.pair());
        QCOMPARE(*panel.errorText, QStringLiteral("Enter the 6-digit code from http://%1:8088/pair.").arg(board.host()));
        QVERIFY(board.controlServer().requests().isEmpty());

        // The blanks around the code must be trimmed before its length is checked and before it is
        // sent.
        panel.code = QStringLiteral(" 246810 ");
        panel.name = QStringLiteral("Shack PC");
        awaitTask(panel.pair());
        QVERIFY2(!panel.errorText, qPrintable(panel.errorText.value_or(QString())));
        QCOMPARE(panel.stateText(), QStringLiteral("Paired as Shack PC"));
        QVERIFY(panel.code.isEmpty());
        QCOMPARE(board.pairedDevices(), 1);
        // One report in all: neither the 403 nor the malformed code may call back, as no pairing
        // changed. unpair() adds the second report, with an empty value.
        QCOMPARE(reported.size(), 1);
        const auto stored = awaitTask(StationSettings::loadBoardPairing(m_secrets, options.uuid));
        QVERIFY(stored && *stored == *reported.first());

        awaitTask(panel.unpair());
        QCOMPARE(board.pairedDevices(), 0);
        QCOMPARE(panel.stateText(), QStringLiteral("Not paired"));
        QVERIFY(!m_secrets.entries.contains(pairingEntry(options.uuid)));
        QCOMPARE(reported.size(), 2);
        QVERIFY(!reported.last());
    }

    // Under 120 s the wait is given in seconds, from there on in minutes rounded up: 121 s is a
    // little over two minutes and reads 3 min, so the operator is never told to come back too
    // early.
    void tooManyWrongCodesSaysHowLongToWait_data()
    {
        QTest::addColumn<int>("lockout");
        QTest::addColumn<QString>("wait");
        QTest::newRow("90 s") << 90 << "90 s";
        QTest::newRow("121 s") << 121 << "3 min";
        QTest::newRow("600 s") << 600 << "10 min";
    }
    void tooManyWrongCodesSaysHowLongToWait()
    {
        QFETCH(int, lockout);
        QFETCH(QString, wait);
        sim::BoardSimOptions options = boardOptions(1);
        options.pairingCode = QStringLiteral("246810");
        // A single wrong code locks the board, so one attempt is enough. The virtual clock stands
        // still meanwhile, and the remaining time equals lockoutSec exactly.
        options.maxWrongCodes = 1;
        options.lockoutSec = lockout;
        sim::BoardSim &board = startBoard(options);
        SdrPairingPanelState panel(board.controlUrl(QStringLiteral("/")), options.uuid, m_secrets, m_clock, {});
        awaitTask(panel.refresh());
        QVERIFY(!panel.loading);
        QVERIFY(panel.showsCodeField());
        // Six digits, so the code passes the panel's own check and the refusal comes from the
        // board.
        panel.code = QStringLiteral("000000");
        awaitTask(panel.pair());
        QCOMPARE(panel.errorText.value_or(QString()), QStringLiteral("Too many wrong codes. Try again in ") + wait + u'.');
        QVERIFY(!panel.busy);
        QVERIFY(!m_secrets.entries.contains(pairingEntry(options.uuid)));
    }

    void aStoredPairingTheBoardForgotIsDropped()
    {
        sim::BoardSim &board = startBoard(boardOptions(1));
        // A token this board never issued, saved under its uuid. refresh() has to find out from
        // the board that it is unknown, then delete the entry and report the loss once.
        const SdrPairing forgotten{QString(64, u'f'), QStringLiteral("0a1b2c3d"), QStringLiteral("old")};
        awaitTask(StationSettings::saveBoardPairing(m_secrets, board.options().uuid, forgotten));
        int dropped = 0;
        SdrPairingPanelState panel(board.controlUrl(QStringLiteral("/")), board.options().uuid, m_secrets, m_clock,
                                   [&](const std::optional<SdrPairing> &p) { dropped += p ? 0 : 1; });
        awaitTask(panel.refresh());
        QCOMPARE(panel.stateText(), QStringLiteral("Not paired"));
        QCOMPARE(dropped, 1);
        QVERIFY(!m_secrets.entries.contains(pairingEntry(board.options().uuid)));
    }

    // Closing while a connect waits for the board: nothing changes after.
    void closingMidConnectChangesNothing()
    {
        sim::BoardSim &board = startBoard(boardOptions(1));
        sim::Fault slow;
        // Measured on the virtual clock: the reply is held until the test advances past 2 s, which
        // leaves room to close in between.
        slow.beforeHead = 2s;
        board.descriptionServer().setFault(QStringLiteral("/device.json"), slow);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        int changes = 0;
        state.onChanged = [&] { ++changes; };
        state.dvbtMode = true;
        auto connecting = launch(state.connectBoard(board.host()));
        // The request must have reached the board before close(), or the test would cover a
        // connect that never started.
        QTRY_COMPARE(board.descriptionServer().requests().size(), 1);
        state.close();
        // Taken after close(), so a notification from closing itself does not count. Releasing the
        // reply must then add none, and the connect must not go on to the control server.
        const int before = changes;
        m_clock.advance(3s);
        QTRY_VERIFY(connecting->done);
        QTest::qWait(20);
        QCOMPARE(changes, before);
        QVERIFY(!state.device);
        QVERIFY(!state.boardError);
        QVERIFY(board.controlServer().requests().isEmpty());
    }

    // A pairing that ends after the dialog closed is still stored, and the
    // closed dialog's client keeps no token from it.
    void aPairingAfterCloseIsStoredButLeavesTheDialogAlone()
    {
        sim::BoardSimOptions options = boardOptions(1);
        sim::BoardSim &board = startBoard(options);
        StationSettings live = loaded();
        live.dvbtMode = true;
        auto *dialog = new SettingsDialog(live, quietInputs(), {}, m_clock, m_clock);
        dialog->open();
        // The button can be visible and take a real click once the window is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        awaitTask(dialog->state().connectBoard(board.host()));
        QVERIFY(dialog->state().device);
        SdrPairingPanel *panel = dialog->boardPanel()->pairingPanel();
        QVERIFY(panel);
        // The panel first asks the board for its pairing status, and the pair button shows after
        // that answer.
        QTRY_VERIFY(!panel->state().loading);
        QCOMPARE(panel->state().stateText(), QStringLiteral("Not paired"));

        sim::Fault slow;
        slow.beforeHead = 2s;
        // Set after the connect, so the pairing request is the one held back.
        board.controlServer().setFault(QStringLiteral("/api/pair"), slow);
        auto *pair = panel->findChild<QPushButton *>(QStringLiteral("sdr-pair"));
        QVERIFY(pair && pair->isVisible() && pair->isEnabled());
        QTest::mouseClick(pair, Qt::LeftButton);
        QTRY_COMPARE(board.controlServer().requestsTo(QStringLiteral("/api/pair")).size(), 1);
        dialog->reject();
        // The panel is gone at once although its request is still waiting; the pairing therefore
        // has to finish without it.
        QVERIFY(!dialog->boardPanel()->pairingPanel());
        const QUrl status = dialog->state().device->txStatus();
        QVERIFY(dialog->state().dvbClient.authHeaders(status).isEmpty());
        m_clock.advance(3s);
        QTRY_VERIFY(m_secrets.entries.contains(pairingEntry(options.uuid)));
        QCOMPARE(board.pairedDevices(), 1);
        // Same check as before the reply. The token went to the store, where the next dialog can
        // find it, and not into this client.
        QVERIFY(dialog->state().dvbClient.authHeaders(status).isEmpty());
        delete dialog;
    }
};

// Builds a QApplication when the widgets module is in use, which the dialog test needs. The moc
// output follows because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDvbBoardPanel)
#include "tst_dvb_board_panel.moc"
