#pragma once

#include "board_perf_sample.h"

#include <QList>
#include <QString>

namespace tolvex {

// The samples as CSV text, one line per sample in the order given: fixed
// columns for processor, memory, receiver, transmitter and FPGA, one column
// per processor core and two per network interface met in the samples.
// Reals are written in their shortest form ("48.0", "1e-7"), counters as the
// board's raw counts. A cell that holds a comma, a quote or a line break (an
// interface name comes from the board) is quoted, and one that a spreadsheet
// would take for a formula is made plain text, so the file opens as it was
// written.
QString boardPerfCsv(const QList<BoardPerfSample> &samples);

}  // namespace tolvex
