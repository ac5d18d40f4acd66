/*
 * Shows one board's live performance in a window or a draggable panel. The constructor fills in
 * missing services, builds the widgets and starts a coroutine that settles the pairing token
 * before it starts the feed. From then on each change the feed signals leads to one rebuild, which
 * derives the chips, buttons, banners and tab models from the feed's value and the view's own
 * state. Pausing and sorting alter that state and call the same rebuild, so no widget is patched
 * on its own. Dialogs and awaited calls can finish after the view is gone, so their continuations
 * check that it still exists before touching it.
 */
#include "board_task_manager.h"

#include "board_perf_csv.h"
#include "task_manager_format.h"
#include "task_manager_layout.h"
#include "task_manager_views.h"

#include "board/dvb_client.h"
#include "foundation/settings.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <exception>

namespace tolvex {

using namespace std::chrono_literals;

// The switch has no default case, so a compiler can warn when a new status is left out.
Chip _statusChip(BoardPerfStatus status)
{
    switch (status) {
    case BoardPerfStatus::connecting:
        return {QStringLiteral("Connecting"), signalColor::grey};
    case BoardPerfStatus::live:
        return {QStringLiteral("Live"), signalColor::green};
    case BoardPerfStatus::polling:
        return {QStringLiteral("Polling"), signalColor::blue};
    case BoardPerfStatus::warmingUp:
        return {QStringLiteral("Warming up"), signalColor::amber};
    case BoardPerfStatus::unauthorized:
        return {QStringLiteral("Not logged in"), signalColor::red};
    case BoardPerfStatus::unsupported:
        return {QStringLiteral("Not supported"), signalColor::red};
    case BoardPerfStatus::offline:
        return {QStringLiteral("Reconnecting"), signalColor::amber};
    }
    // Reached when the value matches no enumerator; it then reads as connecting.
    return {QStringLiteral("Connecting"), signalColor::grey};
}

// The time is written with hyphens because a colon is not allowed in file names on every file
// system: 09:07:05 becomes 09-07-05.
QString _exportFileName(const QDateTime &localTime)
{
    return QStringLiteral("board-perf ") + localTime.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"))
           + QStringLiteral(".csv");
}

namespace {

enum class Glyph { monitor, pause, play, download, close };

// Draws in a 24 by 24 unit grid scaled by 2 onto a 48 pixel pixmap, so the pen of width 2 comes
// out 4 pixels wide and the icon stays sharp when shown larger than its nominal 22 pixels.
QIcon glyphIcon(Glyph glyph, const QColor &color)
{
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(2, 2);
    QPen pen(color, 2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    switch (glyph) {
    case Glyph::monitor: {
        QPainterPath path;
        path.moveTo(2, 13);
        path.lineTo(7, 13);
        path.lineTo(9, 8);
        path.lineTo(12, 18);
        path.lineTo(15, 5);
        path.lineTo(17, 13);
        path.lineTo(22, 13);
        painter.drawPath(path);
        break;
    }
    case Glyph::pause:
        painter.fillRect(QRectF(7, 5, 3.5, 14), color);
        painter.fillRect(QRectF(13.5, 5, 3.5, 14), color);
        break;
    case Glyph::play: {
        QPainterPath path;
        path.moveTo(8, 5);
        path.lineTo(19, 12);
        path.lineTo(8, 19);
        path.closeSubpath();
        painter.fillPath(path, color);
        break;
    }
    case Glyph::download:
        painter.drawLine(QPointF(12, 4), QPointF(12, 15));
        painter.drawLine(QPointF(7, 10), QPointF(12, 15));
        painter.drawLine(QPointF(17, 10), QPointF(12, 15));
        painter.drawLine(QPointF(5, 19.5), QPointF(19, 19.5));
        break;
    case Glyph::close:
        painter.drawLine(QPointF(6, 6), QPointF(18, 18));
        painter.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    }
    // Painting has to end before the pixmap is copied into the icon and drawn onto the disabled
    // variant.
    painter.end();
    QIcon icon(pixmap);
    // The disabled look is the same drawing at 35 percent opacity, set explicitly so that Qt does
    // not generate its own greyed version.
    QPixmap disabled(48, 48);
    disabled.fill(Qt::transparent);
    QPainter dim(&disabled);
    dim.setOpacity(0.35);
    dim.drawPixmap(0, 0, pixmap);
    dim.end();
    icon.addPixmap(disabled, QIcon::Disabled);
    return icon;
}

QToolButton *toolButton(const QString &name, const QString &tip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setToolTip(tip);
    button->setAutoRaise(true);
    button->setIconSize(QSize(22, 22));
    button->setFixedSize(36, 36);
    return button;
}

// The default for describeBoard. The URL is taken by value because a coroutine's reference
// parameter could dangle once it suspends. The clock is declared before the client that uses it,
// so it is destroyed after it; both live in the coroutine frame until the connection attempt ends.
QCoro::Task<QString> describeBoardUuid(QUrl url)
{
    SteadyClock clock;
    DvbClient client(clock, clock);
    const DvbDevice device = co_await client.connect(url);
    co_return device.uuid();
}

// The default for saveDialog. It returns at once, and the answer arrives through the callback when
// the dialog finishes: the first selected file on acceptance, none on cancel or an empty
// selection.
void openSaveDialog(QWidget *parent, const QString &name, std::function<void(std::optional<QString>)> chosen)
{
    auto *dialog = new QFileDialog(parent, QStringLiteral("Export board performance"), name,
                                   QStringLiteral("CSV (*.csv)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The dialog has no other owner that would free it on closing, and since every export makes a
    // new one, they would otherwise pile up under the parent.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            chosen(files.constFirst());
        else
            chosen(std::nullopt);
    });
    dialog->open();
}

}  // namespace

BoardTaskManager::BoardTaskManager(DvbDevice device, std::function<void()> onClose, Move onMove,
                                   BoardTaskManagerServices services, QWidget *parent)
    : QWidget(parent),
      m_device(std::move(device)),
      m_onClose(std::move(onClose)),
      m_onMove(std::move(onMove)),
      m_services(std::move(services))
{
    setObjectName(QStringLiteral("board-task-manager"));
    // The fallbacks must be in place before the feed is built, because it is given the timers
    // right away. The owned clock is a member declared before the state and the notice timer, so
    // it is destroyed after both; keep that order in the class.
    if (!m_services.timers) {
        m_ownClock = std::make_unique<SteadyClock>();
        m_services.timers = m_ownClock.get();
    }
    if (!m_services.secrets) {
        m_ownSecrets = std::make_unique<KeychainSecureStore>();
        m_services.secrets = m_ownSecrets.get();
    }
    if (!m_services.describeBoard)
        m_services.describeBoard = describeBoardUuid;
    if (!m_services.saveDialog)
        m_services.saveDialog = openSaveDialog;
    if (!m_services.now)
        m_services.now = [] { return QDateTime::currentDateTime(); };

    m_state._feed = std::make_unique<BoardPerfFeed>(m_device.txApiBase(), *m_services.timers);
    // Connected before the feed starts, so that no change goes unseen.
    connect(m_state._feed.get(), &BoardPerfFeed::changed, this, &BoardTaskManager::_rebuild);

    auto *column = new QVBoxLayout(this);
    // In a panel the bottom margin leaves the resize grip its own corner.
    column->setContentsMargins(m_onMove ? 8 : 0, m_onMove ? 4 : 0, m_onMove ? 8 : 0, m_onMove ? 22 : 0);
    column->setSpacing(4);

    auto *header = new QHBoxLayout();
    header->setContentsMargins(12, 0, 4, 0);
    header->setSpacing(4);
    m_handle = new QWidget(this);
    m_handle->setObjectName(QStringLiteral("drag-handle"));
    m_handle->setMinimumHeight(44);
    auto *handleRow = new QHBoxLayout(m_handle);
    handleRow->setContentsMargins(0, 0, 0, 0);
    handleRow->setSpacing(8);
    auto *icon = new QLabel(m_handle);
    icon->setPixmap(glyphIcon(Glyph::monitor, theme::accent).pixmap(22, 22));
    handleRow->addWidget(icon);
    auto *titleAndChips = new QWidget(m_handle);
    auto *flow = new _FlowLayout(_FlowLayout::Mode::flow, 8, titleAndChips);
    auto *title = new ElidedLabel(QStringLiteral("Board Task Manager \u2014 ") + m_device.friendlyName(), titleAndChips);
    title->setObjectName(QStringLiteral("task-manager-title"));
    // The friendly name is data from the device, so it is shown literally and never interpreted as
    // rich text.
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setPixelSize(16);
    titleFont.setBold(true);
    title->setFont(titleFont);
    _setTextColor(title, theme::onSurface);
    flow->addWidget(title);
    // A placeholder until the first rebuild at the end of the constructor sets the chip from the
    // feed's real status.
    m_statusChip = _chip(_statusChip(BoardPerfStatus::connecting), titleAndChips);
    m_statusChip->setObjectName(QStringLiteral("status-chip"));
    flow->addWidget(m_statusChip);
    m_pausedChip = _chip({QStringLiteral("Paused"), signalColor::amber}, titleAndChips);
    m_pausedChip->setObjectName(QStringLiteral("paused-chip"));
    m_pausedChip->hide();
    flow->addWidget(m_pausedChip);
    handleRow->addWidget(titleAndChips, 1, Qt::AlignVCenter);
    header->addWidget(m_handle, 1);
    // Without a move callback the handle is plain header space: it gets no drag cursor and no
    // event filter.
    if (m_onMove) {
        m_handle->setCursor(Qt::SizeAllCursor);
        m_handle->installEventFilter(this);
    }
    // The icon is left out here because it depends on the paused state and is set by each rebuild.
    m_pause = toolButton(QStringLiteral("pause-charts"), QStringLiteral("Pause charts"), this);
    connect(m_pause, &QToolButton::clicked, this, &BoardTaskManager::_togglePause);
    m_export = toolButton(QStringLiteral("export-csv"), QStringLiteral("Export CSV"), this);
    m_export->setIcon(glyphIcon(Glyph::download, theme::onSurface));
    // The samples are taken at the moment of the click and passed by value, so those arriving
    // while the dialog is open do not get into the file.
    connect(m_export, &QToolButton::clicked, this, [this] { _exportCsv(shownSamples()); });
    m_close = toolButton(QStringLiteral("close"), QStringLiteral("Close"), this);
    m_close->setIcon(glyphIcon(Glyph::close, theme::onSurface));
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    header->addWidget(m_pause, 0, Qt::AlignTop);
    header->addWidget(m_export, 0, Qt::AlignTop);
    header->addWidget(m_close, 0, Qt::AlignTop);
    column->addLayout(header);

    m_bannerArea = new QWidget(this);
    auto *banners = new QVBoxLayout(m_bannerArea);
    banners->setContentsMargins(12, 0, 12, 0);
    banners->setSpacing(4);
    column->addWidget(m_bannerArea);

    m_tabs = new QTabWidget(this);
    m_tabs->setDocumentMode(true);
    m_tabs->tabBar()->setUsesScrollButtons(true);
    m_tabs->tabBar()->setExpanding(false);
    m_tabs->tabBar()->setElideMode(Qt::ElideNone);
    m_performance = new _PerformanceTab(m_tabs);
    m_pipeline = new _PipelineTab(m_tabs);
    m_processes = new _ProcessesTab([this](int c, bool a) { sort(c, a); }, m_tabs);
    m_tabs->addTab(m_performance, QStringLiteral("Performance"));
    m_tabs->addTab(m_pipeline, QStringLiteral("DVB-T pipeline"));
    m_tabs->addTab(m_processes, QStringLiteral("Processes"));
    column->addWidget(m_tabs, 1);

    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("notice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 4px; padding: 8px; }")
                                .arg(theme::inverseSurface.name(QColor::HexArgb), theme::inverseText.name()));
    m_notice->hide();
    column->addWidget(m_notice);

    // The task manager is always dark. A style sheet above it keeps a
    // parent's palette from reaching its children, so each takes its own;
    // labels set theirs as they are made.
    _applyDarkPalette(this);
    // Both calls come last because they touch every widget made above. The coroutine may run
    // straight through to its own rebuild without suspending, so it cannot be started any earlier.
    _rebuild();
    _loadTokenAndStart();
}

// The flag is cleared first, so a suspended token coroutine that resumes later returns without
// using the dead view. The coroutine holds its own reference to the flag, which therefore outlives
// the view.
BoardTaskManager::~BoardTaskManager()
{
    *m_alive = false;
    m_state._feed->dispose();
}

// While paused this is the copy frozen at the moment of pausing, otherwise whatever the feed holds
// now.
BoardPerfSamples BoardTaskManager::shownSamples() const
{
    return m_state._paused ? *m_state._paused : m_state._feed->value().samples();
}

QCoro::Task<> BoardTaskManager::_loadTokenAndStart()
{
    // Copied into the coroutine frame because the view can be destroyed during any await. After
    // each one, on the exception path too, this must be checked before a member is used.
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<SdrPairing> pairing;
    try {
        pairing = co_await StationSettings::loadBoardPairing(*m_services.secrets, m_device.uuid());
    } catch (const std::exception &) {
        // A store that cannot be read leaves the feed without a token; a board
        // that needs one then says so through the feed's status.
    }
    if (!*alive)
        co_return;
    QString token;
    if (pairing) {
        // The command line names the board; only the board itself can say
        // that the host it gives is that board, so the pairing's secret goes
        // nowhere else.
        QUrl description;
        // The description is asked of the same host that the feed talks to, so the uuid check is
        // about the machine that would receive the token.
        description.setScheme(QStringLiteral("http"));
        description.setHost(m_device.txApiBase().host());
        description.setPort(m_services.descriptionPort);
        description.setPath(QStringLiteral("/device.json"));
        const QString host = m_device.txApiBase().host();
        try {
            const QString reported = co_await m_services.describeBoard(description);
            if (!*alive)
                co_return;
            // The token is taken over on an exact uuid match alone. A mismatch or a failed
            // description leaves it unset and records a note for the banner, and the feed still
            // starts.
            if (reported == m_device.uuid())
                token = pairing->token;
            else
                m_tokenNote = QStringLiteral("The board at ") + host
                              + QStringLiteral(" is not the paired board (its uuid differs), so the pairing is not"
                                               " used.");
        } catch (const std::exception &error) {
            if (!*alive)
                co_return;
            m_tokenNote = QStringLiteral("The board at ") + host
                          + QStringLiteral(" did not describe itself, so the pairing is not used: ")
                          + QString::fromUtf8(error.what());
        }
    }
    // The token has to be set before the start so that the feed's first request can already carry
    // it.
    m_state._feed->setToken(token);
    m_state._feed->start();
    // The note belongs to the view and not to the feed, so no feed signal would bring its banner
    // up.
    _rebuild();
}

// The feed keeps running while paused; only the view's copy is frozen. Resuming drops that copy,
// and the charts jump to the feed's current samples.
void BoardTaskManager::_togglePause()
{
    if (m_state._paused)
        m_state._paused.reset();
    else
        m_state._paused = m_state._feed->value().samples();
    _rebuild();
}

void BoardTaskManager::sort(int column, bool ascending)
{
    // Columns outside the range are pulled to the nearest end: -1 becomes 0 and 7 becomes 4.
    m_state._sortColumn = std::clamp(column, 0, 4);
    m_state._sortAscending = ascending;
    _rebuild();
}

void BoardTaskManager::_exportCsv(BoardPerfSamples samples)
{
    _askForPath(std::move(samples), _exportFileName(m_services.now()));
}

// Calls itself again when adding the suffix lands on an existing file. Choosing "run" gives
// "run.csv"; if that exists, the dialog opens again proposing it, and accepting it then writes at
// once, because the suffix is already there and the dialog has confirmed the name.
void BoardTaskManager::_askForPath(BoardPerfSamples samples, const QString &proposed)
{
    const QPointer<BoardTaskManager> self = this;
    const QPointer<QLabel> notice = m_notice;
    m_services.saveDialog(this, proposed, [self, notice, samples](std::optional<QString> chosen) {
        if (!chosen)
            return;
        QString path = *chosen;
        // Compared in lower case, so a name ending in ".CSV" is kept as it is.
        const bool appended = !path.toLower().endsWith(QStringLiteral(".csv"));
        if (appended)
            path += QStringLiteral(".csv");
        // The operator confirmed the name in the dialog, not this one: a file
        // already under it is theirs to replace or keep, so ask again.
        if (appended && QFileInfo::exists(path)) {
            // If the view is gone there is nothing to ask with, so the export ends here without
            // writing.
            if (self)
                self->_askForPath(samples, path);
            return;
        }
        // QSaveFile writes to a temporary file and replaces the target on commit, so a failed
        // export leaves an existing file as it was.
        QSaveFile file(path);
        const QByteArray bytes = boardPerfCsv(_plain(samples)).toUtf8();
        QString text;
        // The order matters: each step runs only if the one before succeeded, and a short write
        // counts as a failure and is never committed.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            text = QStringLiteral("Export failed: ") + file.errorString();
        else
            text = QStringLiteral("Saved ") + QString::number(samples.size()) + QStringLiteral(" samples to ") + path;
        if (self)
            self->_showNotice(text);
        else if (notice)
            notice->setText(text);
    });
}

void BoardTaskManager::_showNotice(const QString &text)
{
    m_notice->setText(text);
    m_notice->show();
    const QPointer<QLabel> notice = m_notice;
    // The handle is kept in a member, so a newer notice replaces the handle of the one before. The
    // callback holds a guarded pointer to the label and does not need the view.
    m_noticeTimer = m_services.timers->singleShot(4s, [notice] {
        if (notice)
            notice->hide();
    });
}

// Safe to repeat at any time, since everything is derived anew from the feed's value, the paused
// copy, the sort order and the token note. Whoever changes one of these has to call it.
void BoardTaskManager::_rebuild()
{
    const BoardPerfState &state = m_state._feed->value();
    _setChip(m_statusChip, _statusChip(state.status()));
    m_pausedChip->setVisible(m_state._paused.has_value());
    const bool paused = m_state._paused.has_value();
    m_pause->setToolTip(paused ? QStringLiteral("Resume charts") : QStringLiteral("Pause charts"));
    m_pause->setIcon(glyphIcon(paused ? Glyph::play : Glyph::pause, theme::onSurface));
    const BoardPerfSamples shown = shownSamples();
    m_export->setEnabled(!shown.isEmpty());

    // The banners are made again only when what they say changes: a feed
    // publishes far more often than its message changes.
    const std::optional<QString> message = state.message();
    const bool error =
        state.status() == BoardPerfStatus::unauthorized || state.status() == BoardPerfStatus::unsupported;
    // The error flag is part of the comparison because the same message must be drawn again when
    // its severity changes.
    const QStringList banners{message.value_or(QString()), error ? QStringLiteral("error") : QString(),
                              m_tokenNote.value_or(QString())};
    if (banners != m_banners) {
        m_banners = banners;
        QLayout *area = m_bannerArea->layout();
        // Taking an item out of a layout hands it to the caller but leaves its widget alive under
        // the parent, so both have to be deleted.
        while (QLayoutItem *item = area->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (message)
            area->addWidget(_banner(*message, error, m_bannerArea));
        if (m_tokenNote)
            area->addWidget(_banner(*m_tokenNote, false, m_bannerArea));
        // An empty area is hidden so that it takes no room or spacing in the column.
        m_bannerArea->setVisible(area->count() > 0);
    }

    m_performance->setModel(_performance(shown));
    m_pipeline->setModel(_pipeline(shown));
    // The process list gets the feed's live samples even while paused; pausing freezes the two
    // tabs above and the export.
    m_processes->setModel(_processes(state.samples(), m_state._sortColumn, m_state._sortAscending),
                          m_state._sortColumn, m_state._sortAscending);
}

bool BoardTaskManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_handle && m_onMove) {
        switch (event->type()) {
        case QEvent::MouseButtonPress: {
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() == Qt::LeftButton) {
                m_dragging = true;
                // Positions are global because the handle moves along with the panel, which would
                // distort positions relative to it.
                m_dragLast = mouse->globalPosition();
                return true;
            }
            break;
        }
        case QEvent::MouseMove: {
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (m_dragging) {
                // Each move reports the step since the previous one, not since the press: from
                // (100, 50) to (104, 47) gives (4, -3).
                const QPointF delta = mouse->globalPosition() - m_dragLast;
                m_dragLast = mouse->globalPosition();
                m_onMove(delta);
                return true;
            }
            break;
        }
        // The release ends the drag but is still passed on to the base class, unlike the press and
        // the moves of a drag.
        case QEvent::MouseButtonRelease:
            m_dragging = false;
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BoardTaskManager::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_onMove) {
        // Raised with rounded corners inside a floating panel.
        const QRectF box = QRectF(rect()).adjusted(3, 1, -3, -5);
        // Four translucent layers, the largest offset first, overlap into a shadow that darkens
        // towards the box. In a widget 300 high the box ends at 295 and the lowest layer at 299,
        // so the 5 pixels left below keep the shadow from being cut off.
        for (int i = 4; i >= 1; --i) {
            QColor shadow(0, 0, 0, 28);
            painter.setPen(Qt::NoPen);
            painter.setBrush(shadow);
            painter.drawRoundedRect(box.translated(0, i), 12 + i, 12 + i);
        }
        // Painted after the shadow so that it covers the layers beneath it and leaves just their
        // rims visible.
        painter.setBrush(theme::surface);
        painter.setPen(QPen(theme::outlineVariant, 1));
        painter.drawRoundedRect(box, 12, 12);
    } else {
        painter.fillRect(rect(), theme::surface);
    }
}

}  // namespace tolvex
