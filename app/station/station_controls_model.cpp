/*
 * Turns the live state of the station screen into plain values from which the controls can be
 * drawn. ControlsSnapshot::of copies the state once, and controlsView hands that copy to pttView,
 * mediaButtons, rxPortSwitch and cameraMonitor, which take their state from it alone and change
 * nothing. What may be pressed follows from a few shared conditions: being on air, the wider
 * transmitBusy, and the separate PTT busy flags. speakerMenu and speakerChoice work without a
 * snapshot: one builds the menu entries, the other turns a chosen entry's value back into a
 * request.
 */
#include "station_controls_model.h"

#include "station_screen_state.h"

#include "transmit/capture_path.h"

#include <cmath>

namespace tolvex {

bool ControlsSnapshot::transmitBusy() const
{
    // Wider than onAir(), which covers connecting and streaming only: a start, a teardown or an
    // identification under way also counts, so controls that test this stay locked until the whole
    // sequence has ended.
    return onAir() || pttControllerBusy || pttTearingDown || pttBusy || identifying;
}

bool ControlsSnapshot::windowShared() const
{
    // mediaPath holds either a video file or a window-capture path; only a path that yields a
    // window id counts as a shared window.
    return mediaPath && captureWindowId(*mediaPath).has_value();
}

ControlsSnapshot ControlsSnapshot::of(const StationScreenState &state)
{
    ControlsSnapshot s;
    s.dvbMode = state.dvbMode();
    s.loaded = state.loaded;
    s.shuttingDown = state.shuttingDown;
    s.callsign = state.settings.callsign;
    s.ptt = state.ptt.state();
    // Three controller conditions fold into one flag, so the rules below cannot tell a start from
    // a stop by it; they combine it with onAir() where that matters.
    s.pttControllerBusy = state.ptt.busy() || state.ptt.starting() || state.ptt.stopping();
    s.pttTearingDown = state.ptt.tearingDown();
    s.pttBusy = state.pttBusy;
    s.identifying = state.identifying;
    s.dvbPttLatched = state.dvbPttLatched;
    s.cameraOn = state.cameraOn;
    s.textureId = state.camera.textureId();
    // Without geometry the snapshot keeps its defaults, and geometryTextureId stays none. The id
    // is taken along so that cameraMonitor can tell whether the size belongs to the texture being
    // shown.
    if (const auto &geometry = state.camera.geometry()) {
        s.geometryTextureId = geometry->textureId;
        s.geometrySize = geometry->size;
        s.composited = geometry->composited;
    }
    s.cameraError = state.camera.error();
    s.cameraCount = int(state.cameras.size());
    s.switchingCamera = state.switchingCamera;
    s.speakerDevice = state.settings.speakerDevice;
    s.speakerMuted = state.speakerMuted;
    // With no media object the slide list stays empty and mediaPath stays none, which the views
    // read as nothing loaded.
    if (const BroadcastMedia *media = state.media.get()) {
        s.slides = media->slides();
        s.slideIndex = media->index();
        s.mediaPath = media->videoPath();
        s.videoPlaying = media->videoPlaying();
    }
    s.recording = state.recorder.isRecording();
    s.recordingTooltip = state.recordingTooltip();
    s.captureEnabled = state.captureEnabled();
    s.captureTooltip = state.captureTooltip();
    s.videoText = state.videoText;
    s.broadcastMessage = state.broadcastMessage.has_value();
    // boardConfigured means that a DVB device is set. Without one, boardTransmits and the task
    // manager fields keep their defaults, and controlsView offers no channel choice.
    if (state.dvbDevice) {
        s.boardConfigured = true;
        s.boardTransmits = state.dvbDevice->txPresent();
        s.taskManagerOpen = state.taskManagerOpen(*state.dvbDevice);
        s.taskManagerTooltip = state.taskManagerTooltip(*state.dvbDevice);
    }
    s.txFrequencyMhz = state.settings.dvbtTx.frequencyMhz();
    s.iqReceiver = state.iqReceiver != nullptr;
    // The port is known only once the receiver has a status; until then rxStatusPort is none and
    // rxPortSwitch returns no options.
    if (state.dvbReceiver && state.dvbReceiver->status()) {
        s.rxStatusPort = state.dvbReceiver->status()->rfPort;
        s.rxPortSelect = state.dvbReceiver->status()->rfPortSelect;
    }
    s.pendingRxPort = state.pendingRxPort;
    return s;
}

std::optional<int> channelFor(double mhz)
{
    // 435.25 gives index 0 and 437.75 gives index 1. A frequency between them, such as 436.0,
    // gives none, so no segment is shown as selected.
    for (int i = 0; i < int(dvbChannels.size()); ++i) {
        // Both sides come from the same decimal text, so only rounding noise
        // can part them.
        if (std::abs(dvbChannels[i].mhz - mhz) < 1e-9)
            return i;
    }
    return std::nullopt;
}

QString channelText(const DvbChannel &channel)
{
    // Three decimals are always written, so 435.25 reads "LOWER" over "435.250 MHz".
    return channel.label + "\n" + QString::number(channel.mhz, 'f', 3) + QStringLiteral(" MHz");
}

QList<SpeakerMenuEntry> speakerMenu(const QStringList &names, const QString &selected, bool muted)
{
    QList<SpeakerMenuEntry> entries;
    // An empty value stands for the system default, both here and in the saved selection, so this
    // entry is checked exactly when no device is selected.
    entries << SpeakerMenuEntry{QStringLiteral("System default"), QString(), selected.isEmpty()};
    for (const QString &name : names)
        entries << SpeakerMenuEntry{name, name, !selected.isEmpty() && name == selected};
    // A selected device that is absent from the list still gets a checked entry, so the menu shows
    // the real setting. With names {A} and selection B the entries are: System default, A, "B (not
    // connected)" checked, a divider, Mute speakers.
    if (!selected.isEmpty() && !names.contains(selected))
        entries << SpeakerMenuEntry{selected + QStringLiteral(" (not connected)"), selected, true};
    entries << SpeakerMenuEntry{QString(), QString(), false, true};
    entries << SpeakerMenuEntry{QStringLiteral("Mute speakers"), muteEntryValue, muted};
    return entries;
}

SpeakerChoice speakerChoice(const QString &value, const QString &selected, bool muted)
{
    // Mute is tested first because its value is a marker and not a device name; reaching the last
    // line with it would ask for a device of that name. Choosing it toggles: muted true asks for
    // SpeakerMute{false}.
    if (value == muteEntryValue)
        return SpeakerMute{!muted};
    if (value == selected)
        return std::monostate{};
    // An empty value arrives here when a named device was selected, and asks for the system
    // default.
    return SpeakerSelect{value};
}

PttView pttView(const ControlsSnapshot &s)
{
    PttView view;
    view.hold = s.dvbMode;
    view.onAir = s.onAir();
    view.caption = s.ptt == Connection::failed ? QStringLiteral("RETRY") : QStringLiteral("PTT");
    view.accessibleName = view.onAir ? QStringLiteral("Stop transmission") : QStringLiteral("Start transmission");
    // The camera is on but has delivered no texture yet. With the camera off there is no preview
    // to wait for, so a start is not held back.
    const bool waitingForPreview = s.cameraOn && !s.textureId;
    // The preview rule only gates a start: a transmission that lost its
    // preview can still be stopped from its button.
    view.enabled = s.loaded && !s.identifying && !s.pttBusy
                   && (view.onAir || (!waitingForPreview && !s.pttControllerBusy));
    // A latched transmission is ended by the next press, whatever else is
    // under way: the control stays pressable for it.
    view.starting = s.pttBusy && !view.onAir;
    // The latch overrides every other condition, even loaded. Otherwise this differs from enabled
    // in one case: on air while identifying. With streaming, identifying, loaded and no pttBusy,
    // enabled is false but holdEnabled is true, so the held control is not disabled by an
    // identification during its own transmission.
    view.holdEnabled = s.dvbPttLatched
                       || (s.loaded && (!s.identifying || view.onAir) && !(!view.onAir && waitingForPreview)
                           && !s.pttBusy && (!s.pttControllerBusy || view.onAir));
    return view;
}

QList<ButtonView> mediaButtons(const ControlsSnapshot &s)
{
    const bool busy = s.transmitBusy();
    const bool connecting = s.ptt == Connection::connecting;
    // Narrower than busy, as being on air does not count. While streaming with nothing else under
    // way, busy is true and pressWorking false: the camera toggle is locked, but slides, video and
    // window sharing can still be changed.
    const bool pressWorking = s.pttBusy || s.identifying;
    const bool window = s.windowShared();
    QList<ButtonView> buttons;

    ButtonView speaker{ControlAction::speaker, QStringLiteral("speaker-select"),
                       s.speakerMuted ? ControlIcon::speakerMuted : ControlIcon::speaker, {}};
    speaker.tooltip = s.speakerMuted ? QStringLiteral("Speakers muted")
                                     : QStringLiteral("Speaker: ")
                                           + (s.speakerDevice.isEmpty() ? QStringLiteral("System default")
                                                                        : s.speakerDevice);
    buttons << speaker;

    ButtonView camera{ControlAction::camera, QStringLiteral("camera-toggle"),
                      s.cameraOn ? ControlIcon::camera : ControlIcon::cameraOff, {}};
    camera.tooltip = s.cameraOn ? QStringLiteral("Disable camera") : QStringLiteral("Enable camera");
    camera.enabled = !s.switchingCamera && !busy;
    buttons << camera;

    if (s.cameraCount >= 2) {
        ButtonView switcher{ControlAction::switchCamera, QStringLiteral("camera-switch"), ControlIcon::switchCamera,
                            QStringLiteral("Switch camera")};
        // Connecting blocks the switch but streaming does not, so the camera can be changed during
        // a running transmission, though not turned off.
        switcher.enabled = !pressWorking && !s.switchingCamera && !s.pttControllerBusy && !connecting && s.cameraOn;
        buttons << switcher;
    }

    ButtonView slides{ControlAction::slides, QStringLiteral("slides"), ControlIcon::slides, {}};
    slides.tooltip = s.slides.isEmpty() ? QStringLiteral("Choose up to 20 slides") : QStringLiteral("Stop slideshow");
    slides.enabled = !pressWorking && !s.pttControllerBusy && !connecting;
    buttons << slides;

    ButtonView video{ControlAction::video, QStringLiteral("video"), ControlIcon::film, {}};
    // A shared window also sets mediaPath, but here it counts as no video: the button keeps its
    // film icon, and the stop state appears on the window button instead.
    if (!s.mediaPath || window) {
        video.icon = ControlIcon::film;
        video.tooltip = s.cameraOn ? QStringLiteral("Loop a video in the broadcast")
                                   : QStringLiteral("Video playback needs the camera on");
    } else {
        video.icon = ControlIcon::stop;
        video.tooltip = QStringLiteral("Stop video");
    }
    // Loaded media of either kind keeps the button enabled even with the camera off or the
    // controller busy, so a video can be stopped then; starting one needs the camera on and the
    // controller idle.
    video.enabled = !pressWorking && (s.mediaPath || (!s.pttControllerBusy && s.cameraOn));
    buttons << video;

    ButtonView share{ControlAction::window, QStringLiteral("window-share"), ControlIcon::window, {}};
    share.tooltip = window       ? QStringLiteral("Stop sharing the window")
                    : s.cameraOn ? QStringLiteral("Share a window in the broadcast")
                                 : QStringLiteral("Window sharing needs the camera on");
    share.selected = window;
    // Only a shared window lifts the camera and controller conditions here; a loaded video file
    // does not.
    share.enabled = !pressWorking && (window || (!s.pttControllerBusy && s.cameraOn));
    buttons << share;

    ButtonView recording{ControlAction::recording, QStringLiteral("recording"),
                         s.recording ? ControlIcon::stopRecording : ControlIcon::record, s.recordingTooltip};
    recording.selected = s.recording;
    buttons << recording;

    ButtonView capture{ControlAction::capture, QStringLiteral("capture"), ControlIcon::capture, s.captureTooltip};
    capture.enabled = s.captureEnabled;
    buttons << capture;

    ButtonView text{ControlAction::videoText, QStringLiteral("video-text"), ControlIcon::videoText, {}};
    // Text takes precedence over a broadcast message in the tooltip when both are present; either
    // one marks the button as selected.
    if (!s.videoText.isEmpty()) {
        text.tooltip = QStringLiteral("Text on video: ") + s.videoText;
        text.selected = true;
    } else if (s.broadcastMessage) {
        text.tooltip = QStringLiteral("Picture on the DVB data PID");
        text.selected = true;
    } else {
        text.tooltip = QStringLiteral("Show text on the video for 30 seconds");
    }
    buttons << text;
    return buttons;
}

QList<RxPortOption> rxPortSwitch(const ControlsSnapshot &s)
{
    // The switch exists only in DVB mode with a board, no IQ receiver, and a reported port of 1 or
    // 2. Any other port returns an empty list, which means no switch is shown.
    if (!s.dvbMode || s.iqReceiver || !s.boardConfigured || !s.rxStatusPort
        || (*s.rxStatusPort != 1 && *s.rxStatusPort != 2))
        return {};
    // A requested port is shown as current before the board reports it. With status 1 and pending
    // 2, RX2 is current and neither option is enabled until the request is cleared.
    const int current = s.pendingRxPort.value_or(*s.rxStatusPort);
    QList<RxPortOption> options;
    for (int port : {1, 2}) {
        RxPortOption option;
        option.port = port;
        option.key = QStringLiteral("rx-port-%1").arg(port);
        option.label = QStringLiteral("RX%1").arg(port);
        option.current = port == current;
        option.enabled = !s.pendingRxPort && !option.current && (port != 2 || s.rxPortSelect);
        option.tooltip = port == 2 && !s.rxPortSelect ? QStringLiteral("This board firmware cannot receive on RX2")
                                                      : QStringLiteral("Receive on RX%1").arg(port);
        options << option;
    }
    return options;
}

CameraMonitorView cameraMonitor(const ControlsSnapshot &s)
{
    CameraMonitorView view;
    view.onAir = s.onAir();
    view.enabled = s.cameraOn;
    view.status = s.cameraOn ? s.cameraError.value_or(QStringLiteral("Opening camera…")) : s.callsign;
    view.textureId = s.textureId;
    // The size is used only if it was measured for the texture now shown; during a change of
    // texture the two ids can differ, and cameraSize then stays none.
    if (s.textureId && s.geometryTextureId == s.textureId) {
        view.cameraSize = s.geometrySize;
        view.composited = s.composited;
    }
    const bool slidesLoaded = !s.slides.isEmpty();
    // A playing video takes the place of the slide. The clamp needs a non-empty list, which
    // slidesLoaded guarantees; with 3 slides an index of 5 becomes 2.
    if (slidesLoaded && !s.videoPlaying)
        view.slide = s.slides.value(std::clamp(s.slideIndex, 0, int(s.slides.size()) - 1));
    view.windowFrame = s.windowFrame;
    // The index counts from zero and the badge from one: index 0 of 3 reads "1/3". The badge stays
    // while a video hides the slide.
    if (slidesLoaded)
        view.slideBadge = PreviewBadge{QStringLiteral("▶ %1/%2").arg(s.slideIndex + 1).arg(s.slides.size()),
                                       BadgeAction::slides};
    // Media that is loaded but not playing is labelled "ON PTT". The badge action follows the kind
    // of media, window or video file.
    if (s.mediaPath) {
        if (s.windowShared())
            view.videoBadge = PreviewBadge{s.videoPlaying ? QStringLiteral("🖥 WINDOW") : QStringLiteral("🖥 WINDOW ON PTT"),
                                           BadgeAction::window};
        else
            view.videoBadge = PreviewBadge{s.videoPlaying ? QStringLiteral("🔁 VIDEO") : QStringLiteral("🔁 VIDEO ON PTT"),
                                           BadgeAction::video};
    }
    return view;
}

ControlsView controlsView(const ControlsSnapshot &s)
{
    ControlsView view;
    view.ptt = pttView(s);
    const bool busy = s.transmitBusy();
    if (s.dvbMode && s.boardConfigured) {
        ChannelView channel;
        channel.frequencyMhz = s.txFrequencyMhz;
        channel.selected = channelFor(s.txFrequencyMhz);
        // A board that cannot transmit still shows the channel, but locked.
        channel.enabled = !busy && s.loaded && s.boardTransmits;
        view.channel = channel;
    }
    view.media = mediaButtons(s);
    view.speaker.selected = s.speakerDevice;
    view.speaker.muted = s.speakerMuted;
    // Relies on mediaButtons putting the speaker first; inserting a button ahead of it would give
    // the speaker view the wrong tooltip.
    view.speaker.tooltip = view.media.first().tooltip;
    view.settings = ButtonView{ControlAction::settings, QStringLiteral("settings-button"), ControlIcon::settings,
                               QStringLiteral("Station settings"), !busy};
    // Unlike the channel, this button is present in DVB mode even without a board, but is then
    // disabled and carries a fixed tooltip.
    if (s.dvbMode) {
        view.taskManager = ButtonView{ControlAction::taskManager, QStringLiteral("task-manager-button"),
                                      ControlIcon::taskManager,
                                      s.boardConfigured ? s.taskManagerTooltip : QStringLiteral("Board Task Manager"),
                                      s.boardConfigured, s.taskManagerOpen};
    }
    view.rxPorts = rxPortSwitch(s);
    view.camera = cameraMonitor(s);
    return view;
}

}  // namespace tolvex
