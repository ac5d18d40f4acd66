#pragma once

#include <QObject>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>

namespace tolvex {

// A coroutine that runs on its own on the main thread's loop and that other
// operations can wait for; its failure is kept for whoever asks.
class BackgroundTask : public QObject {
    Q_OBJECT
public:
    // Starts `body` at once; it runs until its first wait before this returns.
    static std::shared_ptr<BackgroundTask> start(std::function<QCoro::Task<>()> body);
    // Starts `body` with the flag that `cancel` sets; the body looks at it
    // after each of its waits and ends once it is set.
    static std::shared_ptr<BackgroundTask> startCancellable(
        std::function<QCoro::Task<>(std::shared_ptr<const bool> cancelled)> body);
    void cancel() { *m_cancelled = true; }

    bool isFinished() const { return m_finished; }
    std::exception_ptr failure() const { return m_failure; }

    // Returns once `task` has finished; never fails.
    static QCoro::Task<> waitFor(std::shared_ptr<BackgroundTask> task);

signals:
    void finished();

private:
    BackgroundTask() = default;
    static QCoro::Task<> run(std::shared_ptr<BackgroundTask> self, std::function<QCoro::Task<>()> body);

    bool m_finished = false;
    std::exception_ptr m_failure;
    std::shared_ptr<bool> m_cancelled = std::make_shared<bool>(false);
};

}  // namespace tolvex
