#pragma once

#include "broadcast_message.h"
#include "publish_request.h"

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/profiles.h"

#include "event_channel.h"
#include "method_channel.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvex {

class DvbRtmpSocketProxy;
class RtmpTsBridge;

inline const QString publisherMethodChannelName = QStringLiteral("net.quarn.prototype/publisher");
inline const QString publisherStateChannelName = QStringLiteral("net.quarn.prototype/publisher/state");
inline const QString publisherPreviewChannelName = QStringLiteral("net.quarn.prototype/publisher/preview");

// Set by the station screen from the "verboseDiagnostics" setting.
extern bool verboseDiagnosticsSetting;
// The setting, or "TOLVEX_VERBOSE_DIAGNOSTICS" = "1" in the environment.
bool verboseDiagnostics();
// No hardware encoder probe answers yes on this system.
QCoro::Task<bool> nvencAvailable();
QCoro::Task<std::optional<QString>> intelEncoderDevice(DvbProfile profile);

// The station's side of the host's publisher: every call a transmission
// makes to the host, the DVB roads through the loopback pacing proxy or
// transport-stream bridge, and one stream of connection states that merges
// the host's events with the proxy's and bridge's failures.
class HostPublisher : public QObject {
    Q_OBJECT

public:
    using StateHandler = std::function<void(Connection)>;
    using ErrorHandler = std::function<void(std::exception_ptr)>;

    // One listener of `states`; destroying it or `cancel` stops both sources.
    class StateListener {
    public:
        StateListener(HostPublisher *publisher, StateHandler onState, ErrorHandler onError);
        ~StateListener();
        StateListener(const StateListener &) = delete;
        StateListener &operator=(const StateListener &) = delete;
        void cancel();

    private:
        QPointer<HostPublisher> m_publisher;
        EventSubscription m_events;
        QMetaObject::Connection m_failures;
    };

    static constexpr std::chrono::seconds releaseGrace{2};

    // `timers` for the grace after a release; the process's own by default.
    explicit HostPublisher(Messenger *messenger, TimerSource *timers = nullptr, QObject *parent = nullptr);
    ~HostPublisher() override;

    QCoro::Task<> initialize();
    QCoro::Task<bool> supportsHevc(PublishRequest request);
    QCoro::Task<> start(PublishRequest request);
    QCoro::Task<> updateOverlay(QByteArray png);
    QCoro::Task<> setSlideshow(bool enabled);
    // Answers when the playback ends; a host error becomes a MediaFailure.
    QCoro::Task<> playVideo(QString path);
    QCoro::Task<> stopVideo();
    QCoro::Task<> click(bool on);
    QCoro::Task<> sendIdentification(QList<float> samples);
    // The user's Pictures folder as the host names it, made when missing.
    QCoro::Task<QString> picturesDirectory();
    // Ends a transmission: `onReleased` is called once the host no longer
    // publishes, before the slower rest of the teardown.
    QCoro::Task<> finish(std::function<void()> onReleased);
    QCoro::Task<> stop();
    QCoro::Task<> dispose();
    void updateBroadcastMessage(std::optional<BroadcastMessage> message);

    std::unique_ptr<StateListener> states(StateHandler onState, ErrorHandler onError);

    // The "start" map of a transmission published to `target`, member by
    // member in the order the host documents (the channel's map keeps none).
    static QList<std::pair<QString, QVariant>> startEntries(const PublishRequest &request, const QString &target);
    static QVariantMap startArguments(const PublishRequest &request, const QString &target);

    bool hasProxy() const { return m_proxy != nullptr; }
    bool hasBridge() const { return m_bridge != nullptr; }

signals:
    void failed(const tolvex::MediaFailure &failure);

private:
    void closeProxyAndBridge();
    void proxyFailed(const MediaFailure &failure);
    void bridgeFailed(const MediaFailure &failure);

    QPointer<Messenger> m_messenger;
    MethodChannel m_channel;
    EventChannel m_stateChannel;
    std::unique_ptr<SteadyClock> m_ownTimers;
    TimerSource &m_timers;
    // Shared with a start still inside their own start, and freed from the
    // event loop: a failure callback of theirs may be what stops them.
    std::shared_ptr<DvbRtmpSocketProxy> m_proxy;
    std::shared_ptr<RtmpTsBridge> m_bridge;
    std::optional<BroadcastMessage> m_message;
    int m_generation = 0;
    bool m_failuresClosed = false;
};

}  // namespace tolvex
