/*
 * Runs a source on a thread of its own and brings its end back to the task's thread. The source's
 * exception is stored first, then a queued call copies it, marks the task finished and emits the
 * signal, so that state changes only on the task's thread.
 */
#include "clip_source.h"

#include <QCoroSignal>

#include <chrono>

namespace tolvex {

double SteadyClipPacer::now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool SteadyClipPacer::sleep(double seconds, std::stop_token stop)
{
    // An overdue pause, say -0.2 seconds, is clamped to 0, which makes the deadline the present
    // moment.
    const auto until = std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::max(seconds, 0.0)));
    std::unique_lock locked(m_lock);
    return !m_wake.wait_until(locked, stop, until, [] { return false; });
}

std::shared_ptr<ClipTask> ClipTask::start(std::shared_ptr<ClipSource> source)
{
    std::shared_ptr<ClipTask> task(new ClipTask());
    // The thread gets a plain pointer, which stays valid because the destructor joins it.
    ClipTask *raw = task.get();
    raw->m_thread = std::jthread([raw, source = std::move(source)](std::stop_token stop) {
        try {
            source->run(stop);
        } catch (const ClipCancelled &) {
        } catch (...) {
            raw->m_threadFailure = std::current_exception();
        }
        // Posted to the task's own thread; a task destroyed meanwhile drops it.
        QMetaObject::invokeMethod(
            raw,
            [raw] {
                raw->m_failure = raw->m_threadFailure;
                raw->m_finished = true;
                emit raw->finished();
            },
            Qt::QueuedConnection);
    });
    return task;
}

ClipTask::~ClipTask()
{
    // The source has to heed its stop token, or the join below blocks.
    m_thread.request_stop();
    if (m_thread.joinable())
        m_thread.join();
}

void ClipTask::cancel()
{
    m_thread.request_stop();
}

QCoro::Task<> ClipTask::waitFor(std::shared_ptr<ClipTask> task)
{
    if (task && !task->isFinished())
        co_await qCoro(task.get(), &ClipTask::finished);
}

}  // namespace tolvex
