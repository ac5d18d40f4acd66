#pragma once

#include "foundation/profiles.h"

#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace tolvex {

class StationScreenState;

// What the controls read of the screen's state, taken at one moment.
struct ControlsSnapshot {
    bool dvbMode = false;
    bool loaded = false;
    bool shuttingDown = false;
    QString callsign;

    Connection ptt = Connection::idle;
    // The controller is busy, starting or stopping.
    bool pttControllerBusy = false;
    bool pttTearingDown = false;
    bool pttBusy = false;
    bool identifying = false;
    bool dvbPttLatched = false;

    bool cameraOn = true;
    std::optional<std::int64_t> textureId;
    std::optional<std::int64_t> geometryTextureId;
    QSizeF geometrySize;
    bool composited = false;
    std::optional<QString> cameraError;
    int cameraCount = 0;
    bool switchingCamera = false;

    QString speakerDevice;
    bool speakerMuted = false;

    QList<QByteArray> slides;
    int slideIndex = 0;
    std::optional<QString> mediaPath;  // a video file or a window-capture path
    bool videoPlaying = false;
    std::optional<QByteArray> windowFrame;

    bool recording = false;
    QString recordingTooltip;
    bool captureEnabled = false;
    QString captureTooltip;
    QString videoText;
    bool broadcastMessage = false;

    bool boardConfigured = false;
    bool boardTransmits = false;
    double txFrequencyMhz = 0;
    bool taskManagerOpen = false;
    QString taskManagerTooltip;

    bool iqReceiver = false;
    std::optional<int> rxStatusPort;  // the board receiver reports its RF port
    bool rxPortSelect = false;
    std::optional<int> pendingRxPort;

    bool onAir() const { return ptt == Connection::connecting || ptt == Connection::streaming; }
    bool transmitBusy() const;
    bool windowShared() const;

    static ControlsSnapshot of(const StationScreenState &state);
};

enum class ControlIcon {
    speaker,
    speakerMuted,
    camera,
    cameraOff,
    switchCamera,
    slides,
    film,
    stop,
    window,
    record,
    stopRecording,
    capture,
    videoText,
    settings,
    taskManager,
};

// What a press of a button asks the screen for.
enum class ControlAction {
    speaker,
    camera,
    switchCamera,
    slides,
    video,
    window,
    recording,
    capture,
    videoText,
    settings,
    taskManager,
};

struct ButtonView {
    ControlAction action = ControlAction::settings;
    QString key;
    ControlIcon icon = ControlIcon::settings;
    QString tooltip;
    bool enabled = true;
    bool selected = false;
    bool operator==(const ButtonView &) const = default;
};

struct PttView {
    bool hold = false;  // DVB mode: press and hold through DvbPttControl
    bool onAir = false;
    bool enabled = false;      // the button's own (repeater mode)
    bool holdEnabled = false;  // the hold control's (DVB mode)
    // A press is being worked through and the publisher has not connected:
    // the held button is drawn live, not dimmed.
    bool starting = false;
    QString caption;           // under the icon
    QString accessibleName;
};

struct DvbChannel {
    QString label;
    double mhz = 0;
};
inline const std::array<DvbChannel, 2> dvbChannels{{{QStringLiteral("LOWER"), 435.25},
                                                    {QStringLiteral("UPPER"), 437.75}}};

struct ChannelView {
    double frequencyMhz = 0;
    std::optional<int> selected;  // index into dvbChannels
    bool enabled = false;
};
// The channel whose frequency is `mhz`, if any.
std::optional<int> channelFor(double mhz);
// A segment's text: the label over the frequency.
QString channelText(const DvbChannel &channel);

struct SpeakerView {
    QString selected;  // empty: the system default
    bool muted = false;
    QString tooltip;
};

// The menu entry that mutes; no device name can equal it.
inline const QString muteEntryValue = QString(QChar(0)) + QStringLiteral("mute");

struct SpeakerMenuEntry {
    QString text;   // as shown, plain
    QString value;  // a device name, "" for the system default, or muteEntryValue
    bool checked = false;
    bool divider = false;
    bool operator==(const SpeakerMenuEntry &) const = default;
};
QList<SpeakerMenuEntry> speakerMenu(const QStringList &names, const QString &selected, bool muted);

struct SpeakerMute {
    bool muted;
    bool operator==(const SpeakerMute &) const = default;
};
struct SpeakerSelect {
    QString name;
    bool operator==(const SpeakerSelect &) const = default;
};
using SpeakerChoice = std::variant<std::monostate, SpeakerMute, SpeakerSelect>;
// What choosing the entry of `value` asks for; nothing for the selected one.
SpeakerChoice speakerChoice(const QString &value, const QString &selected, bool muted);

struct RxPortOption {
    int port = 1;
    QString key;
    QString label;
    bool current = false;
    bool enabled = false;
    QString tooltip;
    bool operator==(const RxPortOption &) const = default;
};

enum class BadgeAction { slides, video, window };
struct PreviewBadge {
    QString text;
    BadgeAction action = BadgeAction::slides;
    bool operator==(const PreviewBadge &) const = default;
};

struct CameraMonitorView {
    bool onAir = false;
    bool enabled = false;
    QString status;
    std::optional<std::int64_t> textureId;
    std::optional<QSizeF> cameraSize;
    bool composited = false;
    std::optional<QByteArray> slide;
    std::optional<QByteArray> windowFrame;
    std::optional<PreviewBadge> slideBadge;
    std::optional<PreviewBadge> videoBadge;
};

struct ControlsView {
    PttView ptt;
    std::optional<ChannelView> channel;
    QList<ButtonView> media;  // in their order; the speaker first
    SpeakerView speaker;
    ButtonView settings;
    std::optional<ButtonView> taskManager;
    QList<RxPortOption> rxPorts;  // empty: no switch
    CameraMonitorView camera;
};

ControlsView controlsView(const ControlsSnapshot &snapshot);

// The pieces, each on its own for the tests of its rules.
PttView pttView(const ControlsSnapshot &snapshot);
QList<ButtonView> mediaButtons(const ControlsSnapshot &snapshot);
QList<RxPortOption> rxPortSwitch(const ControlsSnapshot &snapshot);
CameraMonitorView cameraMonitor(const ControlsSnapshot &snapshot);

}  // namespace tolvex
