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

// Why arguments that hold "--board-task-manager" make no board, or none when
// they make one or lack the switch. Such a process must not become a second
// station (which would take over the station's log), so the entry ends it
// with this sentence.
std::optional<QString> taskManagerArgsProblem(const QStringList &arguments);

// The five arguments that start a task manager for `board`, in order; its
// pairing token is never among them.
QStringList boardTaskManagerArgs(const DvbDevice &board);

}  // namespace tolvex
