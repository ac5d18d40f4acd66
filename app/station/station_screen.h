#pragma once

#include "station_controls_model.h"
#include "station_layout.h"
#include "station_screen_state.h"
#include "station_view_model.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QScrollArea;
class QToolButton;

namespace tolvex {

class CameraMonitor;
class ConnectionStatus;
class ControlButton;
class FloatingPanel;
class LastTransmissionPanel;
class DvbChannelButtons;
class DvbPttControl;
class MediaViewport;
class Messenger;
class PttButton;
class RxPortSwitch;
class SpeakerButton;
class ReleaseVersion;
class StationHeader;
class StatusSlot;

// The station's home screen: its state object and the widgets that show
// it, laid out by StationLayout on every rebuild and resize. It follows the
// application's lifecycle (minimised counts as hidden, system sleep as
// paused) and starts the state's shutdown when it goes away.
class StationScreen : public QWidget {
    Q_OBJECT
public:
    // Makes the received picture's view. It is called only when there is a
    // picture to show, or a DVB receiver waiting for one: a GL view makes the
    // whole window draw through GL, which at idle would cost the driver's
    // memory for nothing.
    using VideoViewFactory = std::function<QWidget *()>;

    // `state` is taken over and created here; `makeVideo` makes the
    // received picture's view (none: black).
    StationScreen(std::unique_ptr<StationScreenState> state, VideoViewFactory makeVideo, QWidget *parent = nullptr);
    ~StationScreen() override;

    // The station's own screen on the host's channels, with the system's
    // stores, clock and libmpv.
    static StationScreen *forStation(Messenger *messenger, QWidget *parent = nullptr);

    StationScreenState &state() const { return *m_state; }
    const StationView &view() const { return m_view; }
    const StationLayoutPlan &plan() const { return m_plan; }
    const ControlsView &controls() const { return m_controls; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void prepareForSleep(bool sleeping);

private:
    void render();
    void renderControls();
    void relayout();
    void makeControls();
    void pressed(ControlAction action);
    void watchLifecycle();
    void keepDisplayAwake(bool awake);
    // The panels above everything: the configured board's task manager and
    // the report of the last transmission.
    void renderPanels();
    void placeSummaryPanel();

    StationScreenState *m_state;
    StationView m_view;
    StationLayoutPlan m_plan;
    QScrollArea *m_scroll;
    QWidget *m_canvas;
    StationHeader *m_header;
    MediaViewport *m_media;
    VideoViewFactory m_makeVideo;
    QWidget *m_video = nullptr;
    QPointer<FloatingPanel> m_boardPanel;
    QString m_boardPanelUuid;
    QPointer<LastTransmissionPanel> m_summaryPanel;
    int m_summaryShownAt = -1;
    QWidget *m_waiting;
    QLabel *m_disabled;
    QWidget *m_blank;
    QList<StatusSlot *> m_receiveSlots;
    StatusSlot *m_transmitSlot;
    QList<StatusSlot *> m_transmitDetails;
    QLabel *m_alerts;
    ControlsView m_controls;
    ControlButton *m_settings;
    PttButton *m_ptt;
    DvbPttControl *m_pttHold;
    SpeakerButton *m_speaker;
    // Every media button but the speaker, by what it does; those the view
    // leaves out are hidden.
    std::map<ControlAction, ControlButton *> m_mediaButtons;
    QList<ControlButton *> m_shownMediaButtons;
    DvbChannelButtons *m_channels;
    ControlButton *m_taskManager;
    RxPortSwitch *m_rxPorts;
    CameraMonitor *m_cameraMonitor;
    ConnectionStatus *m_connection;
    ReleaseVersion *m_version;
    bool m_watching = false;
    bool m_opened = false;
    bool m_minimised = false;
    class DisplayInhibitor;
    std::unique_ptr<DisplayInhibitor> m_inhibitor;
};

}  // namespace tolvex
