/*
 * Runs a coroutine body on behalf of callers that do not await it. Both start functions hand the
 * body to run, whose own shared pointer keeps the task alive until the body ends; an exception is
 * stored rather than thrown.
 */
#include "background_task.h"

#include <QCoroSignal>

namespace tolvex {

std::shared_ptr<BackgroundTask> BackgroundTask::start(std::function<QCoro::Task<>()> body)
{
    std::shared_ptr<BackgroundTask> task(new BackgroundTask());
    run(task, std::move(body));
    return task;
}

std::shared_ptr<BackgroundTask> BackgroundTask::startCancellable(
    std::function<QCoro::Task<>(std::shared_ptr<const bool> cancelled)> body)
{
    std::shared_ptr<BackgroundTask> task(new BackgroundTask());
    std::shared_ptr<const bool> cancelled = task->m_cancelled;
    run(task, [body = std::move(body), cancelled] { return body(cancelled); });
    return task;
}

QCoro::Task<> BackgroundTask::run(std::shared_ptr<BackgroundTask> self, std::function<QCoro::Task<>()> body)
{
    try {
        co_await body();
    } catch (...) {
        self->m_failure = std::current_exception();
    }
    // Set before the signal, so a waiter it resumes already finds the task finished and any
    // failure stored.
    self->m_finished = true;
    emit self->finished();
}

QCoro::Task<> BackgroundTask::waitFor(std::shared_ptr<BackgroundTask> task)
{
    if (task && !task->isFinished())
        co_await qCoro(task.get(), &BackgroundTask::finished);
}

}  // namespace tolvex
