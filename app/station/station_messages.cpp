#include "station_screen_state.h"

namespace tolvex {

// Broadcast messages and text on video.

QCoro::Task<> StationScreenState::editVideoText() { co_return; }

}  // namespace tolvex
