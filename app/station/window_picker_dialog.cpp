/*
 * Lets the operator pick one window to share from a grid of tiles. refresh() asks for the window
 * list and then for the preview pictures, storing each result in members, and rebuild() redraws
 * the page from those members; layOutTiles() then fits the tiles to the scroll area. A click on a
 * tile goes to choose(), which prepares the window and accepts the dialog only if that succeeds.
 * refresh() and choose() are coroutines that can resume after the dialog closed or was destroyed,
 * so on resuming they check the shared m_alive flag before touching members, and m_generation or
 * m_closed to drop late results.
 */
#include "window_picker_dialog.h"

#include "foundation/app_error_log.h"
#include "foundation/app_log.h"
#include "foundation/errors.h"
#include "transmit/host_call.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace tolvex {

namespace {

// The host's refusals name their code as well.
QString pickerFailureText(std::exception_ptr error)
{
    // Rethrowing gives access to the type behind the pointer, which must not be null. Anything but
    // a HostCallError drops through to the general text.
    try {
        std::rethrow_exception(error);
    } catch (const HostCallError &e) {
        return e.code() + QStringLiteral(": ") + e.message();
    } catch (...) {
    }
    return failureText(error);
}

QLabel *smallLabel(const QString &text, const QString &name, double scale)
{
    auto *label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    return label;
}

// A window drawn in outline, 40 pixels a side: what a tile shows without a
// preview picture.
QPixmap placeholderIcon()
{
    QPixmap icon(40, 40);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink(0x5f, 0x6b, 0x76);
    painter.setPen(QPen(ink, 2));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(3, 6, 34, 28), 3, 3);
    painter.fillRect(QRectF(4, 7, 32, 6), ink);
    return icon;
}

// One window as a tile: its picture or a placeholder, its title and its
// application. Window titles come from other programs: plain text only.
class WindowTile : public QFrame {
public:
    WindowTile(const CaptureWindow &window, const QImage &picture, std::function<void()> onChoose, QWidget *parent)
        : QFrame(parent), m_window(window), m_picture(picture), m_onChoose(std::move(onChoose))
    {
        setObjectName(QStringLiteral("window-tile"));
        setCursor(Qt::PointingHandCursor);
        setFrameShape(QFrame::StyledPanel);
        // The tooltip is rich text, so title and application are escaped and any tags in them show
        // literally; white-space:pre keeps their spacing.
        QString tip = QStringLiteral("<p style='white-space:pre'>") + window.title.toHtmlEscaped();
        if (!window.app.isEmpty())
            tip += QStringLiteral("<br>") + window.app.toHtmlEscaped();
        setToolTip(tip + QStringLiteral("</p>"));

        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(4, 4, 4, 4);
        column->setSpacing(2);
        m_preview = new QLabel;
        m_preview->setObjectName(QStringLiteral("window-tile-picture"));
        m_preview->setAlignment(Qt::AlignCenter);
        // The placeholder is set once and keeps its 40 pixels; a real picture waits for
        // setTileSize(), which knows the room.
        if (picture.isNull()) {
            m_preview->setStyleSheet(QStringLiteral("background: #d0d4d8; border-radius: 4px;"));
            m_preview->setPixmap(placeholderIcon());
        }
        column->addWidget(m_preview, 1);
        m_title = smallLabel(QString(), QStringLiteral("window-tile-title"), 1.0);
        column->addWidget(m_title);
        if (!window.app.isEmpty()) {
            m_app = smallLabel(QString(), QStringLiteral("window-tile-app"), 0.85);
            column->addWidget(m_app);
        }
    }

    void setTileSize(QSize size)
    {
        // The 10 pixels taken off the width cover the 4-pixel margins on both sides with 2 to
        // spare, so a 194-pixel tile elides its text at 184. The texts are set before the picture
        // because their heights decide how much room it gets.
        setFixedSize(size);
        const int textWidth = size.width() - 10;
        m_title->setText(m_title->fontMetrics().elidedText(m_window.title, Qt::ElideRight, textWidth));
        if (m_app)
            m_app->setText(m_app->fontMetrics().elidedText(m_window.app, Qt::ElideRight, textWidth));
        if (!m_picture.isNull()) {
            const int textHeight = m_title->sizeHint().height() + (m_app ? m_app->sizeHint().height() : 0);
            const QSize room(size.width() - 10, std::max(8, size.height() - textHeight - 14));
            m_preview->setPixmap(QPixmap::fromImage(m_picture.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        }
    }

    const CaptureWindow &window() const { return m_window; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Acts on release, and only inside the tile, so dragging off it before letting go cancels
        // the click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onChoose();
        QFrame::mouseReleaseEvent(event);
    }

private:
    CaptureWindow m_window;
    // Kept as delivered, so that each new tile size scales from the source and not from an already
    // shrunken copy.
    QImage m_picture;
    std::function<void()> m_onChoose;
    QLabel *m_preview = nullptr;
    QLabel *m_title = nullptr;
    // Null when the window names no application.
    QLabel *m_app = nullptr;
};

}  // namespace

WindowPickerDialog::WindowPickerDialog(WindowPickerOperations operations, QWidget *parent, Log log)
    : QDialog(parent), m_operations(std::move(operations)), m_log(std::move(log))
{
    if (!m_log) {
        m_log = [](const QString &tag, const QString &text) {
            AppErrorLog::record(text);
            AppLog::log(tag, QStringLiteral("ERROR ") + text);
        };
    }
    setObjectName(QStringLiteral("window-picker-dialog"));
    setWindowTitle(QStringLiteral("Share a window"));
    setFixedSize(dialogWidth, dialogHeight);

    auto *title = new QLabel(QStringLiteral("Share a window"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    auto *refreshButton = new QToolButton;
    refreshButton->setObjectName(QStringLiteral("refresh"));
    refreshButton->setToolTip(QStringLiteral("Refresh"));
    refreshButton->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    connect(refreshButton, &QToolButton::clicked, this, [this] { refresh(); });
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    titleRow->addWidget(refreshButton);

    auto *explanation = smallLabel(windowPickerExplanation, QStringLiteral("window-picker-explanation"), 0.85);
    explanation->setAlignment(Qt::AlignCenter);
    explanation->setWordWrap(true);
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    m_thumbnailNote = smallLabel(windowPreviewsUnavailableText, QStringLiteral("window-thumbnail-error"), 1.0);
    m_thumbnailNote->setAlignment(Qt::AlignCenter);
    m_thumbnailNote->hide();
    auto *heading = smallLabel(QStringLiteral("Or choose one:"), QStringLiteral("window-picker-heading"), 0.85);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);

    m_statusText = new QLabel;
    m_statusText->setObjectName(QStringLiteral("window-picker-status"));
    m_statusText->setTextFormat(Qt::PlainText);
    m_statusText->setAlignment(Qt::AlignCenter);
    m_statusText->setWordWrap(true);
    auto *progressPage = new QWidget;
    auto *progressColumn = new QVBoxLayout(progressPage);
    auto *progress = new QProgressBar;
    progress->setObjectName(QStringLiteral("window-picker-progress"));
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setMaximumWidth(200);
    progressColumn->addStretch(1);
    progressColumn->addWidget(progress, 0, Qt::AlignCenter);
    progressColumn->addStretch(1);
    m_progress = progressPage;
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("window-grid"));
    // The grid keeps the fixed size that layOutTiles() gives it. The vertical bar is always on, so
    // the viewport's width, and with it the column count, does not depend on how many tiles there
    // are.
    m_scroll->setWidgetResizable(false);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *pagesHost = new QWidget;
    m_pages = new QStackedLayout(pagesHost);
    m_pages->addWidget(m_statusText);
    m_pages->addWidget(m_progress);
    m_pages->addWidget(m_scroll);

    auto *buttons = new QDialogButtonBox;
    auto *cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(titleRow);
    layout->addWidget(explanation);
    layout->addWidget(divider);
    layout->addWidget(m_thumbnailNote);
    layout->addWidget(heading);
    layout->addWidget(pagesHost, 1);
    layout->addWidget(buttons);

    rebuild();
    refresh();
}

// Waiting coroutines hold their own reference to the flag, so they can read it after the dialog is
// gone.
WindowPickerDialog::~WindowPickerDialog()
{
    *m_alive = false;
    clearPictures();
}

void WindowPickerDialog::clearPictures() { m_pictures.clear(); }

// accept() and reject() both arrive here. m_closed is set before the base class announces the
// result, so a choose() still waiting can no longer change the outcome.
void WindowPickerDialog::done(int result)
{
    m_closed = true;
    clearPictures();
    QDialog::done(result);
}

void WindowPickerDialog::logError(std::exception_ptr error) { m_log(QStringLiteral("share"), pickerFailureText(error)); }

QCoro::Task<> WindowPickerDialog::refresh()
{
    // Each call takes a new number and gives way once a newer one exists: if listing 2 is waiting
    // when Refresh starts listing 3, listing 2 finds 2 != 3 on its return and drops its result.
    const int generation = ++m_generation;
    // No list and no error is the state that rebuild() shows as progress.
    m_windows.reset();
    m_listError.reset();
    m_thumbnailError.reset();
    clearPictures();
    rebuild();
    const std::shared_ptr<bool> alive = m_alive;

    QList<CaptureWindow> windows;
    try {
        windows = co_await m_operations.list();
    } catch (...) {
        // The dialog may be gone: the log takes the failure all the same.
        const std::exception_ptr error = std::current_exception();
        if (*alive)
            logError(error);
        if (*alive && generation == m_generation && !m_closed) {
            m_listError = pickerFailureText(error);
            rebuild();
        }
        co_return;
    }
    if (!*alive || generation != m_generation)
        co_return;
    // The tiles appear now with placeholders, so a window can be chosen while the pictures are
    // still loading. The pictures are asked for with the local list, which a later refresh cannot
    // reset.
    m_windows = windows;
    rebuild();

    QHash<std::int64_t, QImage> pictures;
    try {
        pictures = co_await m_operations.thumbnails(windows);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (*alive)
            logError(error);
        if (*alive && generation == m_generation && !m_closed) {
            // Missing previews only bring up the note; m_windows stays, so the tiles remain
            // usable.
            m_thumbnailError = pickerFailureText(error);
            rebuild();
        }
        co_return;
    }
    if (!*alive || generation != m_generation)
        co_return;
    m_pictures = std::move(pictures);
    if (!m_pictures.isEmpty())
        rebuild();
}

// The window is taken by value because rebuild() may delete the clicked tile while prepare() is
// pending. Should two clicks overlap, the first to succeed closes the dialog and the other stops
// at m_closed.
QCoro::Task<> WindowPickerDialog::choose(CaptureWindow window)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        co_await m_operations.prepare(window.id);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!*alive)
            co_return;
        logError(error);
        if (!m_closed) {
            // A failed preparation is shown as a list error: the status text replaces the tiles
            // until refresh() clears it.
            m_listError = pickerFailureText(error);
            rebuild();
        }
        co_return;
    }
    if (!*alive || m_closed)
        co_return;
    m_choice = WindowChoice{window};
    accept();
}

void WindowPickerDialog::rebuild()
{
    m_thumbnailNote->setVisible(m_thumbnailError.has_value());
    // The order matters: an error wins over a list that is still held, as after a failed choose().
    if (m_listError) {
        m_statusText->setText(windowListFailedText);
        m_pages->setCurrentWidget(m_statusText);
    } else if (!m_windows) {
        m_pages->setCurrentWidget(m_progress);
    } else if (m_windows->isEmpty()) {
        m_statusText->setText(noWindowsText);
        m_pages->setCurrentWidget(m_statusText);
    } else {
        m_pages->setCurrentWidget(m_scroll);
    }
    // The tiles are made again for each list (and each picture set); the
    // old ones go with their grid.
    auto *grid = new QWidget;
    grid->setObjectName(QStringLiteral("window-tiles"));
    auto *tiles = new QGridLayout(grid);
    tiles->setContentsMargins(0, 0, 0, 0);
    tiles->setSpacing(tileSpacing);
    tiles->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (m_windows) {
        for (const CaptureWindow &window : std::as_const(*m_windows)) {
            // value() gives a null image for a window without a picture, which the tile turns into
            // a placeholder.
            auto *tile = new WindowTile(window, m_pictures.value(window.id), [this, window] { choose(window); }, grid);
            tiles->addWidget(tile);
        }
    }
    // takeWidget() hands the old grid back to the caller, who must delete it; on the first call it
    // is null, which delete accepts.
    delete m_scroll->takeWidget();
    m_grid = grid;
    m_scroll->setWidget(grid);
    // No real width equals -1, so the new tiles are laid out even if the viewport's width is
    // unchanged.
    m_laidOutWidth = -1;
    layOutTiles();
}

void WindowPickerDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    layOutTiles();
}

void WindowPickerDialog::layOutTiles()
{
    if (!m_grid)
        return;
    const int available = m_scroll->viewport()->width();
    if (available <= 0 || available == m_laidOutWidth)
        return;
    m_laidOutWidth = available;
    const auto *tiles = static_cast<QGridLayout *>(m_grid->layout());
    // WindowTile declares no Q_OBJECT, so the search matches any QFrame, and labels are frames
    // too. Looking only at direct children, and keeping other frames out of the grid, is what
    // makes the cast right. Children come in creation order, which is the list's order.
    const QList<WindowTile *> found = m_grid->findChildren<WindowTile *>(Qt::FindDirectChildrenOnly);
    // Rounding the column count up keeps tiles at or below the 210-pixel maximum. With 600
    // available, 608 / 218 gives 2.79, so 3 columns of (600 - 16) / 3 = 194 pixels, each 169 high;
    // 428 gives exactly 2 columns of 210.
    const int columns = std::max(1, int(std::ceil(double(available + tileSpacing) / (tileMaxWidth + tileSpacing))));
    const int width = std::min(tileMaxWidth, (available - tileSpacing * (columns - 1)) / columns);
    const int height = int(std::lround(width / 1.15));
    auto *layout = const_cast<QGridLayout *>(tiles);
    int index = 0;
    for (WindowTile *tile : found) {
        layout->removeWidget(tile);
        layout->addWidget(tile, index / columns, index % columns);
        tile->setTileSize(QSize(width, height));
        ++index;
    }
    // Rounds up: 7 tiles in 3 columns make 3 rows, and at 169 pixels each the grid is 3 * 169 + 2
    // * 8 = 523 high. No tiles give 0 rows and height 0.
    const int rows = (index + columns - 1) / columns;
    m_grid->setFixedSize(available, std::max(0, rows * height + std::max(0, rows - 1) * tileSpacing));
}

}  // namespace tolvex
