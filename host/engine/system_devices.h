#pragma once

#include "engine_mixer.h"

#include <QImage>
#include <QString>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

struct SwrContext;
struct pa_simple;

namespace tolvex {

// A V4L2 camera, known by its stable name under /dev/v4l/by-id. Capture
// runs on a thread of its own from the first frame asked until the camera
// is dropped; frames come as YUYV or NV12 and are converted to 32-bit
// pictures, of which only the newest is kept.
class V4l2Camera : public CaptureDevice, public FrameSource {
public:
    V4l2Camera(QString path, QString uniqueId, bool builtIn);
    ~V4l2Camera() override;

    QString uniqueId() const override { return m_id; }
    bool builtIn() const override { return m_builtIn; }
    QImage frameAt(qint64 timeUs) override;

private:
    void capture();

    QString m_path;
    QString m_id;
    bool m_builtIn;
    std::mutex m_lock;
    QImage m_newest;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The user's default PulseAudio source as mono samples; captured at 48 kHz on
// a thread of its own and resampled to the mixer's rate with libswresample.
class PulseMicrophone : public AudioDevice, public SampleSource {
public:
    // Null when no sound server answers or it has no source to record from.
    static std::shared_ptr<PulseMicrophone> open();
    explicit PulseMicrophone(pa_simple *stream);
    ~PulseMicrophone() override;
    QString uniqueId() const override { return "pulse-default"; }
    void read(float *out, int count, int sampleRate) override;

private:
    void capture();

    static constexpr int captureRate = 48000;
    pa_simple *m_stream;
    std::mutex m_lock;
    std::deque<float> m_samples;  // at captureRate, at most a second
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    SwrContext *m_resampler = nullptr;
    int m_outputRate = 0;
};

// The machine's cameras (from `byIdDirectory`, in name order, each
// "…-video-index0" link) and its default microphone, if a sound server has
// one. A camera whose name
// says it is integrated into the machine counts as built in, the "front"
// camera.
class SystemDevices : public CaptureDevices {
public:
    explicit SystemDevices(QString byIdDirectory = "/dev/v4l/by-id");
    std::vector<std::shared_ptr<CaptureDevice>> cameras() override;
    std::shared_ptr<CaptureDevice> defaultCamera() override;
    std::shared_ptr<AudioDevice> defaultMicrophone() override;

private:
    QString m_directory;
    std::map<QString, std::weak_ptr<CaptureDevice>> m_open;
};

}  // namespace tolvex
