/*
 * Drives one transmission at a time from start through stop or failure, and keeps the state and
 * message shown to the user. start, stop and fail are coroutines that share m_generation, which
 * each raises so that work from an earlier attempt can see it is out of date. m_stopping keeps
 * stop and fail from overlapping and silences publisher events while either runs. After a normal
 * stop the host's slower teardown goes on in the background, and a new start waits for it. close
 * ends everything and disposes of the publisher last.
 */
#include "ptt_controller.h"

#include "host_call.h"

#include "foundation/errors.h"

#include <QCoroTimer>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace tolvex {

namespace {

const QString _timedOut = u"Publisher timed out before sending video. Check devices and network."_s;
const QString _disconnected = u"Publisher disconnected."_s;
const QString _mediaError = u"Native publisher reported a media error."_s;
const QString _unavailable = u"Publishing is unavailable."_s;
const QString _couldNotStart = u"Could not start transmission. Check devices and server settings."_s;
const QString _couldNotStop = u"Could not stop the native publisher. Restart before transmitting."_s;
const QString _audioNotRestored = u"Receive audio could not be restored."_s;
const QString _cleanupFailed = u" Publisher cleanup failed; restart the app before retrying."_s;

// Rethrowing is the way to tell the stored exception's type. Errors with a message of their own
// show it; anything else gets the general sentence.
QString _startFailureSentence(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const UnsupportedOperation &unsupported) {
        return unsupported.message().isEmpty() ? _unavailable : unsupported.message();
    } catch (const MediaFailure &failure) {
        return failure.message();
    } catch (...) {
    }
    return _couldNotStart;
}

}  // namespace

PttController::PttController(HostPublisher *publisher, TransmitCallback onTransmit, TimerSource *timers,
                             QObject *parent)
    : QObject(parent), m_publisher(publisher), m_onTransmit(std::move(onTransmit)),
      m_ownTimers(timers ? nullptr : std::make_unique<SteadyClock>()), m_timers(timers ? *timers : *m_ownTimers)
{
    // Both callbacks hold a plain `this`; destroying the listener in m_subscription ends them.
    m_subscription = m_publisher->states([this](Connection state) { onState(state); },
                                         [this](std::exception_ptr error) { onError(error); });
}

PttController::~PttController() = default;

void PttController::notify()
{
    emit changed();
}

QCoro::Task<> PttController::start(PublishRequest request)
{
    if (m_closed || m_busy || m_starting || m_stopping || m_needsRestart || onAir())
        co_return;
    // The controller can be destroyed during any co_await, so members are touched afterwards only
    // if this pointer still holds.
    QPointer<PttController> self(this);

    if (m_teardown) {
        const int waited = m_generation;
        m_busy = true;
        notify();
        co_await waitForTeardown();
        // One turn of the event loop gives watchTeardown, which awaits the same completion, the
        // chance to record a failed teardown in m_needsRestart before it is tested below.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self)
            co_return;
        m_busy = false;
        // A stop during the wait raises m_generation, which cancels this start although nothing
        // was on air yet.
        if (m_needsRestart || m_closed || m_stopping || m_generation != waited || onAir()) {
            if (!m_closed)
                notify();
            co_return;
        }
    }

    const int generation = ++m_generation;
    m_busy = true;
    m_starting = true;
    // The frame holds its own share, so the completion can still be finished, and waiters
    // released, after the controller is gone.
    auto startDone = std::make_shared<SharedCompletion>();
    m_startDone = startDone;
    m_message.reset();
    m_state = Connection::connecting;
    m_startTimer = m_timers.singleShot(startLimit, [this, generation] { startTimeout(generation); });
    notify();

    std::exception_ptr failure;
    try {
        co_await m_onTransmit(true);
        if (self && m_generation == generation)
            co_await m_publisher->start(std::move(request));
    } catch (...) {
        // C++ does not allow co_await inside a handler, so the error is kept and dealt with after
        // the block.
        failure = std::current_exception();
    }
    // A changed generation means that a stop, a timeout or another failure has already ended this
    // attempt; its late error is then ignored.
    if (failure && self && m_generation == generation)
        co_await fail(_startFailureSentence(failure));

    if (!self) {
        startDone->finish();
        co_return;
    }
    m_starting = false;
    // A stop or fail still under way clears m_busy itself when it ends.
    if (!m_stopping)
        m_busy = false;
    startDone->finish();
    if (self)
        notify();
}

void PttController::startTimeout(int generation)
{
    // The returned task is dropped: QCoro coroutines start at once and run on without being
    // awaited.
    if (m_generation == generation && m_state == Connection::connecting)
        fail(_timedOut);
}

void PttController::onState(Connection state)
{
    if (m_stopping || !onAir())
        return;
    if (state == Connection::failed || state == Connection::idle) {
        // The host ends a start it could not make with "failed" before its
        // error answer: a repeater that refused the stream never dropped it.
        fail(m_state == Connection::connecting ? _couldNotStart : _disconnected);
        return;
    }
    m_state = state;
    // The time limit covers only the way to the first streaming state.
    if (state == Connection::streaming)
        m_startTimer.reset();
    notify();
}

void PttController::onError(std::exception_ptr error)
{
    if (m_stopping || !onAir())
        return;
    try {
        std::rethrow_exception(error);
    } catch (const MediaFailure &failure) {
        fail(failure.message());
        return;
    } catch (...) {
    }
    fail(_mediaError);
}

QCoro::Task<> PttController::stop()
{
    if (m_stopping)
        co_return;
    // The transmission has already ended and only its teardown is left, so raising the generation
    // is enough to cancel a start waiting for it.
    if (m_teardown && !onAir()) {
        ++m_generation;
        co_return;
    }
    QPointer<PttController> self(this);
    m_startTimer.reset();
    ++m_generation;
    m_busy = true;
    m_stopping = true;
    auto stopDone = std::make_shared<SharedCompletion>();
    m_stopDone = stopDone;
    m_state = Connection::idle;
    notify();

    auto teardown = std::make_shared<Teardown>();
    runFinish(teardown);
    // Resumes as soon as the host has released the publisher, or when finish ends without saying
    // so. Receive audio can thus return before the whole teardown is done.
    co_await teardown->releasedOrEnded;
    if (!self)
        co_return;

    bool failed = false;
    if (teardown->released) {
        m_teardown = teardown;
        watchTeardown(teardown);
    } else if (teardown->error) {
        failed = true;
        m_needsRestart = true;
        m_state = Connection::failed;
        m_message = _couldNotStop;
    }
    if (!failed) {
        m_state = Connection::idle;
        m_message.reset();
    }

    try {
        co_await m_onTransmit(false);
    } catch (...) {
        if (self) {
            m_state = Connection::failed;
            m_message = _audioNotRestored;
        }
    }
    if (!self) {
        stopDone->finish();
        co_return;
    }
    m_stopping = false;
    m_busy = false;
    stopDone->finish();
    if (self)
        notify();
}

QCoro::Task<> PttController::runFinish(std::shared_ptr<Teardown> teardown)
{
    try {
        // A plain pointer: this frame keeps the teardown for as long as the
        // publisher can call back, and the callback's copy held inside the
        // publisher's coroutine frame must not own a share of it (that copy
        // was released twice).
        Teardown *const current = teardown.get();
        co_await m_publisher->finish([current] {
            // Later calls are ignored, so the release is reported at most once.
            if (current->released || current->finished)
                return;
            current->released = true;
            current->releasedOrEnded.finish();
        });
    } catch (...) {
        teardown->error = std::current_exception();
    }
    // The flag and any error are set before the completions, because waiters read them when they
    // resume.
    teardown->finished = true;
    teardown->releasedOrEnded.finish();
    teardown->ended.finish();
}

QCoro::Task<> PttController::watchTeardown(std::shared_ptr<Teardown> teardown)
{
    QPointer<PttController> self(this);
    co_await teardown->ended;
    if (!self)
        co_return;
    // A newer teardown may have taken the place of this one and must stay.
    if (m_teardown == teardown)
        m_teardown.reset();
    if (teardown->error) {
        m_needsRestart = true;
        // A transmission on air keeps its state and message; m_needsRestart still blocks the next
        // start.
        if (!onAir()) {
            m_state = Connection::failed;
            m_message = _couldNotStop;
        }
    }
    if (!m_closed)
        notify();
}

QCoro::Task<> PttController::waitForTeardown()
{
    if (const auto teardown = m_teardown)
        co_await teardown->ended;
}

// The sentence is taken by value, because the coroutine uses it after its caller may have
// returned.
QCoro::Task<> PttController::fail(QString sentence)
{
    if (m_stopping)
        co_return;
    QPointer<PttController> self(this);
    m_startTimer.reset();
    // Makes a start that is still running see itself as out of date, so it neither goes on to the
    // publisher nor reports a second failure.
    ++m_generation;
    m_stopping = true;
    auto stopDone = std::make_shared<SharedCompletion>();
    m_stopDone = stopDone;
    m_state = Connection::failed;
    m_message = sentence;
    notify();

    try {
        co_await m_publisher->stop();
    } catch (...) {
        if (self) {
            m_needsRestart = true;
            m_message = sentence + _cleanupFailed;
        }
    }
    // Runs even when the publisher could not be stopped, so that receiving is not held back by
    // that error.
    try {
        co_await m_onTransmit(false);
    } catch (...) {
        if (self)
            m_message = sentence + QLatin1Char(' ') + _audioNotRestored;
    }
    if (!self) {
        stopDone->finish();
        co_return;
    }
    m_stopping = false;
    m_busy = false;
    stopDone->finish();
    // Finishing the completion can resume a waiter that destroys the controller, hence the new
    // test.
    if (self)
        notify();
}

QCoro::Task<> PttController::close()
{
    QPointer<PttController> self(this);
    // Set first, so that no new start gets in while the steps below wait.
    m_closed = true;
    m_subscription.reset();
    if (m_stopping && m_stopDone) {
        const auto stopDone = m_stopDone;
        co_await *stopDone;
    }
    co_await stop();
    if (!self)
        co_return;
    // A start may still be inside the publisher after stop returns. It and the teardown must both
    // end before dispose is called.
    if (m_starting && m_startDone) {
        const auto startDone = m_startDone;
        co_await *startDone;
    }
    co_await waitForTeardown();
    if (self)
        co_await m_publisher->dispose();
}

}  // namespace tolvex
