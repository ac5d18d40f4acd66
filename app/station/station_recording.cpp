#include "station_screen_state.h"

namespace tolvex {

// Keeping what is received: recordings and single pictures.

QCoro::Task<> StationScreenState::toggleRecording() { co_return; }

QCoro::Task<> StationScreenState::captureSignal() { co_return; }

}  // namespace tolvex
