#include "process_start.h"

#include "completion.h"

namespace tolvex {

QCoro::Task<bool> startProcess(QProcess &process)
{
    Completion settled;
    bool failed = false;
    QObject context;
    QObject::connect(&process, &QProcess::started, &context, [&] { settled.finish(); });
    // Queued: the caller may free the process as soon as it hears of the
    // failure, which must not happen inside the process's own signal.
    QObject::connect(
        &process, &QProcess::errorOccurred, &context,
        [&](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                failed = true;
                settled.finish();
            }
        },
        Qt::QueuedConnection);
    process.start();
    if (process.state() == QProcess::NotRunning && process.error() == QProcess::FailedToStart)
        failed = true;
    if (!failed && process.state() != QProcess::Running)
        co_await settled;
    co_return !failed;
}

}  // namespace tolvex
