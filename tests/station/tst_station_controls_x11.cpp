// The station's controls as the operator sees them on an X display: the
// whole screen in DVB mode with a board (channel choice, task manager, RX
// port switch, camera monitor), the side-by-side column, and the speaker
// menu open below its button.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "app_entry.h"
#include "station/station_controls.h"
#include "station/station_screen.h"

#include <QtTest>

#include <QDir>
#include <QPainter>
#include <QScreen>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Creates the folder for screenshots if it is missing and writes the image there. A failed QVERIFY
// returns from this helper alone, so the calling test is marked as failed but goes on with its
// next line.
void save(const QImage &image, const QString &name)
{
    QVERIFY(!image.isNull());
    QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
    QVERIFY(image.save(QDir(QStringLiteral(SCREENSHOT_DIR)).filePath(name)));
}

// Every shown child of `root` lies inside `root`, none cut off.
void checkInside(QWidget *root, QWidget *child)
{
    // Mapping the child's origin into root's coordinates makes the check independent of how deeply
    // the child is nested. A child 120 wide at x 1000 in a root 1100 wide would end at 1119 and
    // fail.
    const QRect rect(child->mapTo(root, QPoint()), child->size());
    QVERIFY2(root->rect().contains(rect), qPrintable(child->objectName()));
}

}  // namespace

class StationControlsX11Test : public QObject {
    Q_OBJECT
private slots:
    // The theme has to be in place before the first widget is made, since the geometry checks and
    // the screenshots depend on its fonts and sizes.
    void initTestCase() { applyStationThemeToApplication(); }
    void controlsAndSpeakerMenu();
};

void StationControlsX11Test::controlsAndSpeakerMenu()
{
    BoardStation station;
    // Taken before the state moves into the screen, because station.state is given away there. The
    // pointer must not be used once the screen is reset at the end.
    BoardState *state = station.state.get();
    QVERIFY(station.preferences->set(QStringLiteral("dvbtMode"), true));
    QVERIFY(station.preferences->set(QStringLiteral("callsign"), QStringLiteral("DL0TV")));
    // The ampersand is deliberate: in a menu a single one would mark a shortcut, which the check
    // of the menu texts relies on.
    QVERIFY(station.preferences->set(QStringLiteral("speakerDevice"), QStringLiteral("USB Audio & Headset")));
    auto screen = std::make_unique<StationScreen>(std::move(station.state), StationScreen::VideoViewFactory{});
    screen->resize(1100, 820);
    screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(screen.get()));
    QTRY_VERIFY(state->loaded);

    state->dvbDevice = DvbDevice::forTaskManager(QStringLiteral("0e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e16"),
                                                 QStringLiteral("Bench board"), QStringLiteral("127.0.0.1"),
                                                 QUrl(QStringLiteral("http://127.0.0.1:8080/api")));
    // The receiver talks to lambdas instead of a board. The status names port 1 and allows port
    // selection, which the later checks on the two port buttons need.
    DvbReceiver::Operations operations;
    operations.readStatus = []() -> QCoro::Task<DvbRxStatus> {
        DvbRxStatus status;
        status.rfPort = 1;
        status.rfPortSelect = true;
        co_return status;
    };
    operations.openStream = []() -> QCoro::Task<> { co_return; };
    operations.stopStream = []() -> QCoro::Task<> { co_return; };
    operations.isTransmitting = [] { return false; };
    state->dvbReceiver = std::make_unique<DvbReceiver>(operations);
    // The poll comes before the rebuild signal so that the receiver already holds the status when
    // the screen is built again. The state was changed from outside, so the test raises the signal
    // itself.
    QVERIFY(finish(state->dvbReceiver->poll(station.clock.now()))->value);
    emit state->rebuild();
    QTest::qWait(100);

    // Object names of the controls, used for both arrangements, so a control lost or cut off in
    // either one is reported by name.
    QStringList keys{"speaker-select", "camera-toggle", "slides", "video", "window-share", "recording", "capture",
                     "video-text", "dvb-channel", "task-manager-button", "settings-button", "dvb-ptt-control",
                     "rx-port-1", "rx-port-2", "camera-monitor"};
    for (const QString &key : keys) {
        QWidget *widget = screen->findChild<QWidget *>(key);
        QVERIFY2(widget && widget->isVisible(), qPrintable(key));
        checkInside(screen.get(), widget);
    }
    QVERIFY(screen->findChild<QWidget *>("rx-port-1")->property("current").toBool());
    save(screen->grab().toImage(), QStringLiteral("station-controls.png"));

    // The column of the side-by-side arrangement holds the same controls.
    screen->resize(1200, 560);
    QTest::qWait(100);
    // Without this check the loop below could pass on the first arrangement if 1200 by 560 no
    // longer selected the column.
    QCOMPARE(screen->plan().mode, StationLayoutMode::sideBySide);
    for (const QString &key : keys)
        checkInside(screen.get(), screen->findChild<QWidget *>(key));
    save(screen->grab().toImage(), QStringLiteral("station-controls-side-by-side.png"));
    screen->resize(1100, 820);
    QTest::qWait(100);

    auto *speaker = screen->findChild<SpeakerButton *>(QStringLiteral("speaker-select"));
    QTest::mouseClick(speaker, Qt::LeftButton);
    QTRY_VERIFY(speaker->menu() && speaker->menu()->isVisible());
    QMenu *menu = speaker->menu();
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QTest::qWait(150);
    QStringList texts;
    // Flattens the menu to strings: a dash for a separator and a leading star for a checked entry,
    // so one comparison covers both text and mark.
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : (action->isChecked() ? "*" : "") + action->text());
    QCOMPARE(texts.first(), QString("System default"));
    QCOMPARE(texts.last(), QString("Mute speakers"));
    // The stored speaker stays listed and checked though no such device is present.
    QVERIFY(texts.contains(QStringLiteral("*USB Audio && Headset (not connected)")));
    // Every entry's text fits the menu's width.
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            QVERIFY2(menu->actionGeometry(action).width() <= menu->width(), qPrintable(action->text()));
    }

    // The screen around the button with the menu open, as the display shows
    // it; where the display cannot be read, the two drawn together.
    const QRect button(speaker->mapToGlobal(QPoint()), speaker->size());
    // Both rectangles are in global coordinates; the union is widened by 24 pixels on each side.
    const QRect around = button.united(menu->geometry()).adjusted(-24, -24, 24, 24);
    QImage shot;
    if (QScreen *display = screen->screen())
        shot = display->grabWindow(0, around.x(), around.y(), around.width(), around.height()).toImage();
    // The menu is a window of its own, so grabbing the screen widget does not include it. It is
    // painted on top at its global position mapped back into the screen.
    if (shot.isNull() || QGuiApplication::platformName() != QLatin1String("xcb")) {
        shot = screen->grab().toImage();
        QPainter painter(&shot);
        painter.drawImage(screen->mapFromGlobal(menu->pos()), menu->grab().toImage());
    }
    save(shot, QStringLiteral("speaker-menu.png"));
    menu->close();

    // The receiver is closed while the state that owns it still exists; the screen goes
    // afterwards, and the event loop then gets time to finish what is pending.
    QVERIFY(finish(state->dvbReceiver->close())->value);
    screen.reset();
    ScriptedHost::settle(50);
}

QTEST_MAIN(StationControlsX11Test)
#include "tst_station_controls_x11.moc"
