#pragma once

#include <QObject>

#include <QCoroTask>

#include <condition_variable>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

namespace tolvex {

// Something that plays into the programme's video track 1 until it ends by
// itself, fails, or is stopped through its stop token: a clip file or a
// window. `run` is called once, on a thread of its own; it throws
// `ClipCancelled` when it was stopped.
class ClipSource {
public:
    virtual ~ClipSource() = default;
    virtual void run(std::stop_token stop) = 0;
};

// How a source ended when it was stopped rather than by itself.
struct ClipCancelled {};

// The audio timeline of the publisher's clips, in samples at 44,100 per
// second: set by the first clip audio and carried on from one pass and one
// clip to the next. Only one source runs at a time, so it needs no lock.
class ClipSampleClock {
public:
    std::optional<qint64> next;
};

// The time a source paces itself by, in seconds of a monotonic clock, and
// its sleeps, which a stop cuts short. Tests hand in virtual time.
class ClipPacer {
public:
    virtual ~ClipPacer() = default;
    virtual double now() = 0;
    // False when the sleep was cut short by `stop`.
    virtual bool sleep(double seconds, std::stop_token stop) = 0;
};

// The host's steady clock.
class SteadyClipPacer : public ClipPacer {
public:
    double now() override;
    bool sleep(double seconds, std::stop_token stop) override;

private:
    std::mutex m_lock;
    std::condition_variable_any m_wake;
};

// A source running on its own thread, seen from the main thread: it can be
// stopped and waited for, and keeps how the run ended.
class ClipTask : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<ClipTask> start(std::shared_ptr<ClipSource> source);
    // Stops the source and waits for its thread.
    ~ClipTask() override;

    void cancel();
    bool isFinished() const { return m_finished; }
    // Null after a normal end or a stop.
    std::exception_ptr failure() const { return m_failure; }

    static QCoro::Task<> waitFor(std::shared_ptr<ClipTask> task);

signals:
    void finished();

private:
    ClipTask() = default;

    bool m_finished = false;
    std::exception_ptr m_failure;
    std::exception_ptr m_threadFailure;  // written by the thread before it posts its end
    std::jthread m_thread;
};

}  // namespace tolvex
