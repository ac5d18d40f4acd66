#include "station_screen_state.h"

namespace tolvex {

// The transmit road: putting the programme on the air and watching the board while it is.

QCoro::Task<> StationScreenState::pollTxStatus() { co_return; }

QCoro::Task<> StationScreenState::restoreDvbPreview() { co_return; }

QCoro::Task<> StationScreenState::releaseDvbPtt() { co_return; }

QCoro::Task<> StationScreenState::stopDvbTransmission(bool) { co_return; }

QCoro::Task<> StationScreenState::updateOverlay() { co_return; }

QCoro::Task<QByteArray> StationScreenState::overlay() { co_return QByteArray(); }

QCoro::Task<> StationScreenState::togglePtt() { co_return; }

void StationScreenState::pressDvbPtt() {}

void StationScreenState::dvbPttUp() {}

void StationScreenState::stopTxHeartbeats() {}

void StationScreenState::clearTxStopCheck() {}

}  // namespace tolvex
