#pragma once

// What the board link offers its neighbours: the board's description and
// control client, transmitter status and safety, heartbeats with the
// dead-man warning, the management client with its monitor, and the local
// stream relay.

#include "dvb_client.h"
#include "dvb_device.h"
#include "dvb_tx_heartbeat.h"
#include "dvb_tx_status.h"
#include "sdr_board.h"
#include "ts_relay.h"
