/*
 * Turns each method call from the app into one engine operation and one answer. handle starts
 * dispatch, which keeps the call, its result and a start record in its coroutine frame and awaits
 * perform; perform chooses the operation by name, checks the arguments and returns the answer or
 * throws. Operations interleave at their waits and share m_state, which the engine reaches through
 * the publisher. State events take a separate path: sendState hands them to the sink that onListen
 * stored and drops them while there is none.
 */
#include "native_publisher.h"

#include "hevc_probe.h"
#include "native_error.h"
#include "preview_events.h"

#include "codec.h"
#include "texture_registry.h"

#include <QDir>
#include <QStandardPaths>

#include <cmath>
#include <stdexcept>

namespace tolvex {

namespace {

// A method name the table does not hold.
struct NotImplemented {};

[[noreturn]] void refuseArguments()
{
    throw NativeError(NativeError::invalidArguments);
}

// Turns a value that could not be decoded into the invalid arguments failure, so the code that
// calls it works with plain values.
template <typename T>
T required(const std::optional<T> &value)
{
    if (!value)
        refuseArguments();
    return *value;
}

QVariantMap mapArguments(const MethodCall &call)
{
    return required(codecMap(call.arguments));
}

QByteArray bytesArguments(const MethodCall &call)
{
    return required(codecBytes(call.arguments));
}

bool boolArgument(const MethodCall &call, const QString &key)
{
    return required(codecBool(mapArguments(call).value(key)));
}

QString picturesDirectory()
{
    const QString path = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // mkpath also succeeds for a folder that already exists, so this throws only when no location
    // is known or the folder cannot be made.
    if (path.isEmpty() || !QDir().mkpath(path))
        throw std::runtime_error("the Pictures folder is not available");
    return path;
}

constexpr qint64 defaultPickTimeoutMs = 30000;

}  // namespace

NativePublisher::NativePublisher(TextureRegistry *registry, PreviewEvents *previewEvents,
                                 PublisherEngineFactory makeEngine, CapturePermission permission)
    : m_permission(std::move(permission))
{
    if (!registry || !previewEvents || !makeEngine)
        throw std::invalid_argument("NativePublisher needs a texture registry, preview events and an engine");
    // The state is filled before the factory runs, since the engine receives this publisher and
    // may read the registry and preview events while it is being built. m_engine stays null until
    // the factory returns.
    m_state.registry = registry;
    m_state.previewEvents = previewEvents;
    m_engine = makeEngine(*this);
    if (!m_engine)
        throw std::invalid_argument("NativePublisher's engine factory made no engine");
}

NativePublisher::~NativePublisher() = default;

void NativePublisher::handle(const MethodCall &call, MethodResult result)
{
    // The task keeps running after this returns; it answers when it ends.
    dispatch(call, std::move(result));
}

void NativePublisher::onListen(const QVariant &, EventSink sink)
{
    m_state.events = sink;
}

void NativePublisher::onCancel(const QVariant &)
{
    m_state.events.reset();
}

void NativePublisher::sendState(const QString &event)
{
    if (m_state.events)
        (*m_state.events)(event);
}

QCoro::Task<> NativePublisher::initialize()
{
    if (m_state.initialized)
        co_return;
    // Set before the wait, so that a second initialize arriving while registration still runs
    // returns instead of registering again.
    m_state.initialized = true;
    co_await m_engine->registerSessionFactory();
}

QCoro::Task<bool> NativePublisher::permission(MediaKind kind)
{
    co_return m_permission.granted(kind);
}

QCoro::Task<> NativePublisher::dispatch(MethodCall call, MethodResult result)
{
    // Held for the whole task: the window may drop the publisher while a
    // call still waits, and the call must still be answered.
    QPointer<NativePublisher> self(this);
    // perform writes to this record through a reference, so it has to live in this frame, which
    // outlasts every wait inside perform.
    StartAttempt attempt;
    std::exception_ptr failure;
    try {
        const QVariant answer = co_await perform(call, attempt);
        result.success(answer);
        co_return;
    } catch (const NotImplemented &) {
        result.notImplemented();
        co_return;
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the exception is kept and the cleanup,
        // which has to wait, runs after the try block.
        failure = std::current_exception();
    }
    // Only the start that moved the generation cleans up after itself, and
    // only when no teardown has taken over the cleaning.
    if (self && call.method == "start" && attempt.advancedGeneration() && !m_state.tearingDown) {
        try {
            // A failure of this stop is swallowed, so that the app gets the error that made the
            // start fail.
            co_await m_engine->stop();
        } catch (...) {
        }
        // Checked again because the publisher may have gone during the wait above.
        if (self)
            sendState("failed");
    }
    // Reads no member, so the call is answered even when self is null. For a start that was
    // cleaned up, the answer follows the "failed" event.
    const ChannelFailure channel = channelFailure(failure);
    result.error(channel.code, channel.message);
}

// An empty QVariant is the answer of an operation without a result; every failure leaves as an
// exception for dispatch to translate.
QCoro::Task<QVariant> NativePublisher::perform(const MethodCall &call, StartAttempt &attempt)
{
    const QString &method = call.method;
    if (method == "supportsHevc") {
        const QVariantMap arguments = mapArguments(call);
        const qint32 width = required(codecInt32(arguments.value("width")));
        const qint32 height = required(codecInt32(arguments.value("height")));
        co_return supportsHevc(width, height);
    }
    if (method == "initialize") {
        co_await initialize();
        co_return QVariant();
    }
    if (method == "start") {
        co_await m_engine->start(mapArguments(call), attempt);
        co_return QVariant();
    }
    if (method == "overlay") {
        co_await m_engine->updateOverlay(bytesArguments(call));
        co_return QVariant();
    }
    if (method == "previewStart") {
        const qint64 textureId = co_await m_engine->previewStart(boolArgument(call, "frontCamera"));
        co_return QVariant::fromValue<qint64>(textureId);
    }
    if (method == "previewStop") {
        co_await m_engine->previewStop();
        co_return QVariant();
    }
    if (method == "switchCamera") {
        co_await m_engine->attachCamera(boolArgument(call, "frontCamera"));
        co_return QVariant();
    }
    if (method == "zoom") {
        const double factor = required(codecDouble(mapArguments(call).value("factor")));
        // NaN and infinities are refused before the camera is looked at, so a bad factor is
        // reported as such even without a capture device.
        if (!std::isfinite(factor))
            refuseArguments();
        // The factor is checked but not applied: the capture side has no
        // zoom control.
        if (!m_state.captureDevice)
            throw NativeError(NativeError::deviceUnavailable);
        co_return QVariant();
    }
    if (method == "orientation") {
        // Called only for its check: a missing or unreadable "portrait" throws, and the value
        // itself is dropped.
        boolArgument(call, "portrait");
        co_return QVariant();
    }
    if (method == "slideshow") {
        co_await m_engine->setSlideshow(boolArgument(call, "enabled"));
        co_return QVariant();
    }
    if (method == "identification") {
        co_await m_engine->identification(bytesArguments(call));
        co_return QVariant();
    }
    if (method == "click") {
        co_await m_engine->click(boolArgument(call, "on"));
        co_return QVariant();
    }
    if (method == "deadmanWarning") {
        // Without a session, or during teardown, the warning makes no sound and still counts as a
        // success.
        if (!m_state.session || m_state.tearingDown)
            co_return QVariant();
        co_await m_engine->playLocalClick(false);
        co_return QVariant();
    }
    if (method == "playVideo") {
        const QVariantMap arguments = mapArguments(call);
        const QString path = required(codecString(arguments.value("path")));
        const bool loop = required(codecBool(arguments.value("loop")));
        if (path.isEmpty())
            refuseArguments();
        co_await m_engine->playVideo(path, loop);
        co_return QVariant();
    }
    if (method == "stopVideo") {
        co_await m_engine->stopVideo();
        co_return QVariant();
    }
    if (method == "picturesDirectory")
        co_return picturesDirectory();
    if (method == "listWindows") {
        try {
            co_return co_await m_engine->windows();
        } catch (...) {
            throw NativeError(NativeError::captureFailed);
        }
    }
    if (method == "pickWindow") {
        // The arguments are optional here: with no map, or no readable "timeoutMs", the default of
        // 30000 ms applies and pick gets 30.0 seconds; 1500 would give 1.5.
        const std::optional<QVariantMap> arguments = codecMap(call.arguments);
        const qint64 timeoutMs =
            (arguments ? codecInt(arguments->value("timeoutMs")) : std::nullopt).value_or(defaultPickTimeoutMs);
        // Picking never fails: whatever goes wrong, nothing was picked.
        try {
            co_return co_await m_engine->pick(double(timeoutMs) / 1000.0);
        } catch (...) {
            co_return QVariant();
        }
    }
    if (method == "stop") {
        co_await m_engine->stop();
        co_return QVariant();
    }
    if (method == "release")
        co_return co_await m_engine->release();
    if (method == "finish") {
        co_await m_engine->stop();
        // Plain "stop" answers once the engine's stop ends; "finish" also waits for the background
        // teardown and so can report its stored failure.
        co_await m_engine->waitForTeardown();
        co_return QVariant();
    }
    // Refused whatever its arguments are, and therefore answered as an error rather than as not
    // implemented.
    if (method == "forceStop")
        refuseArguments();
    if (method == "cleanupComplete")
        co_return QVariant();
    if (method == "dispose") {
        co_await dispose();
        co_return QVariant();
    }
    throw NotImplemented();
}

QCoro::Task<> NativePublisher::dispose()
{
    // The transmission and its background teardown end before the preview and the click player are
    // stopped.
    co_await m_engine->stop();
    if (m_state.teardown)
        co_await BackgroundTask::waitFor(m_state.teardown);
    co_await m_engine->previewStop();
    // The shared field is emptied before the player is stopped, so later code finds no player
    // there.
    if (std::shared_ptr<AudioPlayer> player = std::exchange(m_state.clickPlayer, nullptr))
        player->stop();
    // Lets the next "initialize" register the session factory again.
    m_state.initialized = false;
}

}  // namespace tolvex
