// The settings dialog opened from the station screen by a click on its
// settings button, in both modes: the dialog shows over the screen, and when
// it closes the screen reads the board again and reopens reception; a saved
// callsign reaches the screen's header.

#include "station_board_fixtures.h"

#include "board_sim.h"

#include "app_entry.h"
#include "settings/settings_dialog.h"
#include "station/station_screen.h"

#include <QtTest>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// A failed QVERIFY returns only from this helper. The test is marked as failed, but the caller
// carries on with its next line.
void saveScreenshot(QWidget &widget, const QString &name)
{
    QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
    QVERIFY(widget.grab().save(QDir(QStringLiteral(SCREENSHOT_DIR)).filePath(name)));
}

}  // namespace

// Each test keeps a plain pointer to the state before moving it into the screen, since
// station.state is null afterwards. The state records its steps by name in calls; a test clears
// that list just before the action it studies, so that steps from loading are not mistaken for its
// effects.
class StationSettingsX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { applyStationThemeToApplication(); }
    void settingsButtonOpensTheDialog_data();
    void settingsButtonOpensTheDialog();
    void screenGoingAwayTakesTheDialog();
    void aPairingThatFailsAfterTheDialogClosedIsTold();
};

void StationSettingsX11Test::settingsButtonOpensTheDialog_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::addColumn<QString>("callsign");  // typed and saved; empty: cancelled
    // Typed in lower case on purpose: the saved callsign has to come out as K1ABC.
    QTest::newRow("repeater, saved") << false << "k1abc";
    QTest::newRow("dvb, cancelled") << true << "";
}

void StationSettingsX11Test::settingsButtonOpensTheDialog()
{
    QFETCH(bool, dvbMode);
    QFETCH(QString, callsign);

    BoardStation station;
    QVERIFY(station.preferences->set(QStringLiteral("dvbtMode"), dvbMode));
    QVERIFY(station.preferences->set(QStringLiteral("callsign"), QStringLiteral("DL1ABC")));
    BoardState *state = station.state.get();
    state->realDialog = true;
    auto screen = std::make_unique<StationScreen>(std::move(station.state), StationScreen::VideoViewFactory{});
    screen->resize(1100, 820);
    screen->show();
    QTRY_VERIFY(state->loaded);
    state->calls.clear();

    auto *button = screen->findChild<QToolButton *>(QStringLiteral("settings-button"));
    QVERIFY(button && button->isVisible());
    QTest::mouseClick(button, Qt::LeftButton);
    SettingsDialog *dialog = nullptr;
    // The lookup is repeated on each turn of the wait, and dialog is assigned inside the
    // condition, so it is set once the wait succeeds.
    QTRY_VERIFY((dialog = screen->findChild<SettingsDialog *>()) && dialog->isVisible());
    // The dialog is deleted after it closes, which would leave the plain pointer dangling; this
    // one turns null and so shows that it has gone.
    QPointer<SettingsDialog> open(dialog);
    QCOMPARE(dialog->parentWidget(), screen.get());
    QCOMPARE(dialog->state().dvbtMode, dvbMode);
    QTest::qWait(100);
    saveScreenshot(*dialog, dvbMode ? QStringLiteral("station-settings-dvb.png")
                                    : QStringLiteral("station-settings-repeater.png"));
    // Nothing is closed while the dialog is open.
    QVERIFY(state->calls.isEmpty());

    if (callsign.isEmpty()) {
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("settings-cancel")), Qt::LeftButton);
    } else {
        QLineEdit *field = dialog->field(SettingsTextField::callsign);
        // Without the selection the typed letters would be added to DL1ABC instead of replacing
        // it.
        field->selectAll();
        QTest::keyClicks(field, callsign);
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("settings-save")), Qt::LeftButton);
    }
    // This is the last step of the return, so once it is there the list is complete. The
    // comparison below then also catches a step that is extra, repeated or out of order.
    QTRY_VERIFY(state->calls.contains(QStringLiteral("openReceive")));
    QTRY_VERIFY(!open);
    const QStringList expected{"setReceiveVolume", "closeDvbReceiver", "loadDvbDevice", "applyBoardPairing",
                               "openReceive"};
    QCOMPARE(state->calls, expected);
    // Cancelling leaves DL1ABC in place; saving k1abc gives K1ABC, in the settings and in the
    // header alike.
    const QString shown = callsign.isEmpty() ? QStringLiteral("DL1ABC") : callsign.toUpper();
    QCOMPARE(state->settings.callsign, shown);
    QTRY_COMPARE(screen->findChild<QLabel *>(QStringLiteral("station-callsign"))->text(), shown);
    saveScreenshot(*screen, dvbMode ? QStringLiteral("station-after-settings-dvb.png")
                                    : QStringLiteral("station-after-settings-repeater.png"));

    // The screen would be destroyed at the end of the scope anyway. Doing it here lets its
    // shutdown run while the station's host and preferences still exist.
    screen.reset();
    ScriptedHost::settle(50);
}

// The window closes while the operator is still in the dialog: the dialog
// goes with the screen and nothing of the return runs.
void StationSettingsX11Test::screenGoingAwayTakesTheDialog()
{
    BoardStation station;
    BoardState *state = station.state.get();
    state->realDialog = true;
    auto screen = std::make_unique<StationScreen>(std::move(station.state), StationScreen::VideoViewFactory{});
    screen->resize(1100, 820);
    screen->show();
    QTRY_VERIFY(state->loaded);
    state->calls.clear();
    QTest::mouseClick(screen->findChild<QToolButton *>(QStringLiteral("settings-button")), Qt::LeftButton);
    QPointer<SettingsDialog> dialog;
    QTRY_VERIFY((dialog = screen->findChild<SettingsDialog *>()) && dialog->isVisible());

    QPointer<StationScreenState> alive(state);
    QStringList calls;
    // The list is copied as the shutdown ends, because it belongs to the state and is gone once
    // the state is deleted.
    connect(state, &StationScreenState::shutdownEnded, this, [&calls, state] { calls = state->calls; });
    screen.reset();
    // The dialog is a child of the screen, so it must be gone as soon as reset() returns. The
    // state ends on its own time, which is why the next line waits.
    QVERIFY(!dialog);
    QTRY_VERIFY(!alive);
    QVERIFY(!calls.contains(QStringLiteral("loadDvbDevice")));
    QVERIFY(!calls.contains(QStringLiteral("openReceive")));
}

// The operator presses Pair and closes the dialog; the board reads the
// request and never answers. The station reads the board again only once the
// request has ended, and then says that the pairing did not finish.
void StationSettingsX11Test::aPairingThatFailsAfterTheDialogClosedIsTold()
{
    SteadyClock boardClock;
    sim::BoardSimOptions options;
    options.address = QHostAddress(QStringLiteral("127.0.11.34"));
    options.udpPort = 0;
    // The clock and the board are declared before the station and the screen, so they outlive
    // both. The host and uuid saved below lead the station to this board.
    sim::BoardSim board(options, boardClock, boardClock);
    QString why;
    QVERIFY2(board.start(&why), qPrintable(why));

    BoardStation station;
    QVERIFY(station.preferences->set(QStringLiteral("dvbtMode"), true));
    QVERIFY(station.preferences->set(QStringLiteral("dvbtHost"), board.host()));
    QVERIFY(station.preferences->set(QStringLiteral("dvbtUuid"), options.uuid));
    BoardState *state = station.state.get();
    state->realDialog = true;
    auto screen = std::make_unique<StationScreen>(std::move(station.state), StationScreen::VideoViewFactory{});
    screen->resize(1100, 820);
    screen->show();
    QTRY_VERIFY(state->loaded);
    QTRY_VERIFY(state->dvbDevice);

    QTest::mouseClick(screen->findChild<QToolButton *>(QStringLiteral("settings-button")), Qt::LeftButton);
    QPointer<SettingsDialog> dialog;
    QTRY_VERIFY((dialog = screen->findChild<SettingsDialog *>()) && dialog->isVisible());
    QPushButton *pair = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((pair = dialog->findChild<QPushButton *>(QStringLiteral("sdr-pair"))) && pair->isVisible()
                                 && pair->isEnabled(),
                             20000);
    // The board goes silent only once the button can be pressed, so that everything up to the
    // pairing request still gets its answers.
    board.controlServer().setSilent(true);
    // A failed check returns from the test early; the guard lets the board speak again on that
    // path too, while the board still exists.
    auto speak = qScopeGuard([&board] { board.controlServer().setSilent(false); });
    QTest::mouseClick(pair, Qt::LeftButton);
    // The disabled button shows that the pairing has begun. Only then is the dialog closed, so the
    // request is still open behind it.
    QTRY_VERIFY(!pair->isEnabled());
    state->calls.clear();
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("settings-cancel")), Qt::LeftButton);
    QTRY_VERIFY(!dialog);

    // Gives a reading of the board that came too early time to show itself; checked at once, its
    // absence would prove little.
    QTest::qWait(500);
    QVERIFY(!state->calls.contains(QStringLiteral("loadDvbDevice")));
    // The request has to run into its own time limit before this message can appear, so the wait
    // is far longer than the usual one.
    QTRY_COMPARE_WITH_TIMEOUT(state->message.value_or(QString()),
                              QStringLiteral("Board pairing did not finish: The board did not answer."), 20000);
    // The steps that follow a closed dialog still run after the failure, through to reopening
    // reception.
    QTRY_VERIFY(state->calls.contains(QStringLiteral("openReceive")));
    QVERIFY(!state->pairing);

    screen.reset();
    ScriptedHost::settle(50);
}

QTEST_MAIN(StationSettingsX11Test)
#include "tst_station_settings_x11.moc"
