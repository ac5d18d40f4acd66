#pragma once

#include "foundation/mpv_library.h"

#include <QStringList>

class QWidget;

namespace tolvex {

class AppView;

// The station's dark theme on a window and everything in it; dialogs shown
// on their own take it too, so they look like the station.
void applyStationTheme(QWidget *root);
// The same theme for every window of the process, so the dialogs that the
// station's dialogs open on their own (help, photo upload, diagnostics) are
// drawn in it too.
void applyStationThemeToApplication();

// The app library's entry, run by the host's view once the window is set
// up. It decides once per process whether this is the station or a board
// task manager: with task-manager arguments it shows only the task manager
// (no error hooks, no log, no player); otherwise it installs the error
// hooks, starts opening the log without waiting, loads the media player
// library (from the first of `playerCandidates` that loads) and shows the
// station. `arguments` are the process's own, before the toolkit took any.
// Fails when the player library cannot be loaded, before any station
// content is shown.
void runApp(AppView &view, const QStringList &arguments,
            const QStringList &playerCandidates = MpvLibrary::defaultCandidates());

}  // namespace tolvex
