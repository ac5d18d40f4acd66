#pragma once

#include "station_dialogs.h"

#include <QDialog>
#include <QHash>
#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QScrollArea;
class QStackedLayout;
class QGridLayout;

namespace tolvex {

// The linux explanation of the picker: X11 windows only, chosen from the list.
inline const QString windowPickerExplanation =
    QStringLiteral("Choose an X11 window below. Capture starts when on air, without switching windows. Keep the "
                   "source restored; Wayland is not supported.");
inline const QString windowListFailedText = QStringLiteral("Could not list the windows. Refresh and try again.");
inline const QString windowPreviewsUnavailableText =
    QStringLiteral("Window previews are unavailable. Refresh and try again.");
inline const QString noWindowsText = QStringLiteral("No other windows are open.");

// The windows that can be shared, as a grid of tiles. This system has no
// pick-by-click, so the dialog ends with a window or with nothing.
class WindowPickerDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int dialogWidth = 640;
    static constexpr int dialogHeight = 460;
    static constexpr int tileMaxWidth = 210;
    static constexpr int tileSpacing = 8;

    // Where the picker writes its failures ("share"); the application log
    // by default.
    using Log = std::function<void(const QString &tag, const QString &text)>;

    explicit WindowPickerDialog(WindowPickerOperations operations, QWidget *parent = nullptr, Log log = {});
    ~WindowPickerDialog() override;

    // Lists the windows again; only the newest listing's result is shown.
    QCoro::Task<> refresh();
    QCoro::Task<> choose(CaptureWindow window);
    void clearPictures();

    // Set when the dialog closed with a window.
    const std::optional<WindowChoice> &choice() const { return m_choice; }

    // The state the grid shows.
    const std::optional<QList<CaptureWindow>> &windows() const { return m_windows; }
    const std::optional<QString> &listError() const { return m_listError; }
    const std::optional<QString> &thumbnailError() const { return m_thumbnailError; }
    int generation() const { return m_generation; }

protected:
    void done(int result) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    void layOutTiles();
    void logError(std::exception_ptr error);

    WindowPickerOperations m_operations;
    Log m_log;
    std::optional<QList<CaptureWindow>> m_windows;
    std::optional<QString> m_listError;
    std::optional<QString> m_thumbnailError;
    QHash<std::int64_t, QImage> m_pictures;
    int m_generation = 0;
    std::optional<WindowChoice> m_choice;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QLabel *m_thumbnailNote = nullptr;
    QStackedLayout *m_pages = nullptr;
    QLabel *m_statusText = nullptr;
    QWidget *m_progress = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_grid = nullptr;
    int m_laidOutWidth = -1;
    bool m_closed = false;
};

}  // namespace tolvex
