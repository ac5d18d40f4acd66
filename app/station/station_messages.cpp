#include "station_screen_state.h"

namespace tolvex {

// Broadcast messages and text on video.

QCoro::Task<> StationScreenState::editVideoText() { co_return; }

void StationScreenState::receivedBroadcastMessage(const BroadcastMessage &) {}

void StationScreenState::logInvalidBroadcastData() {}

void StationScreenState::dataError(const QString &) {}

}  // namespace tolvex
