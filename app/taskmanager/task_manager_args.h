#pragma once

#include "board/dvb_device.h"

#include <QStringList>

#include <optional>

namespace tolvex {

// The board that a task-manager process was started for, or none when the
// arguments do not make this process a task manager. None unless they hold
// "--board-task-manager", "--board-api=" with an http URL that has a host,
// and "--board-uuid=". The board's name is "--board-name=" and its host
// "--board-host=", each else the URL's host; every service address is the
// API URL; it has a transmitter and no receiver. Never fails.
std::optional<DvbDevice> boardFromTaskManagerArgs(const QStringList &arguments);

}  // namespace tolvex
