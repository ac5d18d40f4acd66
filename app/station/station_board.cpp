#include "station_screen_state.h"

namespace tolvex {

// The board connection: which board the screen talks to and with what pairing.

QCoro::Task<> StationScreenState::applyBoardPairing()
{
    if (!dvbDevice) {
        pairing.reset();
        pairingLost = false;
        boardReadout.reset();
        boardReadoutSeen = false;
    }
    co_return;
}

QCoro::Task<> StationScreenState::stopBoardMonitor() { co_return; }

QCoro::Task<> StationScreenState::editSettings() { co_return; }

void StationScreenState::boardAuthLost(std::optional<QString>) {}

QCoro::Task<> StationScreenState::reloadDvbDevice() { co_return; }

}  // namespace tolvex
