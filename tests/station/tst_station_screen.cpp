// The station screen's widgets over its state: the keys other code finds
// them by, the toast's close button under a real click, and the slots of
// DVB mode laid out per arrangement.

#include "app_entry.h"
#include "station/last_transmission_panel.h"
#include "station/station_screen.h"
#include "station/station_widgets.h"
#include "station_peers.h"

#include "fake_secure_store.h"
#include "fake_station_player.h"
#include "scripted_host.h"

#include "foundation/preferences_store.h"
#include "messenger.h"

#include <QtTest>

#include <QTemporaryDir>
#include <QToolButton>

using namespace tolvex;
using namespace tolvex::testing;

// The data table for the slot test carries this enum as a column, and QTest stores its columns by
// meta type. The macro has to stand at global scope, ahead of the first addColumn that names the
// type.
Q_DECLARE_METATYPE(StationLayoutMode)

namespace {

// A station whose peers are fakes, with the screen built over it. The screen pointer is null until
// make() has run, so a test scripts the host first where it needs to, then calls make() and only
// then touches the screen.
struct Screen : StationPeers {
    // Declared ahead of the screen, so it is destroyed after it.
    FakeSecureStore secrets;
    std::unique_ptr<StationScreen> screen;

    // Preferences are written before the state is built, so the load finds them. An empty callsign
    // is not written at all, which leaves the header on its placeholder, and an empty factory
    // gives a screen that has no picture view to make.
    void make(bool dvbMode, const QString &callsign = {}, StationScreen::VideoViewFactory makeVideo = {})
    {
        host.script["previewStart"] = {QVariant(qint64(3)), std::nullopt};
        preferences->set("dvbtMode", dvbMode);
        if (!callsign.isEmpty())
            preferences->set("callsign", callsign);
        StationScreenState::Services services = stationServices(secrets);
        // These replace what stationServices() filled in. They have to be set before the services
        // are moved into the state below, since the local holds nothing usable after that.
        services.player = std::make_unique<FakeStationPlayer>();
        services.effects = std::make_unique<FakeStationPlayer>();
        services.log = [](const QString &, const QString &) {};
        // The screen's own drawing, without the reception road playing anything.
        services.receptionOff = true;
        // The screen owns the state from here on; tests reach it through screen->state() and must
        // not keep it longer than the screen.
        screen = std::make_unique<StationScreen>(std::make_unique<StationScreenState>(std::move(services)),
                                                 std::move(makeVideo));
    }
    ~Screen()
    {
        // This body runs before the members and the base are destroyed, so the screen goes while
        // the host, the preferences and the secrets still stand. The pause after it gives the
        // state's shutdown, which can run on after the screen has gone, time to end.
        screen.reset();
        ScriptedHost::settle(50);
    }
};

}  // namespace

// Apart from the version text, each test shows its own Screen and waits for loaded before it
// judges anything. To change what is drawn, a test writes the state's fields and then emits
// rebuild(). Many checks follow that emit without a wait, so they also require the screen to
// handle the signal before the emit returns.
class StationScreenTest : public QObject {
    Q_OBJECT
private slots:
    // The program's own theme, as its entry applies it to the application.
    void initTestCase() { applyStationThemeToApplication(); }
    void keysAndCallsign();
    void toastCloseButtonDismissesTheScreensMessage();
    void refusedStartIsToldAsAFailedStart();
    void dvbSlotsFollowTheArrangement_data();
    void dvbSlotsFollowTheArrangement();
    void releaseVersionText_data();
    void releaseVersionText();
    void pictureViewIsMadeOnlyOnceThereIsAPicture();
    void waitingDvbReceiverHasItsPictureViewBeforeThePicture();
    void lastTransmissionPanelAtTheTopRight();
    void boardPanelOnlyForTheConfiguredBoard();
};

void StationScreenTest::keysAndCallsign()
{
    Screen s;
    s.make(false);
    s.screen->resize(1000, 800);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    QVERIFY(s.screen->findChild<QWidget *>("media-viewport"));
    auto *callsign = s.screen->findChild<QLabel *>("station-callsign");
    QVERIFY(callsign);
    QCOMPARE(callsign->text(), QString("YOUR STATION"));
    // With QLabel's default automatic format a callsign that looks like HTML would be drawn as
    // markup; plain text shows the characters as they are.
    QCOMPARE(callsign->textFormat(), Qt::PlainText);
    // findChild also returns hidden widgets, so this proves that outside DVB mode the slot is not
    // built at all, not merely that it is out of sight.
    QVERIFY(!s.screen->findChild<QWidget *>("receive-status"));
    QCOMPARE(s.screen->plan().mode, StationLayoutMode::stacked);
    auto *badge = s.screen->findChild<StationBadge *>();
    QCOMPARE(badge->label(), QString("REPEATER DOWNLINK"));
    QVERIFY(s.screen->findChild<QWidget *>("ptt-button")->isEnabled());
}

void StationScreenTest::toastCloseButtonDismissesTheScreensMessage()
{
    Screen s;
    s.make(false);
    s.screen->resize(1000, 800);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    // The tags are there on purpose: the toast has to give the text back unchanged. It is looked
    // up with no wait, so flash() must have put it up by the time it returns.
    s.screen->state().flash("<b>Saved</b> recording");
    auto *toast = s.screen->findChild<MessageToast *>("message-toast");
    QVERIFY(toast && toast->isVisible());
    QCOMPARE(toast->text(), QString("<b>Saved</b> recording"));
    QToolButton *close = toast->closeButton();
    QVERIFY(close->isVisible());
    QCOMPARE(close->toolTip(), QString("Dismiss message"));
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    QVERIFY(s.screen->grab().save(QString(SCREENSHOT_DIR) + "/station-toast-offscreen.png"));
    // The click has to clear the message in the state as well as hide the toast, because the state
    // is what the screen is drawn from.
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!s.screen->state().message);
    QVERIFY(!toast->isVisible());
}

// The repeater turns the stream down: the host ends the start with "failed"
// before its error answer, and the operator reads that the start failed.
void StationScreenTest::refusedStartIsToldAsAFailedStart()
{
    Screen s;
    // The host keeps back its answer to "start" until answerHeld(), which leaves room to send the
    // "failed" state in between.
    s.host.script["start"].hold = true;
    s.make(false, "N0CALL");
    s.screen->resize(1000, 800);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    s.screen->state().settings.streamKey = QStringLiteral("wrong-key");
    s.screen->state().cameraOn = false;
    auto *ptt = s.screen->findChild<QWidget *>("ptt-button");
    // A disabled button ignores the click, and the wait for "start" below would then run out.
    QTRY_VERIFY(ptt->isEnabled());
    QTest::mouseClick(ptt, Qt::LeftButton);
    // The call must have reached the host first, or there would be no held answer to release.
    QTRY_VERIFY(s.host.last("start").has_value());
    s.host.send(publisherStateChannelName, QStringLiteral("failed"));
    QVERIFY(s.host.answerHeld("start", {}, QStringLiteral("Native media operation failed. Check devices and server settings.")));
    // The operator does not read the host's own words: its opening, "Native media operation
    // failed.", gives way to a sentence about the transmission, while the advice after it is the
    // same.
    const QString sentence = QStringLiteral("Could not start transmission. Check devices and server settings.");
    auto *toast = s.screen->findChild<MessageToast *>("message-toast");
    QTRY_VERIFY(toast && toast->isVisible() && toast->text() == sentence);
    QTRY_VERIFY(ptt->isEnabled());
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    QVERIFY(s.screen->grab().save(QString(SCREENSHOT_DIR) + "/station-start-refused.png"));
}

void StationScreenTest::dvbSlotsFollowTheArrangement_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<StationLayoutMode>("mode");
    QTest::newRow("side by side") << QSize(1200, 560) << StationLayoutMode::sideBySide;
    QTest::newRow("stacked") << QSize(1000, 800) << StationLayoutMode::stacked;
    QTest::newRow("portrait") << QSize(480, 900) << StationLayoutMode::portrait;
}

void StationScreenTest::dvbSlotsFollowTheArrangement()
{
    QFETCH(QSize, size);
    QFETCH(StationLayoutMode, mode);
    Screen s;
    s.make(true, "DL0TV");
    s.screen->resize(size);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    // Checked before the slots, so that a wrong arrangement is reported as such and not as a
    // misplaced slot.
    QCOMPARE(s.screen->plan().mode, mode);
    QCOMPARE(s.screen->findChild<QLabel *>("station-callsign")->text(), QString("DL0TV"));
    for (const char *key : {"receive-status", "mer-readout", "board-readout", "tx-tot"}) {
        auto *slot = s.screen->findChild<StatusSlot *>(key);
        QVERIFY2(slot && slot->isVisible(), key);
        // geometry() is relative to the parent widget, so this comparison means something only
        // while the slots and the viewport share one parent.
        QVERIFY(!slot->geometry().intersects(s.screen->findChild<QWidget *>("media-viewport")->geometry()));
    }
    QCOMPARE(s.screen->findChild<StatusSlot *>("tx-tot")->view().label, QString("TX time left"));
}

void StationScreenTest::releaseVersionText_data()
{
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("build");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<QString>("text");
    QTest::newRow("pending") << true << "" << "" << false << "Loading version";
    QTest::newRow("with build") << false << "2.5.1" << "7" << false << "v2.5.1 (7)";
    QTest::newRow("no build") << false << "2.5.1" << "" << false << "v2.5.1";
    // A version of nothing but spaces counts as missing, and the build number 7 is then not shown
    // either.
    QTest::newRow("blank version") << false << "  " << "7" << false << "Version unavailable";
    QTest::newRow("failed") << false << "" << "" << true << "Version unavailable";
}

void StationScreenTest::releaseVersionText()
{
    QFETCH(bool, pending);
    QFETCH(QString, version);
    QFETCH(QString, build);
    QFETCH(bool, failed);
    QFETCH(QString, text);
    // The table has a separate "failed" column for the case without an answer, which the function
    // receives as nullopt.
    const std::optional<ReleaseInfo> answer = failed ? std::nullopt : std::optional<ReleaseInfo>({version, build});
    // The namespace is needed: inside this class the plain name finds the test slot of the same
    // name, which takes no arguments.
    QCOMPARE(tolvex::releaseVersionText(pending, answer), text);
}

// The picture's view would bring the GL driver into an idle window.
void StationScreenTest::pictureViewIsMadeOnlyOnceThereIsAPicture()
{
    Screen s;
    // Counts the factory's calls. The view beside it is held in a QPointer, which turns null if
    // the screen deletes the widget, so the later checks cannot touch a dead one.
    int made = 0;
    QPointer<QWidget> view;
    s.make(false, {}, [&] {
        ++made;
        view = new QWidget;
        view->setObjectName("picture");
        return view.data();
    });
    s.screen->resize(1000, 800);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    QCOMPARE(s.screen->view().video, VideoContent::progress);
    QCOMPARE(made, 0);

    s.screen->state().receiveUri = QUrl("http://127.0.0.1:8080/stream.ts");
    emit s.screen->state().rebuild();
    QCOMPARE(made, 1);
    QVERIFY(view && view->isVisible());
    // The factory returns a widget without a parent. The screen puts it into the viewport, which
    // by Qt's rules then owns and deletes it.
    QCOMPARE(view->parentWidget(), s.screen->findChild<QWidget *>("media-viewport"));

    // Losing the picture only hides the view. When a picture comes back the same widget is shown
    // again, so the count stays at 1.
    s.screen->state().receiveUri.reset();
    emit s.screen->state().rebuild();
    QVERIFY(view && !view->isVisible());
    s.screen->state().receiveUri = QUrl("http://127.0.0.1:8080/stream.ts");
    emit s.screen->state().rebuild();
    QCOMPARE(made, 1);
    QVERIFY(view->isVisible());
}

// The first picture of a DVB receiver may come while the push-to-talk is
// held; its view is in the window by then, so the window is not rebuilt
// under the hold.
void StationScreenTest::waitingDvbReceiverHasItsPictureViewBeforeThePicture()
{
    Screen s;
    int made = 0;
    QPointer<QWidget> view;
    s.make(true, {}, [&] {
        ++made;
        view = new QWidget;
        return view.data();
    });
    s.screen->resize(1000, 800);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    QCOMPARE(made, 0);

    // These operations finish at once and open no stream, so the picture comes only from the
    // address the test sets further down.
    DvbReceiver::Operations operations;
    operations.readStatus = []() -> QCoro::Task<DvbRxStatus> { co_return DvbRxStatus{}; };
    operations.openStream = []() -> QCoro::Task<> { co_return; };
    operations.stopStream = []() -> QCoro::Task<> { co_return; };
    operations.isTransmitting = [] { return false; };
    s.screen->state().dvbReceiver = std::make_unique<DvbReceiver>(operations);
    emit s.screen->state().rebuild();
    // There is nothing to show yet, but the receiver's presence alone has the view made and
    // parented, hidden. The picture later needs only to make it visible.
    QCOMPARE(s.screen->view().video, VideoContent::nothing);
    QCOMPARE(made, 1);
    QVERIFY(view && !view->isVisible());
    QCOMPARE(view->parentWidget(), s.screen->findChild<QWidget *>("media-viewport"));

    s.screen->state().receiveUri = QUrl("http://127.0.0.1:8080/stream.ts");
    emit s.screen->state().rebuild();
    QCOMPARE(made, 1);
    QVERIFY(view->isVisible());
}

void StationScreenTest::lastTransmissionPanelAtTheTopRight()
{
    Screen s;
    s.make(true);
    s.screen->resize(1100, 820);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    StationScreenState &state = s.screen->state();
    // Filled in by hand in place of a report from a board. The test checks where the panel stands
    // and how it closes; the figures are only seen in the screenshot.
    DvbTxSession session;
    session.valid = true;
    session.durationS = 47.8;
    session.unkeyReason = QStringLiteral("stop");
    session.modulation = QStringLiteral("QPSK");
    session.fecRate = QStringLiteral("2/3");
    session.giStr = QStringLiteral("1/8");
    session.freqMhz = 435.25;
    session.attenDb = -12;
    session.payloadAvgPct = 96.2;
    session.payloadMaxPct = 112.6;
    session.backlogMaxMs = 420;
    session.clipsPerS = 9.96;
    session.keyupMs = 185;
    state.txSummary = session;
    state.txSummaryShownAt = 3;
    emit state.rebuild();
    auto *panel = s.screen->findChild<LastTransmissionPanel *>("last-transmission-panel");
    QVERIFY(panel && panel->isVisible());
    QCOMPARE(panel->geometry().top(), 16);
    // QRect::right() is the last column inside the rectangle, one less than left plus width. On a
    // screen 1100 wide the panel must end at 1084, so right() is 1083 and the 1 is added back.
    QCOMPARE(panel->geometry().right() + 1, s.screen->width() - 16);
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    QVERIFY(s.screen->grab().save(QString(SCREENSHOT_DIR) + "/station-last-transmission.png"));

    // A rebuild for the same report keeps the panel; its close clears the report.
    emit state.rebuild();
    // Counting all the panels, not finding one, is what would show a second panel stacked on the
    // first.
    QCOMPARE(s.screen->findChildren<LastTransmissionPanel *>().size(), 1);
    QTest::mouseClick(panel->findChild<QToolButton *>("last-transmission-close"), Qt::LeftButton);
    QVERIFY(!state.txSummary);
    // The report is cleared within the click, but the widget may go only on a later turn of the
    // event loop, hence the wait here and not on the line above.
    QTRY_VERIFY(s.screen->findChildren<LastTransmissionPanel *>().isEmpty());
}

void StationScreenTest::boardPanelOnlyForTheConfiguredBoard()
{
    Screen s;
    s.make(true);
    s.screen->resize(1100, 820);
    s.screen->show();
    QTRY_VERIFY(s.screen->state().loaded);
    StationScreenState &state = s.screen->state();
    // Nothing answers on this address: the panel shows, its feed never connects.
    const auto board = [](const QString &uuid) {
        return DvbDevice::forTaskManager(uuid, QStringLiteral("Sim"), QStringLiteral("127.0.0.79"),
                                         QUrl(QStringLiteral("http://127.0.0.79:8088/api/tx/")));
    };
    // The two boards share name and address and differ in uuid alone, so the uuid has to decide
    // whether the panel belongs to the configured board.
    state.dvbDevice = board(QStringLiteral("uuid-a"));
    state.panelBoard = board(QStringLiteral("uuid-b"));
    emit state.rebuild();
    QVERIFY(!s.screen->findChild<QWidget *>("floating-panel"));

    state.panelBoard = board(QStringLiteral("uuid-a"));
    emit state.rebuild();
    QWidget *panel = s.screen->findChild<QWidget *>("floating-panel");
    QVERIFY(panel && panel->isVisible());
    // The panel's widget covers the whole screen, not just the part where its content is drawn.
    QCOMPARE(panel->geometry(), s.screen->rect());

    // The task-manager control's toggle closes it.
    state.openBoardTaskManager(*state.panelBoard);
    // Asking for the board that is already open closes it: the state forgets the board at once,
    // and the widget follows a little later.
    QVERIFY(!state.panelBoard);
    QTRY_VERIFY(!s.screen->findChild<QWidget *>("floating-panel"));
}

// The include below has to come after the class, because Q_OBJECT in a .cpp file needs its moc
// output compiled into the same file.
QTEST_MAIN(StationScreenTest)
#include "tst_station_screen.moc"
