#pragma once

#include "board_perf_feed.h"
#include "task_manager_tabs.h"

#include "board/dvb_device.h"
#include "foundation/clock.h"
#include "foundation/secure_store.h"

#include <QDateTime>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QTabWidget;
class QToolButton;

namespace tolvex {

class _PerformanceTab;
class _PipelineTab;
class _ProcessesTab;

// The state of one task manager view, apart from its widgets.
struct _BoardTaskManagerState {
    std::unique_ptr<BoardPerfFeed> _feed;
    std::optional<BoardPerfSamples> _paused;
    int _sortColumn = 1;
    bool _sortAscending = false;
};

// The status chip of a feed status.
Chip _statusChip(BoardPerfStatus status);
// "board-perf YYYY-MM-DD HH-MM-SS.csv" for that local time.
QString _exportFileName(const QDateTime &localTime);

// What the view needs from outside, each with a default for the real thing.
struct BoardTaskManagerServices {
    // Timers of the feed and of the notices; the view's own steady clock when null.
    TimerSource *timers = nullptr;
    // Where the board's pairing is kept; the Secret Service when null.
    SecureStore *secrets = nullptr;
    // The board's description at `url` gives its uuid, or fails with the reason.
    std::function<QCoro::Task<QString>(QUrl url)> describeBoard;
    // Asks for a file to save to, proposing `name`; the answer is none when cancelled.
    std::function<void(QWidget *parent, const QString &name, std::function<void(std::optional<QString>)> chosen)>
        saveDialog;
    // The local time for the proposed file name.
    std::function<QDateTime()> now;
    // The board's description port.
    quint16 descriptionPort = 8087;
};

// The view of one board's live performance: a header with the feed's status,
// pause, export and close; a banner while the feed has something to say; the
// tabs "Performance", "DVB-T pipeline" and "Processes". It owns the board's
// feed for its whole life. The pairing's token goes only to a board whose
// description, at the API's host, reports this board's uuid.
class BoardTaskManager final : public QWidget {
    Q_OBJECT
public:
    using Move = std::function<void(QPointF delta)>;

    BoardTaskManager(DvbDevice device, std::function<void()> onClose, Move onMove = {},
                     BoardTaskManagerServices services = {}, QWidget *parent = nullptr);
    ~BoardTaskManager() override;

    const DvbDevice &device() const { return m_device; }
    BoardPerfFeed &feed() const { return *m_state._feed; }
    const _BoardTaskManagerState &state() const { return m_state; }
    // Why the view runs without the board's pairing, when it does.
    const std::optional<QString> &tokenNote() const { return m_tokenNote; }
    // The samples the charts and the export use.
    BoardPerfSamples shownSamples() const;

    void _togglePause();
    void _exportCsv(BoardPerfSamples samples);
    void sort(int column, bool ascending);

    QLabel *statusChip() const { return m_statusChip; }
    QLabel *pausedChip() const { return m_pausedChip; }
    QToolButton *pauseButton() const { return m_pause; }
    QToolButton *exportButton() const { return m_export; }
    QToolButton *closeButton() const { return m_close; }
    QWidget *dragHandle() const { return m_handle; }
    QWidget *bannerArea() const { return m_bannerArea; }
    QTabWidget *tabs() const { return m_tabs; }
    _PerformanceTab *performanceTab() const { return m_performance; }
    _PipelineTab *pipelineTab() const { return m_pipeline; }
    _ProcessesTab *processesTab() const { return m_processes; }
    QLabel *noticeLabel() const { return m_notice; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> _loadTokenAndStart();
    void _rebuild();
    void _showNotice(const QString &text);
    void _askForPath(BoardPerfSamples samples, const QString &proposed);

    DvbDevice m_device;
    std::function<void()> m_onClose;
    Move m_onMove;
    BoardTaskManagerServices m_services;
    std::unique_ptr<SteadyClock> m_ownClock;
    std::unique_ptr<SecureStore> m_ownSecrets;
    _BoardTaskManagerState m_state;
    std::optional<QString> m_tokenNote;
    std::unique_ptr<Timer> m_noticeTimer;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QWidget *m_handle = nullptr;
    QLabel *m_statusChip = nullptr;
    QLabel *m_pausedChip = nullptr;
    QToolButton *m_pause = nullptr;
    QToolButton *m_export = nullptr;
    QToolButton *m_close = nullptr;
    QWidget *m_bannerArea = nullptr;
    QStringList m_banners;  // what the shown banners say
    QTabWidget *m_tabs = nullptr;
    _PerformanceTab *m_performance = nullptr;
    _PipelineTab *m_pipeline = nullptr;
    _ProcessesTab *m_processes = nullptr;
    QLabel *m_notice = nullptr;
    QPointF m_dragLast;
    bool m_dragging = false;
};

}  // namespace tolvex
