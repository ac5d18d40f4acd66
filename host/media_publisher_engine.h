#pragma once

#include "clip_source.h"
#include "latency_stamp.h"
#include "media_library.h"
#include "publisher_engine.h"
#include "spectrum.h"

#include "foundation/clock.h"

#include <QUrl>

#include <memory>

namespace tolvex {

class NativePublisher;

// The parts of the media library one publisher drives.
struct MediaLibrary {
    std::shared_ptr<Mixer> mixer;
    std::shared_ptr<SessionRegistry> sessions;
    std::shared_ptr<CaptureDevices> devices;
    // The clicks' output; PulseAudio when none is given.
    std::shared_ptr<LocalAudioOutput> localAudio;
    // What clips and window captures pace themselves by; the steady clock
    // when none is given.
    std::shared_ptr<ClipPacer> clipPacer;
    // The wall clock the latency stamp shows, in ms since 1970, read on the
    // compositing executor; the system's when none is given.
    std::function<qint64()> wallClockMs;
};

// The audio mix of a transmission: 44,100 Hz mono for the repeater, 48,000 Hz
// stereo for DVB; microphone and identification at full volume, clip sound
// at 0.2; every track muted exactly when `muted`.
AudioMixSettings audioSettings(bool muted, bool dvb);

// The publisher's media operations on top of the media library: the
// transmission's start, its composition, its teardown and the camera
// preview. Everything here runs on the main thread and waits for the
// library's own contexts; the publisher's state says who may do what.
class MediaPublisherEngine : public PublisherEngine {
public:
    // `timers` paces the 10 ms polls of camera changes and releases, the
    // overlays' refresh and the identification, which reads `clock`.
    MediaPublisherEngine(NativePublisher &publisher, MediaLibrary library, TimerSource &timers, const Clock &clock);

    QCoro::Task<> registerSessionFactory() override;
    QCoro::Task<> start(QVariantMap arguments, StartAttempt &attempt) override;
    QCoro::Task<> updateOverlay(QByteArray picture) override;
    QCoro::Task<qint64> previewStart(bool front) override;
    QCoro::Task<> previewStop() override;
    QCoro::Task<> attachCamera(bool front) override;
    QCoro::Task<> setSlideshow(bool enabled) override;
    QCoro::Task<> identification(QByteArray samples) override;
    QCoro::Task<> click(bool on) override;
    QCoro::Task<> playLocalClick(bool on) override;
    QCoro::Task<> playVideo(QString path, bool loop) override;
    QCoro::Task<> stopVideo() override;
    QCoro::Task<QVariantList> windows() override;
    QCoro::Task<QVariant> pick(double timeoutSeconds) override;
    QCoro::Task<bool> release() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> waitForTeardown() override;

    // Re-stacks the compositing screen from the publisher's fields.
    QCoro::Task<> applyLayout();
    // The camera for `front`: the first built-in camera, else the first
    // other one, else the system's default; none without any camera.
    std::shared_ptr<CaptureDevice> camera(bool front);

    QCoro::Task<> startSpectrum(SpectrumConfig config);
    QCoro::Task<> stopSpectrum();
    QCoro::Task<> startLatencyStamp(LatencyStampConfig config);
    QCoro::Task<> stopLatencyStamp();
    // Removes the clip shown by `object` while it is still the current one.
    QCoro::Task<> endClip(std::shared_ptr<VideoObject> object);

private:
    QCoro::Task<> finishStop();
    void cancelClip();
    // Waits until `frames` identification frames after `start` are due.
    QCoro::Task<> pace(Nanos start, qint64 frames);
    QCoro::Task<> pause();
    PublisherState &state();

    NativePublisher &m_publisher;
    MediaLibrary m_library;
    TimerSource &m_timers;
    const Clock &m_clock;
};

}  // namespace tolvex
