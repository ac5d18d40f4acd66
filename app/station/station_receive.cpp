#include "station_screen_state.h"

namespace tolvex {

// The reception road: what the screen plays and how it follows the air.

QCoro::Task<> StationScreenState::openReceive()
{
    stallWatchdog.reset();
    co_return;
}

QCoro::Task<> StationScreenState::resumeReceive() { co_return; }

QCoro::Task<> StationScreenState::pollRxStatus() { co_return; }

QCoro::Task<> StationScreenState::scanRxLatency() { co_return; }

QCoro::Task<> StationScreenState::closeDvbReceiver() { co_return; }

void StationScreenState::stopLatencyChase() {}

QCoro::Task<> StationScreenState::stopReceive() { co_return; }

QCoro::Task<> StationScreenState::setReceiveVolume(double) { co_return; }

QCoro::Task<> StationScreenState::setRxPort(int) { co_return; }

}  // namespace tolvex
