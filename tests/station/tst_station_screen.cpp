// The station screen's widgets over its state: the keys other code finds
// them by, the toast's close button under a real click, and the slots of
// DVB mode laid out per arrangement.

#include "station/station_screen.h"
#include "station/station_widgets.h"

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

Q_DECLARE_METATYPE(StationLayoutMode)

namespace {

struct Screen {
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> preferences = JsonPreferencesStore::open(folder.path());
    FakeSecureStore secrets;
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName, publisherPreviewChannelName}};
    VirtualClock clock;
    std::unique_ptr<StationScreen> screen;

    void make(bool dvbMode, const QString &callsign = {}, StationScreen::VideoViewFactory makeVideo = {})
    {
        host.script["previewStart"] = {QVariant(qint64(3)), std::nullopt};
        preferences->set("dvbtMode", dvbMode);
        if (!callsign.isEmpty())
            preferences->set("callsign", callsign);
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &clock;
        services.preferences = preferences.get();
        services.secrets = &secrets;
        services.messenger = &messenger;
        services.player = std::make_unique<FakeStationPlayer>();
        services.effects = std::make_unique<FakeStationPlayer>();
        services.log = [](const QString &, const QString &) {};
        // The screen's own drawing, without the reception road playing anything.
        services.receptionOff = true;
        screen = std::make_unique<StationScreen>(std::make_unique<StationScreenState>(std::move(services)),
                                                 std::move(makeVideo));
    }
    ~Screen()
    {
        screen.reset();
        ScriptedHost::settle(50);
    }
};

}  // namespace

class StationScreenTest : public QObject {
    Q_OBJECT
private slots:
    void keysAndCallsign();
    void toastCloseButtonDismissesTheScreensMessage();
    void dvbSlotsFollowTheArrangement_data();
    void dvbSlotsFollowTheArrangement();
    void releaseVersionText_data();
    void releaseVersionText();
    void pictureViewIsMadeOnlyOnceThereIsAPicture();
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
    QCOMPARE(callsign->textFormat(), Qt::PlainText);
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
    s.screen->state().flash("<b>Saved</b> recording");
    auto *toast = s.screen->findChild<MessageToast *>("message-toast");
    QVERIFY(toast && toast->isVisible());
    QCOMPARE(toast->text(), QString("<b>Saved</b> recording"));
    QToolButton *close = toast->closeButton();
    QVERIFY(close->isVisible());
    QCOMPARE(close->toolTip(), QString("Dismiss message"));
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    QVERIFY(s.screen->grab().save(QString(SCREENSHOT_DIR) + "/station-toast-offscreen.png"));
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(!s.screen->state().message);
    QVERIFY(!toast->isVisible());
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
    QCOMPARE(s.screen->plan().mode, mode);
    QCOMPARE(s.screen->findChild<QLabel *>("station-callsign")->text(), QString("DL0TV"));
    for (const char *key : {"receive-status", "mer-readout", "board-readout", "tx-tot"}) {
        auto *slot = s.screen->findChild<StatusSlot *>(key);
        QVERIFY2(slot && slot->isVisible(), key);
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
    const std::optional<ReleaseInfo> answer = failed ? std::nullopt : std::optional<ReleaseInfo>({version, build});
    QCOMPARE(tolvex::releaseVersionText(pending, answer), text);
}

QTEST_MAIN(StationScreenTest)
// The picture's view would bring the GL driver into an idle window.
void StationScreenTest::pictureViewIsMadeOnlyOnceThereIsAPicture()
{
    Screen s;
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
    QCOMPARE(view->parentWidget(), s.screen->findChild<QWidget *>("media-viewport"));

    s.screen->state().receiveUri.reset();
    emit s.screen->state().rebuild();
    QVERIFY(view && !view->isVisible());
    s.screen->state().receiveUri = QUrl("http://127.0.0.1:8080/stream.ts");
    emit s.screen->state().rebuild();
    QCOMPARE(made, 1);
    QVERIFY(view->isVisible());
}

#include "tst_station_screen.moc"
