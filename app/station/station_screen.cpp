/*
 * Draws the station's screen and turns the operator's input into calls on StationScreenState. The
 * state's rebuild signal runs render(), which takes a fresh snapshot, fills the status widgets and
 * controls, places them with relayout() and last brings the floating panels up to date. relayout()
 * works from m_view, m_controls and m_shownMediaButtons, so these must be filled first; a resize
 * runs it alone on the values of the last render. forStation() builds the state with its stores
 * and players, and the destructor tears it down, leaving it alive until an unfinished shutdown
 * ends. Application, window and sleep changes reach the state as lifecycle steps.
 */
#include "station_screen.h"

#include "last_transmission_panel.h"
#include "mpv_player.h"
#include "station_controls.h"
#include "station_theme.h"
#include "station_widgets.h"

#include "foundation/no_receive.h"
#include "foundation/preferences_store.h"
#include "foundation/secure_store.h"
#include "taskmanager/board_task_manager.h"
#include "taskmanager/floating_panel.h"
#include "app_view.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace tolvex {

namespace c = station_colors;

// Keeps the desktop from blanking the display while the picture plays,
// through the session's screen saver; nothing without a session bus.
class StationScreen::DisplayInhibitor {
public:
    void set(bool awake)
    {
        // render() calls this on every rebuild, so an unchanged wish must cost nothing and must
        // not send a second request.
        if (awake == m_wanted)
            return;
        m_wanted = awake;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        QDBusInterface saver(QStringLiteral("org.freedesktop.ScreenSaver"),
                             QStringLiteral("/org/freedesktop/ScreenSaver"),
                             QStringLiteral("org.freedesktop.ScreenSaver"), bus);
        if (!saver.isValid())
            return;
        // The request goes out without waiting, so a slow screen saver service does not hold up
        // drawing. The cookie arrives later in the handler.
        if (awake) {
            auto *watcher = new QDBusPendingCallWatcher(
                saver.asyncCall(QStringLiteral("Inhibit"), QStringLiteral("TOLVEX"),
                                QStringLiteral("Playing the received picture")));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [this, alive = m_alive](QDBusPendingCallWatcher *call) {
                                 // The watcher has no parent and must dispose of itself here. The
                                 // shared flag is copied into the handler because the reply can
                                 // come after the inhibitor is gone; m_cookie may be written only
                                 // while the flag is still true.
                                 call->deleteLater();
                                 QDBusPendingReply<uint> reply = *call;
                                 if (*alive && !reply.isError())
                                     m_cookie = reply.value();
                             });
        } else if (m_cookie) {
            // The exchange empties m_cookie as it is read, so one cookie is given back only once.
            saver.asyncCall(QStringLiteral("UnInhibit"), *std::exchange(m_cookie, std::nullopt));
        }
    }
    ~DisplayInhibitor()
    {
        *m_alive = false;
        set(false);
    }

private:
    bool m_wanted = false;
    // The number the service returned for Inhibit, needed to take the request back; empty while no
    // request has been answered.
    std::optional<uint> m_cookie;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

namespace {

// What the real station's state object lives on.
struct StationResources {
    SteadyClock clock;
    std::unique_ptr<JsonPreferencesStore> preferences;
    KeychainSecureStore secrets;
};

}  // namespace

// Builds the real station: stores, clock, two players and the state, then the screen around them.
// The caller's parent owns the returned widget by Qt's rules; with a null parent the caller does.
StationScreen *StationScreen::forStation(Messenger *messenger, QWidget *parent)
{
    auto resources = std::make_shared<StationResources>();
    resources->preferences = JsonPreferencesStore::open();
    StationScreenState::Services services;
    services.clock = &resources->clock;
    services.timers = &resources->clock;
    services.preferences = resources->preferences.get();
    services.secrets = &resources->secrets;
    services.messenger = messenger;
    auto player = std::make_unique<MpvPlayer>(MpvPlayer::Options{});
    // Taken before the move, because the video factory below still needs the player after the
    // services own it. The factory may therefore be called only while the state keeps that player.
    MpvPlayer *receive = player.get();
    services.player = std::move(player);
    services.effects = std::make_unique<MpvPlayer>(MpvPlayer::Options{false, true});
    // The services hold plain pointers to the clock, preferences and secrets, so this shared
    // pointer goes with them to keep those objects alive. Without it they would be destroyed when
    // this function returns.
    services.resources = resources;
    auto state = std::make_unique<StationScreenState>(std::move(services));
    auto *screen = new StationScreen(
        std::move(state), [receive] { return receive->createVideoView(); }, parent);
    // The camera's preview frames reach the app through the host view's
    // texture registry.
    if (auto *view = messenger ? qobject_cast<AppView *>(messenger->parent()) : nullptr) {
        TextureRegistry *textures = view->textures();
        CameraPreview *preview = screen->m_cameraMonitor->preview();
        // The registry belongs to the host view and can go before the preview does; the preview
        // then gets an empty image.
        preview->setFrames([textures = QPointer(textures)](std::int64_t id) {
            return textures ? textures->frame(id) : QImage();
        });
        // A frame redraws the preview only when it belongs to the texture now shown. With the
        // preview as context, the connection ends when the preview is destroyed.
        connect(textures, &TextureRegistry::frameAvailable, preview, [preview](qint64 id) {
            if (preview->view().textureId == id)
                preview->update();
        });
    }
    return screen;
}

// Builds the widgets first, then connects the state, creates it and draws once. The state is
// released from its unique_ptr because the destructor may have to leave it alive after the screen.
StationScreen::StationScreen(std::unique_ptr<StationScreenState> state, VideoViewFactory makeVideo, QWidget *parent)
    : QWidget(parent),
      m_state(state.release()),
      m_makeVideo(std::move(makeVideo)),
      m_inhibitor(std::make_unique<DisplayInhibitor>())
{
    setObjectName("station-screen");
    // The page colour by style sheet: the theme's palette does not pass
    // through the style sheet the station window carries. Every rule stays
    // within the screen's own canvas: a style sheet reaches all of a
    // widget's children, and the dialogs and the task-manager panel over the
    // screen keep the colours their texts mean.
    setStyleSheet(QStringLiteral("#station-screen, #station-canvas, #station-viewport, #station-screen > QScrollArea"
                                 " { background: %1; border: none; }"
                                 " #station-canvas QLabel { color: %2; }"
                                 " #station-canvas QProgressBar { background: %3; border: none; border-radius: 3px; }"
                                 " #station-canvas QProgressBar::chunk { background: %4; border-radius: 3px; }")
                      .arg(c::page.name(), c::lighterWhite.name(), c::surface.name(), c::accent.name()));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(false);
    layout->addWidget(m_scroll);
    m_canvas = new QWidget;
    m_canvas->setObjectName("station-canvas");
    m_scroll->viewport()->setObjectName("station-viewport");
    setAttribute(Qt::WA_StyledBackground);
    m_canvas->setAttribute(Qt::WA_StyledBackground);
    m_scroll->setWidget(m_canvas);

    m_header = new StationHeader(m_canvas);
    m_media = new MediaViewport(m_canvas);
    m_blank = new QWidget;
    m_waiting = new QWidget;
    auto *spinner = new QProgressBar(m_waiting);
    // An empty range from 0 to 0 makes Qt show a moving busy bar instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(140, 6);
    auto *waitingLayout = new QVBoxLayout(m_waiting);
    waitingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_disabled = new QLabel(QStringLiteral("LOCAL CAMERA • Incoming stream disabled"));
    m_disabled->setAlignment(Qt::AlignCenter);
    m_disabled->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 600; }").arg(c::dimWhite.name()));
    // These stand in for the picture. They live inside the media area, hidden, until render()
    // passes one of them to setVideo().
    for (QWidget *w : {m_blank, m_waiting, static_cast<QWidget *>(m_disabled)}) {
        w->setParent(m_media);
        w->hide();
    }
    // The slots are made once, three for receiving and two for transmit details. render() hides
    // those a view does not fill, and entries beyond these numbers are not drawn.
    for (int i = 0; i < 3; ++i)
        m_receiveSlots << new StatusSlot(m_canvas);
    m_transmitSlot = new StatusSlot(m_canvas);
    for (int i = 0; i < 2; ++i)
        m_transmitDetails << new StatusSlot(m_canvas);
    m_alerts = new QLabel(m_canvas);
    m_alerts->setTextFormat(Qt::PlainText);
    m_alerts->setAlignment(Qt::AlignCenter);
    m_alerts->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c::orange.name()));
    makeControls();
    m_connection = new ConnectionStatus(m_canvas);
    m_version = new ReleaseVersion(m_canvas);

    connect(m_media->toast(), &MessageToast::dismissed, m_state, &StationScreenState::dismissMessage);
    // Connected before create(), so a rebuild emitted during creation is already drawn. For that
    // reason the widgets render() touches must exist by this point.
    connect(m_state, &StationScreenState::rebuild, this, &StationScreen::render);
    m_state->dialogParent = this;
    m_state->create();
    render();
}

// Saves the window size, cuts the signals, ends a hold and then tears the state down, in that
// order. A maximised or full-screen window is remembered by its normal size.
StationScreen::~StationScreen()
{
    // The next start opens the window at the size the operator left it.
    if (window() != this)
        m_state->rememberWindowSize(window()->isMaximized() || window()->isFullScreen()
                                        ? window()->normalGeometry().size()
                                        : window()->size());
    // From here a rebuild emitted during the teardown must not call render() on a screen that is
    // being taken apart.
    disconnect(m_state, nullptr, this, nullptr);
    // A push-to-talk hold ends while the state can still hear of it.
    delete m_pttHold;
    m_pttHold = nullptr;
    m_state->teardown();
    // The shutdown can go on after teardown() returns. In that case the state outlives the screen
    // and deletes itself when it reports the end.
    if (m_state->shutdownFinished())
        delete m_state;
    else
        connect(m_state, &StationScreenState::shutdownEnded, m_state, &QObject::deleteLater);
    // The picture's view goes with the screen; the player it draws from
    // stays with the state until its shutdown disposes of it.
}

// Redraws everything from one snapshot. It can run at any time on the GUI thread and is repeated
// for each rebuild, so widgets are reused and only the picture's view is made on demand.
void StationScreen::render()
{
    m_view = stationView(StationSnapshot::of(*m_state));
    m_header->setCallsign(m_view.callsign, m_view.callsignColor);
    for (int i = 0; i < m_receiveSlots.size(); ++i) {
        const bool shown = i < m_view.receiveSlots.size();
        m_receiveSlots[i]->setVisible(shown);
        if (shown)
            m_receiveSlots[i]->setView(m_view.receiveSlots[i]);
    }
    m_transmitSlot->setView(m_view.transmitSlot);
    for (int i = 0; i < m_transmitDetails.size(); ++i) {
        const bool shown = i < m_view.transmitDetails.size();
        m_transmitDetails[i]->setVisible(shown);
        if (shown)
            m_transmitDetails[i]->setView(m_view.transmitDetails[i]);
    }
    m_alerts->setToolTip(m_view.alerts.toHtmlEscaped());
    m_connection->set(m_view.connectionWord, m_view.statusColor);
    // Must come before relayout(), which reads the shown buttons and their size hints.
    renderControls();

    QWidget *content = m_blank;
    switch (m_view.video) {
    case VideoContent::disabled:
        content = m_disabled;
        break;
    case VideoContent::nothing:
        // A DVB receiver waiting for a signal gets the picture's view now,
        // blank until the picture comes. The first picture often comes while
        // the operator holds the push-to-talk, the board hearing its own
        // carrier; a GL view made then switches the window to a GL surface,
        // which the window system does by recreating the window, and that
        // takes the focus and the pointer from the hold and ends the
        // transmission.
        if (!m_video && m_makeVideo) {
            m_video = m_makeVideo();
            if (m_video) {
                m_video->setParent(m_media);
                m_video->hide();
            }
        }
        content = m_blank;
        break;
    case VideoContent::progress:
        content = m_waiting;
        break;
    case VideoContent::player:
        if (!m_video && m_makeVideo)
            m_video = m_makeVideo();
        // Without a factory, or when it gives no view, the blank widget stands in.
        content = m_video ? m_video : m_blank;
        break;
    }
    m_media->setVideo(content);
    m_media->badge()->set(m_view.badgeText, m_view.badgeColor);
    m_media->setPill(m_view.latencyPill);
    m_media->setToast(m_view.toast);
    // The display stays awake only while the picture is on show and the player is really playing;
    // a paused or hidden picture lets it blank again.
    keepDisplayAwake(m_view.video == VideoContent::player && m_state->player && m_state->player->playing());
    relayout();
    renderPanels();
}

// Brings the task manager and the last-transmission panel in line with the state: one that no
// longer fits is removed, one that is wanted and absent is made. Running it again without a change
// does nothing.
void StationScreen::renderPanels()
{
    QPointer<StationScreenState> state(m_state);

    // The in-window task manager shows only for the board that is configured
    // now; one opened for another board stays hidden.
    const std::optional<DvbDevice> &board = m_state->panelBoard;
    const bool boardPanel = board && m_state->dvbDevice && board->uuid() == m_state->dvbDevice->uuid();
    // The order of the tests matters: board->uuid() is read only when boardPanel is true, which
    // means that the optional holds a board.
    if (m_boardPanel && (!boardPanel || m_boardPanelUuid != board->uuid())) {
        // Possibly from inside the panel's own close handler.
        m_boardPanel->hide();
        m_boardPanel->deleteLater();
        m_boardPanel = nullptr;
    }
    if (boardPanel && !m_boardPanel) {
        // A copy, because the panel's callbacks keep using this board after panelBoard has changed
        // or been emptied.
        const DvbDevice shown = *board;
        m_boardPanelUuid = shown.uuid();
        m_boardPanel = new FloatingPanel(
            [state, shown](FloatingPanel::Move move) {
                // The close callback calls the same function that opens the panel, which acts as a
                // toggle. It first asks whether the task manager is still open, so closing twice
                // does not open it again.
                return new BoardTaskManager(
                    shown,
                    [state, shown] {
                        // The task-manager control's own toggle closes the panel.
                        if (state && state->taskManagerOpen(shown))
                            state->openBoardTaskManager(shown);
                    },
                    std::move(move));
            },
            QSizeF(900, 640), QSizeF(420, 320), this);
        m_boardPanel->show();
        m_boardPanel->raise();
    }

    if (!m_state->txSummary) {
        if (m_summaryPanel) {
            m_summaryPanel->hide();
            m_summaryPanel->deleteLater();
            m_summaryPanel = nullptr;
        }
        return;
    }
    // Tells one summary from the next. The same value keeps the panel as it is, so redraws do not
    // restart it; a new value replaces the panel.
    const int shownAt = m_state->txSummaryShownAt;
    if (m_summaryPanel && m_summaryShownAt == shownAt)
        return;
    if (m_summaryPanel) {
        m_summaryPanel->hide();
        m_summaryPanel->deleteLater();
    }
    m_summaryShownAt = shownAt;
    m_summaryPanel = new LastTransmissionPanel(
        *m_state->txSummary,
        [state, shownAt] {
            // Passes the value this panel was built with, not the current one, so a late close
            // names its own summary and not a newer one.
            if (state)
                state->txSummaryClosed(shownAt);
        },
        m_state->timerSource(), LastTransmissionPanel::defaultAutoClose, this);
    // Its size is known only once it is shown and polished.
    m_summaryPanel->show();
    m_summaryPanel->raise();
    placeSummaryPanel();
}

void StationScreen::placeSummaryPanel()
{
    if (!m_summaryPanel)
        return;
    // The panel keeps a fixed width; its height follows its rows.
    QSize size = m_summaryPanel->sizeHint();
    // The width is settled before the height, since the height for wrapped rows depends on it.
    size.setWidth(std::max(size.width(), m_summaryPanel->minimumWidth()));
    if (m_summaryPanel->hasHeightForWidth())
        size.setHeight(m_summaryPanel->heightForWidth(size.width()));
    // Leaves 16 pixels on each side. In a screen 1000 wide a panel of 360 starts at x = 1000 - 16
    // - 360 = 624; in one 400 wide it is cut to 368 and starts at 16.
    size = size.boundedTo(QSize(width() - 32, height() - 32));
    m_summaryPanel->setGeometry(width() - 16 - size.width(), 16, size.width(), size.height());
}

// Asks planLayout() for the positions and applies them. It changes no content except the alert
// text, whose shortening depends on the width, so a resize can call it alone.
void StationScreen::relayout()
{
    StationLayoutCounts counts;
    counts.receiveSlots = int(m_view.receiveSlots.size());
    counts.transmitDetails = int(m_view.transmitDetails.size());
    counts.alerts = !m_view.alerts.isEmpty();
    // The sizes are listed as media buttons, channel buttons, task manager. The row built further
    // down must keep this order and the same conditions, or the planned rectangles go to the wrong
    // buttons.
    for (ControlButton *button : std::as_const(m_shownMediaButtons))
        counts.rowButtonSizes << button->sizeHint();
    if (m_controls.channel)
        counts.rowButtonSizes << m_channels->sizeHint();
    if (m_controls.taskManager)
        counts.rowButtonSizes << m_taskManager->sizeHint();
    counts.rowButtons = int(counts.rowButtonSizes.size());
    // Planned for the visible area and not for the canvas, whose size is itself a result of the
    // plan. A canvas taller than the viewport scrolls.
    m_plan = planLayout(m_scroll->viewport()->size(), counts);
    m_canvas->resize(m_plan.content);
    const bool portrait = m_plan.mode == StationLayoutMode::portrait;
    m_header->setVariant(m_plan.header);
    m_header->setGeometry(m_plan.headerRect);
    // A width of 599 counts as narrow, 600 does not.
    m_media->setNarrow(m_plan.mediaOfferedWidth < 600);
    m_media->setPortrait(portrait);
    m_media->setGeometry(m_plan.media);
    // Bounded by both lists, since the plan and the fixed set of slots can differ in length.
    for (int i = 0; i < m_plan.receiveSlots.size() && i < m_receiveSlots.size(); ++i)
        m_receiveSlots[i]->setGeometry(m_plan.receiveSlots[i]);
    m_transmitSlot->setGeometry(m_plan.transmitSlot);
    for (int i = 0; i < m_plan.transmitDetails.size() && i < m_transmitDetails.size(); ++i)
        m_transmitDetails[i]->setGeometry(m_plan.transmitDetails[i]);
    m_alerts->setVisible(!m_plan.alerts.isEmpty());
    m_alerts->setGeometry(m_plan.alerts);
    m_alerts->setWordWrap(portrait);
    // Portrait wraps the full text; otherwise it is cut to one line with an ellipsis, and the
    // tooltip set in render() carries the rest.
    m_alerts->setText(portrait ? m_view.alerts
                               : m_alerts->fontMetrics().elidedText(m_view.alerts, Qt::ElideRight,
                                                                    m_plan.alerts.width()));
    QList<QWidget *> row;
    for (ControlButton *button : std::as_const(m_shownMediaButtons))
        row << button;
    if (m_controls.channel)
        row << m_channels;
    if (m_controls.taskManager)
        row << m_taskManager;
    for (int i = 0; i < row.size() && i < m_plan.rowButtons.size(); ++i)
        row[i]->setGeometry(m_plan.rowButtons[i]);
    m_settings->setGeometry(m_plan.settings);
    m_pttHold->setGeometry(m_plan.ptt);
    m_connection->setVisible(!portrait);
    m_connection->setGeometry(m_plan.connection);
    m_version->setGeometry(m_plan.version);
    placeSummaryPanel();
}

namespace {

// The pointer is a parameter by value, so it stays in the coroutine's frame. A state that has
// already gone gives an empty list.
QCoro::Task<QStringList> speakerNamesOf(QPointer<StationScreenState> state)
{
    if (!state)
        co_return QStringList();
    co_return co_await state->speakerNames();
}

}  // namespace

// Makes the controls and connects them to the state; what they show comes later from
// renderControls(). It needs m_canvas, m_media and m_state, and must run before the first
// render().
void StationScreen::makeControls()
{
    QPointer<StationScreenState> state(m_state);
    m_ptt = new PttButton;
    m_pttHold = new DvbPttControl(m_canvas);
    m_pttHold->setChild(m_ptt);
    // Guarded by the QPointer because the hold control is deleted on its own in the destructor,
    // and a release can be reported while that happens.
    m_pttHold->onPress = [state] {
        if (state)
            state->pressDvbPtt();
    };
    m_pttHold->onRelease = [state] {
        if (state)
            state->dvbPttUp();
    };
    // The button sits inside the hold control. A click toggles only when that control reports no
    // hold, so one press does not both hold and toggle.
    connect(m_ptt, &QPushButton::clicked, this, [this] {
        if (!m_pttHold->holding())
            m_state->runControl(m_state->togglePtt(), QStringLiteral("push-to-talk"));
    });

    m_speaker = new SpeakerButton(m_canvas);
    m_speaker->setNames([state] { return speakerNamesOf(state); });
    m_speaker->onSelect = [this](const QString &name) { m_state->runControl(m_state->selectSpeaker(name)); };
    m_speaker->onMute = [this](bool) { m_state->runControl(m_state->toggleSpeaker()); };
    // The speaker, task manager and settings buttons are not in this list, because they are made
    // separately and kept in their own members. Each handler copies its action, as the loop
    // variable does not last.
    for (ControlAction action : {ControlAction::camera, ControlAction::switchCamera, ControlAction::slides,
                                 ControlAction::video, ControlAction::window, ControlAction::recording,
                                 ControlAction::capture, ControlAction::videoText}) {
        auto *button = new ControlButton(m_canvas);
        connect(button, &QToolButton::clicked, this, [this, action] { pressed(action); });
        m_mediaButtons[action] = button;
    }
    m_channels = new DvbChannelButtons(m_canvas);
    m_channels->onSelect = [this](double mhz) { m_state->runControl(m_state->selectDvbChannel(mhz)); };
    m_taskManager = new ControlButton(m_canvas);
    connect(m_taskManager, &QToolButton::clicked, this, [this] { pressed(ControlAction::taskManager); });
    m_settings = new ControlButton(m_canvas);
    m_settings->setView(ButtonView{ControlAction::settings, QStringLiteral("settings-button"), ControlIcon::settings,
                                   QStringLiteral("Station settings")});
    connect(m_settings, &QToolButton::clicked, this, [this] { pressed(ControlAction::settings); });

    // Lives over the picture rather than in the button row, and stays hidden until
    // renderControls() makes it the badge's companion.
    m_rxPorts = new RxPortSwitch;
    m_rxPorts->setParent(m_media);
    m_rxPorts->hide();
    m_rxPorts->onSelect = [this](int port) { m_state->runControl(m_state->setRxPort(port)); };

    m_cameraMonitor = new CameraMonitor;
    m_media->setCameraMonitor(m_cameraMonitor);
    // The flag is changed directly here, so the redraw has to be asked for as well.
    m_cameraMonitor->onToggleEnlarged = [this] {
        m_state->cameraEnlarged = !m_state->cameraEnlarged;
        render();
    };
    // The zoom at the start of the pinch is kept because each scale is taken against it: a base of
    // 2 and a scale of 1.5 give 3. Multiplying the current zoom would compound with every step.
    m_cameraMonitor->onPinchStarted = [this] { m_state->zoomBase = m_state->camera.zoom(); };
    m_cameraMonitor->onPinch = [this](double scale) {
        m_state->runControl(m_state->camera.setZoom(m_state->zoomBase * scale));
    };
    m_cameraMonitor->preview()->onBadge = [this](BadgeAction action) {
        switch (action) {
        case BadgeAction::slides:
            pressed(ControlAction::slides);
            break;
        case BadgeAction::video:
            pressed(ControlAction::video);
            break;
        case BadgeAction::window:
            pressed(ControlAction::window);
            break;
        }
    };
}

// The single place where button presses and preview badges become state calls. Coroutines go
// through runControl(); settings and the task manager are plain calls.
void StationScreen::pressed(ControlAction action)
{
    StationScreenState &s = *m_state;
    switch (action) {
    // Nothing to do here: the speaker button reports through its own onSelect and onMute.
    case ControlAction::speaker:
        break;
    case ControlAction::camera:
        s.runControl(s.toggleCamera());
        break;
    case ControlAction::switchCamera:
        s.runControl(s.switchCamera());
        break;
    case ControlAction::slides:
        s.runControl(s.pickSlides());
        break;
    case ControlAction::video:
        s.runControl(s.pickVideo());
        break;
    case ControlAction::window:
        s.runControl(s.shareWindow());
        break;
    case ControlAction::recording:
        s.runControl(s.toggleRecording());
        break;
    case ControlAction::capture:
        s.runControl(s.captureSignal());
        break;
    case ControlAction::videoText:
        s.runControl(s.editVideoText());
        break;
    case ControlAction::settings:
        s.pressSettings();
        break;
    case ControlAction::taskManager:
        // The board can disappear between drawing the button and the press.
        if (s.dvbDevice)
            s.openBoardTaskManager(*s.dvbDevice);
        break;
    }
}

// Fills the controls from a fresh snapshot. The result stays in m_controls because relayout()
// needs to know which optional controls have a place in the row.
void StationScreen::renderControls()
{
    m_controls = controlsView(ControlsSnapshot::of(*m_state));
    const ControlsView &v = m_controls;
    m_ptt->setView(v.ptt);
    m_pttHold->setHolding(v.ptt.hold);
    m_pttHold->setPressEnabled(v.ptt.holdEnabled);
    // In hold mode the button also stays enabled while a transmission is starting, even if new
    // presses are refused: holdEnabled false and starting true still give an enabled button.
    // Otherwise the plain enabled flag decides.
    m_ptt->setEnabled(v.ptt.hold ? v.ptt.holdEnabled || v.ptt.starting : v.ptt.enabled);

    m_shownMediaButtons.clear();
    // All are hidden first and those in the view shown again, so a button that dropped out of the
    // view does not linger.
    for (auto &[action, button] : m_mediaButtons)
        button->hide();
    for (const ButtonView &button : v.media) {
        // An action in v.media must be the speaker or one that makeControls() put in the map. For
        // any other, the lookup would insert a null pointer and the next line would use it.
        ControlButton *widget = button.action == ControlAction::speaker ? m_speaker : m_mediaButtons[button.action];
        widget->setView(button);
        widget->show();
        // The order of the view becomes the order of the row in relayout().
        m_shownMediaButtons << widget;
    }
    m_speaker->setSpeaker(v.speaker);
    m_channels->setVisible(v.channel.has_value());
    if (v.channel)
        m_channels->setView(*v.channel);
    m_taskManager->setVisible(v.taskManager.has_value());
    if (v.taskManager)
        m_taskManager->setView(*v.taskManager);
    m_settings->setView(v.settings);
    if (!v.rxPorts.isEmpty())
        m_rxPorts->setOptions(v.rxPorts);
    // Without ports the badge gets no companion, and the switch keeps its old options unused.
    m_media->setBadgeCompanion(v.rxPorts.isEmpty() ? nullptr : m_rxPorts);
    m_cameraMonitor->setView(v.camera);
    m_media->setCameraLayout(true, m_state->cameraEnlarged, v.camera.cameraSize);
}

void StationScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
    m_state->metricsChanged(size());
}

void StationScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Done once, on the first show inside a window, so hiding and showing again keeps the size the
    // operator chose since. A screen that is its own window is left alone.
    if (!m_opened && window() != this) {
        // The window opens at the minimum size the program gives it, where
        // the screen is at its most cramped; it opens instead as the operator
        // left it, or at a size the whole screen reads well at.
        m_opened = true;
        QWidget *top = window();
        const QSize available = top->screen() ? top->screen()->availableGeometry().size() : QSize();
        top->resize(stationOpeningSize(m_state->windowSize(), available, top->minimumSize()));
    }
    // Waits for the first show because the event filter has to go on the window the screen ends up
    // in.
    watchLifecycle();
    relayout();
}

void StationScreen::watchLifecycle()
{
    // A second connection would report every change twice.
    if (m_watching)
        return;
    m_watching = true;
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
            switch (s) {
            case Qt::ApplicationActive:
                m_state->lifecycleChanged(LifecycleState::resumed);
                break;
            case Qt::ApplicationInactive:
                m_state->lifecycleChanged(LifecycleState::inactive);
                break;
            case Qt::ApplicationHidden:
                m_state->lifecycleChanged(LifecycleState::hidden);
                break;
            case Qt::ApplicationSuspended:
                m_state->lifecycleChanged(LifecycleState::paused);
                break;
            }
        });
    }
    // Minimising is read from the window's own events, which eventFilter() picks out.
    window()->installEventFilter(this);
    // System sleep pauses the station: a transmission never outlasts it.
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected())
        system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                       QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                       SLOT(prepareForSleep(bool)));
}

bool StationScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == window() && event->type() == QEvent::WindowStateChange) {
        // This event also comes for maximising and full screen, so only a change of the minimised
        // flag is passed on. Going from normal to maximised reports nothing.
        const bool minimised = window()->isMinimized();
        if (minimised != m_minimised) {
            m_minimised = minimised;
            m_state->lifecycleChanged(minimised ? LifecycleState::hidden : LifecycleState::resumed);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Called by name over D-Bus, so it must stay a slot taking one bool. logind sends true just before
// sleep and false after waking.
void StationScreen::prepareForSleep(bool sleeping)
{
    m_state->lifecycleChanged(sleeping ? LifecycleState::paused : LifecycleState::resumed);
}

void StationScreen::keepDisplayAwake(bool awake) { m_inhibitor->set(awake); }

}  // namespace tolvex
