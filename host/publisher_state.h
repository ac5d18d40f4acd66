#pragma once

#include "background_task.h"
#include "clip_source.h"
#include "media_library.h"

#include "messenger.h"

#include <QtGlobal>

#include <exception>
#include <memory>
#include <optional>

namespace tolvex {

class PreviewEvents;
class TextureRegistry;

// Everything the publisher's operations share, in one place. It lives on the
// main thread and only the main thread reads or writes it; operations
// interleave at their waits and keep out of each other's way through the
// flags and counters, not through locks.
struct PublisherState {
    std::shared_ptr<Mixer> mixer;                     // constant once the engine is made
    std::shared_ptr<ClipTask> clip;                   // the running clip or window capture
    std::shared_ptr<VideoObject> clipObject;
    std::optional<qint64> cwSampleTime;               // next identification sample (44100/s)
    std::shared_ptr<ClipSampleClock> clipClock;       // constant once the engine is made
    bool slideshowLayout = false;
    TextureRegistry *registry = nullptr;              // constant
    PreviewEvents *previewEvents = nullptr;           // constant
    std::shared_ptr<CameraTexture> texture;
    std::optional<qint64> textureId;
    bool previewRequested = false;
    qint64 previewGeneration = 0;
    std::shared_ptr<CaptureDevice> captureDevice;
    bool changingCamera = false;
    bool transmittingCamera = false;
    bool identifying = false;
    std::shared_ptr<AudioPlayer> clickPlayer;
    std::shared_ptr<RtmpSession> session;
    std::shared_ptr<ImageObject> overlayObject;
    std::shared_ptr<ImageObject> backgroundObject;
    std::shared_ptr<VideoObject> cameraObject;
    std::shared_ptr<ImageObject> spectrumObject;
    std::shared_ptr<SpectrumTap> spectrumTap;
    std::shared_ptr<BackgroundTask> spectrumTask;
    std::shared_ptr<ImageObject> latencyObject;
    std::optional<EventSink> events;                  // the state channel's listener
    bool micAttached = false;
    bool tearingDown = false;
    std::shared_ptr<BackgroundTask> teardown;
    std::exception_ptr teardownError;
    bool initialized = false;
    bool starting = false;
    bool dvb = false;
    bool lowLatency = false;
    qint64 generation = 0;                            // only grows
};

// One "start" call's record of whether it advanced the transmission
// generation. Only a start that advanced it may be cleaned up after its own
// failure: comparing generations alone would let a start refused with busy
// stop the transmission that another start has just begun.
class StartAttempt {
public:
    // Advances the generation for this start and answers the new value.
    qint64 advance(PublisherState &state)
    {
        m_advanced = true;
        return ++state.generation;
    }
    bool advancedGeneration() const { return m_advanced; }

private:
    bool m_advanced = false;
};

}  // namespace tolvex
