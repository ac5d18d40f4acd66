/*
 * Drives the host's publisher over a method channel and reports its state to listeners. A start
 * picks the target the host publishes to: the endpoint itself, or for DVB the URL of an RTMP proxy
 * or of a UDP bridge started first. A generation counter, raised by each start and stop, tells a
 * start that resumes late that it has been overtaken. Proxy and bridge failures leave through the
 * failed signal, which a StateListener merges with the channel's events. Finishing closes the
 * proxy or bridge before the host is told to finish.
 */
#include "host_publisher.h"

#include "dvb_rtmp_socket_proxy.h"
#include "host_call.h"
#include "latency_stamp.h"
#include "rtmp_ts_bridge.h"

#include "foundation/app_log.h"
#include "foundation/completion.h"

#include "codec.h"

#include <limits>

using namespace Qt::StringLiterals;

namespace tolvex {

bool verboseDiagnosticsSetting = false;

bool verboseDiagnostics()
{
    // Either switch is enough; the variable counts only when it is exactly "1".
    return verboseDiagnosticsSetting || qEnvironmentVariable("TOLVEX_VERBOSE_DIAGNOSTICS") == QLatin1String("1");
}

QCoro::Task<bool> nvencAvailable()
{
    co_return false;
}

QCoro::Task<std::optional<QString>> intelEncoderDevice(DvbProfile)
{
    co_return std::nullopt;
}

namespace {

// The codec writes an integer as int32 whenever it fits, as int64 otherwise.
QVariant _integer(std::int64_t value)
{
    // 2147483647 still goes out as int, 2147483648 as qlonglong.
    if (value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max())
        return QVariant(static_cast<int>(value));
    return QVariant(static_cast<qlonglong>(value));
}

const QString _invalidEvent = u"Invalid native connection event."_s;

}  // namespace

HostPublisher::StateListener::StateListener(HostPublisher *publisher, StateHandler onState, ErrorHandler onError)
    : m_publisher(publisher)
{
    // The publisher is also the context object, so the connection ends with it. The failure is
    // wrapped in an exception_ptr to share onError with bad channel events.
    m_failures = QObject::connect(publisher, &HostPublisher::failed, publisher,
                                  [onError](const MediaFailure &failure) {
                                      onError(std::make_exception_ptr(failure));
                                  });
    m_events = publisher->m_stateChannel.listen([onState, onError](const QVariant &event) {
        // A map with a diagnostic string is only logged and changes no state. Any other event must
        // be a known state name, or onError gets a FormatError.
        if (const auto map = codecMap(event)) {
            if (const auto diagnostic = codecString(map->value(u"diagnostic"_s))) {
                AppLog::log(u"ios-native"_s, *diagnostic);
                return;
            }
        }
        const auto name = codecString(event);
        const auto state = name ? Connection::fromName(*name) : std::nullopt;
        if (state)
            onState(*state);
        else
            onError(std::make_exception_ptr(FormatError(_invalidEvent)));
    });
}

HostPublisher::StateListener::~StateListener()
{
    cancel();
}

// Ends both sources. The destructor calls it too, so it can run twice for one listener.
void HostPublisher::StateListener::cancel()
{
    m_events.cancel();
    QObject::disconnect(m_failures);
}

// Without timers the publisher owns a SteadyClock. m_ownTimers has to be declared before m_timers,
// because members are initialized in declaration order and the fallback dereferences it. Timers
// passed in stay the caller's.
HostPublisher::HostPublisher(Messenger *messenger, TimerSource *timers, QObject *parent)
    : QObject(parent), m_messenger(messenger), m_channel(messenger, publisherMethodChannelName),
      m_stateChannel(messenger, publisherStateChannelName),
      m_ownTimers(timers ? nullptr : std::make_unique<SteadyClock>()),
      m_timers(timers ? *timers : *m_ownTimers)
{
}

// The proxy and bridge callbacks hold a raw this, and deleteLater can let those objects outlive
// the publisher, so both are closed here. The host is not called.
HostPublisher::~HostPublisher()
{
    closeProxyAndBridge();
}

std::unique_ptr<HostPublisher::StateListener> HostPublisher::states(StateHandler onState, ErrorHandler onError)
{
    return std::make_unique<StateListener>(this, std::move(onState), std::move(onError));
}

QCoro::Task<> HostPublisher::initialize()
{
    co_await callHost(m_channel, u"initialize"_s);
}

QCoro::Task<bool> HostPublisher::supportsHevc(PublishRequest request)
{
    const QVariantMap arguments{
        {u"width"_s, _integer(request.width())},
        {u"height"_s, _integer(request.height())},
        {u"fps"_s, _integer(request.videoFps())},
        {u"bitrate"_s, _integer(request.videoBitrate())},
    };
    const QVariant answer = co_await callHost(m_channel, u"supportsHevc"_s, arguments);
    // An answer that does not read as true counts as no support, while a host error still throws.
    co_return codecBool(answer) == true;
}

QList<std::pair<QString, QVariant>> HostPublisher::startEntries(const PublishRequest &request, const QString &target)
{
    const bool dvb = request.dvbProfile.has_value();
    QList<std::pair<QString, QVariant>> entries;
    entries.append({u"endpoint"_s, target});
    entries.append({u"dvb"_s, dvb});
    // The key is left out rather than sent as false, and HEVC without DVB is not passed on.
    if (dvb && request.hevc)
        entries.append({u"hevc"_s, true});
    // DVB overrides the request: low latency is off, and the audio below has two channels instead
    // of one.
    entries.append({u"lowLatency"_s, request.lowLatency && !dvb});
    entries.append({u"width"_s, _integer(request.width())});
    entries.append({u"height"_s, _integer(request.height())});
    entries.append({u"bitrate"_s, _integer(request.videoBitrate())});
    entries.append({u"fps"_s, _integer(request.videoFps())});
    entries.append({u"frameRate"_s, request.outputFrameRate()});
    entries.append({u"audioSampleRate"_s, _integer(request.audioSampleRate())});
    entries.append({u"audioBitrate"_s, _integer(request.audioBitrate())});
    entries.append({u"audioChannels"_s, _integer(dvb ? 2 : 1)});
    entries.append({u"camera"_s, request.camera});
    entries.append({u"frontCamera"_s, request.frontCamera});
    entries.append({u"slideshow"_s, request.slideshow});
    entries.append({u"overlay"_s, request.overlay});
    // A spectrum that is present but disabled is sent as a null value, just like a missing one;
    // the key itself stays.
    const bool spectrum = request.spectrum && request.spectrum->enabled;
    entries.append({u"spectrum"_s,
                    spectrum ? QVariant(spectrumNativeConfig(*request.spectrum)) : QVariant()});
    entries.append({u"latencyStamp"_s,
                    request.latencyStamp ? QVariant(latencyStampNativeConfig()) : QVariant()});
    return entries;
}

QVariantMap HostPublisher::startArguments(const PublishRequest &request, const QString &target)
{
    QVariantMap arguments;
    for (const auto &[key, value] : startEntries(request, target))
        arguments.insert(key, value);
    return arguments;
}

QCoro::Task<> HostPublisher::start(PublishRequest request)
{
    // Guards the code after a suspension: self must be tested before any member is read, then the
    // generation. If this start took 5 and a stop raised the counter to 6, the resumed start
    // closes its own bridge and returns without calling the host.
    QPointer<HostPublisher> self(this);
    const int generation = ++m_generation;
    const bool hevc = request.dvbProfile ? request.hevc : false;
    m_message = request.message;
    QString target = request.endpoint.toString();

    if (request.dvbProfile && !request.overUdp()) {
        closeProxyAndBridge();
        // The deleter defers destruction to the event loop, since the last reference may be
        // dropped inside one of the object's own callbacks. The local pointer keeps the proxy
        // usable below even after m_proxy has been cleared.
        const std::shared_ptr<DvbRtmpSocketProxy> proxy(
            new DvbRtmpSocketProxy([this](const MediaFailure &failure) { proxyFailed(failure); }, !hevc),
            [](DvbRtmpSocketProxy *proxy) { proxy->deleteLater(); });
        m_proxy = proxy;
        DvbRtmpSocketProxy::Transmission transmission;
        transmission.endpoint = request.endpoint;
        transmission.videoBitrate = request.videoBitrate();
        transmission.audioBitrate = request.audioBitrate();
        transmission.hevc = hevc;
        const QUrl url = proxy->start(transmission);
        // Nothing suspends here, but a failure reported inside proxy->start could reach a slot
        // that stops or deletes the publisher.
        if (!self || m_generation != generation) {
            proxy->close();
            co_return;
        }
        target = url.toString();
    } else if (request.dvbProfile) {
        closeProxyAndBridge();
        const std::shared_ptr<RtmpTsBridge> bridge(
            new RtmpTsBridge([this](const MediaFailure &failure) { bridgeFailed(failure); },
                             request.broadcastDataFits(), !hevc),
            [](RtmpTsBridge *bridge) { bridge->deleteLater(); });
        m_bridge = bridge;
        // Set before the start, so the bridge has its message from the beginning.
        bridge->setMessage(m_message);
        QUrl url;
        try {
            url = co_await bridge->start(request.endpoint, hevc, request.serviceName);
        } catch (...) {
            // A stop during the start closed the bridge: that start is over.
            if (self && m_generation == generation)
                throw;
            co_return;
        }
        AppLog::log(u"tx"_s, u"dvb udp bridge to %1:%2"_s.arg(request.endpoint.host()).arg(request.endpoint.port()));
        if (!self || m_generation != generation) {
            bridge->close();
            co_return;
        }
        target = url.toString();
    }
    // The host is called last, when target already names a started proxy or bridge.
    co_await callHost(m_channel, u"start"_s, startArguments(request, target));
}

QCoro::Task<> HostPublisher::updateOverlay(QByteArray png)
{
    co_await callHost(m_channel, u"overlay"_s, png);
}

QCoro::Task<> HostPublisher::setSlideshow(bool enabled)
{
    co_await callHost(m_channel, u"slideshow"_s, hostArguments(u"enabled"_s, enabled));
}

QCoro::Task<> HostPublisher::playVideo(QString path)
{
    try {
        co_await callHost(m_channel, u"playVideo"_s, hostArguments(u"path"_s, path, u"loop"_s, true));
    } catch (const HostCallError &error) {
        // Only an error answer becomes a MediaFailure, with a stock sentence if the host sent
        // none; UnsupportedOperation passes through unchanged.
        throw MediaFailure(error.message().isEmpty() ? u"Could not play the video file."_s
                                                     : error.message());
    }
}

QCoro::Task<> HostPublisher::stopVideo()
{
    co_await callHost(m_channel, u"stopVideo"_s);
}

QCoro::Task<> HostPublisher::click(bool on)
{
    co_await callHost(m_channel, u"click"_s, hostArguments(u"on"_s, on));
}

QCoro::Task<QString> HostPublisher::picturesDirectory()
{
    const QVariant folder = co_await callHost(m_channel, u"picturesDirectory"_s);
    // A reply that is not a string gives an empty path.
    co_return folder.typeId() == QMetaType::QString ? folder.toString() : QString();
}

QCoro::Task<> HostPublisher::sendIdentification(QList<float> samples)
{
    // Copies the samples as raw floats in the machine's byte order, four bytes each: 100 samples
    // make 400 bytes.
    const QByteArray bytes(reinterpret_cast<const char *>(samples.constData()),
                           samples.size() * qsizetype(sizeof(float)));
    co_await callHost(m_channel, u"identification"_s, bytes);
}

QCoro::Task<> HostPublisher::finish(std::function<void()> onReleased)
{
    if (m_proxy || m_bridge) {
        // A QCoro task runs at once up to its first suspension, so the proxy or bridge is already
        // closed when onReleased is called; only then is the host's answer awaited.
        auto stopping = stop();
        onReleased();
        co_await std::move(stopping);
        co_return;
    }
    QPointer<HostPublisher> self(this);
    std::exception_ptr first;
    try {
        const QVariant released = co_await callHost(m_channel, u"release"_s);
        // Only a true answer calls onReleased early and waits the grace period; otherwise the stop
        // below follows directly.
        if (codecBool(released) == true) {
            onReleased();
            co_await sleepFor(m_timers, releaseGrace);
        }
    } catch (...) {
        // The error is kept because co_await is not allowed inside a catch handler. The stop still
        // runs, its own error is dropped, and the first one is rethrown.
        first = std::current_exception();
    }
    if (!self)
        co_return;
    if (first) {
        try {
            co_await stop();
        } catch (...) {
        }
        std::rethrow_exception(first);
    }
    co_await stop();
}

QCoro::Task<> HostPublisher::stop()
{
    // Raised before closing, because closing the bridge can make a pending start fail, and that
    // start must already see the new generation to end quietly.
    ++m_generation;
    closeProxyAndBridge();
    co_await callHost(m_channel, u"finish"_s);
}

QCoro::Task<> HostPublisher::dispose()
{
    // The pointers are kept, so the destructor closes the same objects again; close must tolerate
    // a second call.
    if (m_proxy)
        m_proxy->close();
    if (m_bridge)
        m_bridge->close();
    // From here on failures are logged but no longer emitted.
    m_failuresClosed = true;
    co_await callHost(m_channel, u"dispose"_s);
}

void HostPublisher::closeProxyAndBridge()
{
    // The member is emptied before close, so a call that re-enters from close finds nothing left
    // to close.
    if (const auto proxy = std::exchange(m_proxy, nullptr))
        proxy->close();
    if (const auto bridge = std::exchange(m_bridge, nullptr))
        bridge->close();
}

void HostPublisher::updateBroadcastMessage(std::optional<BroadcastMessage> message)
{
    // Only an existing UDP bridge receives the change; the next start replaces the stored message
    // with its request's own.
    m_message = message;
    if (m_bridge)
        m_bridge->setMessage(std::move(message));
}

void HostPublisher::proxyFailed(const MediaFailure &failure)
{
    AppLog::log(u"tx"_s, u"dvb rtmp proxy failure: "_s + failure.message());
    if (!m_failuresClosed)
        emit failed(failure);
}

void HostPublisher::bridgeFailed(const MediaFailure &failure)
{
    AppLog::log(u"tx"_s, u"dvb udp bridge failure: "_s + failure.message());
    if (!m_failuresClosed)
        emit failed(failure);
}

}  // namespace tolvex
