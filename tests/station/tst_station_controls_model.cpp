// What each station control shows for a state: enabled, selected, tooltip,
// the speaker menu, the channel and the receive-port choice.

#include "station/station_controls_model.h"

#include <QtTest>

using namespace tolvex;

Q_DECLARE_METATYPE(Connection::Value)

namespace {

// A station at rest, ready to transmit: loaded, camera on with its preview.
ControlsSnapshot ready()
{
    // The base state for nearly every row, so changing a value here shifts many expectations. One
    // camera keeps the switch button away, and texture 7 is the number that
    // cameraSizeBelongsToTheCurrentTexture matches against. Both tooltips are set here because the
    // model passes them through to the buttons as given.
    ControlsSnapshot s;
    s.loaded = true;
    s.callsign = QStringLiteral("DL0TV");
    s.cameraOn = true;
    s.textureId = 7;
    s.cameraCount = 1;
    s.recordingTooltip = QStringLiteral("Record the received stream to Videos");
    s.captureTooltip = QStringLiteral("Capture the received signal to Pictures");
    s.captureEnabled = true;
    return s;
}

// The flags a table row names, applied to the ready station.
ControlsSnapshot with(const QStringList &flags)
{
    // Flags are applied in list order, so the last one wins where two write the same field:
    // connecting, streaming and failed all set ptt, and video and window both set mediaPath. An
    // unknown flag aborts the run through qFatal, so a misspelt row cannot quietly test the ready
    // station instead.
    ControlsSnapshot s = ready();
    for (const QString &flag : flags) {
        if (flag == "dvb")
            s.dvbMode = true;
        else if (flag == "notLoaded")
            s.loaded = false;
        else if (flag == "connecting")
            s.ptt = Connection::connecting;
        else if (flag == "streaming")
            s.ptt = Connection::streaming;
        else if (flag == "failed")
            s.ptt = Connection::failed;
        else if (flag == "controllerBusy")
            s.pttControllerBusy = true;
        else if (flag == "tearingDown")
            s.pttTearingDown = true;
        else if (flag == "pttBusy")
            s.pttBusy = true;
        else if (flag == "identifying")
            s.identifying = true;
        else if (flag == "latched")
            s.dvbPttLatched = true;
        else if (flag == "cameraOff")
            s.cameraOn = false;
        else if (flag == "noPreview")
            s.textureId.reset();
        else if (flag == "twoCameras")
            s.cameraCount = 2;
        else if (flag == "switching")
            s.switchingCamera = true;
        else if (flag == "slides")
            s.slides = {QByteArray("a"), QByteArray("b"), QByteArray("c")};
        else if (flag == "video")
            s.mediaPath = QStringLiteral("/home/op/Videos/loop.mp4");
        else if (flag == "window")
            s.mediaPath = QStringLiteral("tolvex-capture:window:42:Editor");
        else if (flag == "playing")
            s.videoPlaying = true;
        else if (flag == "recording") {
            // The tooltip has to change along with the flag, because the button shows the
            // snapshot's text and does not work out the running time itself.
            s.recording = true;
            s.recordingTooltip = QStringLiteral("Stop recording (1:05)");
        } else if (flag == "noCapture")
            s.captureEnabled = false;
        else if (flag == "videoText")
            s.videoText = QStringLiteral("<b>QRV</b> & 73");
        else if (flag == "message")
            s.broadcastMessage = true;
        else if (flag == "muted")
            s.speakerMuted = true;
        else if (flag == "speaker")
            s.speakerDevice = QStringLiteral("USB Audio");
        else
            qFatal("unknown flag %s", qPrintable(flag));
    }
    return s;
}

// Returns a copy rather than a pointer, since mediaButtons() passes in a temporary list that is
// gone once the statement ends. An absent key gives nullopt, which is how a missing button differs
// from a disabled one.
std::optional<ButtonView> button(const QList<ButtonView> &buttons, const QString &key)
{
    for (const ButtonView &b : buttons) {
        if (b.key == key)
            return b;
    }
    return std::nullopt;
}

}  // namespace

class StationControlsModelTest : public QObject {
    Q_OBJECT
private slots:
    void pushToTalk_data();
    void pushToTalk();
    void pttCaptionAndName();
    void mediaButtons_data();
    void mediaButtons();
    void buttonOrder();
    void settingsAndTaskManager_data();
    void settingsAndTaskManager();
    void channels_data();
    void channels();
    void speakerMenu_data();
    void speakerMenu();
    void speakerChoice_data();
    void speakerChoice();
    void rxPorts_data();
    void rxPorts();
    void cameraMonitor_data();
    void cameraMonitor();
    void cameraSizeBelongsToTheCurrentTexture();
};

// Each row is evaluated twice, once in repeater mode and once with the dvb flag added, so it
// carries two expectations. They differ only where a latched start or an identification on air
// blocks the button while the hold control must stay usable.
void StationControlsModelTest::pushToTalk_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("enabled");      // the button in repeater mode
    QTest::addColumn<bool>("holdEnabled");  // the hold control in DVB mode
    QTest::newRow("ready") << QStringList{} << true << true;
    QTest::newRow("not loaded") << QStringList{"notLoaded"} << false << false;
    // The ready station has its camera on, so removing the texture means the preview has not
    // arrived yet, and both controls wait for it.
    QTest::newRow("camera starting, off air") << QStringList{"noPreview"} << false << false;
    // The same missing texture does not block anything once the camera is off, so the preview rule
    // has to look at cameraOn as well.
    QTest::newRow("camera off, no preview needed") << QStringList{"cameraOff", "noPreview"} << true << true;
    // A lost preview never keeps a transmission on the air.
    QTest::newRow("preview lost while streaming") << QStringList{"streaming", "noPreview"} << true << true;
    // A busy controller blocks only a new start. The next two rows keep the controls enabled with
    // the same flag, because a transmission that is streaming or connecting must remain stoppable.
    QTest::newRow("controller busy off air") << QStringList{"controllerBusy"} << false << false;
    QTest::newRow("controller busy on air") << QStringList{"streaming", "controllerBusy"} << true << true;
    QTest::newRow("connecting") << QStringList{"connecting", "controllerBusy"} << true << true;
    // Without a latch, a press still being handled disables both controls. The latched rows below
    // have the same pttBusy flag and free only the hold control.
    QTest::newRow("press worked through") << QStringList{"pttBusy"} << false << false;
    // The next press ends a latched start, even while it is worked through.
    QTest::newRow("latched while busy") << QStringList{"pttBusy", "latched", "controllerBusy"} << false << true;
    QTest::newRow("latched on air") << QStringList{"streaming", "latched", "pttBusy"} << false << true;
    QTest::newRow("identifying off air") << QStringList{"identifying"} << false << false;
    // Off air, identifying blocks both controls; on air only the repeater button is blocked, and
    // the hold control stays enabled.
    QTest::newRow("identifying on air") << QStringList{"streaming", "identifying"} << false << true;
    // A failed start counts as off air but leaves both controls enabled, so the operator can try
    // again at once.
    QTest::newRow("failed") << QStringList{"failed"} << true << true;
}

void StationControlsModelTest::pushToTalk()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, enabled);
    QFETCH(bool, holdEnabled);
    const PttView repeater = pttView(with(flags));
    QCOMPARE(repeater.hold, false);
    QCOMPARE(repeater.enabled, enabled);
    // The dvb flag is appended to the row's own flags, so both views come from otherwise equal
    // snapshots. Only holdEnabled is compared here; the enabled column speaks for repeater mode
    // alone.
    const PttView dvb = pttView(with(flags + QStringList{"dvb"}));
    QCOMPARE(dvb.hold, true);
    QCOMPARE(dvb.holdEnabled, holdEnabled);
}

void StationControlsModelTest::pttCaptionAndName()
{
    QCOMPARE(pttView(with({})).caption, QString("PTT"));
    QCOMPARE(pttView(with({})).accessibleName, QString("Start transmission"));
    // After a failure the caption changes to RETRY while onAir stays false, so the caption cannot
    // be used to tell whether the station is transmitting.
    QCOMPARE(pttView(with({"failed"})).caption, QString("RETRY"));
    QCOMPARE(pttView(with({"failed"})).onAir, false);
    // The name already says stop while connecting, which fits pushToTalk, where the button stays
    // enabled during that phase so that a press can end the start.
    QCOMPARE(pttView(with({"connecting"})).accessibleName, QString("Stop transmission"));
    QCOMPARE(pttView(with({"streaming"})).onAir, true);
}

void StationControlsModelTest::mediaButtons_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<QString>("tooltip");
    // Held as int so that the column can also carry a value that is no ControlIcon at all.
    QTest::addColumn<int>("icon");

    // Marks a row that makes no claim about the icon; mediaButtons() compares only values from 0
    // up. Use it where the icon is beside the point, not to say that a button has none.
    const int none = -1;
    QTest::newRow("speaker default") << QStringList{} << "speaker-select" << true << false << "Speaker: System default"
                                     << int(ControlIcon::speaker);
    QTest::newRow("speaker chosen") << QStringList{"speaker", "streaming"} << "speaker-select" << true << false
                                    << "Speaker: USB Audio" << none;
    // Mute takes precedence over the device in the tooltip: USB Audio is still chosen here, yet
    // its name is not shown.
    QTest::newRow("speaker muted") << QStringList{"speaker", "muted"} << "speaker-select" << true << false
                                   << "Speakers muted" << int(ControlIcon::speakerMuted);

    QTest::newRow("camera on") << QStringList{} << "camera-toggle" << true << false << "Disable camera"
                               << int(ControlIcon::camera);
    QTest::newRow("camera off") << QStringList{"cameraOff"} << "camera-toggle" << true << false << "Enable camera"
                                << int(ControlIcon::cameraOff);
    // The tooltip follows cameraOn even when the button is disabled, so switching, identifying and
    // tearing down all still read "Disable camera".
    QTest::newRow("camera while switching") << QStringList{"switching"} << "camera-toggle" << false << false
                                            << "Disable camera" << none;
    QTest::newRow("camera while identifying") << QStringList{"identifying"} << "camera-toggle" << false << false
                                              << "Disable camera" << none;
    QTest::newRow("camera while tearing down") << QStringList{"tearingDown"} << "camera-toggle" << false << false
                                               << "Disable camera" << none;

    // The switch rows need twoCameras, because with a single camera the button is left out of the
    // list and the lookup by key would find nothing.
    QTest::newRow("switch") << QStringList{"twoCameras"} << "camera-switch" << true << false << "Switch camera" << none;
    QTest::newRow("switch streaming") << QStringList{"twoCameras", "streaming"} << "camera-switch" << true << false
                                      << "Switch camera" << none;
    // Cameras can be switched while streaming but not while connecting, so being on the way to air
    // is stricter here than being on air.
    QTest::newRow("switch connecting") << QStringList{"twoCameras", "connecting"} << "camera-switch" << false << false
                                       << "Switch camera" << none;
    QTest::newRow("switch camera off") << QStringList{"twoCameras", "cameraOff"} << "camera-switch" << false << false
                                       << "Switch camera" << none;
    QTest::newRow("switch controller busy") << QStringList{"twoCameras", "controllerBusy"} << "camera-switch" << false
                                            << false << "Switch camera" << none;

    QTest::newRow("slides") << QStringList{} << "slides" << true << false << "Choose up to 20 slides" << none;
    // Loaded slides change only the tooltip; selected stays false. They can be stopped while
    // streaming, whereas connecting or a press in progress disables the button in the rows below.
    QTest::newRow("slides loaded on air") << QStringList{"slides", "streaming"} << "slides" << true << false
                                          << "Stop slideshow" << none;
    QTest::newRow("slides connecting") << QStringList{"connecting"} << "slides" << false << false
                                       << "Choose up to 20 slides" << none;
    QTest::newRow("slides press busy") << QStringList{"pttBusy"} << "slides" << false << false
                                       << "Choose up to 20 slides" << none;

    QTest::newRow("video") << QStringList{} << "video" << true << false << "Loop a video in the broadcast"
                           << int(ControlIcon::film);
    // When the camera is off the tooltip gives the reason the button is disabled. A busy
    // controller also disables it, but keeps the ordinary text.
    QTest::newRow("video camera off") << QStringList{"cameraOff"} << "video" << false << false
                                      << "Video playback needs the camera on" << int(ControlIcon::film);
    QTest::newRow("video set") << QStringList{"video"} << "video" << true << false << "Stop video"
                               << int(ControlIcon::stop);
    // What plays can be stopped whatever the controller does.
    QTest::newRow("video set, busy, camera off") << QStringList{"video", "controllerBusy", "cameraOff"} << "video"
                                                 << true << false << "Stop video" << int(ControlIcon::stop);
    // A shared window sits in the same mediaPath field as a video file and is told apart by its
    // tolvex-capture:window: prefix. The video button therefore still offers to loop a video
    // instead of stopping one.
    QTest::newRow("video while window shared") << QStringList{"window"} << "video" << true << false
                                               << "Loop a video in the broadcast" << int(ControlIcon::film);
    QTest::newRow("video controller busy") << QStringList{"controllerBusy"} << "video" << false << false
                                           << "Loop a video in the broadcast" << none;
    // Identifying is the exception to the stop rule above: it disables the button even when a
    // video is set, though the tooltip still says "Stop video".
    QTest::newRow("video identifying") << QStringList{"video", "identifying"} << "video" << false << false
                                       << "Stop video" << none;

    QTest::newRow("window") << QStringList{} << "window-share" << true << false << "Share a window in the broadcast"
                            << none;
    QTest::newRow("window camera off") << QStringList{"cameraOff"} << "window-share" << false << false
                                       << "Window sharing needs the camera on" << none;
    // Unlike the video button, this one reports selected while its source is set. Stopping also
    // works with the controller busy, as it does for a video.
    QTest::newRow("window shared") << QStringList{"window", "controllerBusy"} << "window-share" << true << true
                                   << "Stop sharing the window" << none;
    QTest::newRow("window while video") << QStringList{"video"} << "window-share" << true << false
                                        << "Share a window in the broadcast" << none;

    QTest::newRow("record") << QStringList{"streaming"} << "recording" << true << false
                            << "Record the received stream to Videos" << int(ControlIcon::record);
    // The text comes from the snapshot that the recording flag prepared, so this row checks that
    // it is passed through unchanged along with the selected state and the stop icon.
    QTest::newRow("recording") << QStringList{"recording"} << "recording" << true << true << "Stop recording (1:05)"
                               << int(ControlIcon::stopRecording);

    QTest::newRow("capture") << QStringList{} << "capture" << true << false
                             << "Capture the received signal to Pictures" << none;
    QTest::newRow("capture unavailable") << QStringList{"noCapture"} << "capture" << false << false
                                         << "Capture the received signal to Pictures" << none;

    QTest::newRow("text") << QStringList{"streaming"} << "video-text" << true << false
                          << "Show text on the video for 30 seconds" << none;
    // The text contains markup and an ampersand on purpose: the tooltip must carry it exactly as
    // typed, so any escaping has to happen later, where it is displayed.
    QTest::newRow("text shown") << QStringList{"videoText", "message"} << "video-text" << true << true
                                << "Text on video: <b>QRV</b> & 73" << none;
    // A broadcast message without videoText is taken as a picture. With both set, as in the row
    // above, the text decides the tooltip.
    QTest::newRow("picture on data PID") << QStringList{"message"} << "video-text" << true << true
                                         << "Picture on the DVB data PID" << none;
}

void StationControlsModelTest::mediaButtons()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, key);
    QFETCH(bool, enabled);
    QFETCH(bool, selected);
    QFETCH(QString, tooltip);
    QFETCH(int, icon);
    const std::optional<ButtonView> b = button(tolvex::mediaButtons(with(flags)), key);
    // QVERIFY leaves the test when the key was not found, so the lines below never read an empty
    // optional.
    QVERIFY(b);
    QCOMPARE(b->enabled, enabled);
    QCOMPARE(b->selected, selected);
    QCOMPARE(b->tooltip, tooltip);
    if (icon >= 0)
        QCOMPARE(int(b->icon), icon);
}

void StationControlsModelTest::buttonOrder()
{
    // Reduces the buttons to their keys, so the comparison covers order, missing entries and
    // surplus ones in one go.
    auto keys = [](const QList<ButtonView> &buttons) {
        QStringList list;
        for (const ButtonView &b : buttons)
            list << b.key;
        return list;
    };
    // One camera: no switch button.
    QCOMPARE(keys(tolvex::mediaButtons(with({}))),
             QStringList({"speaker-select", "camera-toggle", "slides", "video", "window-share", "recording", "capture",
                          "video-text"}));
    // A second camera adds exactly one entry, directly after camera-toggle, and the eight others
    // keep their order.
    QCOMPARE(keys(tolvex::mediaButtons(with({"twoCameras"}))),
             QStringList({"speaker-select", "camera-toggle", "camera-switch", "slides", "video", "window-share",
                          "recording", "capture", "video-text"}));
}

void StationControlsModelTest::settingsAndTaskManager_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("settingsEnabled");
    QTest::newRow("idle") << QStringList{} << true;
    QTest::newRow("connecting") << QStringList{"connecting"} << false;
    QTest::newRow("press worked through") << QStringList{"pttBusy"} << false;
    QTest::newRow("teardown running") << QStringList{"tearingDown"} << false;
    QTest::newRow("identifying") << QStringList{"identifying"} << false;
    // A failed start leaves the settings open, unlike the connecting phase before it.
    QTest::newRow("failed") << QStringList{"failed"} << true;
}

void StationControlsModelTest::settingsAndTaskManager()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, settingsEnabled);
    const ControlsView view = controlsView(with(flags));
    QCOMPARE(view.settings.key, QString("settings-button"));
    QCOMPARE(view.settings.tooltip, QString("Station settings"));
    QCOMPARE(view.settings.enabled, settingsEnabled);
    // Outside DVB mode the task manager button is absent altogether, not just disabled.
    QVERIFY(!view.taskManager);

    ControlsSnapshot dvb = with(flags + QStringList{"dvb"});
    // In DVB mode the button exists even without a board, but cannot be pressed until
    // boardConfigured is set.
    QVERIFY(!controlsView(dvb).taskManager->enabled);
    dvb.boardConfigured = true;
    dvb.taskManagerOpen = true;
    dvb.taskManagerTooltip = QStringLiteral("Close Board Task Manager");
    // Copied out because controlsView() returns a temporary. The row's flags still apply, so this
    // also shows that connecting, teardown or identifying, which lock the settings, leave the task
    // manager enabled.
    const ButtonView taskManager = *controlsView(dvb).taskManager;
    QVERIFY(taskManager.enabled);
    QVERIFY(taskManager.selected);
    QCOMPARE(taskManager.tooltip, QString("Close Board Task Manager"));
}

void StationControlsModelTest::channels_data()
{
    QTest::addColumn<double>("mhz");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("transmitter");
    QTest::addColumn<int>("selected");  // -1: none
    QTest::addColumn<bool>("enabled");
    QTest::newRow("lower") << 435.25 << QStringList{} << true << 0 << true;
    QTest::newRow("upper") << 437.75 << QStringList{} << true << 1 << true;
    // 436.0 MHz is neither 435.25 nor 437.75, so no channel is marked, not even the nearer one.
    // The choice stays enabled so that one can be picked.
    QTest::newRow("between") << 436.0 << QStringList{} << true << -1 << true;
    // Every disabled row keeps its selection: the lock stops changes but still shows the channel
    // in use.
    QTest::newRow("on air") << 435.25 << QStringList{"streaming"} << true << 0 << false;
    QTest::newRow("press worked through") << 435.25 << QStringList{"pttBusy"} << true << 0 << false;
    QTest::newRow("not loaded") << 437.75 << QStringList{"notLoaded"} << true << 1 << false;
    QTest::newRow("no transmitter") << 437.75 << QStringList{} << false << 1 << false;
}

void StationControlsModelTest::channels()
{
    QFETCH(double, mhz);
    QFETCH(QStringList, flags);
    QFETCH(bool, transmitter);
    QFETCH(int, selected);
    QFETCH(bool, enabled);
    ControlsSnapshot s = with(flags + QStringList{"dvb"});
    s.boardConfigured = true;
    s.boardTransmits = transmitter;
    s.txFrequencyMhz = mhz;
    const std::optional<ChannelView> channel = controlsView(s).channel;
    QVERIFY(channel);
    // An empty selection turns into -1, which cannot clash with the channel indexes 0 and 1.
    QCOMPARE(channel->selected.value_or(-1), selected);
    QCOMPARE(channel->enabled, enabled);

    // Only in DVB mode with a board.
    s.boardConfigured = false;
    QVERIFY(!controlsView(s).channel);
    // The text pads to three decimals, so 435.25 becomes 435.250, and puts the name and frequency
    // on separate lines.
    QCOMPARE(channelText(dvbChannels[0]), QString("LOWER\n435.250 MHz"));
    QCOMPARE(channelText(dvbChannels[1]), QString("UPPER\n437.750 MHz"));
}

void StationControlsModelTest::speakerMenu_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<QStringList>("texts");  // "*" marks a checked entry, "-" the divider
    QTest::newRow("default") << QStringList{"USB Audio", "HDMI"} << "" << false
                             << QStringList{"*System default", "USB Audio", "HDMI", "-", "Mute speakers"};
    // The mute mark and the device mark are independent: muting does not clear the chosen device,
    // so two entries are checked.
    QTest::newRow("chosen and muted") << QStringList{"USB Audio", "HDMI"} << "HDMI" << true
                                      << QStringList{"System default", "USB Audio", "*HDMI", "-", "*Mute speakers"};
    // A chosen device missing from the list is added after the known ones, still checked and with
    // a note. Its ampersand stays single, so the entry text is not escaped for menu shortcuts.
    QTest::newRow("chosen, gone") << QStringList{"USB Audio"} << "Desk & Phones" << false
                                  << QStringList{"System default", "USB Audio", "*Desk & Phones (not connected)", "-",
                                                 "Mute speakers"};
    QTest::newRow("names unreadable") << QStringList{} << "HDMI" << false
                                      << QStringList{"System default", "*HDMI (not connected)", "-", "Mute speakers"};
}

void StationControlsModelTest::speakerMenu()
{
    QFETCH(QStringList, names);
    QFETCH(QString, selected);
    QFETCH(bool, muted);
    QFETCH(QStringList, texts);
    QStringList shown;
    // The divider is tested first, so its own text and checked state never reach the comparison.
    for (const SpeakerMenuEntry &entry : tolvex::speakerMenu(names, selected, muted))
        shown << (entry.divider ? QStringLiteral("-") : (entry.checked ? "*" : "") + entry.text);
    QCOMPARE(shown, texts);
}

void StationControlsModelTest::speakerChoice_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("selected");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<QString>("outcome");
    // Picking the mute entry toggles the current state: muted false gives mute:1, and muted true
    // in the next row gives mute:0.
    QTest::newRow("mute") << muteEntryValue << "" << false << "mute:1";
    QTest::newRow("unmute") << muteEntryValue << "HDMI" << true << "mute:0";
    QTest::newRow("another") << "HDMI" << "" << false << "select:HDMI";
    QTest::newRow("back to default") << "" << "HDMI" << false << "select:";
    QTest::newRow("the selected one") << "HDMI" << "HDMI" << false << "nothing";
    // Picking the entry already selected does nothing, even while muted; it does not lift the
    // mute.
    QTest::newRow("default again") << "" << "" << true << "nothing";
    // A device may carry any name, so muteEntryValue must not be the plain word "mute", or this
    // device could not be chosen.
    QTest::newRow("a device named mute") << "mute" << "" << false << "select:mute";
}

void StationControlsModelTest::speakerChoice()
{
    QFETCH(QString, value);
    QFETCH(QString, selected);
    QFETCH(bool, muted);
    QFETCH(QString, outcome);
    const SpeakerChoice choice = tolvex::speakerChoice(value, selected, muted);
    // Stands for every outcome that is neither a mute nor a selection, since get_if returns null
    // for an alternative the variant does not hold.
    QString got = QStringLiteral("nothing");
    if (const auto *mute = std::get_if<SpeakerMute>(&choice))
        got = QStringLiteral("mute:%1").arg(int(mute->muted));
    else if (const auto *select = std::get_if<SpeakerSelect>(&choice))
        got = QStringLiteral("select:") + select->name;
    QCOMPARE(got, outcome);
}

void StationControlsModelTest::rxPorts_data()
{
    QTest::addColumn<int>("port");  // 0: the status names none
    QTest::addColumn<bool>("portSelect");
    QTest::addColumn<int>("pending");  // 0: none
    QTest::addColumn<bool>("iq");
    // For RX1 then RX2: "c" current, "e" enabled, "-" neither; empty: no switch.
    QTest::addColumn<QString>("states");
    QTest::addColumn<QString>("rx2Tooltip");
    QTest::newRow("on RX1") << 1 << true << 0 << false << "c e" << "Receive on RX2";
    QTest::newRow("on RX2") << 2 << true << 0 << false << "e c" << "Receive on RX2";
    // Without rxPortSelect the switch still appears with the current port marked, but the other
    // port is disabled and its tooltip explains why.
    QTest::newRow("RX1, firmware cannot switch") << 1 << false << 0 << false << "c -"
                                                 << "This board firmware cannot receive on RX2";
    // The pending port is shown as current before the status confirms it: status 1 with pending 2
    // marks RX2, and RX1 stays disabled during the change.
    QTest::newRow("change to RX2 under way") << 1 << true << 2 << false << "- c" << "Receive on RX2";
    QTest::newRow("no port in status") << 0 << true << 0 << false << "" << "";
    QTest::newRow("IQ reception") << 1 << true << 0 << true << "" << "";
}

void StationControlsModelTest::rxPorts()
{
    QFETCH(int, port);
    QFETCH(bool, portSelect);
    QFETCH(int, pending);
    QFETCH(bool, iq);
    QFETCH(QString, states);
    QFETCH(QString, rx2Tooltip);
    ControlsSnapshot s = with({"dvb"});
    s.boardConfigured = true;
    // Zero in the table means leaving the field untouched, so the snapshot has no port at all
    // rather than a port 0. The pending port below is handled the same way.
    if (port)
        s.rxStatusPort = port;
    s.rxPortSelect = portSelect;
    if (pending)
        s.pendingRxPort = pending;
    s.iqReceiver = iq;
    const QList<RxPortOption> options = rxPortSwitch(s);
    if (states.isEmpty()) {
        QVERIFY(options.isEmpty());
        return;
    }
    QCOMPARE(options.size(), 2);
    QStringList got;
    // Current is tested before enabled, so a port that is both reads "c", and the table makes no
    // claim about whether the current port is enabled.
    for (const RxPortOption &option : options)
        got << (option.current ? "c" : option.enabled ? "e" : "-");
    QCOMPARE(got.join(' '), states);
    QCOMPARE(options[0].key, QString("rx-port-1"));
    QCOMPARE(options[1].label, QString("RX2"));
    QCOMPARE(options[0].tooltip, QString("Receive on RX1"));
    QCOMPARE(options[1].tooltip, rx2Tooltip);

    // Leaving DVB mode alone must empty the switch, even though the board and its reported port
    // are still set.
    s.dvbMode = false;
    QVERIFY(rxPortSwitch(s).isEmpty());
}

void StationControlsModelTest::cameraMonitor_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("slide");
    QTest::addColumn<QString>("slideBadge");
    QTest::addColumn<QString>("videoBadge");
    // The status shows the callsign only with the camera off. The other rows expect the opening
    // text, including those where texture 7 is present.
    QTest::newRow("stopped camera") << QStringList{"cameraOff"} << "DL0TV" << false << "" << "";
    QTest::newRow("starting camera") << QStringList{"noPreview"} << "Opening camera…" << false << "" << "";
    // The slides flag loads three entries and leaves the position at its default, which the badge
    // counts from one: 1/3.
    QTest::newRow("slides") << QStringList{"slides"} << "Opening camera…" << true << "▶ 1/3" << "";
    // A playing video takes the place of the slide picture, but the slide badge remains beside the
    // video badge.
    QTest::newRow("slides under a playing video") << QStringList{"slides", "video", "playing"} << "Opening camera…"
                                                  << false << "▶ 1/3" << "🔁 VIDEO";
    // A media path without videoPlaying means the source is waiting for the next transmission,
    // hence the "ON PTT" wording. The window rows follow the same split.
    QTest::newRow("video on next PTT") << QStringList{"video"} << "Opening camera…" << false << "" << "🔁 VIDEO ON PTT";
    QTest::newRow("window playing") << QStringList{"window", "playing"} << "Opening camera…" << false << ""
                                    << "🖥 WINDOW";
    QTest::newRow("window on next PTT") << QStringList{"window"} << "Opening camera…" << false << ""
                                        << "🖥 WINDOW ON PTT";
}

void StationControlsModelTest::cameraMonitor()
{
    QFETCH(QStringList, flags);
    QFETCH(QString, status);
    QFETCH(bool, slide);
    QFETCH(QString, slideBadge);
    QFETCH(QString, videoBadge);
    const CameraMonitorView view = tolvex::cameraMonitor(with(flags));
    QCOMPARE(view.status, status);
    QCOMPARE(view.slide.has_value(), slide);
    // A missing badge is read as empty text, so the rows write an empty string where no badge is
    // expected.
    QCOMPARE(view.slideBadge ? view.slideBadge->text : QString(), slideBadge);
    QCOMPARE(view.videoBadge ? view.videoBadge->text : QString(), videoBadge);
}

void StationControlsModelTest::cameraSizeBelongsToTheCurrentTexture()
{
    ControlsSnapshot s = with({});
    s.geometryTextureId = 6;  // an earlier preview's
    s.geometrySize = QSizeF(1280, 720);
    s.composited = true;
    // The geometry was measured for texture 6 while the snapshot shows texture 7, so neither the
    // size nor the composited flag may be passed on, although both are set.
    QVERIFY(!tolvex::cameraMonitor(s).cameraSize);
    QVERIFY(!tolvex::cameraMonitor(s).composited);
    // Only the number changes, to match the ready station's texture. The same size and flag now
    // come through, which shows the match alone decides.
    s.geometryTextureId = 7;
    QCOMPARE(tolvex::cameraMonitor(s).cameraSize, std::optional<QSizeF>(QSizeF(1280, 720)));
    QVERIFY(tolvex::cameraMonitor(s).composited);
}

// The guiless main creates a QCoreApplication, so the test runs without a display, and the model
// has to work without a GUI application object.
QTEST_GUILESS_MAIN(StationControlsModelTest)
#include "tst_station_controls_model.moc"
