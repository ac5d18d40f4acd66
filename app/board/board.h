#pragma once

// What the board link offers its neighbours: the board's description and
// control client with discovery, transmitter status and safety, heartbeats
// with the dead-man warning, the management client with its monitor, the
// receiver's status and tuning, receive supervision, the acquisition
// timeline, receive buffering, IQ reception and the local stream relay.

#include "dvb_acquisition_timeline.h"
#include "dvb_client.h"
#include "dvb_device.h"
#include "dvb_receiver.h"
#include "dvb_rx_status.h"
#include "dvb_tx_heartbeat.h"
#include "dvb_tx_status.h"
#include "onair_dvb_receiver.h"
#include "receive_buffer.h"
#include "sdr_board.h"
#include "ts_relay.h"
