/*
 * Takes pictures of the settings dialog in its main states and checks enough beforehand to know
 * that the wanted state has been reached. Each test first fills the preferences and secrets, then
 * calls loaded() to read them, opens the dialog, waits for its background work and saves the
 * images. That order matters, because settings loaded earlier would not contain what the test
 * stored. The two board tests also start a simulated board before the dialog opens, so that it has
 * something to connect to.
 */
#include <app_entry.h>
#include <foundation/clock.h>
#include <foundation/settings.h>
#include <settings/dvb_board_panel.h>
#include <settings/sdr_pairing_panel.h>
#include <settings/settings_dialog.h>
#include <settings/spectrum_settings_section.h>

#include <board_sim.h>

#include "fake_secure_store.h"
#include "task_outcome.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

using namespace tolvex;
using tolvex::test::awaitTask;

namespace {

// A loopback address, so the simulated board is reached without leaving this machine.
const QHostAddress simAddress(QStringLiteral("127.0.11.32"));

// Creates the picture folder if needed; mkpath() also succeeds when it already exists. A failed
// QVERIFY marks the test as failed but returns from this helper alone, so the calling test carries
// on.
void save(QWidget &widget, const QString &name)
{
    QDir().mkpath(QStringLiteral(TOLVEX_SCREENSHOT_DIR));
    QVERIFY(widget.grab().save(QDir(QStringLiteral(TOLVEX_SCREENSHOT_DIR)).filePath(name)));
}

// The dialog's window and, since the form scrolls, the whole form.
void saveBoth(SettingsDialog &dialog, const QString &name)
{
    // Gives the event loop time for pending layout and painting, so the picture does not show a
    // half-arranged form.
    QTest::qWait(50);
    save(dialog, name + QStringLiteral(".png"));
    // Grabs the widget inside the scroll area, which includes the parts outside the visible
    // window.
    save(*dialog.findChild<QScrollArea *>()->widget(), name + QStringLiteral("-form.png"));
}

// Fixed answers in place of the machine's own devices, so the pictures look the same wherever they
// are taken: no cameras and two speakers.
SettingsDialogInputs inputs()
{
    SettingsDialogInputs in;
    in.listCameras = []() -> QCoro::Task<> { co_return; };
    in.speakerNames = []() -> QCoro::Task<QStringList> {
        co_return QStringList{QStringLiteral("Built-in Audio Analog Stereo"), QStringLiteral("HDMI / DisplayPort")};
    };
    return in;
}

}  // namespace

// The settings dialog as the operator sees it, in the station's theme.
class TestSettingsDialogScreens : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    FakeSecureStore m_secrets;
    // The dialog and the simulated board are given this same clock, so both measure time alike.
    SteadyClock m_clock;

    // Reads the stores as they are at the moment of the call, so call it after the test has
    // written its preferences and pairings. init() replaces the contents of both stores, so do not
    // keep the result from one test to the next.
    StationSettings loaded()
    {
        StationSettings s(*m_preferences, m_secrets);
        awaitTask(s.load());
        return s;
    }

private slots:
    // The theme applies to the whole application, so setting it once before the first test is
    // enough.
    void initTestCase() { applyStationThemeToApplication(); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = JsonPreferencesStore::open(m_dir->path());
        // Assigning a new store drops the pairings that an earlier test has saved.
        m_secrets = FakeSecureStore();
        m_secrets.entries.insert(QStringLiteral("tolvex.prototype.streamKey"), QStringLiteral("dl1abc-4f2a9c"));
        // The stored speaker is not among the two that inputs() lists. If this check fails, Qt
        // Test skips the test function, so no picture is taken from half-prepared settings.
        QVERIFY(m_preferences->apply({{QStringLiteral("callsign"), QStringLiteral("DL1ABC")},
                                      {QStringLiteral("speakerDevice"), QStringLiteral("USB Headset")}}));
    }

    void repeaterMode()
    {
        StationSettings live = loaded();
        SettingsDialog dialog(live, inputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The speaker names arrive from a coroutine, so the picture waits until both are there.
        QTRY_COMPARE(dialog.state().speakers.size(), 2);
        saveBoth(dialog, QStringLiteral("settings-repeater"));

        // The speaker list open, its current entry marked as the theme marks it.
        auto *speaker = dialog.findChild<QComboBox *>(QStringLiteral("speaker-3"));
        QVERIFY(speaker);
        speaker->showPopup();
        // The open list is a window of its own, so grabbing the dialog would miss it.
        QWidget *list = speaker->view()->window();
        QVERIFY(QTest::qWaitForWindowExposed(list));
        QTest::qWait(50);
        save(*list, QStringLiteral("settings-speaker-list.png"));
        // The current entry stands on the seed colour, where its dark text reads.
        const QImage shown = list->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // visualRect() counts from the view's viewport, while the picture covers the whole popup
        // with its frame, so the corner is mapped before a pixel is read.
        const QRect current = speaker->view()->visualRect(speaker->view()->currentIndex());
        const QPoint corner = speaker->view()->viewport()->mapTo(list, current.topLeft());
        // Two pixels in from the left edge at half height lies on the entry's background, before
        // its text begins.
        const QColor ground = shown.pixelColor(corner + QPoint(2, current.height() / 2));
        const QColor seed(0xFF49DCB1);
        // Each colour channel may be off by up to 15, which leaves room for small drawing
        // differences. For red, 0x49 is 73, so 58 to 88 passes.
        QVERIFY2(std::abs(ground.red() - seed.red()) < 16 && std::abs(ground.green() - seed.green()) < 16
                     && std::abs(ground.blue() - seed.blue()) < 16,
                 qPrintable(ground.name()));
        speaker->hidePopup();

        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("settings-help")), Qt::LeftButton);
        // The dialog must open without a nested event loop, otherwise the click above would not
        // return before it was closed.
        auto *help = dialog.findChild<QDialog *>(QStringLiteral("settings-help-dialog"));
        QVERIFY(help);
        QVERIFY(QTest::qWaitForWindowExposed(help));
        QTest::qWait(50);
        save(*help, QStringLiteral("settings-help.png"));
    }

    void dvbMode()
    {
        sim::BoardSimOptions options;
        options.address = simAddress;
        sim::BoardSim board(options, m_clock, m_clock);
        QString why;
        QVERIFY2(board.start(&why), qPrintable(why));
        // Makes both sides know each other: the board issues the pairing, and the same one is
        // saved in the secrets under the board's uuid. Without either half the dialog would show
        // an unpaired board.
        const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0a1b2c3d"), {}};
        awaitTask(StationSettings::saveBoardPairing(m_secrets, options.uuid, pairing));
        QVERIFY(m_preferences->apply({{QStringLiteral("dvbtMode"), true},
                                      {QStringLiteral("dvbtHost"), board.host()},
                                      {QStringLiteral("dvbtUuid"), options.uuid}}));
        StationSettings live = loaded();
        SettingsDialog dialog(live, inputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Connecting runs in the background. A device must be present and the attempt finished, or
        // the picture would catch the panel halfway.
        QTRY_VERIFY(dialog.state().device && !dialog.state().connecting);
        QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("settings-save"))->text(), QStringLiteral("Save"));
        // The pairing panel loads its own data separately from the connection, so it needs a wait
        // of its own.
        QTRY_VERIFY(!dialog.boardPanel()->pairingPanel()->state().loading);
        saveBoth(dialog, QStringLiteral("settings-dvb"));
        save(*dialog.boardPanel(), QStringLiteral("settings-dvb-board-panel.png"));
    }

    // A board that wants a code, not yet paired: the name and code fields,
    // the note naming the board's page, and a code refused before sending.
    void pairingPanel()
    {
        sim::BoardSimOptions options;
        options.address = simAddress;
        // Setting a code makes the board ask for one, which is what brings up the code field
        // checked below. No pairing is stored in this test.
        options.pairingCode = QStringLiteral("246810");
        sim::BoardSim board(options, m_clock, m_clock);
        QString why;
        QVERIFY2(board.start(&why), qPrintable(why));
        QVERIFY(m_preferences->apply({{QStringLiteral("dvbtMode"), true},
                                      {QStringLiteral("dvbtHost"), board.host()},
                                      {QStringLiteral("dvbtUuid"), options.uuid}}));
        StationSettings live = loaded();
        SettingsDialog dialog(live, inputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTRY_VERIFY(dialog.state().device && !dialog.state().connecting);
        SdrPairingPanel *panel = dialog.boardPanel()->pairingPanel();
        QTRY_VERIFY(!panel->state().loading);
        auto *code = panel->findChild<QLineEdit *>(QStringLiteral("sdr-pair-code"));
        QVERIFY(code && code->isVisible());
        // Five digits of the six. The panel can refuse this by its length, and the message tells
        // the operator where to find the full code.
        QTest::keyClicks(code, QStringLiteral("24681"));
        QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("sdr-pair")), Qt::LeftButton);
        auto *error = panel->findChild<QLabel *>(QStringLiteral("sdr-pair-error"));
        QTRY_VERIFY(error->isVisible());
        // The address in the message comes from the board in use, so the expected text is built
        // from board.host().
        QCOMPARE(error->text(), QStringLiteral("Enter the 6-digit code from http://%1:8088/pair.").arg(board.host()));
        QTest::qWait(50);
        save(*dialog.boardPanel(), QStringLiteral("settings-dvb-pairing.png"));
    }

    void spectrumSectionOpen()
    {
        StationSettings live = loaded();
        // Changed in the loaded settings rather than in the preferences, which is enough because
        // the dialog is built from this object.
        live.spectrum.enabled = true;
        live.spectrum.corner = SpectrumCorner::bottomRight;
        live.spectrum.color = 0xCC40C4FF;
        SettingsDialog dialog(live, inputs(), {}, m_clock, m_clock);
        dialog.resize(dialog.width(), 900);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *section = dialog.findChild<SpectrumSettingsSection *>(QStringLiteral("spectrum-settings"));
        QTest::mouseClick(dialog.findChild<QWidget *>(QStringLiteral("spectrum-settings-header")), Qt::LeftButton);
        QVERIFY(section->expanded());
        auto *scroll = dialog.findChild<QScrollArea *>();
        // The section has just unfolded. Its position and the scroll range are right once the
        // layout has run, and the next two lines depend on both.
        QTest::qWait(50);
        scroll->ensureWidgetVisible(section, 0, 0);
        // ensureWidgetVisible() scrolls just as far as it must. Setting the bar to the section's
        // offset within the form brings its heading to the top of the view, as far as the scroll
        // range allows.
        scroll->verticalScrollBar()->setValue(section->mapTo(scroll->widget(), QPoint(0, 0)).y());
        saveBoth(dialog, QStringLiteral("settings-spectrum"));
    }

    void saveErrorShown()
    {
        StationSettings live = loaded();
        // Put straight into the settings, above the limit of 40, so that the check on saving has
        // something to refuse.
        live.wpm = 50;
        SettingsDialog dialog(live, inputs(), {}, m_clock, m_clock);
        dialog.open();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::mouseClick(dialog.findChild<QPushButton *>(QStringLiteral("settings-save")), Qt::LeftButton);
        auto *error = dialog.findChild<QLabel *>(QStringLiteral("settings-error"));
        QTRY_COMPARE(error->text(), QStringLiteral("Morse speed must be between 10 and 40 WPM."));
        auto *scroll = dialog.findChild<QScrollArea *>();
        QTest::qWait(50);
        // Scrolls to the end of the form for the window picture. The wait above comes first,
        // because the new message may change the form's height and with it the maximum.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        saveBoth(dialog, QStringLiteral("settings-save-error"));
    }
};

QTEST_MAIN(TestSettingsDialogScreens)
#include "tst_settings_dialog_screens.moc"
