/*
 * Runs the broadcast, the preview, clips, the spoken-for identification tone and the click on one
 * shared mixer, as coroutines on the main thread. Because they interleave at their waits, they
 * coordinate through PublisherState: the flags starting, tearingDown, identifying and
 * changingCamera keep conflicting work apart, and the generation counters tell a resumed operation
 * that it has been overtaken. A start builds microphone, camera, screen, encoders and session in
 * that order. A stop marks the teardown, then undoes all this in a background task, which the next
 * start waits for and whose error it reports.
 */
#include "media_publisher_engine.h"

#include "camera_texture.h"
#include "clip_player.h"
#include "identification_audio.h"
#include "pulse_audio_output.h"
#include "x11_windows.h"
#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "timer_sleep.h"

#include "codec.h"
#include "foundation/checked_number.h"
#include "texture_registry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <cmath>
#include <stdexcept>

namespace tolvex {

namespace {

// The compositing canvas has this size whatever width and height "start" asks for; those set only
// the encoder's picture size.
constexpr QSize programmeSize(1280, 720);
const std::shared_ptr<CaptureDevice> noCamera;
const std::shared_ptr<AudioDevice> noMicrophone;

// The step at which a coroutine looks again at a flag that another one has to clear.
constexpr auto pollInterval = std::chrono::milliseconds(10);

// Sizes and rates beyond these are no picture or sound an encoder can make;
// refusing them keeps NaN, zero and negative numbers out of the encoders
// and the pixel buffers.
constexpr qint64 largestSide = 8192;
constexpr double fastestFrameRate = 240.0;
constexpr qint64 highestSampleRate = 192000;

[[noreturn]] void fail(NativeError::Case which)
{
    throw NativeError(which);
}

// Clip pictures go to video track 1 and the identification to audio track 1, which audioSettings
// mixes at full volume. The microphone is on audio track 0 and can therefore be muted without
// silencing the identification.
constexpr int clipTrack = 1;
constexpr int identificationTrack = 1;
// How long past its own end an identification waits for the mixer to have
// read its tail: the mixer skips frames it cannot make in time, and the tone
// then ends that much later than the clock says.
constexpr qint64 identificationGraceFrames = 2 * identificationRate;
constexpr double clickVolume = 0.7;
constexpr auto clickLength = std::chrono::milliseconds(90);
constexpr auto clickDelay = std::chrono::milliseconds(50);
constexpr auto pickSettle = std::chrono::milliseconds(400);
constexpr auto pickPoll = std::chrono::milliseconds(40);

// The checked "start" arguments, read in the order the app's table lists them.
struct StartArguments {
    QUrl endpoint;
    int width = 0;
    int height = 0;
    qint64 bitrate = 0;
    double frameRate = 0;
    int audioSampleRate = 0;
    bool camera = false;
    bool frontCamera = false;
    bool slideshow = false;
    QByteArray overlay;
};

// Accepts 1 to `largest` inclusive. Callers that narrow the result to int rely on `largest`
// fitting in one: with 8192, a width of 8192 passes while 0 and 8193 are refused.
qint64 positive(const QVariant &value, qint64 largest)
{
    const std::optional<qint64> number = codecInt(value);
    if (!number || *number <= 0 || *number > largest)
        fail(NativeError::invalidArguments);
    return *number;
}

bool flag(const QVariant &value)
{
    const std::optional<bool> read = codecBool(value);
    if (!read)
        fail(NativeError::invalidArguments);
    return *read;
}

// Throws invalidArguments at the first unusable value, before the start has touched any device.
// The overlay is checked here only for being bytes; whether it is a readable picture shows later,
// in updateOverlay.
StartArguments readStartArguments(const QVariantMap &arguments)
{
    StartArguments read;
    const std::optional<QString> endpoint = codecString(arguments.value("endpoint"));
    if (!endpoint)
        fail(NativeError::invalidArguments);
    read.endpoint = QUrl(*endpoint, QUrl::StrictMode);
    const QString scheme = read.endpoint.scheme().toLower();
    // The scheme is compared in lower case, and an address without a host is refused here, so that
    // it does not reach the session registry.
    if (!read.endpoint.isValid() || (scheme != "rtmp" && scheme != "rtmps") || read.endpoint.host().isEmpty())
        fail(NativeError::invalidArguments);
    read.width = int(positive(arguments.value("width"), largestSide));
    read.height = int(positive(arguments.value("height"), largestSide));
    read.bitrate = positive(arguments.value("bitrate"), std::numeric_limits<qint32>::max());
    const std::optional<double> frameRate = codecDouble(arguments.value("frameRate"));
    if (!frameRate || !std::isfinite(*frameRate) || *frameRate <= 0 || *frameRate > fastestFrameRate)
        fail(NativeError::invalidArguments);
    read.frameRate = *frameRate;
    read.audioSampleRate = int(positive(arguments.value("audioSampleRate"), highestSampleRate));
    read.camera = flag(arguments.value("camera"));
    read.frontCamera = flag(arguments.value("frontCamera"));
    read.slideshow = flag(arguments.value("slideshow"));
    const std::optional<QByteArray> overlay = codecBytes(arguments.value("overlay"));
    if (!overlay)
        fail(NativeError::invalidArguments);
    read.overlay = *overlay;
    return read;
}

// The optional overlays of "start": none when absent, not a map or not a
// usable configuration.
std::optional<SpectrumConfig> spectrumArgument(const QVariantMap &arguments)
{
    const std::optional<QVariantMap> map = codecMap(arguments.value("spectrum"));
    return map ? SpectrumConfig::fromMap(*map) : std::nullopt;
}

std::optional<LatencyStampConfig> latencyStampArgument(const QVariantMap &arguments)
{
    const std::optional<QVariantMap> map = codecMap(arguments.value("latencyStamp"));
    return map ? LatencyStampConfig::fromMap(*map) : std::nullopt;
}

// A missing or non-boolean value counts as false, unlike in flag, which rejects the whole start.
bool optionalFlag(const QVariantMap &arguments, const QString &key)
{
    return codecBool(arguments.value(key)).value_or(false);
}

// The compact camera sits 24 pixels from the right and bottom edges: on the 1280x720 canvas it
// covers x 1016 to 1256 and y 516 to 696. It crops to fill that box, while the full-size camera is
// letterboxed. Once the object is on the screen, call this only inside `perform`.
void placeCamera(VideoObject &camera, bool compact)
{
    if (compact) {
        camera.size = QSize(240, 180);
        camera.scaling = Scaling::aspectFill;
        camera.horizontal = HorizontalAlignment::right;
        camera.vertical = VerticalAlignment::bottom;
        camera.margins = QMargins(0, 0, 24, 24);
    } else {
        camera.size = programmeSize;
        camera.scaling = Scaling::aspectFit;
        camera.horizontal = HorizontalAlignment::centre;
        camera.vertical = VerticalAlignment::middle;
        camera.margins = QMargins();
    }
}

// The picture's frame notice on the main thread: an event when the geometry
// changed, a frame-available notice for every frame of the current preview.
void announceFrame(const QPointer<NativePublisher> &publisher, const std::weak_ptr<CameraTexture> &weakTexture,
                   qint64 id, int width, int height, bool composited)
{
    // The notice was queued from another thread, so the publisher or the texture may be gone by
    // the time it runs. The weak references turn that case into a plain return.
    const std::shared_ptr<CameraTexture> texture = weakTexture.lock();
    if (!publisher || !texture)
        return;
    PublisherState &state = publisher->state();
    // A notice left over from a preview that has since been stopped or replaced carries the old id
    // and is dropped here.
    if (!state.textureId || *state.textureId != id)
        return;
    if (!texture->shows(composited))
        return;
    state.previewEvents->publish({{"textureId", id}, {"width", width}, {"height", height},
                                  {"composited", composited ? 1 : 0}});
    state.registry->textureFrameAvailable(id);
}

// Runs `step` on the main thread's queue.
void toMainThread(std::function<void()> step)
{
    // Queued even when the caller is already on the main thread, so `step` does not run inside the
    // caller.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}

// Clears a flag when the operation that set it ends, on every path.
struct ClearOnExit {
    // A reference into the state, which must outlive the guard. As a local of a coroutine the
    // guard lives across its waits and clears the flag on return as well as on a throw.
    bool &flag;
    ~ClearOnExit() { flag = false; }
};

}  // namespace

// DVB mixes 48,000 Hz stereo, anything else 44,100 Hz mono. `muted` is applied to the three tracks
// and not to the mix as a whole, so that a single track can be muted or opened by itself, as the
// identification does with track 0. Track 2 plays at a fifth of full volume.
AudioMixSettings audioSettings(bool muted, bool dvb)
{
    AudioMixSettings settings;
    settings.sampleRate = dvb ? 48000 : 44100;
    settings.channels = dvb ? 2 : 1;
    settings.muted = false;
    settings.mainTrack = 0;
    settings.tracks = {{0, {1.0, muted, true}}, {1, {1.0, muted, true}}, {2, {0.2, muted, true}}};
    return settings;
}

// The mixer, sessions and devices are required; the other parts get a default when left out. The
// mixer and the clip clock are put into the publisher's state here, so that state must already be
// usable when the engine is built.
MediaPublisherEngine::MediaPublisherEngine(NativePublisher &publisher, MediaLibrary library, TimerSource &timers,
                                           const Clock &clock)
    : m_publisher(publisher), m_library(std::move(library)), m_timers(timers), m_clock(clock)
{
    if (!m_library.mixer || !m_library.sessions || !m_library.devices)
        throw std::invalid_argument("the media engine needs a mixer, a session registry and the devices");
    if (!m_library.localAudio)
        m_library.localAudio = std::make_shared<PulseAudioOutput>();
    if (!m_library.clipPacer)
        m_library.clipPacer = std::make_shared<SteadyClipPacer>();
    if (!m_library.wallClockMs)
        m_library.wallClockMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    state().mixer = m_library.mixer;
    state().clipClock = std::make_shared<ClipSampleClock>();
}

PublisherState &MediaPublisherEngine::state()
{
    return m_publisher.state();
}

// Used inside loops that wait for a flag: suspending lets the coroutine that owns the flag run on
// and clear it. Test the flag again after each pause.
QCoro::Task<> MediaPublisherEngine::pause()
{
    co_await TimerSleep(m_timers, pollInterval);
}

QCoro::Task<> MediaPublisherEngine::registerSessionFactory()
{
    co_await m_library.sessions->registerRtmp();
}

// Sets up a transmission step by step, checking after its waits whether it has been overtaken.
// When it throws midway, what it has stored so far stays in the state; from the microphone on,
// further starts are busy until a stop has run, because finishStop is what clears micAttached.
QCoro::Task<> MediaPublisherEngine::start(QVariantMap arguments, StartAttempt &attempt)
{
    PublisherState &s = state();
    // This also rethrows an error left by the last teardown, so a failed stop shows up here,
    // before anything new is set up.
    co_await waitForTeardown();
    // There is no wait between this check and setting `starting`, so two starts that were both
    // waiting for a teardown cannot both get through. tearingDown can still be set here when
    // release has run and stop has not yet followed.
    if (s.session || s.micAttached || s.tearingDown || s.starting)
        fail(NativeError::busy);
    s.starting = true;
    const ClearOnExit clearStarting{s.starting};
    const StartArguments read = readStartArguments(arguments);

    const qint64 generation = attempt.advance(s);
    // Every wait below may let a release or a DVB stop run; after each one
    // the start changes nothing more once its generation has moved on.
    const auto current = [&s, generation] {
        if (s.generation != generation)
            fail(NativeError::cancelled);
    };
    // Kept in the state beyond this call because stop and finishStop choose their order of steps
    // by it.
    s.dvb = optionalFlag(arguments, "dvb");
    s.lowLatency = optionalFlag(arguments, "lowLatency");
    // HEVC is used only together with DVB; on its own the "hevc" flag has no effect.
    const bool hevc = s.dvb && optionalFlag(arguments, "hevc");
    // An unusable bitrate does not fail the start: a missing value, 0, -1 or one above the 32-bit
    // maximum all give 64000.
    const std::optional<qint64> audioBitrateArgument = codecInt(arguments.value("audioBitrate"));
    const qint64 audioBitrate =
        audioBitrateArgument && *audioBitrateArgument > 0 && *audioBitrateArgument <= std::numeric_limits<qint32>::max()
            ? *audioBitrateArgument
            : 64000;
    const bool dvb = s.dvb;
    const bool lowLatency = s.lowLatency;
    m_publisher.sendState("connecting");

    co_await m_publisher.initialize();
    current();
    // Each wait stands in a statement of its own, its arguments in named
    // variables: g++ 12 mis-builds a co_await inside a condition and may
    // destroy a temporary of its operand twice.
    const bool microphoneAllowed = co_await m_publisher.permission(MediaKind::audio);
    if (!microphoneAllowed)
        fail(NativeError::microphonePermissionDenied);
    if (read.camera) {
        const bool cameraAllowed = co_await m_publisher.permission(MediaKind::video);
        if (!cameraAllowed)
            fail(NativeError::cameraPermissionDenied);
    }
    current();

    const std::shared_ptr<AudioDevice> microphone = m_library.devices->defaultMicrophone();
    if (!microphone)
        fail(NativeError::deviceUnavailable);
    if (!s.micAttached) {
        // Marked before the wait, so that an attach which fails or is overtaken still counts as
        // something a teardown must undo.
        s.micAttached = true;
        co_await s.mixer->attachAudio(0, microphone);
        current();
    }
    const AudioMixSettings transmissionMix = audioSettings(false, dvb);
    co_await s.mixer->setAudioMix(transmissionMix);
    current();

    if (read.camera)
        co_await attachCamera(read.frontCamera);
    current();
    // From here on previewStop leaves the camera attached when this is true, since the
    // transmission is using it.
    s.transmittingCamera = read.camera;
    s.slideshowLayout = read.slideshow;

    // Read first and then changed, so that the main track in the mixer's settings is kept.
    VideoMixSettings videoMix = co_await s.mixer->videoMix();
    current();
    videoMix.mode = VideoMixMode::composited;
    co_await s.mixer->setVideoMix(videoMix);
    current();

    QImage black(programmeSize, QImage::Format_ARGB32_Premultiplied);
    if (black.isNull())
        fail(NativeError::backgroundUnavailable);
    black.fill(Qt::black);
    auto background = std::make_shared<ImageObject>();
    background->picture = black;
    auto overlay = std::make_shared<ImageObject>();
    auto cameraObject = std::make_shared<VideoObject>(0);
    placeCamera(*cameraObject, read.slideshow);
    // Kept before they reach the screen so that a teardown removes whatever
    // part of them got there.
    s.backgroundObject = background;
    s.overlayObject = overlay;
    s.cameraObject = cameraObject;
    const bool withCamera = read.camera;
    const bool slideshow = read.slideshow;
    // Objects added later lie above earlier ones. A full-size camera goes under the overlay so the
    // overlay stays visible, and a compact one goes over it. The lambda holds its own copies
    // because it runs on the compositing executor, away from the main thread's state. applyLayout
    // keeps the same order.
    const std::function<void(Screen &)> compose = [=](Screen &screen) {
        screen.setSize(programmeSize);
        screen.setBackgroundColor(Qt::black);
        screen.addObject(background);
        if (withCamera && !slideshow)
            screen.addObject(cameraObject);
        screen.addObject(overlay);
        if (withCamera && slideshow)
            screen.addObject(cameraObject);
    };
    co_await s.mixer->screen().perform(compose);
    current();

    // Added after the overlay and therefore above it, with the latency stamp on top of both. An
    // unusable map leaves the element out and does not stop the start.
    const std::optional<SpectrumConfig> spectrum = spectrumArgument(arguments);
    if (spectrum) {
        co_await startSpectrum(*spectrum);
        current();
    }
    const std::optional<LatencyStampConfig> stamp = latencyStampArgument(arguments);
    if (stamp) {
        co_await startLatencyStamp(*stamp);
        current();
    }

    // The overlay's bytes are decoded only now, so an unreadable picture fails the start with
    // invalidArguments after the devices and the screen have been set up.
    co_await updateOverlay(read.overlay);
    current();

    co_await s.mixer->setFrameRate(read.frameRate);
    current();
    co_await s.mixer->startRunning();
    current();

    const std::shared_ptr<RtmpSession> session = co_await m_library.sessions->publishingSession(read.endpoint);
    if (!session)
        fail(NativeError::sessionUnavailable);
    current();
    // With no retries a lost connection is final, and the callback below reports it as "failed".
    session->setMaxRetryCount(0);
    // Stored only after the generation check, so an overtaken start leaves no session in the
    // state. From here until finishStop takes it out, its presence means that there is a
    // transmission to stop.
    s.session = session;

    const std::shared_ptr<RtmpStream> stream = session->stream();
    VideoEncoderSettings video;
    video.size = QSize(read.width, read.height);
    video.bitrate = read.bitrate;
    video.codec = hevc ? VideoCodec::hevc : VideoCodec::h264;
    // Level 3.1 below 1080 lines and 4.1 from there up: a height of 720 gives 31, 1080 gives 41.
    video.level = read.height < 1080 ? 31 : 41;
    video.maxKeyFrameIntervalSeconds = 1.0;
    video.allowFrameReordering = false;
    video.lowLatency = dvb || lowLatency;
    video.hardwareRequested = true;
    video.expectedFrameRate = read.frameRate;
    co_await stream->setVideoSettings(video);
    current();
    // The DVB mix is stereo, so the encoder's downmix is switched off for it.
    const AudioEncoderSettings audio{audioBitrate, read.audioSampleRate, !dvb};
    co_await stream->setAudioSettings(audio);
    current();

    QPointer<NativePublisher> publisher(&m_publisher);
    // This may be called on any thread, so the work moves to the main thread. There the generation
    // is compared, because by then a stop or a newer start may have taken over, and a late loss of
    // the old connection must not mark the new transmission as failed.
    auto onDisconnected = [publisher, generation] {
        toMainThread([publisher, generation] {
            if (!publisher)
                return;
            const PublisherState &now = publisher->state();
            if (now.generation == generation && !now.tearingDown)
                publisher->sendState("failed");
        });
    };
    // For DVB the stream receives frames only once it is connected; otherwise it is fed first and
    // then connected. finishStop mirrors this: DVB takes the stream off the mixer before closing,
    // the other case closes first.
    if (dvb) {
        co_await session->connect(onDisconnected);
        current();
        co_await s.mixer->addOutput(stream);
        current();
    } else {
        co_await s.mixer->addOutput(stream);
        current();
        co_await session->connect(onDisconnected);
        current();
    }
    m_publisher.sendState("streaming");
}

// Needs the overlay object that start creates and finishStop drops. An empty or undecodable
// picture is refused and the one on the screen stays.
QCoro::Task<> MediaPublisherEngine::updateOverlay(QByteArray picture)
{
    PublisherState &s = state();
    // QImage decodes the first image of a file with several.
    QImage decoded = QImage::fromData(picture);
    if (decoded.isNull() || !s.overlayObject)
        fail(NativeError::invalidArguments);
    decoded = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // This copy keeps the object alive if a teardown drops it from the state during the wait. The
    // picture is swapped on the compositing executor, so no frame is drawn while it changes.
    std::shared_ptr<ImageObject> overlay = s.overlayObject;
    const std::function<void(Screen &)> show = [overlay, decoded](Screen &) { overlay->picture = decoded; };
    co_await s.mixer->screen().perform(show);
}

// The choice is stored before the layout is applied. During a clip the camera is compact either
// way, and the stored value takes effect when endClip lays the screen out again.
QCoro::Task<> MediaPublisherEngine::setSlideshow(bool enabled)
{
    PublisherState &s = state();
    if (s.starting || s.tearingDown || !s.overlayObject || !s.cameraObject)
        fail(NativeError::busy);
    s.slideshowLayout = enabled;
    co_await applyLayout();
}

// Rebuilds the stack above the background from the current state inside one `perform`, so no frame
// shows it half done. With a clip and a transmitting camera the order from the bottom is
// background, clip, overlay, compact camera, spectrum, latency stamp. Without a clip or slideshow
// the camera is full size and goes under the overlay.
QCoro::Task<> MediaPublisherEngine::applyLayout()
{
    PublisherState &s = state();
    const std::shared_ptr<ImageObject> overlay = s.overlayObject;
    const std::shared_ptr<VideoObject> camera = s.cameraObject;
    if (!overlay || !camera)
        fail(NativeError::busy);
    const std::shared_ptr<VideoObject> clip = s.clipObject;
    const std::shared_ptr<ImageObject> spectrum = s.spectrumObject;
    const std::shared_ptr<ImageObject> latency = s.latencyObject;
    const bool transmittingCamera = s.transmittingCamera;
    const bool compact = clip || s.slideshowLayout;
    const std::function<void(Screen &)> restack = [=](Screen &screen) {
        screen.removeObject(overlay);
        // The camera object exists even when no camera is transmitted, so it may not be on the
        // screen when it is removed here.
        screen.removeObject(camera);
        for (const std::shared_ptr<ScreenObject> &object : {std::shared_ptr<ScreenObject>(clip),
                                                            std::shared_ptr<ScreenObject>(spectrum),
                                                            std::shared_ptr<ScreenObject>(latency)})
            if (object)
                screen.removeObject(object);
        placeCamera(*camera, compact);
        if (clip)
            screen.addObject(clip);
        if (transmittingCamera && !compact)
            screen.addObject(camera);
        screen.addObject(overlay);
        if (transmittingCamera && compact)
            screen.addObject(camera);
        if (spectrum)
            screen.addObject(spectrum);
        if (latency)
            screen.addObject(latency);
    };
    co_await s.mixer->screen().perform(restack);
}

// Takes the first listed device that is built in for `front`, or external otherwise, and falls
// back to the system's default when none matches. The result can be null, which attachCamera
// reports as deviceUnavailable.
std::shared_ptr<CaptureDevice> MediaPublisherEngine::camera(bool front)
{
    for (const std::shared_ptr<CaptureDevice> &device : m_library.devices->cameras()) {
        if (device && device->builtIn() == front)
            return device;
    }
    return m_library.devices->defaultCamera();
}

QCoro::Task<> MediaPublisherEngine::attachCamera(bool front)
{
    PublisherState &s = state();
    // A loop, because another waiter may have set the flag again by the time this one resumes.
    // Nothing suspends between the last test and setting the flag, so one change runs at a time.
    while (s.changingCamera)
        co_await pause();
    s.changingCamera = true;
    const ClearOnExit clearChanging{s.changingCamera};
    const bool allowed = co_await m_publisher.permission(MediaKind::video);
    if (!allowed)
        fail(NativeError::cameraPermissionDenied);
    const std::shared_ptr<CaptureDevice> device = camera(front);
    if (!device)
        fail(NativeError::deviceUnavailable);
    // The preview and the transmission share video track 0. When the wanted camera is already
    // attached it is left alone, so the other user's picture is not interrupted.
    if (s.captureDevice && s.captureDevice->uniqueId() == device->uniqueId())
        co_return;
    try {
        co_await s.mixer->attachVideo(0, device);
    } catch (...) {
        // After a failed attach the device is forgotten, so the next request attaches again and
        // does not take the shortcut above.
        s.captureDevice.reset();
        throw;
    }
    s.captureDevice = device;
}

// Shows the mixer's picture in a texture and returns the texture's id. A preview that already has
// a texture keeps it, so a second call only changes the camera and returns the same id.
// previewGeneration moves on with each start and stop, and a call that finds it changed after a
// wait gives up as cancelled.
QCoro::Task<qint64> MediaPublisherEngine::previewStart(bool front)
{
    PublisherState &s = state();
    if (s.teardown)
        co_await BackgroundTask::waitFor(s.teardown);
    // Still set when release has run but stop has not begun its background task, so there was
    // nothing to wait for above.
    if (s.tearingDown)
        fail(NativeError::busy);
    const qint64 generation = ++s.previewGeneration;
    s.previewRequested = true;
    co_await m_publisher.initialize();
    try {
        co_await attachCamera(front);
        if (s.previewGeneration != generation || !s.previewRequested)
            fail(NativeError::cancelled);
        if (!s.texture) {
            auto texture = std::make_shared<CameraTexture>();
            const qint64 id = s.registry->registerTexture(texture);
            QPointer<NativePublisher> publisher(&m_publisher);
            // The texture holds this callback, so a strong reference in it would keep the texture
            // alive through itself.
            std::weak_ptr<CameraTexture> weakTexture = texture;
            texture->setOnFrame([publisher, weakTexture, id](int width, int height, bool composited) {
                toMainThread([=] { announceFrame(publisher, weakTexture, id, width, height, composited); });
            });
            // Stored before the wait below, so that a previewStop arriving meanwhile finds the
            // texture and takes it down.
            s.texture = texture;
            s.textureId = id;
            co_await s.mixer->addOutput(texture);
            if (s.previewGeneration != generation)
                fail(NativeError::cancelled);
        }
        if (!s.textureId)
            fail(NativeError::cancelled);
        co_await s.mixer->startRunning();
        if (s.previewGeneration != generation || !s.textureId)
            fail(NativeError::cancelled);
        co_return *s.textureId;
    } catch (...) {
        // Only the newest call may correct the flag. If a texture from an earlier preview is still
        // there, that preview goes on and still needs the camera.
        if (s.previewGeneration == generation)
            s.previewRequested = s.texture != nullptr;
        throw;
    }
}

QCoro::Task<> MediaPublisherEngine::previewStop()
{
    PublisherState &s = state();
    ++s.previewGeneration;
    s.previewRequested = false;
    // Taken out of the state before the first wait, so a second stop finds nothing to remove and a
    // new preview can create its own texture meanwhile.
    const std::shared_ptr<CameraTexture> texture = std::exchange(s.texture, nullptr);
    const std::optional<qint64> id = std::exchange(s.textureId, std::nullopt);
    s.previewEvents->clear();
    if (texture) {
        // The mixer has to let go of the texture before it is deactivated and unregistered, or
        // frames could still be delivered to it.
        co_await s.mixer->removeOutput(texture);
        texture->deactivate();
    }
    if (id)
        s.registry->unregisterTexture(*id);
    while (s.changingCamera)
        co_await pause();
    // A new preview may have been requested during the waits above; it needs the camera and the
    // running mixer, so the rest is left alone.
    if (s.previewRequested)
        co_return;
    if (!s.transmittingCamera && !s.starting && !s.tearingDown) {
        co_await s.mixer->attachVideo(0, noCamera);
        s.captureDevice.reset();
        if (s.previewRequested)
            co_return;
    }
    if (!s.session && !s.starting && !s.tearingDown)
        co_await s.mixer->stopRunning();
}

// The first half of a stop: marks the teardown, makes work in progress give up, cancels the clip
// and mutes the mix. tearingDown stays set afterwards until stop has run the second half. The
// answer is whether a session is left for stop to close; once a teardown task exists it is false.
QCoro::Task<bool> MediaPublisherEngine::release()
{
    PublisherState &s = state();
    if (s.tearingDown) {
        if (s.teardown)
            co_await BackgroundTask::waitFor(s.teardown);
        co_return s.session && !s.teardown;
    }
    s.tearingDown = true;
    s.teardown.reset();
    // A running start or identification compares this number or tearingDown after its waits and
    // fails as cancelled. The loop below then waits for their guards to clear the flags, so
    // neither changes the mix after it is muted.
    ++s.generation;
    while (s.starting || s.identifying || s.changingCamera)
        co_await pause();
    if (s.session) {
        cancelClip();
        const AudioMixSettings mutedMix = audioSettings(true, false);
        co_await s.mixer->setAudioMix(mutedMix);
    }
    co_return s.session != nullptr;
}

// Returns once the teardown has been started, not when it is done. If one is already running it
// only waits for that; after a release it goes straight to the teardown. DVB skips release and its
// waiting and halts the mixer at once, so the output ends without delay.
QCoro::Task<> MediaPublisherEngine::stop()
{
    PublisherState &s = state();
    if (s.tearingDown) {
        if (s.teardown) {
            co_await BackgroundTask::waitFor(s.teardown);
            co_return;
        }
    } else if (s.dvb) {
        s.tearingDown = true;
        ++s.generation;
        cancelClip();
        try {
            co_await s.mixer->stopRunning();
        } catch (...) {
            // The teardown below still runs and stops what it can; without
            // it the mark would never clear and every later start be busy.
        }
    } else {
        co_await release();
    }
    s.teardownError = nullptr;
    // Nobody awaits this task for its result, so an error is stored for waitForTeardown to
    // rethrow. The mark is cleared after success and failure alike.
    s.teardown = BackgroundTask::start([this]() -> QCoro::Task<> {
        try {
            co_await finishStop();
        } catch (...) {
            state().teardownError = std::current_exception();
        }
        state().tearingDown = false;
    });
}

// Undoes a start, including one that stopped halfway. Steps that can fail are caught separately so
// that the later ones still run; the first error is remembered and rethrown after the state has
// been cleared.
QCoro::Task<> MediaPublisherEngine::finishStop()
{
    PublisherState &s = state();
    std::exception_ptr first;
    const auto remember = [&first] {
        if (!first)
            first = std::current_exception();
    };

    // Removed from the state at once, so that during the waits below other operations already see
    // that there is no session.
    if (const std::shared_ptr<RtmpSession> session = std::exchange(s.session, nullptr)) {
        const std::shared_ptr<RtmpStream> stream = session->stream();
        if (s.dvb) {
            try {
                co_await s.mixer->removeOutput(stream);
            } catch (...) {
                remember();
            }
            try {
                co_await session->close();
            } catch (...) {
                remember();
            }
        } else {
            try {
                co_await session->close();
            } catch (...) {
                remember();
            }
            try {
                co_await s.mixer->removeOutput(stream);
            } catch (...) {
                remember();
            }
        }
    }

    // The mark is cleared whether or not the detach succeeds: a microphone
    // left marked would make every later start busy for the process's life,
    // and the next start attaches it afresh.
    s.micAttached = true;
    try {
        co_await s.mixer->attachAudio(0, noMicrophone);
    } catch (...) {
        remember();
    }
    s.micAttached = false;

    // A wanted preview keeps the camera attached. It is asked again after the wait, since the
    // preview may have changed meanwhile.
    if (!s.previewRequested) {
        try {
            co_await s.mixer->attachVideo(0, noCamera);
            s.captureDevice.reset();
        } catch (...) {
            remember();
        }
        if (!s.previewRequested) {
            try {
                co_await s.mixer->stopRunning();
            } catch (...) {
                remember();
            }
        }
    }

    co_await stopSpectrum();
    co_await stopLatencyStamp();

    // Cancelling only asks the clip to end, so the wait is needed before its track is cleared;
    // otherwise a late frame could fill it again. The playVideo call that started the clip resumes
    // too, but endClip does nothing during a teardown, so the clip's object is removed here.
    if (const std::shared_ptr<ClipTask> clip = s.clip) {
        clip->cancel();
        co_await ClipTask::waitFor(clip);
    }
    const std::shared_ptr<VideoObject> clipObject = std::exchange(s.clipObject, nullptr);
    s.clip.reset();
    s.mixer->appendVideo(clipTrack, QImage());
    const std::shared_ptr<ImageObject> overlay = s.overlayObject;
    const std::shared_ptr<VideoObject> camera = s.cameraObject;
    const std::shared_ptr<ImageObject> background = s.backgroundObject;
    try {
        const std::function<void(Screen &)> clear = [=](Screen &screen) {
            for (const std::shared_ptr<ScreenObject> &object :
                 {std::shared_ptr<ScreenObject>(clipObject), std::shared_ptr<ScreenObject>(overlay),
                  std::shared_ptr<ScreenObject>(camera), std::shared_ptr<ScreenObject>(background)})
                if (object)
                    screen.removeObject(object);
        };
        co_await s.mixer->screen().perform(clear);
    } catch (...) {
        remember();
    }

    try {
        VideoMixSettings videoMix = co_await s.mixer->videoMix();
        videoMix.mode = VideoMixMode::passThrough;
        co_await s.mixer->setVideoMix(videoMix);
    } catch (...) {
        remember();
    }
    try {
        const AudioMixSettings idleMix = audioSettings(false, false);
        co_await s.mixer->setAudioMix(idleMix);
    } catch (...) {
        remember();
    }

    s.transmittingCamera = false;
    s.slideshowLayout = false;
    s.overlayObject.reset();
    s.cameraObject.reset();
    s.backgroundObject.reset();

    if (first)
        std::rethrow_exception(first);
    // A DVB stop has halted the mixer, so a preview that is still wanted needs it started again.
    // In the other case a wanted preview kept it running all along.
    if (s.dvb && s.previewRequested)
        co_await s.mixer->startRunning();
}

// The stored error is taken out as it is read, so it fails one start and the next can go ahead.
QCoro::Task<> MediaPublisherEngine::waitForTeardown()
{
    PublisherState &s = state();
    if (s.teardown)
        co_await BackgroundTask::waitFor(s.teardown);
    if (std::exception_ptr failure = std::exchange(s.teardownError, nullptr))
        std::rethrow_exception(failure);
}

// Only requests the end and does not wait for it; the clip's object stays on the screen until
// endClip or finishStop removes it.
void MediaPublisherEngine::cancelClip()
{
    if (state().clip)
        state().clip->cancel();
}

// Replaces any spectrum already shown. The tap receives the mix as a mixer output, and a
// background task draws its picture again and again until it is cancelled. Left and top alignment
// turn the margins into the configured x and y.
QCoro::Task<> MediaPublisherEngine::startSpectrum(SpectrumConfig config)
{
    PublisherState &s = state();
    co_await stopSpectrum();
    auto tap = std::make_shared<SpectrumTap>(config);
    auto object = std::make_shared<ImageObject>();
    object->size = QSize(int(config.width), int(config.height));
    object->horizontal = HorizontalAlignment::left;
    object->vertical = VerticalAlignment::top;
    object->margins = QMargins(int(config.x), int(config.y), 0, 0);
    const std::function<void(Screen &)> add = [object](Screen &screen) { screen.addObject(object); };
    co_await s.mixer->screen().perform(add);
    s.spectrumTap = tap;
    s.spectrumObject = object;
    co_await s.mixer->addOutput(tap);
    // 25 pictures a second give 40 ms; a rate of 0 or below is treated as 1. The pause comes on
    // top of the drawing time, so the real rate is somewhat lower.
    const Nanos interval(1'000'000'000 / std::max<qint64>(config.fps, 1));
    const std::shared_ptr<Mixer> mixer = s.mixer;
    TimerSource &timers = m_timers;
    // The task holds what it draws with by shared pointer, so it can finish its last round after
    // stopSpectrum has dropped them from the state. The timers are held by reference and must
    // outlive it.
    s.spectrumTask = BackgroundTask::startCancellable(
        [tap, object, mixer, interval, &timers](std::shared_ptr<const bool> cancelled) -> QCoro::Task<> {
            while (!*cancelled) {
                const QImage image = tap->render();
                const std::function<void(Screen &)> show = [object, image](Screen &) { object->picture = image; };
                co_await mixer->screen().perform(show);
                co_await TimerSleep(timers, interval);
            }
        });
}

// Does nothing when no spectrum is shown, so startSpectrum and finishStop can call it freely.
// Errors are swallowed, and the state is cleared even when the screen refuses the removal.
QCoro::Task<> MediaPublisherEngine::stopSpectrum()
{
    PublisherState &s = state();
    if (const std::shared_ptr<BackgroundTask> task = std::exchange(s.spectrumTask, nullptr))
        task->cancel();
    if (const std::shared_ptr<SpectrumTap> tap = std::exchange(s.spectrumTap, nullptr)) {
        try {
            co_await s.mixer->removeOutput(tap);
        } catch (...) {
            // Never fails: a tap the mixer kept only listens.
        }
    }
    if (const std::shared_ptr<ImageObject> object = s.spectrumObject) {
        const std::function<void(Screen &)> remove = [object](Screen &screen) { screen.removeObject(object); };
        try {
            co_await s.mixer->screen().perform(remove);
        } catch (...) {
        }
        s.spectrumObject.reset();
    }
}

// Replaces any stamp already shown. No task is needed here, because the screen asks for a new
// picture whenever it composes a frame.
QCoro::Task<> MediaPublisherEngine::startLatencyStamp(LatencyStampConfig config)
{
    PublisherState &s = state();
    co_await stopLatencyStamp();
    auto object = std::make_shared<ImageObject>();
    object->size = QSize(int(config.width), int(config.height));
    object->horizontal = HorizontalAlignment::left;
    object->vertical = VerticalAlignment::top;
    object->margins = QMargins(int(config.x), int(config.y), 0, 0);
    // Drawn as each frame is composed, so that every frame carries the time
    // it was made: a stamp refreshed on its own schedule would be up to a
    // frame interval old, and later still whenever the main thread is busy.
    object->redraw = [config, wallClock = m_library.wallClockMs] { return renderLatencyStamp(config, wallClock()); };
    const std::function<void(Screen &)> add = [object](Screen &screen) { screen.addObject(object); };
    co_await s.mixer->screen().perform(add);
    s.latencyObject = object;
}

QCoro::Task<> MediaPublisherEngine::stopLatencyStamp()
{
    PublisherState &s = state();
    if (const std::shared_ptr<ImageObject> object = s.latencyObject) {
        const std::function<void(Screen &)> remove = [object](Screen &screen) { screen.removeObject(object); };
        try {
            co_await s.mixer->screen().perform(remove);
        } catch (...) {
        }
        s.latencyObject.reset();
    }
}

// The target is counted from the start and not from the previous call, so a late wake-up is made
// up for by a shorter wait next time. 1,024 frames fall 23.2 ms after the start; a moment already
// past returns without waiting.
QCoro::Task<> MediaPublisherEngine::pace(Nanos start, qint64 frames)
{
    const Nanos target = start + Nanos(qint64(double(frames) / identificationRate * 1e9));
    const Nanos now = m_clock.now();
    if (target > now)
        co_await TimerSleep(m_timers, target - now);
}

// Plays the tone in place of the microphone and returns when the mixer has read it to the end. The
// microphone's track is muted first, and whatever happens the sound is taken off and the earlier
// mix restored, in that order, so the microphone does not open over the tone.
QCoro::Task<> MediaPublisherEngine::identification(QByteArray bytes)
{
    PublisherState &s = state();
    if (!s.session || s.starting || s.tearingDown || s.identifying)
        fail(NativeError::busy);
    std::optional<std::vector<float>> samples = identificationSamples(bytes);
    if (!samples)
        fail(NativeError::invalidArguments);
    const qint64 frames = identificationFrames(qint64(samples->size()));
    s.identifying = true;
    const ClearOnExit clearIdentifying{s.identifying};
    const qint64 generation = s.generation;
    const AudioMixSettings kept = co_await s.mixer->audioMix();

    // From here on the microphone's own setting comes back on every way out.
    std::exception_ptr failure;
    bool sounding = false;
    try {
        AudioMixSettings muted = kept;
        muted.tracks[0].muted = true;
        co_await s.mixer->setAudioMix(muted);
        const Nanos start = m_clock.now();
        const qint64 base = s.cwSampleTime
            ? *s.cwSampleTime
            : qint64(std::chrono::duration<double>(start).count() * identificationRate);
        s.cwSampleTime = base + frames;
        // The whole tone goes to the mixer at once and the mixer reads it
        // frame by frame on its own thread: pushed from here a block at a
        // time, every element came out cut wherever this thread was busy.
        const auto sound = std::make_shared<IdentificationSound>(std::move(*samples), frames);
        // Set before the call, so that the sound is taken off the track even when playSound itself
        // fails.
        sounding = true;
        co_await s.mixer->playSound(identificationTrack, sound);
        // Meanwhile this thread only looks out for the end of the transmission
        // and for the tail to have been read, so the microphone opens after
        // it; a mixer that stopped reading holds the microphone no longer
        // than a short while past the tone's own end.
        for (qint64 offset = identificationBlock; !sound->finished(); offset += identificationBlock) {
            if (s.generation != generation || !s.session || s.tearingDown)
                fail(NativeError::cancelled);
            // Running out of patience is not an error. With 47,104 frames the limit is 135,304;
            // the offset first passes it at 136,192, about 3.1 s after the start, and the
            // microphone is then restored as usual.
            if (offset > frames + identificationGraceFrames)
                break;
            co_await pace(start, offset);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (sounding) {
        try {
            co_await s.mixer->playSound(identificationTrack, nullptr);
        } catch (...) {
            // An earlier failure is the cause worth reporting, so an error during the clean-up is
            // kept only when there was none.
            if (!failure)
                failure = std::current_exception();
        }
    }
    try {
        co_await s.mixer->setAudioMix(kept);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Waits on the teardown task itself and not through waitForTeardown, so an error from the last
// stop stays stored for the next start.
QCoro::Task<> MediaPublisherEngine::click(bool on)
{
    PublisherState &s = state();
    if (s.teardown)
        co_await BackgroundTask::waitFor(s.teardown);
    co_await m_publisher.initialize();
    co_await TimerSleep(m_timers, clickDelay);
    co_await playLocalClick(on);
}

// Plays on the operator's own output, not through the mixer. A click still sounding is stopped
// first, so quick presses do not overlap.
QCoro::Task<> MediaPublisherEngine::playLocalClick(bool on)
{
    PublisherState &s = state();
    if (s.clickPlayer)
        s.clickPlayer->stop();
    const std::shared_ptr<AudioPlayer> player = m_library.localAudio->play(clickWave(on), clickVolume);
    if (!player)
        fail(NativeError::deviceUnavailable);
    // The state keeps the player alive while the click sounds. A newer click may take its place
    // during the wait, and then only that newer call may clear it.
    s.clickPlayer = player;
    co_await TimerSleep(m_timers, clickLength);
    if (s.clickPlayer == player)
        s.clickPlayer.reset();
}

// Shows a file or a window on the programme and returns only when it has ended, failed or been
// cancelled. A clip already playing is stopped and cleared away first, since there is one clip
// track.
QCoro::Task<> MediaPublisherEngine::playVideo(QString path, bool loop)
{
    PublisherState &s = state();
    co_await stopVideo();
    if (!s.session || s.starting || s.tearingDown || !s.overlayObject)
        fail(NativeError::busy);
    std::shared_ptr<ClipSource> source;
    NativeError::Case failureCode = NativeError::unreadableMedia;
    // The prefix decides what the path means: with it, the path names a window to capture; without
    // it, a media file. This also decides which error a later failure is reported as.
    if (!path.startsWith(QLatin1StringView(windowCapturePrefix))) {
        try {
            source = std::make_shared<ClipPlayer>(path, s.mixer, s.clipClock, loop, m_library.clipPacer);
        } catch (...) {
            fail(NativeError::unreadableMedia);
        }
    } else {
        const std::optional<quint32> window = windowID(path);
        if (!window)
            fail(NativeError::invalidArguments);
        source = std::make_shared<WindowCapturePlayer>(*window, s.mixer, m_library.clipPacer);
        failureCode = NativeError::captureFailed;
    }
    if (!s.session || s.tearingDown || s.clip)
        fail(NativeError::busy);

    auto object = std::make_shared<VideoObject>(clipTrack);
    object->size = programmeSize;
    object->scaling = Scaling::aspectFit;
    s.clipObject = object;
    const std::shared_ptr<ClipTask> task = ClipTask::start(source);
    // The object and the task are stored with no wait between them, because stopVideo acts only
    // when both are there.
    s.clip = task;

    std::exception_ptr failure;
    try {
        co_await applyLayout();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_await ClipTask::waitFor(task);
        failure = task->failure();
    } else {
        // Without a layout the clip would run unseen, so it is cancelled, and the wait makes sure
        // it has stopped feeding its track before endClip clears it.
        task->cancel();
        co_await ClipTask::waitFor(task);
    }
    co_await endClip(object);
    if (failure)
        fail(failureCode);
}

// The playVideo call waiting on the same task resumes as well, and both go on to endClip.
// Whichever comes first clears up, and the other finds the object already gone.
QCoro::Task<> MediaPublisherEngine::stopVideo()
{
    PublisherState &s = state();
    const std::shared_ptr<ClipTask> clip = s.clip;
    const std::shared_ptr<VideoObject> object = s.clipObject;
    if (!clip || !object)
        co_return;
    clip->cancel();
    co_await ClipTask::waitFor(clip);
    co_await endClip(object);
}

QCoro::Task<> MediaPublisherEngine::endClip(std::shared_ptr<VideoObject> object)
{
    PublisherState &s = state();
    // Acts only while `object` is still the current clip, so a late call cannot remove its
    // successor. During a teardown finishStop does this work.
    if (s.clipObject != object || s.tearingDown || !s.session)
        co_return;
    s.clip.reset();
    s.clipObject.reset();
    s.mixer->appendVideo(clipTrack, QImage());
    const std::function<void(Screen &)> remove = [object](Screen &screen) { screen.removeObject(object); };
    co_await s.mixer->screen().perform(remove);
    // The clip is already gone at this point. The layout only puts the camera back to its place,
    // and it throws busy when a teardown has dropped the overlay meanwhile, which is no failure of
    // the clip.
    try {
        co_await applyLayout();
    } catch (...) {
    }
}

QCoro::Task<QVariantList> MediaPublisherEngine::windows()
{
    X11Display display;
    co_return display.windows();
}

// Lets the operator choose a window by clicking it or by bringing another program to the front.
// Returns an invalid value when the time runs out, the display is not connected, the timeout
// cannot be converted, or this program itself becomes active.
QCoro::Task<QVariant> MediaPublisherEngine::pick(double timeoutSeconds)
{
    // The operator clicks on the window to capture, so ours step aside.
    QList<QPointer<QWidget>> hidden;
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->isVisible()) {
                hidden << window;
                window->hide();
            }
    // Gives the hidden windows time to leave the screen before the active process is read as the
    // starting point.
    co_await TimerSleep(m_timers, pickSettle);

    std::optional<QVariantMap> chosen;
    X11Display display;
    const std::optional<Nanos> timeout = durationFromSeconds<Nanos>(timeoutSeconds);
    if (display.connected() && timeout) {
        const quint32 ownProcess = quint32(QCoreApplication::applicationPid());
        const std::optional<quint32> frontmost = display.activeWindowProcess();
        // A button already held down when the watch begins is not taken for a click; it has to be
        // released and pressed again.
        bool wasDown = display.leftButtonDown();
        // Time is counted in polls and not by the clock: a timeout of 1 s allows 25 rounds of 40
        // ms, plus whatever the queries take. A timeout of 0 or less makes no round.
        for (Nanos waited{0}; waited < *timeout; waited += pickPoll) {
            co_await TimerSleep(m_timers, pickPoll);
            const bool down = display.leftButtonDown();
            if (down && !wasDown) {
                chosen = display.windowUnderPointer();
                if (chosen)
                    break;
            }
            const std::optional<quint32> active = display.activeWindowProcess();
            // Catches a switch made without a click, for example from the keyboard. When no window
            // is found for the new process, the watch goes on.
            if (active && active != frontmost) {
                if (*active == ownProcess)
                    break;
                chosen = display.windowOfProcess(*active);
                if (chosen)
                    break;
            }
            wasDown = down;
        }
    }

    // Only the windows hidden above are shown again; one destroyed in the meantime has become null
    // and is skipped.
    for (const QPointer<QWidget> &window : hidden)
        if (window) {
            window->show();
            window->raise();
            window->activateWindow();
        }
    co_return chosen ? QVariant(*chosen) : QVariant();
}

}  // namespace tolvex
