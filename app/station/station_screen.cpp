#include "station_screen.h"

#include "mpv_player.h"
#include "station_theme.h"
#include "station_widgets.h"

#include "foundation/no_receive.h"
#include "foundation/preferences_store.h"
#include "foundation/secure_store.h"

#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusInterface>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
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
        if (awake) {
            auto *watcher = new QDBusPendingCallWatcher(
                saver.asyncCall(QStringLiteral("Inhibit"), QStringLiteral("TOLVEX"),
                                QStringLiteral("Playing the received picture")));
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                             [this, alive = m_alive](QDBusPendingCallWatcher *call) {
                                 call->deleteLater();
                                 QDBusPendingReply<uint> reply = *call;
                                 if (*alive && !reply.isError())
                                     m_cookie = reply.value();
                             });
        } else if (m_cookie) {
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
    MpvPlayer *receive = player.get();
    services.player = std::move(player);
    services.effects = std::make_unique<MpvPlayer>(MpvPlayer::Options{false, true});
    services.resources = resources;
    auto state = std::make_unique<StationScreenState>(std::move(services));
    return new StationScreen(
        std::move(state), [receive] { return receive->createVideoView(); }, parent);
}

StationScreen::StationScreen(std::unique_ptr<StationScreenState> state, VideoViewFactory makeVideo, QWidget *parent)
    : QWidget(parent),
      m_state(state.release()),
      m_makeVideo(std::move(makeVideo)),
      m_inhibitor(std::make_unique<DisplayInhibitor>())
{
    setObjectName("station-screen");
    // The page colour by style sheet: the theme's palette does not pass
    // through the style sheet the station window carries.
    setStyleSheet(QStringLiteral("#station-screen, #station-canvas, #station-viewport, QScrollArea { background: %1; border: none; }"
                                 " QLabel { color: %2; }"
                                 " QProgressBar { background: %3; border: none; border-radius: 3px; }"
                                 " QProgressBar::chunk { background: %4; border-radius: 3px; }")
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
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(140, 6);
    auto *waitingLayout = new QVBoxLayout(m_waiting);
    waitingLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_disabled = new QLabel(QStringLiteral("LOCAL CAMERA • Incoming stream disabled"));
    m_disabled->setAlignment(Qt::AlignCenter);
    m_disabled->setStyleSheet(QStringLiteral("QLabel { color: %1; font-weight: 600; }").arg(c::dimWhite.name()));
    for (QWidget *w : {m_blank, m_waiting, static_cast<QWidget *>(m_disabled)}) {
        w->setParent(m_media);
        w->hide();
    }
    for (int i = 0; i < 3; ++i)
        m_receiveSlots << new StatusSlot(m_canvas);
    m_transmitSlot = new StatusSlot(m_canvas);
    for (int i = 0; i < 2; ++i)
        m_transmitDetails << new StatusSlot(m_canvas);
    m_alerts = new QLabel(m_canvas);
    m_alerts->setTextFormat(Qt::PlainText);
    m_alerts->setAlignment(Qt::AlignCenter);
    m_alerts->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(c::orange.name()));
    m_settings = new QToolButton(m_canvas);
    m_settings->setObjectName("settings-button");
    m_settings->setText(QStringLiteral("⚙"));
    m_settings->setToolTip(QStringLiteral("Settings"));
    m_settings->setStyleSheet(QStringLiteral("QToolButton { font-size: 20px; border: 1px solid %1;"
                                             " border-radius: 22px; background: %2; color: %3; }")
                                  .arg(c::dimWhite.name(), c::surface.name(), c::lighterWhite.name()));
    m_ptt = new PttButton(m_canvas);
    m_connection = new ConnectionStatus(m_canvas);
    m_version = new ReleaseVersion(m_canvas);

    connect(m_media->toast(), &MessageToast::dismissed, m_state, &StationScreenState::dismissMessage);
    connect(m_state, &StationScreenState::rebuild, this, &StationScreen::render);
    m_state->dialogParent = this;
    connect(m_settings, &QToolButton::clicked, m_state, &StationScreenState::pressSettings);
    m_state->create();
    render();
}

StationScreen::~StationScreen()
{
    disconnect(m_state, nullptr, this, nullptr);
    m_state->teardown();
    if (m_state->shutdownFinished())
        delete m_state;
    else
        connect(m_state, &StationScreenState::shutdownEnded, m_state, &QObject::deleteLater);
    // The picture's view goes with the screen; the player it draws from
    // stays with the state until its shutdown disposes of it.
}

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
    m_ptt->setOnAir(m_view.onAir);
    m_ptt->setEnabled(m_state->loaded);

    QWidget *content = m_blank;
    switch (m_view.video) {
    case VideoContent::disabled:
        content = m_disabled;
        break;
    case VideoContent::nothing:
        content = m_blank;
        break;
    case VideoContent::progress:
        content = m_waiting;
        break;
    case VideoContent::player:
        if (!m_video && m_makeVideo)
            m_video = m_makeVideo();
        content = m_video ? m_video : m_blank;
        break;
    }
    m_media->setVideo(content);
    m_media->badge()->set(m_view.badgeText, m_view.badgeColor);
    m_media->setPill(m_view.latencyPill);
    m_media->setToast(m_view.toast);
    keepDisplayAwake(m_view.video == VideoContent::player && m_state->player && m_state->player->playing());
    relayout();
}

void StationScreen::relayout()
{
    StationLayoutCounts counts;
    counts.receiveSlots = int(m_view.receiveSlots.size());
    counts.transmitDetails = int(m_view.transmitDetails.size());
    counts.alerts = !m_view.alerts.isEmpty();
    m_plan = planLayout(m_scroll->viewport()->size(), counts);
    m_canvas->resize(m_plan.content);
    const bool portrait = m_plan.mode == StationLayoutMode::portrait;
    m_header->setVariant(m_plan.header);
    m_header->setGeometry(m_plan.headerRect);
    m_media->setNarrow(m_plan.mediaOfferedWidth < 600);
    m_media->setPortrait(portrait);
    m_media->setGeometry(m_plan.media);
    for (int i = 0; i < m_plan.receiveSlots.size() && i < m_receiveSlots.size(); ++i)
        m_receiveSlots[i]->setGeometry(m_plan.receiveSlots[i]);
    m_transmitSlot->setGeometry(m_plan.transmitSlot);
    for (int i = 0; i < m_plan.transmitDetails.size() && i < m_transmitDetails.size(); ++i)
        m_transmitDetails[i]->setGeometry(m_plan.transmitDetails[i]);
    m_alerts->setVisible(!m_plan.alerts.isEmpty());
    m_alerts->setGeometry(m_plan.alerts);
    m_alerts->setWordWrap(portrait);
    m_alerts->setText(portrait ? m_view.alerts
                               : m_alerts->fontMetrics().elidedText(m_view.alerts, Qt::ElideRight,
                                                                    m_plan.alerts.width()));
    m_settings->setGeometry(m_plan.settings);
    m_ptt->setGeometry(m_plan.ptt);
    m_connection->setVisible(!portrait);
    m_connection->setGeometry(m_plan.connection);
    m_version->setGeometry(m_plan.version);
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
    watchLifecycle();
    relayout();
}

void StationScreen::watchLifecycle()
{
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
        const bool minimised = window()->isMinimized();
        if (minimised != m_minimised) {
            m_minimised = minimised;
            m_state->lifecycleChanged(minimised ? LifecycleState::hidden : LifecycleState::resumed);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void StationScreen::prepareForSleep(bool sleeping)
{
    m_state->lifecycleChanged(sleeping ? LifecycleState::paused : LifecycleState::resumed);
}

void StationScreen::keepDisplayAwake(bool awake) { m_inhibitor->set(awake); }

}  // namespace tolvex
