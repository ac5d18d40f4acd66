#pragma once

#include <QColor>
#include <QImage>
#include <QMargins>
#include <QMutex>
#include <QSize>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tolvex {

// The roles of the capture, mixing, encoding and publishing library that the
// publisher drives. Every asynchronous call runs in the library's own serial
// context (the mixer's, the compositing executor, the session's) and is
// awaited on the main thread.

// One video frame as it travels from a source through the mixer: a 32-bit
// picture and its presentation time in microseconds of the mixer's clock.
struct VideoFrame {
    QImage picture;
    qint64 timeUs = 0;
};

// Interleaved 32-bit float samples at `sampleRate`.
struct AudioBlock {
    std::vector<float> samples;
    int sampleRate = 44100;
    int channels = 1;
    qint64 timeUs = 0;
};

// A sound the mixer reads for itself: each call gives the next `count` mono
// samples at `sampleRate`, on the mixer's own thread, as it makes one
// frame's sound.
class SampleSource {
public:
    virtual ~SampleSource() = default;
    virtual void read(float *out, int count, int sampleRate) = 0;
};

// A camera as the capture side knows it.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual QString uniqueId() const = 0;
    // A camera built into the machine (the "front" camera) rather than an
    // external one.
    virtual bool builtIn() const = 0;
};

// A microphone as the capture side knows it.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual QString uniqueId() const = 0;
};

// The devices the machine offers, in the order the system lists them.
class CaptureDevices {
public:
    virtual ~CaptureDevices() = default;
    virtual std::vector<std::shared_ptr<CaptureDevice>> cameras() = 0;
    virtual std::shared_ptr<CaptureDevice> defaultCamera() = 0;
    virtual std::shared_ptr<AudioDevice> defaultMicrophone() = 0;
};

enum class HorizontalAlignment { left, centre, right };
enum class VerticalAlignment { top, middle, bottom };
// How a picture fills its object's box: stretched, whole and letterboxed, or
// covering the box with the excess cropped.
enum class Scaling { stretch, aspectFit, aspectFill };

// An object on the compositing screen. Changed only on the compositing
// executor, which is also where the screen is drawn.
class ScreenObject {
public:
    virtual ~ScreenObject() = default;
    QSize size{1280, 720};
    HorizontalAlignment horizontal = HorizontalAlignment::centre;
    VerticalAlignment vertical = VerticalAlignment::middle;
    QMargins margins;  // left, top, right, bottom
    Scaling scaling = Scaling::stretch;
};

// A still picture on the composed programme.
class ImageObject : public ScreenObject {
public:
    QImage picture;  // null: nothing is drawn
    // When set, `picture` is drawn afresh by this each time the screen is
    // composed, for a picture that must tell the moment of its own frame
    // (the latency stamp). It runs on the compositing executor.
    std::function<QImage()> redraw;
};

// One mixer video track shown on the composed programme.
class VideoObject : public ScreenObject {
public:
    explicit VideoObject(int track = 0) : track(track) {}
    int track;
};

// The compositing screen: a canvas of stacked objects, later ones above.
class Screen {
public:
    virtual ~Screen() = default;
    // Runs `change` on the compositing executor and waits for it; an error
    // thrown by `change` passes through.
    virtual QCoro::Task<> perform(std::function<void(Screen &)> change) = 0;

    // Only inside `perform`.
    virtual void setSize(QSize size) = 0;
    virtual void setBackgroundColor(QColor colour) = 0;
    virtual void addObject(std::shared_ptr<ScreenObject> object) = 0;  // may fail
    virtual void removeObject(const std::shared_ptr<ScreenObject> &object) = 0;
};

// Something the mixer delivers frames or mixed audio to. With a video track
// it receives that track's frames; without one it receives the programme
// (composited or passed through). With `takesAudio` it receives the mix.
class MixerOutput {
public:
    virtual ~MixerOutput() = default;
    virtual std::optional<int> videoTrack() const = 0;
    // An output without a video track that wants only the mix (an audio
    // tap) answers false, and the programme is not composed for it.
    virtual bool takesVideo() const { return true; }
    virtual bool takesAudio() const = 0;
    // Both are called on the mixer's delivery threads.
    virtual void acceptVideo(const VideoFrame &frame) = 0;
    virtual void acceptAudio(const AudioBlock &) {}
};

struct AudioTrackMix {
    double volume = 1.0;
    bool muted = false;
    bool downmix = true;
    bool operator==(const AudioTrackMix &) const = default;
};

struct AudioMixSettings {
    int sampleRate = 44100;
    int channels = 1;
    bool muted = false;
    int mainTrack = 0;
    std::map<int, AudioTrackMix> tracks;
    bool operator==(const AudioMixSettings &) const = default;
};

enum class VideoMixMode { passThrough, composited };

struct VideoMixSettings {
    VideoMixMode mode = VideoMixMode::passThrough;
    int mainTrack = 0;
    bool operator==(const VideoMixSettings &) const = default;
};

// The mixer: numbered video and audio tracks, a compositing screen, outputs.
class Mixer {
public:
    virtual ~Mixer() = default;
    // None detaches the track's source.
    virtual QCoro::Task<> attachAudio(int track, std::shared_ptr<AudioDevice> device) = 0;
    virtual QCoro::Task<> attachVideo(int track, std::shared_ptr<CaptureDevice> device) = 0;
    virtual QCoro::Task<AudioMixSettings> audioMix() = 0;
    virtual QCoro::Task<> setAudioMix(AudioMixSettings settings) = 0;
    virtual QCoro::Task<VideoMixSettings> videoMix() = 0;
    virtual QCoro::Task<> setVideoMix(VideoMixSettings settings) = 0;
    virtual QCoro::Task<> setFrameRate(double framesPerSecond) = 0;
    virtual QCoro::Task<> startRunning() = 0;
    virtual QCoro::Task<> stopRunning() = 0;
    virtual QCoro::Task<> addOutput(std::shared_ptr<MixerOutput> output) = 0;
    virtual QCoro::Task<> removeOutput(std::shared_ptr<MixerOutput> output) = 0;
    virtual Screen &screen() = 0;
    // Plays `sound` on audio track `track` from the next frame on. The mixer
    // reads it as it makes each frame's sound, so how busy the thread that
    // handed it over is never cuts into it. None takes the track's sound off.
    virtual QCoro::Task<> playSound(int track, std::shared_ptr<SampleSource> sound) = 0;

    // Sources that push their own frames and samples (a clip, a window) hand
    // them over with these, from any thread. Each call takes effect before it
    // returns, so consecutive calls arrive in order. A null picture clears
    // the track.
    virtual void appendVideo(int track, QImage picture) = 0;
    // Mono float samples at `block.sampleRate`, stamped with their position
    // on the source's audio timeline (`sampleTime`, in samples at that rate).
    virtual void appendAudio(int track, AudioBlock block, qint64 sampleTime) = 0;
};

enum class VideoCodec { h264, hevc };

struct VideoEncoderSettings {
    QSize size;
    qint64 bitrate = 0;
    VideoCodec codec = VideoCodec::h264;
    int level = 31;                      // H.264 level times ten; HEVC picks its own
    double maxKeyFrameIntervalSeconds = 1.0;
    bool allowFrameReordering = false;
    bool lowLatency = false;
    bool hardwareRequested = true;
    double expectedFrameRate = 30.0;
    bool operator==(const VideoEncoderSettings &) const = default;
};

struct AudioEncoderSettings {
    qint64 bitrate = 64000;
    int sampleRate = 44100;
    bool downmix = true;
    bool operator==(const AudioEncoderSettings &) const = default;
};

// The stream of an RTMP session: a mixer output that encodes the programme
// and the mix and sends them.
class RtmpStream : public MixerOutput {
public:
    virtual QCoro::Task<> setVideoSettings(VideoEncoderSettings settings) = 0;
    virtual QCoro::Task<> setAudioSettings(AudioEncoderSettings settings) = 0;
};

class RtmpSession {
public:
    virtual ~RtmpSession() = default;
    virtual void setMaxRetryCount(int count) = 0;
    virtual std::shared_ptr<RtmpStream> stream() = 0;
    // Connects and starts publishing; `onDisconnected` is called (on any
    // thread) once the connection is lost after it was made.
    virtual QCoro::Task<> connect(std::function<void()> onDisconnected) = 0;
    virtual QCoro::Task<> close() = 0;
};

// Builds publishing sessions for endpoint URLs.
class SessionRegistry {
public:
    virtual ~SessionRegistry() = default;
    virtual QCoro::Task<> registerRtmp() = 0;
    // May fail; may answer none.
    virtual QCoro::Task<std::shared_ptr<RtmpSession>> publishingSession(QUrl endpoint) = 0;
};

// Plays one short sound on the local audio output.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    virtual void stop() = 0;
};

// The operator's own audio output, for sounds that never reach the broadcast.
class LocalAudioOutput {
public:
    virtual ~LocalAudioOutput() = default;
    // Starts playing the WAV file `wav` at `volume` (0 to 1). Fails when the
    // sound cannot be read; answers none when it cannot start playing.
    virtual std::shared_ptr<AudioPlayer> play(const QByteArray &wav, double volume) = 0;
};

class CameraTexture;
class SpectrumTap;
class ClipSampleClock;

}  // namespace tolvex
