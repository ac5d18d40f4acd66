#include "app_entry.h"

#include "station_app.h"

#include "foundation/app_error_log.h"
#include "foundation/app_log.h"
#include "foundation/errors.h"
#include "foundation/mpv_library.h"
#include "foundation/termination_signal.h"
#include "taskmanager/board_task_manager_app.h"
#include "taskmanager/task_manager_args.h"

#include "app_view.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPalette>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>

namespace tolvex {

namespace {

// The dark theme of both kinds of window: a scheme from the seed colour
// FF49DCB1 with the surface FF111B25 on pages of FF070C12, in Qt's standard
// (Fusion) look, with outlined text fields.
struct StationTheme {
    QPalette palette;
    QString styleSheet;
};

StationTheme _stationTheme()
{
    const QColor seed(0xFF49DCB1);
    const QColor surface(0xFF111B25);
    const QColor page(0xFF070C12);
    const QColor onSurface(0xFFDDE4E0);
    const QColor onPrimary(0xFF00382A);
    const QColor outline(0xFF87938E);

    StationTheme theme;
    QPalette &palette = theme.palette;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const QColor text = group == QPalette::Disabled ? outline : onSurface;
        palette.setColor(group, QPalette::Window, page);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Base, surface);
        palette.setColor(group, QPalette::AlternateBase, surface.lighter(120));
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::PlaceholderText, outline);
        palette.setColor(group, QPalette::Button, surface);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::ToolTipBase, surface);
        palette.setColor(group, QPalette::ToolTipText, onSurface);
        palette.setColor(group, QPalette::Highlight, seed);
        palette.setColor(group, QPalette::HighlightedText, onPrimary);
        palette.setColor(group, QPalette::Link, seed);
        palette.setColor(group, QPalette::BrightText, seed.lighter(130));
    }
    // A dropdown opens as a plain list that marks its current entry in the
    // seed colour under dark text; the menu-like list of a styled dropdown
    // would draw that dark text on the dark surface.
    theme.styleSheet = QString("QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {"
                               " border: 1px solid %1; border-radius: 4px; padding: 6px; background: %2; }"
                               " QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus,"
                               " QDoubleSpinBox:focus, QComboBox:focus { border: 2px solid %3; }"
                               " QComboBox { combobox-popup: 0; }"
                               " QComboBox QAbstractItemView { background: %2; color: %4; border: 1px solid %1;"
                               " selection-background-color: %3; selection-color: %5; outline: none; }"
                               " QComboBox QAbstractItemView::item { min-height: 26px; padding: 0 8px; }")
                           .arg(outline.name(), surface.name(), seed.name(), onSurface.name(), onPrimary.name());
    return theme;
}

}  // namespace

void applyStationTheme(QWidget *root)
{
    const StationTheme theme = _stationTheme();
    if (QStyle *fusion = QStyleFactory::create("Fusion")) {
        fusion->setParent(root);
        root->setStyle(fusion);
    }
    root->setPalette(theme.palette);
    root->setAutoFillBackground(true);
    root->setStyleSheet(theme.styleSheet);
}

void applyStationThemeToApplication()
{
    auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!application)
        return;
    const StationTheme theme = _stationTheme();
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(theme.palette);
    application->setStyleSheet(theme.styleSheet);
}

void runApp(AppView &view, const QStringList &arguments, const QStringList &playerCandidates)
{
    if (const std::optional<QString> problem = taskManagerArgsProblem(arguments))
        throw StationError(*problem);
    applyStationThemeToApplication();
    if (const std::optional<DvbDevice> board = boardFromTaskManagerArgs(arguments)) {
        onTerminationSignal([] { QCoreApplication::exit(0); });
        auto *root = new BoardTaskManagerApp(*board);
        applyStationTheme(root);
        view.setRoot(root, root->title());
        return;
    }
    AppErrorLog::install();
    // The log opens on the loop, after this start; lines written meanwhile
    // wait in the log and follow its start line.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { AppLog::open(); }, Qt::QueuedConnection);
    MpvLibrary::ensureInitialized(playerCandidates);
    auto *root = new StationApp(view.messenger());
    applyStationTheme(root);
    view.setRoot(root, StationApp::title);
    // Ended from outside, the station closes as its window's close does.
    onTerminationSignal([root = QPointer<StationApp>(root)] {
        if (root)
            root->window()->close();
        else
            QCoreApplication::exit(0);
    });
}

}  // namespace tolvex
