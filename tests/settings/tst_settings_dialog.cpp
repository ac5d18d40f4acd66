/*
 * Operates the settings dialog as a user would and checks what the widgets show, what the dialog's
 * working state holds and what reaches the live settings. For each test init() builds a new chain:
 * a temporary folder, preferences stored in it, a secure store whose gate can hold a save, and
 * settings loaded from both. The dialog edits copies visible through dialog.state(), so m_live has
 * to stay as it was until a save has finished. Tests set up m_live before they construct the
 * dialog, which takes its starting values from it.
 */
#include <foundation/clock.h>
#include <foundation/settings.h>
#include <settings/settings_dialog.h>

#include "fake_secure_store.h"
#include "settings_dialog_fixtures.h"
#include "task_outcome.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace tolvex;
using namespace tolvex::testing;
using tolvex::test::awaitTask;

namespace {

// The secure store entry that receives the stream key on saving; the save test reads it back under
// this name.
const QString keyEntry = QStringLiteral("tolvex.prototype.streamKey");

// Searches the whole widget tree below parent. A missing name ends the process with that name in
// the message, so callers may use the result without a null check. QVERIFY cannot serve here,
// because it returns without a value.
template <typename T>
T *child(QWidget &parent, const QString &name)
{
    T *found = parent.findChild<T *>(name);
    if (!found)
        qFatal("no child %s", qPrintable(name));
    return found;
}

}  // namespace

// The dialog's widgets as the operator uses them.
class TestSettingsDialog : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    std::unique_ptr<HeldSecureStore> m_held;
    // Passed for both clock parameters of the dialog. No test here moves it forward, so nothing
    // may depend on time passing.
    VirtualClock m_clock;
    // Declared last and so destroyed first, while the two stores it was built on still exist.
    std::unique_ptr<StationSettings> m_live;

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = JsonPreferencesStore::open(m_dir->path());
        // The old settings must go before the secure store they were built on is replaced in the
        // next line.
        m_live.reset();
        m_held = std::make_unique<HeldSecureStore>();
        m_live = std::make_unique<StationSettings>(*m_preferences, *m_held);
        awaitTask(m_live->load());
        // Set after loading and in memory alone, so the tests can tell an untouched callsign from
        // a saved one.
        m_live->callsign = QStringLiteral("N0OLD");
    }

    void cannotBeDismissedWhileSaving()
    {
        SettingsDialog dialog(*m_live, quietInputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *callsign = child<QLineEdit>(dialog, "callsign");
        callsign->selectAll();
        // Typed with blanks and in lower case to show that saving cleans it: " k1abc " ends up as
        // "K1ABC".
        QTest::keyClicks(callsign, QStringLiteral(" k1abc "));
        child<QLineEdit>(dialog, "stream-key")->setText(QString());
        QTest::keyClicks(child<QLineEdit>(dialog, "stream-key"), QStringLiteral("new-key"));
        auto *save = child<QPushButton>(dialog, "settings-save");
        QTest::mouseClick(save, Qt::LeftButton);
        // The save is now waiting for the secure store's gate, so the dialog stays in this state
        // for as long as the checks below need.
        QVERIFY(dialog.state().saving);
        QCOMPARE(save->text(), QStringLiteral("Saving..."));
        QVERIFY(!save->isEnabled());
        QVERIFY(!child<QPushButton>(dialog, "settings-cancel")->isEnabled());
        QVERIFY(!callsign->isEnabled());
        QVERIFY(!child<QComboBox>(dialog, "callsignColor")->isEnabled());
        // Sending diagnostics stays possible during a save, since it does not change the settings
        // being written.
        QVERIFY(child<QPushButton>(dialog, "send-diagnostics")->isEnabled());

        // Escape and close() are separate ways out and both have to be refused. If either worked,
        // the dialog could vanish with the save half done.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.close());
        QVERIFY(dialog.isVisible());
        // The live settings still have the old callsign: they change once the secure store has
        // accepted the key, not when Save is pressed.
        QCOMPARE(m_live->callsign, QStringLiteral("N0OLD"));

        // Lets the store answer. The rest of the save may need the event loop, hence the retrying
        // check.
        m_held->gate.succeed(true);
        QTRY_VERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(m_live->callsign, QStringLiteral("K1ABC"));
        QCOMPARE(m_held->inner.entries.value(keyEntry), QStringLiteral("new-key"));
    }

    void escapeDiscardsEveryEdit()
    {
        SettingsDialog dialog(*m_live, quietInputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::keyClicks(child<QLineEdit>(dialog, "callsign"), QStringLiteral("X"));
        // Moves the working speed from 25 to 26. After Escape the live value must still read 25.
        QTest::mouseClick(child<QToolButton>(dialog, "wpm-plus"), Qt::LeftButton);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(m_live->callsign, QStringLiteral("N0OLD"));
        QCOMPARE(m_live->wpm, 25);
        QVERIFY(!dialog.state().isOpen());
    }

    void rowsFollowTheRadioSource()
    {
        // 10 WPM is the lower limit, so the speed buttons can be checked at their end stop further
        // down.
        m_live->wpm = 10;
        SettingsDialog dialog(*m_live, quietInputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *key = child<QLineEdit>(dialog, "stream-key");
        auto *panel = child<QFrame>(dialog, "dvb-board-panel");
        auto *lowLatency = child<QCheckBox>(dialog, "repeater-low-latency-tx");
        QVERIFY(key->isVisible());
        QVERIFY(!panel->isVisible());
        QVERIFY(lowLatency->isVisible());

        auto *source = child<QComboBox>(dialog, "radio-source");
        // Emits the signal that Qt sends when a user picks an entry. This runs the dialog's
        // handler but does not itself move the combo box to that entry.
        source->activated(1);
        QVERIFY(!key->isVisible());
        QVERIFY(panel->isVisible());
        QVERIFY(!lowLatency->isVisible());
        QVERIFY(!child<QComboBox>(dialog, "repeater-quality")->isVisible());
        // No board is connected, so the save is refused with a message and the dialog stays open
        // for the checks that follow.
        QTest::mouseClick(child<QPushButton>(dialog, "settings-save"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(dialog, "settings-error")->text(),
                 QStringLiteral("Connect to the selected DVB board before saving."));

        // Morse speed stops at its ends.
        QVERIFY(!child<QToolButton>(dialog, "wpm-minus")->isEnabled());
        // One step takes the speed from 10 to 11, off the lower limit, and that enables the minus
        // button again.
        QTest::mouseClick(child<QToolButton>(dialog, "wpm-plus"), Qt::LeftButton);
        QCOMPARE(child<QLabel>(dialog, "wpm")->text(), QStringLiteral("11 WPM"));
        QVERIFY(child<QToolButton>(dialog, "wpm-minus")->isEnabled());
    }

    // The panel's editors work on the working copies: the channel menu, the
    // RTL-SDR radio source and the bandwidth it caps.
    void boardPanelEditorsFollowTheOperator()
    {
        m_live->dvbtMode = true;
        // Starts wider than the RTL-SDR source allows, so that the later change of source has
        // something to cut.
        m_live->dvbtRx = DvbIqReceive({.bandwidthMhz = 6});
        SettingsDialog dialog(*m_live, quietInputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *frequency = child<QLineEdit>(dialog, "dvb-tx-frequency");
        QVERIFY(frequency->isVisible());
        QCOMPARE(frequency->text(), QStringLiteral("435.250"));
        QMenu *channels = child<QToolButton>(dialog, "dvb-tx-channels")->menu();
        QCOMPARE(channels->actions().last()->text(), QStringLiteral("Upper 437.750 MHz"));
        // Choosing a channel has to update both the text field and the working configuration,
        // which are checked one after the other.
        channels->actions().last()->trigger();
        QCOMPARE(frequency->text(), QStringLiteral("437.750"));
        QCOMPARE(dialog.state().txConfig.frequencyMhz(), 437.75);

        frequency->selectAll();
        QTest::keyClicks(frequency, QStringLiteral("nan"));
        QCOMPARE(dialog.state().txConfig.frequencyMhz(), 437.75);
        QTest::mouseClick(child<QPushButton>(dialog, "settings-save"), Qt::LeftButton);
        QCOMPARE(dialog.state().fieldErrors.value(SettingsTextField::frequency), QStringLiteral("Enter 70-6000 MHz."));

        auto *capacity = child<QLabel>(dialog, "dvb-tx-capacity");
        QCOMPARE(capacity->text(), QStringLiteral("Channel capacity 2011 kbps; the selected profile needs about 995 kbps."));
        // Index 0 is 1 MHz in the bandwidth list and 1/2 in the FEC list. Together they push the
        // capacity below what the profile needs, and a warning is added to the end of the capacity
        // line.
        child<QComboBox>(dialog, "dvb-tx-bandwidth")->activated(0);
        child<QComboBox>(dialog, "dvb-tx-fec")->activated(0);
        QCOMPARE(dialog.state().txConfig.bandwidthMhz(), 1.0);
        QCOMPARE(dialog.state().txConfig.fecRate(), QStringLiteral("1/2"));
        QVERIFY(capacity->text().endsWith(" Choose a lower profile or a faster mode, or the picture will break up."));

        auto *source = child<QComboBox>(dialog, "radio-source");
        // Entry 2 is the RTL-SDR source. It hides the transmit fields, cuts the receive bandwidth
        // from 6 to 2 MHz and shortens the bandwidth list to three entries, so the list cannot
        // offer a width the state would refuse.
        source->activated(2);
        QVERIFY(!frequency->isVisible());
        QVERIFY(child<QLineEdit>(dialog, "dvb-rtl-device")->isVisible());
        QCOMPARE(dialog.state().rxBandwidthMhz, 2.0);
        QCOMPARE(child<QComboBox>(dialog, "dvb-rx-bandwidth")->count(), 3);
        QCOMPARE(child<QComboBox>(dialog, "dvb-rx-bandwidth")->currentText(), QStringLiteral("2 MHz"));
        // Going back to the board brings its fields back and sets the receive source to automatic.
        source->activated(1);
        QVERIFY(frequency->isVisible());
        QCOMPARE(dialog.state().rxSource, DvbRxSource::automatic);
        QVERIFY(child<QWidget>(dialog, "settings-rx-port")->isVisible());
        QTest::mouseClick(child<QToolButton>(dialog, "settings-rx-port-2"), Qt::LeftButton);
        QCOMPARE(dialog.state().rxPort, std::optional<int>(2));
        QTest::mouseClick(child<QToolButton>(dialog, "settings-rx-port-2"), Qt::LeftButton);
        QCOMPARE(dialog.state().rxPort, std::optional<int>(2));  // one segment stays chosen
        QVERIFY(child<QToolButton>(dialog, "settings-rx-port-2")->isChecked());
    }

    // The dialog is not opened here: echo mode and tool tip can be read without a window. The tip
    // names what the next click will do, so it changes together with the mode.
    void showsAndHidesTheStreamKey()
    {
        SettingsDialog dialog(*m_live, quietInputs(), {}, m_clock, m_clock);
        auto *key = child<QLineEdit>(dialog, "stream-key");
        auto *eye = dialog.findChild<QAction *>(QStringLiteral("stream-key-visibility"));
        QVERIFY(eye);
        QCOMPARE(key->echoMode(), QLineEdit::Password);
        QCOMPARE(eye->toolTip(), QStringLiteral("Show stream key"));
        eye->trigger();
        QCOMPARE(key->echoMode(), QLineEdit::Normal);
        QCOMPARE(eye->toolTip(), QStringLiteral("Hide stream key"));
    }

    void aFailedDiagnosticsCollectionIsShownAndRecorded()
    {
        SettingsDialogLaunchers launchers;
        Gate<CollectedDiagnostics> collecting;
        // The collection waits on the gate, which keeps the button in its busy state long enough
        // to check its text.
        launchers.collectDiagnostics = [&](const StationSettings &, BoardHeaders) { return collecting.wait(); };
        SettingsDialog dialog(*m_live, quietInputs(), launchers, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *send = child<QPushButton>(dialog, "send-diagnostics");
        QTest::mouseClick(send, Qt::LeftButton);
        QCOMPARE(send->text(), QStringLiteral("Collecting diagnostics..."));
        QVERIFY(!send->isEnabled());
        // The text of the exception becomes the second half of the message shown to the operator.
        collecting.fail(StateError(QStringLiteral("The log folder cannot be read.")));
        QTRY_VERIFY(send->isEnabled());
        QCOMPARE(send->text(), QStringLiteral("Send diagnostics"));
        QCOMPARE(child<QLabel>(dialog, "settings-error")->text(),
                 QStringLiteral("Could not collect diagnostics: The log folder cannot be read."));
    }

    void photoUploadAsksForTheKeyInDvbMode()
    {
        m_live->dvbtMode = true;
        SettingsDialogLaunchers launchers;
        PhotoUploadActions photo;
        // Answers that there is no key, which makes the upload dialog show its notice and the
        // button that leads to the key field.
        photo.hasStreamKey = []() -> QCoro::Task<bool> { co_return false; };
        photo.pick = [](QWidget *) -> QCoro::Task<std::optional<QByteArray>> { co_return std::nullopt; };
        photo.prepare = [](QByteArray) -> QCoro::Task<PhotoUploadImage> { co_return PhotoUploadImage{}; };
        photo.upload = [](auto, auto, auto) -> QCoro::Task<PhotoUploadSuccess> { co_return PhotoUploadSuccess{}; };
        photo.open = [](const QUrl &) {};
        launchers.photoUpload = photo;
        SettingsDialog dialog(*m_live, quietInputs(), launchers, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *key = child<QLineEdit>(dialog, "stream-key");
        QVERIFY(!key->isVisible());
        // Typed behind the existing text without selecting it first, giving "N0OLD dl1x ". The
        // upload dialog must receive "N0OLD DL1X": trimmed at the ends and upper-cased, with the
        // inner blank kept. It also shows that the unsaved edit is passed on, not the live
        // callsign.
        QTest::keyClicks(child<QLineEdit>(dialog, "callsign"), QStringLiteral(" dl1x "));
        QTest::mouseClick(child<QPushButton>(dialog, "upload-photo"), Qt::LeftButton);
        PhotoUploadDialog *upload = nullptr;
        // The upload dialog may appear some time after the click, so the search is repeated on
        // each try and upload is set by the try that finds it.
        QTRY_VERIFY((upload = dialog.findChild<PhotoUploadDialog *>()) && upload->isVisible());
        QCOMPARE(upload->state().callsign, QStringLiteral("N0OLD DL1X"));
        QPushButton *openKey = nullptr;
        QTRY_VERIFY((openKey = upload->findChild<QPushButton *>(QStringLiteral("photo-open-stream-key")))
                    && openKey->isVisible());
        QTest::mouseClick(openKey, Qt::LeftButton);
        // The key field was hidden by DVB mode and has to be revealed before it can take the
        // focus. focusWidget() asks for the focus within the dialog, so the check does not need
        // the window to be the active one.
        QTRY_VERIFY(key->isVisible());
        QTRY_COMPARE(dialog.focusWidget(), key);
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
