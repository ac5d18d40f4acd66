#pragma once

#include "compositor.h"
#include "media_library.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvex {

// What feeds a video track: the newest picture at a time of the mixer's clock.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual QImage frameAt(qint64 timeUs) = 0;
};

// What a synthetic camera shows: moving colour bars, or a plain dark picture
// for readers of the programme that colour bars would mislead (the latency
// stamp's reader looks for its cyan and magenta markers).
enum class SyntheticPicture { colourBars, plain };

// A camera that draws moving colour bars (or a plain picture) with a frame
// counter; for tests and benchmarks, and on machines without a camera.
class SyntheticCamera : public CaptureDevice, public FrameSource {
public:
    SyntheticCamera(QString id, bool builtIn, QSize size = QSize(1280, 720),
                    SyntheticPicture picture = SyntheticPicture::colourBars);
    QString uniqueId() const override { return m_id; }
    bool builtIn() const override { return m_builtIn; }
    QImage frameAt(qint64 timeUs) override;

private:
    QString m_id;
    bool m_builtIn;
    QSize m_size;
    SyntheticPicture m_picture;
    QImage m_strip;
};

// A microphone that plays a steady sine tone.
class ToneSource : public AudioDevice, public SampleSource {
public:
    explicit ToneSource(double frequency = 1000.0, double amplitude = 0.25);
    QString uniqueId() const override { return "tone"; }
    void read(float *out, int count, int sampleRate) override;

private:
    double m_frequency;
    double m_amplitude;
    double m_phase = 0;
};

// The devices a synthetic machine offers: the given cameras and one tone.
class SyntheticDevices : public CaptureDevices {
public:
    explicit SyntheticDevices(std::vector<std::shared_ptr<CaptureDevice>> cameras);
    std::vector<std::shared_ptr<CaptureDevice>> cameras() override { return m_cameras; }
    std::shared_ptr<CaptureDevice> defaultCamera() override;
    std::shared_ptr<AudioDevice> defaultMicrophone() override { return m_microphone; }

private:
    std::vector<std::shared_ptr<CaptureDevice>> m_cameras;
    std::shared_ptr<AudioDevice> m_microphone;
};

// The mixer: one thread paced at the frame rate pulls a picture from each
// video track's source, composes the programme (or passes the main track
// through), mixes the audio tracks at their volumes and hands everything to
// the outputs. Its calls change its settings under one lock, so each takes
// effect between two frames.
class EngineMixer : public Mixer {
public:
    EngineMixer();
    ~EngineMixer() override;

    QCoro::Task<> attachAudio(int track, std::shared_ptr<AudioDevice> device) override;
    QCoro::Task<> attachVideo(int track, std::shared_ptr<CaptureDevice> device) override;
    QCoro::Task<AudioMixSettings> audioMix() override;
    QCoro::Task<> setAudioMix(AudioMixSettings settings) override;
    QCoro::Task<VideoMixSettings> videoMix() override;
    QCoro::Task<> setVideoMix(VideoMixSettings settings) override;
    QCoro::Task<> setFrameRate(double framesPerSecond) override;
    QCoro::Task<> startRunning() override;
    QCoro::Task<> stopRunning() override;
    QCoro::Task<> addOutput(std::shared_ptr<MixerOutput> output) override;
    QCoro::Task<> removeOutput(std::shared_ptr<MixerOutput> output) override;
    Screen &screen() override { return m_compositor; }
    QCoro::Task<> playSound(int track, std::shared_ptr<SampleSource> sound) override;
    void appendVideo(int track, QImage picture) override;
    void appendAudio(int track, AudioBlock block, qint64 sampleTime) override;

    // Frames the mixer could not make in time since it was made.
    qint64 droppedFrames() const { return m_dropped; }
    qint64 madeFrames() const { return m_made; }

private:
    void run();
    void tick(qint64 index);

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_quit = false;
    double m_frameRate = 30.0;
    std::map<int, std::shared_ptr<FrameSource>> m_video;
    std::map<int, std::shared_ptr<SampleSource>> m_audio;
    std::map<int, std::shared_ptr<FrameSource>> m_pushedVideo;
    std::map<int, std::shared_ptr<SampleSource>> m_pushedAudio;
    AudioMixSettings m_audioMix;
    VideoMixSettings m_videoMix;
    std::vector<std::shared_ptr<MixerOutput>> m_outputs;
    std::uint64_t m_epoch = 0;  // counts restarts, so a restart begins a new clock
    Compositor m_compositor;
    std::atomic<qint64> m_dropped{0};
    std::atomic<qint64> m_made{0};
    std::thread m_thread;
};

}  // namespace tolvex
