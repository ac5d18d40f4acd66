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

}  // namespace tolvex
