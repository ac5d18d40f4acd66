#pragma once

#include <QCoroTask>
#include <QProcess>

namespace tolvex {

// Starts `process` and waits until it runs or cannot be started; false when
// it could not be run at all.
QCoro::Task<bool> startProcess(QProcess &process);

}  // namespace tolvex
