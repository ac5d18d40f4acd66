// The station's controls under real mouse, touch and key events: the
// push-to-talk hold, the channel choice, the speaker menu, plain tooltips,
// and the controls on the screen driving the station's operations.

#include "station_board_fixtures.h"
#include "task_outcome.h"

#include "station/station_controls.h"
#include "station/station_screen.h"

#include <QtTest>

#include <QLineEdit>
#include <QTextDocument>
#include <QVBoxLayout>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// The hold control in a window beside a field that can take the focus.
struct Hold {
    // The window owns the field and the control as Qt children, so the raw pointers below need no
    // delete. The presses and releases counters are fed by the control's callbacks, which capture
    // this, so a Hold must stay where it was built.
    QWidget window;
    QLineEdit *field = new QLineEdit(&window);
    // QPointer turns null once the control is destroyed, which lets a test delete the control
    // itself and then check that it is gone.
    QPointer<DvbPttControl> control = new DvbPttControl(&window);
    PttButton *button = new PttButton;
    int presses = 0;
    int releases = 0;

    // Starts in holding mode with presses enabled and the window active. Without an active window,
    // setFocus would not give the control the keyboard focus that several tests check.
    Hold()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(control);
        control->setMinimumSize(100, 100);
        control->setChild(button);
        control->setHolding(true);
        control->setPressEnabled(true);
        control->onPress = [this] { ++presses; };
        control->onRelease = [this] { ++releases; };
        window.show();
        QApplication::setActiveWindow(&window);
    }
    QPoint centre() const { return control->rect().center(); }
};

// Delivers the event straight to the widget before returning, so the counters can be compared on
// the next line and the widget need not have the focus. The autoRepeat flag is passed through so
// that a test can imitate a key held down. Space carries its character as text, the other keys
// carry none.
void sendKey(QWidget *to, QEvent::Type type, int key, bool autoRepeat)
{
    QKeyEvent event(type, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString(), autoRepeat);
    QApplication::sendEvent(to, &event);
}

// Gives the text a user would read in a tooltip. Qt shows a tooltip as rich text when
// mightBeRichText says so, and the same choice is made here, so a string escaped as HTML comes
// back as its literal characters and unescaped markup would lose its tags.
QString shownText(const QString &toolTip)
{
    QTextDocument document;
    if (Qt::mightBeRichText(toolTip))
        document.setHtml(toolTip);
    else
        document.setPlainText(toolTip);
    return document.toPlainText();
}

// Preferences that can refuse to persist.
class RefusingPreferences final : public PreferencesStore {
public:
    // Keeps a reference, so the inner store must outlive this wrapper.
    explicit RefusingPreferences(PreferencesStore &inner) : m_inner(inner) {}
    // While true, apply reports failure and the inner store is not touched. Reads still pass
    // through, so earlier values stay visible.
    bool refuse = false;
    std::optional<PreferenceValue> value(const QString &key) const override { return m_inner.value(key); }
    bool apply(const std::vector<PreferenceChange> &changes) override { return !refuse && m_inner.apply(changes); }

private:
    PreferencesStore &m_inner;
};

// A whole station screen on fakes and virtual time. Order of the members matters: the services
// hold plain addresses of the clock, preferences, secrets and messenger, so these are declared
// before the screen and outlive it.
struct ControlsStation {
    QTemporaryDir folder;
    std::unique_ptr<JsonPreferencesStore> stored = JsonPreferencesStore::open(folder.path());
    // The real JSON store in a temporary folder. Tests look here to see what was actually saved,
    // past the wrapper that can refuse.
    RefusingPreferences preferences{*stored};
    FakeSecureStore secrets;
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName, publisherPreviewChannelName}};
    VirtualClock clock;
    // Borrowed pointer: the screen owns the state, so this dangles once the screen has been reset.
    BoardState *state = nullptr;
    std::unique_ptr<StationScreen> screen;

    // Builds and shows the screen, but loading goes on afterwards. Tests wait for state->loaded
    // before they touch settings or controls.
    explicit ControlsStation(bool dvbMode)
    {
        host.script[QStringLiteral("previewStart")] = {QVariant(qint64(7)), std::nullopt};
        // The mode has to be stored before the state is made, since the state takes it from the
        // preferences when it loads.
        stored->set(QStringLiteral("dvbtMode"), dvbMode);
        StationScreenState::Services services;
        services.clock = &clock;
        services.timers = &clock;
        services.preferences = &preferences;
        services.secrets = &secrets;
        services.messenger = &messenger;
        services.player = std::make_unique<FakeStationPlayer>();
        services.effects = std::make_unique<FakeStationPlayer>();
        // No camera is offered, so the switch between cameras has nothing to show.
        services.cameraDevices = []() -> QCoro::Task<QList<CaptureDevice>> { co_return QList<CaptureDevice>{}; };
        services.log = [](const QString &, const QString &) {};
        services.reportError = [](std::exception_ptr, const QString &) {};
        services.receptionOff = true;
        auto owned = std::make_unique<BoardState>(std::move(services));
        // The pointer must be taken before the move on the next line, which leaves owned empty.
        state = owned.get();
        screen = std::make_unique<StationScreen>(std::move(owned), StationScreen::VideoViewFactory{});
        screen->resize(1000, 800);
        screen->show();
    }
    // Takes the screen down first, while the services it points to still exist, and then settles
    // while the host and messenger are still there for work left in flight.
    ~ControlsStation()
    {
        screen.reset();
        ScriptedHost::settle(50);
    }
    // Puts a board in place without connecting to one. Assigning the field sends no signal, so
    // rebuild is emitted by hand; without it the screen would go on showing the controls of a
    // station with no board.
    void giveBoard()
    {
        state->dvbDevice = DvbDevice::forTaskManager(QStringLiteral("0e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e16"),
                                                     QStringLiteral("Bench board"), QStringLiteral("127.0.0.1"),
                                                     QUrl(QStringLiteral("http://127.0.0.1:8080/api")));
        emit state->rebuild();
    }
    // Looks a widget up by object name at any depth below the screen. The result is null when the
    // name is absent or the widget is of another type, so callers check it where either can
    // happen.
    template <typename T = QWidget>
    T *find(const QString &key) const
    {
        return screen->findChild<T *>(key);
    }
};

}  // namespace

// Two kinds of test share this class: the early ones drive single widgets and count their
// callbacks, the later ones work the complete screen through ControlsStation and check the state
// behind it.
class StationControlsTest : public QObject {
    Q_OBJECT
private slots:
    void holdWithTheMouse();
    void holdWithKeys_data();
    void holdWithKeys();
    void otherKeysPassOn();
    void losingFocusReleases_data();
    void losingFocusReleases();
    void disabledPressIgnoredButHeldReleaseDelivered();
    void deletingWhileHeldReleasesOnce();
    void secondTouchPointIgnored();
    void repeaterModePressesTheButtonItself();
    void channelButtons();
    void speakerMenu();
    void speakerMenuWithoutNames();
    void tooltipsAndNamesArePlain();
    void screenShowsTheControls_data();
    void screenShowsTheControls();
    void screenChannelChoiceSaves();
    void screenChannelSaveFailureShowsOnTheToast();
    void settingsButtonOpensSettingsUnlessBusy();
    void rxPortSwitchShowsTheChangeUnderWay();
    void doubleClickEnlargesTheCameraMonitor();
};

// One left-button hold must give exactly one press and one release, whatever the other buttons do
// in between.
void StationControlsTest::holdWithTheMouse()
{
    Hold h;
    QTest::mousePress(h.control, Qt::LeftButton, {}, h.centre());
    QCOMPARE(h.presses, 1);
    // The press also takes the keyboard focus, which is what allows a later loss of focus to end a
    // mouse hold.
    QVERIFY(h.control->hasFocus());
    // A second button meanwhile is ignored, down and up.
    QTest::mousePress(h.control, Qt::RightButton, {}, h.centre());
    QTest::mouseRelease(h.control, Qt::RightButton, {}, h.centre());
    QCOMPARE(h.presses, 1);
    QCOMPARE(h.releases, 0);
    QVERIFY(h.control->held());
    // Letting go anywhere ends the hold.
    QTest::mouseRelease(h.control, Qt::LeftButton, {}, QPoint(-60, 400));
    QCOMPARE(h.releases, 1);
    QCOMPARE(h.presses, 1);
    QVERIFY(!h.control->held());
}

// Each row pairs the held key with a different key that can also start a hold, so the test can
// show that a second one is ignored.
void StationControlsTest::holdWithKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("other");
    QTest::newRow("space") << int(Qt::Key_Space) << int(Qt::Key_Return);
    QTest::newRow("return") << int(Qt::Key_Return) << int(Qt::Key_Space);
    QTest::newRow("enter") << int(Qt::Key_Enter) << int(Qt::Key_Space);
}

// The key that began the hold is the one that ends it. Six repeat pairs, twelve events in all,
// leave the counts at one press and no release; the real key-up then brings the releases to one.
void StationControlsTest::holdWithKeys()
{
    QFETCH(int, key);
    QFETCH(int, other);
    Hold h;
    h.control->setFocus();
    sendKey(h.control, QEvent::KeyPress, key, false);
    QCOMPARE(h.presses, 1);
    // X11 repeats a held key as release/press pairs marked as repeats.
    for (int i = 0; i < 6; ++i) {
        sendKey(h.control, QEvent::KeyRelease, key, true);
        sendKey(h.control, QEvent::KeyPress, key, true);
    }
    // The other hold key while one is held does nothing, down or up.
    sendKey(h.control, QEvent::KeyPress, other, false);
    // If this key-up were taken for the held key's, the transmission would be cut while the
    // operator still holds the first key.
    sendKey(h.control, QEvent::KeyRelease, other, false);
    QCOMPARE(h.presses, 1);
    QCOMPARE(h.releases, 0);
    sendKey(h.control, QEvent::KeyRelease, key, false);
    QCOMPARE(h.presses, 1);
    QCOMPARE(h.releases, 1);
    // A stray key-up later changes nothing.
    sendKey(h.control, QEvent::KeyRelease, key, false);
    QCOMPARE(h.releases, 1);
}

// The events are built here rather than through sendKey because their accepted flag is read
// afterwards. Qt offers an ignored key to the parent widgets in turn, so an event still not
// accepted at the end was taken by nobody on the way up.
void StationControlsTest::otherKeysPassOn()
{
    Hold h;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(h.control, &press);
    QVERIFY(!press.isAccepted());
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QApplication::sendEvent(h.control, &space);
    QVERIFY(space.isAccepted());
    QCOMPARE(h.presses, 1);
}

void StationControlsTest::losingFocusReleases_data()
{
    QTest::addColumn<bool>("byKey");
    QTest::newRow("space held") << true;
    QTest::newRow("mouse held") << false;
}

// A hold must not outlive the focus, because the key-up would then go to another widget and the
// control would never hear of it.
void StationControlsTest::losingFocusReleases()
{
    QFETCH(bool, byKey);
    Hold h;
    // Focus events are delivered within an active window, so the test waits for activation before
    // it relies on them.
    QVERIFY(QTest::qWaitForWindowActive(&h.window));
    h.control->setFocus();
    if (byKey)
        sendKey(h.control, QEvent::KeyPress, Qt::Key_Space, false);
    else
        QTest::mousePress(h.control, Qt::LeftButton, {}, h.centre());
    QCOMPARE(h.presses, 1);
    QVERIFY(h.control->hasFocus());
    // Moving the focus within the window sends the focus-out at once, so the release is already
    // counted on the next line.
    h.field->setFocus(Qt::MouseFocusReason);
    QCOMPARE(h.releases, 1);
    // The key-up that follows finds nothing held.
    sendKey(h.control, QEvent::KeyRelease, Qt::Key_Space, false);
    // Both kinds of letting go are sent in each row, whichever began the hold, and neither may
    // raise the count to two.
    QTest::mouseRelease(h.control, Qt::LeftButton, {}, h.centre());
    QCOMPARE(h.releases, 1);
}

// Disabling blocks new presses, not the end of a hold already begun. A press that was ignored has
// no release either, so the callbacks stay in pairs.
void StationControlsTest::disabledPressIgnoredButHeldReleaseDelivered()
{
    Hold h;
    h.control->setPressEnabled(false);
    QTest::mousePress(h.control, Qt::LeftButton, {}, h.centre());
    sendKey(h.control, QEvent::KeyPress, Qt::Key_Space, false);
    QCOMPARE(h.presses, 0);
    QTest::mouseRelease(h.control, Qt::LeftButton, {}, h.centre());
    sendKey(h.control, QEvent::KeyRelease, Qt::Key_Space, false);
    QCOMPARE(h.releases, 0);

    h.control->setPressEnabled(true);
    QTest::mousePress(h.control, Qt::LeftButton, {}, h.centre());
    QCOMPARE(h.presses, 1);
    // Disabled in the middle of a hold: if the release were swallowed here, the owner would have
    // seen a press that never ends.
    h.control->setPressEnabled(false);
    QTest::mouseRelease(h.control, Qt::LeftButton, {}, h.centre());
    QCOMPARE(h.releases, 1);
}

// The control delivers the outstanding release while it is being destroyed. The window and the
// counters are still alive at that point, so the callback has somewhere to write.
void StationControlsTest::deletingWhileHeldReleasesOnce()
{
    Hold h;
    sendKey(h.control, QEvent::KeyPress, Qt::Key_Space, false);
    QCOMPARE(h.presses, 1);
    delete h.control;
    QCOMPARE(h.releases, 1);
    QVERIFY(!h.control);
}

// The finger that began the hold owns it. Another finger going down and up in the meantime changes
// neither count.
void StationControlsTest::secondTouchPointIgnored()
{
    Hold h;
    QVERIFY(QTest::qWaitForWindowExposed(&h.window));
    QPointingDevice *touch = QTest::createTouchDevice();
    const QPoint a = h.centre();
    // The control is at least 100 by 100, so a point 10 pixels from the centre is still inside it;
    // the second touch is ignored for its id, not for missing the control.
    const QPoint b = a + QPoint(10, 10);
    // The touch sequence is a temporary that sends its points when the statement ends, so the
    // press is already counted on the next line.
    QTest::touchEvent(h.control.data(), touch).press(1, a);
    QCOMPARE(h.presses, 1);
    // The first finger has to be reported as stationary, since each touch event describes the
    // points on the device together.
    QTest::touchEvent(h.control.data(), touch).stationary(1).press(2, b);
    QTest::touchEvent(h.control.data(), touch).stationary(1).release(2, b);
    QCOMPARE(h.presses, 1);
    QCOMPARE(h.releases, 0);
    QTest::touchEvent(h.control.data(), touch).release(1, a);
    QCOMPARE(h.releases, 1);
}

// With holding off, a click reaches the inner button as an ordinary click and onPress is not
// called.
void StationControlsTest::repeaterModePressesTheButtonItself()
{
    Hold h;
    h.control->setHolding(false);
    QSignalSpy clicked(h.button, &QPushButton::clicked);
    QTest::mouseClick(h.button, Qt::LeftButton, {}, h.button->rect().center());
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(h.presses, 0);
    // Going back to holding while held would end the hold once.
    h.control->setHolding(true);
    sendKey(h.control, QEvent::KeyPress, Qt::Key_Space, false);
    // Leaving holding mode during a hold delivers the release. No key-up is sent in this test, so
    // the single release counted comes from the mode change.
    h.control->setHolding(false);
    QCOMPARE(h.releases, 1);
}

// The buttons show the view they are given and report clicks through onSelect. The test sets each
// new view itself, as the owner would after a choice.
void StationControlsTest::channelButtons()
{
    DvbChannelButtons channels;
    QList<double> chosen;
    channels.onSelect = [&](double mhz) { chosen << mhz; };
    channels.resize(channels.sizeHint());
    channels.show();
    // 436.0 MHz lies between the two channels and equals neither 435.250 nor 437.750, so neither
    // segment is marked as selected.
    channels.setView(ChannelView{436.0, channelFor(436.0), true});
    QCOMPARE(channels.segment(0)->text(), QString("LOWER\n435.250 MHz"));
    QCOMPARE(channels.segment(1)->text(), QString("UPPER\n437.750 MHz"));
    QVERIFY(!channels.segment(0)->property("selected").toBool());
    QVERIFY(!channels.segment(1)->property("selected").toBool());
    // A checkable button would toggle itself on a click. The selected property follows the view
    // instead, so it cannot run ahead of the setting.
    QVERIFY(!channels.segment(0)->isCheckable());
    QTest::mouseClick(channels.segment(0), Qt::LeftButton);
    QCOMPARE(chosen, QList<double>{435.25});

    channels.setView(ChannelView{435.25, channelFor(435.25), true});
    QVERIFY(channels.segment(0)->property("selected").toBool());
    QTest::mouseClick(channels.segment(0), Qt::LeftButton);  // already chosen
    QCOMPARE(chosen.size(), 1);
    // The last field of the view switches the choice off: the upper segment is disabled and its
    // click leaves the list at one entry.
    channels.setView(ChannelView{435.25, channelFor(435.25), false});
    QTest::mouseClick(channels.segment(1), Qt::LeftButton);
    QCOMPARE(chosen.size(), 1);
    QVERIFY(!channels.segment(1)->isEnabled());
}

void StationControlsTest::speakerMenu()
{
    QWidget window;
    auto *speaker = new SpeakerButton(&window);
    speaker->setGeometry(20, 20, 44, 44);
    // The names come from a coroutine, so the menu may open some time after the click; that is why
    // the test waits for it below.
    speaker->setNames([]() -> QCoro::Task<QStringList> { co_return QStringList{"Desk & Phones", "HDMI"}; });
    speaker->setSpeaker(SpeakerView{QStringLiteral("HDMI"), false, {}});
    QStringList selected;
    QList<bool> muted;
    speaker->onSelect = [&](const QString &name) { selected << name; };
    speaker->onMute = [&](bool m) { muted << m; };
    window.resize(300, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(speaker, Qt::LeftButton);
    QTRY_VERIFY(speaker->menu() && speaker->menu()->isVisible());
    QMenu *menu = speaker->menu();
    QStringList texts;
    QList<QAction *> entries;
    for (QAction *action : menu->actions()) {
        // Writes the menu as plain strings, with a star before a checked entry and a dash for a
        // separator, so that one comparison covers order, text and marks.
        texts << (action->isSeparator() ? QStringLiteral("-") : (action->isChecked() ? "*" : "") + action->text());
        if (!action->isSeparator())
            entries << action;
    }
    // The ampersand is doubled because a single one in an action's text marks a keyboard shortcut
    // and would not be shown.
    QCOMPARE(texts, QStringList({"System default", "Desk && Phones", "*HDMI", "-", "Mute speakers"}));
    // Just below the button, at least as wide.
    QCOMPARE(menu->pos(), speaker->mapToGlobal(QPoint(0, speaker->height())));
    QVERIFY(menu->width() >= speaker->width());

    // Indexes count the entries without the separator, so 3 is the mute entry although it stands
    // fifth in the menu.
    entries[2]->trigger();  // the selected one
    entries[1]->trigger();
    entries[0]->trigger();
    entries[3]->trigger();
    // The entry already selected reports nothing. The callback gets the device name with its
    // single ampersand, not the menu text, and an empty name stands for the system default.
    QCOMPARE(selected, QStringList({"Desk & Phones", ""}));
    QCOMPARE(muted, QList<bool>{true});
}

// A failure to list the devices must not keep the menu from opening: the default, the current
// device and the mute entry remain usable.
void StationControlsTest::speakerMenuWithoutNames()
{
    QWidget window;
    auto *speaker = new SpeakerButton(&window);
    speaker->setGeometry(0, 0, 44, 44);
    speaker->setNames([]() -> QCoro::Task<QStringList> {
        throw StationError(QStringLiteral("no audio"));
        // Never reached, but it makes the lambda a coroutine, so the error travels inside the
        // task. Without it the lambda would throw at the call itself.
        co_return QStringList();
    });
    speaker->setSpeaker(SpeakerView{QStringLiteral("HDMI"), true, {}});
    window.show();
    QTest::mouseClick(speaker, Qt::LeftButton);
    QTRY_VERIFY(speaker->menu() && speaker->menu()->isVisible());
    QStringList texts;
    for (QAction *action : speaker->menu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : (action->isChecked() ? "*" : "") + action->text());
    // HDMI is the chosen speaker but no list confirms it, so it stays checked with a note that it
    // is not connected. The mute entry is checked because the view says muted.
    QCOMPARE(texts, QStringList({"System default", "*HDMI (not connected)", "-", "*Mute speakers"}));
}

void StationControlsTest::tooltipsAndNamesArePlain()
{
    ControlButton button;
    const QString text = QStringLiteral("Text on video: <b>QRV</b> & 73");
    button.setView(ButtonView{ControlAction::videoText, QStringLiteral("video-text"), ControlIcon::videoText, text});
    // Compared as displayed, since the stored tooltip may be escaped to keep the tags literal. The
    // accessible name on the next line is compared as it is, so it must not be escaped.
    QCOMPARE(shownText(button.toolTip()), text);
    QCOMPARE(button.accessibleName(), text);
    QVERIFY(button.text().isEmpty());
    button.setView(ButtonView{ControlAction::camera, QStringLiteral("camera-toggle"), ControlIcon::camera,
                              QStringLiteral("Disable camera")});
    QCOMPARE(button.toolTip(), QString("Disable camera"));
    QCOMPARE(literalActionText(QStringLiteral("R&D")), QString("R&&D"));
}

void StationControlsTest::screenShowsTheControls_data()
{
    QTest::addColumn<bool>("dvbMode");
    QTest::newRow("repeater") << false;
    QTest::newRow("dvb") << true;
}

// Checks for each mode that the expected controls are visible and do not cover one another at the
// size the fixture gives the screen.
void StationControlsTest::screenShowsTheControls()
{
    QFETCH(bool, dvbMode);
    ControlsStation s(dvbMode);
    QTRY_VERIFY(s.state->loaded);
    if (dvbMode)
        s.giveBoard();
    QStringList keys{"speaker-select", "camera-toggle", "slides", "video", "window-share", "recording", "capture",
                     "video-text", "settings-button", "ptt-button"};
    if (dvbMode)
        keys << "dvb-channel" << "task-manager-button";
    QList<QRect> rects;
    for (const QString &key : keys) {
        QWidget *widget = s.find(key);
        QVERIFY2(widget && widget->isVisible(), qPrintable(key));
        // The controls may have different parents, so positions are mapped to the screen before
        // rectangles are compared. Rectangles that merely touch do not count as intersecting.
        const QRect rect(widget->mapTo(s.screen.get(), QPoint()), widget->size());
        for (const QRect &other : std::as_const(rects))
            QVERIFY2(!rect.intersects(other), qPrintable(key));
        if (key != "ptt-button")  // inside its hold control
            rects << rect;
    }
    QCOMPARE(s.find<DvbPttControl>("dvb-ptt-control")->holding(), dvbMode);
    QWidget *switcher = s.find("camera-switch");  // one camera: none
    QVERIFY(!switcher || !switcher->isVisible());
    QCOMPARE(s.find("dvb-channel") && s.find("dvb-channel")->isVisible(), dvbMode);
    // The receive port buttons stay hidden in both modes here, as no receiver has reported that
    // its port can be selected.
    QVERIFY(!s.find("rx-port-1")->isVisible());
    QVERIFY(s.find("camera-monitor")->isVisible());
    if (dvbMode) {
        auto *taskManager = s.find<ControlButton>("task-manager-button");
        QCOMPARE(taskManager->toolTip(), QString("Board Task Manager"));
        QVERIFY(!taskManager->selected());
    }
}

void StationControlsTest::screenChannelChoiceSaves()
{
    ControlsStation s(true);
    QTRY_VERIFY(s.state->loaded);
    // Set to a frequency that is neither channel, so that the first check finds nothing selected
    // and the click is a real change. It precedes giveBoard, whose rebuild brings it to the
    // screen.
    s.state->settings.dvbtTx = s.state->settings.dvbtTx.copyWith({.frequencyMhz = 436.0});
    s.giveBoard();
    auto *channels = s.find<DvbChannelButtons>("dvb-channel");
    QVERIFY(channels && channels->isVisible());
    QVERIFY(!channels->view().selected);
    QVERIFY(channels->segment(0)->isEnabled());
    QTest::mouseClick(channels->segment(0), Qt::LeftButton);
    // The setting and the buttons change within the click, while saving finishes later; hence the
    // direct comparisons here and the wait for the stored key after them.
    QCOMPARE(s.state->settings.dvbtTx.frequencyMhz(), 435.25);
    QCOMPARE(channels->view().selected, std::optional<int>(0));
    QTRY_VERIFY(s.stored->contains(QStringLiteral("dvbtTx")));
    const std::optional<PreferenceValue> value = s.stored->value(QStringLiteral("dvbtTx"));
    // The stored value is a variant and get_if gives null if it holds something other than a
    // string, so the pointer is checked before the text is searched.
    const QString *stored = std::get_if<QString>(&*value);
    QVERIFY(stored);
    QVERIFY2(stored->contains(QStringLiteral("435.25")), qPrintable(*stored));
    QVERIFY(!s.state->message);
}

void StationControlsTest::screenChannelSaveFailureShowsOnTheToast()
{
    ControlsStation s(true);
    QTRY_VERIFY(s.state->loaded);
    s.giveBoard();
    // Refusal is switched on after loading, so it meets the save that the click starts. The
    // frequency is not rolled back when that save fails.
    s.preferences.refuse = true;
    auto *channels = s.find<DvbChannelButtons>("dvb-channel");
    QTest::mouseClick(channels->segment(1), Qt::LeftButton);
    // Kept in memory and shown though not saved.
    QCOMPARE(s.state->settings.dvbtTx.frequencyMhz(), 437.75);
    QCOMPARE(channels->view().selected, std::optional<int>(1));
    QTRY_COMPARE(s.state->message.value_or(QString()),
                 QString("Could not save channel: Could not persist DVB transmit settings."));
}

void StationControlsTest::settingsButtonOpensSettingsUnlessBusy()
{
    ControlsStation s(false);
    QTRY_VERIFY(s.state->loaded);
    auto *settings = s.find<ControlButton>("settings-button");
    QCOMPARE(settings->toolTip(), QString("Station settings"));
    // Clears what was recorded during loading, so a dialog call found afterwards comes from the
    // click.
    s.state->calls.clear();
    QTest::mouseClick(settings, Qt::LeftButton);
    QTRY_VERIFY(s.state->calls.contains(QStringLiteral("dialog")));

    ScriptedHost::settle(20);
    s.state->pttBusy = true;
    // Like the board, the busy flag is a plain field: the buttons are disabled only when the
    // screen rebuilds from it.
    emit s.state->rebuild();
    QVERIFY(!settings->isEnabled());
    QVERIFY(!s.find("ptt-button")->isEnabled());
    s.state->calls.clear();
    QTest::mouseClick(settings, Qt::LeftButton);
    QVERIFY(!s.state->calls.contains(QStringLiteral("dialog")));
    s.state->pttBusy = false;
}

void StationControlsTest::rxPortSwitchShowsTheChangeUnderWay()
{
    ControlsStation s(true);
    QTRY_VERIFY(s.state->loaded);
    // Nothing listens there: the change fails after the switch showed it.
    s.state->dvbDevice = DvbDevice::forTaskManager(QStringLiteral("0e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e16"),
                                                   QStringLiteral("Bench board"), QStringLiteral("127.0.53.201"),
                                                   QUrl(QStringLiteral("http://127.0.53.201:9/api")));
    DvbReceiver::Operations operations;
    // The scripted receiver is on port 1 and says that the port can be selected, which is what
    // brings up the two port buttons.
    operations.readStatus = []() -> QCoro::Task<DvbRxStatus> {
        DvbRxStatus status;
        status.rfPort = 1;
        status.rfPortSelect = true;
        co_return status;
    };
    operations.openStream = []() -> QCoro::Task<> { co_return; };
    operations.stopStream = []() -> QCoro::Task<> { co_return; };
    operations.isTransmitting = [] { return false; };
    s.state->dvbReceiver = std::make_unique<DvbReceiver>(operations);
    // The status has to be read once before the rebuild, or the screen would have no port to show.
    QVERIFY(finish(s.state->dvbReceiver->poll(s.clock.now()))->value);
    emit s.state->rebuild();

    auto *rx1 = s.find<QToolButton>("rx-port-1");
    auto *rx2 = s.find<QToolButton>("rx-port-2");
    QVERIFY(rx1 && rx1->isVisible() && rx2 && rx2->isVisible());
    QVERIFY(rx1->property("current").toBool());
    // The port in use cannot be chosen again, so its button is disabled and the other one is open.
    QVERIFY(!rx1->isEnabled());
    QVERIFY(rx2->isEnabled());
    QCOMPARE(rx2->toolTip(), QString("Receive on RX2"));
    QTest::mouseClick(rx2, Qt::LeftButton);
    // The wish is recorded within the click, before any answer. While it is pending, RX2 is shown
    // as current and both buttons are disabled, so a second change cannot start on top of the
    // first.
    QCOMPARE(s.state->pendingRxPort, std::optional<int>(2));
    QVERIFY(rx2->property("current").toBool());
    QVERIFY(!rx1->isEnabled());
    QVERIFY(!rx2->isEnabled());
    // The attempt uses a real connection rather than virtual time, so it gets 10 s instead of the
    // default 5 s. The pending port must be cleared on failure too, or both buttons would stay
    // disabled.
    QTRY_VERIFY_WITH_TIMEOUT(!s.state->pendingRxPort, 10000);
    // Closing is awaited here, while the receiver and the station around it still exist.
    QVERIFY(finish(s.state->dvbReceiver->close())->value);
}

void StationControlsTest::doubleClickEnlargesTheCameraMonitor()
{
    ControlsStation s(false);
    QTRY_VERIFY(s.state->loaded);
    auto *monitor = s.find<CameraMonitor>("camera-monitor");
    QVERIFY(monitor && monitor->isVisible());
    // Sizes are waited for because they settle over time, whereas cameraEnlarged changes within
    // the double click and is checked directly. The enlarged box is three times the small one each
    // way, so the 4:3 shape is kept.
    QTRY_COMPARE(monitor->size(), QSize(160, 120));
    QTest::mouseDClick(monitor->preview(), Qt::LeftButton);
    QVERIFY(s.state->cameraEnlarged);
    // Grown to the enlarged box over 200 ms.
    QTRY_COMPARE(monitor->size(), QSize(480, 360));
    QTest::mouseDClick(monitor->preview(), Qt::LeftButton);
    QVERIFY(!s.state->cameraEnlarged);
    QTRY_COMPARE(monitor->size(), QSize(160, 120));
}

QTEST_MAIN(StationControlsTest)
#include "tst_station_controls.moc"
