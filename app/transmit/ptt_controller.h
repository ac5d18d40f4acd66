#pragma once

#include "host_publisher.h"
#include "publish_request.h"

#include "foundation/clock.h"
#include "foundation/completion.h"
#include "foundation/profiles.h"

#include <QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// Push-to-talk: runs one transmission at a time through the publisher,
// keeps the connection state the station screen shows, limits a start to
// 15 s, mutes reception while transmitting and turns every failure into one
// sentence. A stop returns once the host has let go of the transmission; the
// rest of the teardown runs on, and the next start waits for it.
class PttController : public QObject {
    Q_OBJECT

public:
    using TransmitCallback = std::function<QCoro::Task<>(bool transmitting)>;

    static constexpr std::chrono::seconds startLimit{15};

    PttController(HostPublisher *publisher, TransmitCallback onTransmit, TimerSource *timers = nullptr,
                  QObject *parent = nullptr);
    ~PttController() override;

    QCoro::Task<> start(PublishRequest request);
    QCoro::Task<> stop();
    QCoro::Task<> waitForTeardown();
    QCoro::Task<> close();

    Connection state() const { return m_state; }
    const std::optional<QString> &message() const { return m_message; }
    bool busy() const { return m_busy; }
    bool starting() const { return m_starting; }
    bool stopping() const { return m_stopping; }
    bool needsRestart() const { return m_needsRestart; }
    bool tearingDown() const { return m_teardown != nullptr; }
    int generation() const { return m_generation; }

signals:
    void changed();

private:
    // The background end of a stop: finished when the publisher's finish ends.
    struct Teardown {
        SharedCompletion releasedOrEnded;
        SharedCompletion ended;
        bool released = false;
        bool finished = false;
        std::exception_ptr error;
    };

    QCoro::Task<> fail(QString sentence);
    void onState(Connection state);
    void onError(std::exception_ptr error);
    void startTimeout(int generation);
    QCoro::Task<> runFinish(std::shared_ptr<Teardown> teardown);
    QCoro::Task<> watchTeardown(std::shared_ptr<Teardown> teardown);
    void notify();
    bool onAir() const { return m_state == Connection::connecting || m_state == Connection::streaming; }

    HostPublisher *m_publisher;
    TransmitCallback m_onTransmit;
    std::unique_ptr<SteadyClock> m_ownTimers;
    TimerSource &m_timers;
    std::unique_ptr<HostPublisher::StateListener> m_subscription;

    Connection m_state = Connection::idle;
    std::optional<QString> m_message;
    bool m_busy = false;
    bool m_stopping = false;
    bool m_starting = false;
    bool m_needsRestart = false;
    int m_generation = 0;
    std::unique_ptr<Timer> m_startTimer;
    std::shared_ptr<SharedCompletion> m_startDone;
    std::shared_ptr<SharedCompletion> m_stopDone;
    std::shared_ptr<Teardown> m_teardown;
    bool m_closed = false;
};

}  // namespace tolvex
