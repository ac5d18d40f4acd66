#pragma once

// A stand-in for the host's media engine: each operation notes its name in
// a journal the test shares, and does what the test scripted for it (fail
// with a NativeError case or a foreign error, answer a value, or wait at a
// gate). "start", "stop" and "waitForTeardown" keep just enough of the real
// bookkeeping (busy check, generation, session, teardown) for the
// dispatcher's rules to be exercised.

#include "native_error.h"
#include "native_publisher.h"
#include "publisher_engine.h"

#include <QTimer>

#include <QCoroSignal>
#include <QCoroTask>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tolvex::testing {

// Holds waiting operations until it is opened; several may wait at once.
class Gate {
public:
    Gate() { m_timer.setSingleShot(true); }
    QCoro::Task<> wait()
    {
        if (!m_open)
            co_await qCoro(&m_timer, &QTimer::timeout);
    }
    void open()
    {
        m_open = true;
        m_timer.start(0);
    }

private:
    QTimer m_timer;
    bool m_open = false;
};

struct FakeSession : RtmpSession {};
struct FakeCamera : CaptureDevice {};
struct FakePlayer : AudioPlayer {
    void stop() override { stopped = true; }
    bool stopped = false;
};

struct Step {
    std::optional<NativeError::Case> fails;
    bool failsForeign = false;
    QVariant answer;
    Gate *holdUntil = nullptr;
};

class ScriptedEngine : public PublisherEngine {
public:
    // With a `journalContext`, notes are posted to its thread's queue, so
    // they keep their order with channel events and answers posted there.
    ScriptedEngine(NativePublisher &publisher, QStringList &journal, QObject *journalContext = nullptr)
        : m_publisher(publisher), m_journal(journal), m_journalContext(journalContext)
    {
    }

    std::map<QString, Step> script;

    QCoro::Task<> registerSessionFactory() override { co_await step("registerSessionFactory"); }

    QCoro::Task<> start(QVariantMap arguments, StartAttempt &attempt) override
    {
        note("start");
        PublisherState &state = m_publisher.state();
        co_await waitForTeardownEnd();
        if (state.session || state.micAttached || state.tearingDown || state.starting)
            throw NativeError(NativeError::busy);
        state.starting = true;
        if (!arguments.contains("endpoint") || !arguments.contains("overlay")) {
            state.starting = false;
            throw NativeError(NativeError::invalidArguments);
        }
        const qint64 generation = attempt.advance(state);
        m_publisher.sendState("connecting");
        try {
            co_await act(script["start"]);
        } catch (...) {
            state.starting = false;
            throw;
        }
        state.starting = false;
        if (state.generation != generation)
            throw NativeError(NativeError::cancelled);
        state.session = std::make_shared<FakeSession>();
        m_publisher.sendState("streaming");
    }

    QCoro::Task<> updateOverlay(QByteArray) override { co_await step("updateOverlay"); }
    QCoro::Task<qint64> previewStart(bool) override
    {
        co_await step("previewStart");
        co_return script["previewStart"].answer.toLongLong();
    }
    QCoro::Task<> previewStop() override { co_await step("previewStop"); }
    QCoro::Task<> attachCamera(bool) override { co_await step("attachCamera"); }
    QCoro::Task<> setSlideshow(bool) override { co_await step("setSlideshow"); }
    QCoro::Task<> identification(QByteArray) override { co_await step("identification"); }
    QCoro::Task<> click(bool) override { co_await step("click"); }
    QCoro::Task<> playLocalClick(bool) override { co_await step("playLocalClick"); }
    QCoro::Task<> playVideo(QString, bool) override { co_await step("playVideo"); }
    QCoro::Task<> stopVideo() override { co_await step("stopVideo"); }
    QCoro::Task<QVariantList> windows() override
    {
        co_await step("windows");
        co_return script["windows"].answer.toList();
    }
    QCoro::Task<QVariant> pick(double timeoutSeconds) override
    {
        co_await step("pick:" + QString::number(timeoutSeconds));
        co_return QVariant();
    }
    QCoro::Task<bool> release() override
    {
        co_await step("release");
        co_return script["release"].answer.toBool();
    }

    QCoro::Task<> stop() override
    {
        co_await step("stop");
        PublisherState &state = m_publisher.state();
        state.session.reset();
        state.micAttached = false;
    }

    QCoro::Task<> waitForTeardown() override
    {
        co_await step("waitForTeardown");
        co_await waitForTeardownEnd();
    }

private:
    QCoro::Task<> waitForTeardownEnd()
    {
        if (std::shared_ptr<BackgroundTask> teardown = m_publisher.state().teardown)
            co_await BackgroundTask::waitFor(teardown);
    }

    QCoro::Task<> step(const QString &name)
    {
        note(name);
        co_await act(script[name.section(':', 0, 0)]);
    }

    void note(const QString &name)
    {
        if (!m_journalContext) {
            m_journal << name;
            return;
        }
        QStringList *journal = &m_journal;
        QMetaObject::invokeMethod(m_journalContext, [journal, name] { *journal << name; }, Qt::QueuedConnection);
    }

    static QCoro::Task<> act(Step step)
    {
        if (step.holdUntil)
            co_await step.holdUntil->wait();
        if (step.fails)
            throw NativeError(*step.fails);
        if (step.failsForeign)
            throw std::runtime_error("scripted failure");
    }

    NativePublisher &m_publisher;
    QStringList &m_journal;
    QObject *m_journalContext;
};

}  // namespace tolvex::testing
