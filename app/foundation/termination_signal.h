#pragma once

#include <functional>

namespace tolvex {

// What the session sends a program it ends (signal 15 at logout or from
// `kill`, signal 1 when its terminal goes, signal 2 from Ctrl+C) runs `action`
// on the event loop instead of killing the process, so the program can end
// the way its window's close does. Installed once per process; later calls
// do nothing. Needs the application object.
void onTerminationSignal(std::function<void()> action);

}  // namespace tolvex
