#pragma once

#include <QStringList>

namespace tolvex {

// The host program: its application object, window, publisher and the app
// library's entry. Returns the process's exit code: not 0 when the app could
// not start (the error goes to standard error, and no window is shown).
int runHost(int &argc, char **argv, const QStringList &playerCandidates);

}  // namespace tolvex
