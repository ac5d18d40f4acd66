/*
 * Doubles for the devices, screen, mixer, stream and sessions. The scripted ones hold one
 * MediaScript by reference, so it has to outlive them. An awaited call first passes through
 * MediaScript::act; when that returns, the double stores the argument in a public field the test
 * can read. Frames and audio blocks pushed into the mixer skip the journal and go into containers
 * under a lock, since they may come from other threads.
 */
#pragma once

// A media library that records every call in the order it was made, in a
// journal the test shares, and does what the test scripted for a call
// (fail, or wait at a gate). The screen is the real compositor, so the test
// can look at the stack and at the drawn programme; the mixer delivers
// frames only when the test hands it one.

#include "compositor.h"
#include "media_library.h"
#include "native_error.h"
#include "scripted_engine.h"

#include <QStringList>

#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <stdexcept>

namespace tolvex::testing {

// Calls are matched by their exact journal text, so a test scripts a call with the same string it
// expects to read, such as "attachVideo 0 none". The gates are held by plain pointer and must live
// until the calls waiting at them have gone on.
struct MediaScript {
    QStringList &journal;
    std::set<QString> fails;
    std::map<QString, Gate *> holds;

    QCoro::Task<> act(QString call)
    {
        // Written before the wait, so a test can see that a held call has been made. The failure
        // is looked up after it: a call that is both held and failing throws once its gate opens,
        // and a test may still change `fails` meanwhile.
        journal << call;
        const auto held = holds.find(call);
        if (held != holds.end())
            co_await held->second->wait();
        if (fails.count(call))
            throw std::runtime_error(("scripted failure of " + call).toStdString());
    }
};

struct FakeDevice : CaptureDevice {
    FakeDevice(QString id, bool builtIn) : id(std::move(id)), isBuiltIn(builtIn) {}
    QString uniqueId() const override { return id; }
    bool builtIn() const override { return isBuiltIn; }
    QString id;
    bool isBuiltIn;
};

struct FakeMicrophone : AudioDevice {
    QString uniqueId() const override { return "mic"; }
};

struct FakeDevices : CaptureDevices {
    std::vector<std::shared_ptr<CaptureDevice>> cameras() override { return list; }
    std::shared_ptr<CaptureDevice> defaultCamera() override { return fallback; }
    std::shared_ptr<AudioDevice> defaultMicrophone() override { return microphone; }
    std::vector<std::shared_ptr<CaptureDevice>> list;
    // Null until the test sets it, which stands for a host with no default camera; a microphone is
    // there from the start.
    std::shared_ptr<CaptureDevice> fallback;
    std::shared_ptr<AudioDevice> microphone = std::make_shared<FakeMicrophone>();
};

class RecordingScreen : public Compositor {
public:
    explicit RecordingScreen(MediaScript &script) : m_script(script) {}
    QCoro::Task<> perform(std::function<void(Screen &)> change) override
    {
        co_await m_script.act("screen");
        co_await Compositor::perform(std::move(change));
    }
    void addObject(std::shared_ptr<ScreenObject> object) override
    {
        // Not a coroutine, so it cannot wait at a gate; it looks in `fails` itself and adds
        // nothing to the journal.
        if (m_script.fails.count("screen.add"))
            throw std::runtime_error("scripted failure of screen.add");
        Compositor::addObject(std::move(object));
    }

private:
    MediaScript &m_script;
};

// State changes come after the script's step in each method that awaits it, so a call that fails
// or is still held leaves the fields at their former values.
class RecordingMixer : public Mixer {
public:
    explicit RecordingMixer(MediaScript &script) : m_script(script), compositor(script) {}

    static QString nameOf(const std::shared_ptr<MixerOutput> &output)
    {
        // Asks whether there is a track, not which: an output on track 0 is a "texture" too. A
        // null output counts as "stream".
        return output && output->videoTrack() ? "texture" : "stream";
    }

    QCoro::Task<> attachAudio(int track, std::shared_ptr<AudioDevice> device) override
    {
        // Names are built before the wait: g++ 12 mis-destroys temporaries
        // of a conditional expression inside a co_await operand.
        const QString name = QString("attachAudio %1 %2").arg(track).arg(device ? device->uniqueId() : "none");
        co_await m_script.act(name);
        // A null device is stored as a null entry, not erased, so a detached track differs from
        // one that was never touched.
        audio[track] = device;
    }
    QCoro::Task<> attachVideo(int track, std::shared_ptr<CaptureDevice> device) override
    {
        const QString name = QString("attachVideo %1 %2").arg(track).arg(device ? device->uniqueId() : "none");
        co_await m_script.act(name);
        video[track] = device;
    }
    QCoro::Task<AudioMixSettings> audioMix() override
    {
        co_await m_script.act("audioMix");
        co_return audioMixSettings;
    }
    QCoro::Task<> setAudioMix(AudioMixSettings settings) override
    {
        // Gives for instance "setAudioMix 48000/2 muted"; only the mute of track 0 shows, other
        // tracks have to be read from `audioMixSettings`.
        const QString name = QString("setAudioMix %1/%2%3")
                                 .arg(settings.sampleRate)
                                 .arg(settings.channels)
                                 .arg(settings.tracks[0].muted ? " muted" : "");
        co_await m_script.act(name);
        audioMixSettings = settings;
    }
    QCoro::Task<VideoMixSettings> videoMix() override
    {
        co_await m_script.act("videoMix");
        co_return videoMixSettings;
    }
    QCoro::Task<> setVideoMix(VideoMixSettings settings) override
    {
        const QString name =
            settings.mode == VideoMixMode::composited ? "setVideoMix composited" : "setVideoMix passThrough";
        co_await m_script.act(name);
        videoMixSettings = settings;
    }
    QCoro::Task<> setFrameRate(double rate) override
    {
        co_await m_script.act("setFrameRate");
        frameRate = rate;
    }
    QCoro::Task<> startRunning() override
    {
        co_await m_script.act("startRunning");
        running = true;
    }
    QCoro::Task<> stopRunning() override
    {
        co_await m_script.act("stopRunning");
        running = false;
    }
    QCoro::Task<> addOutput(std::shared_ptr<MixerOutput> output) override
    {
        const QString name = "addOutput " + nameOf(output);
        co_await m_script.act(name);
        outputs.push_back(output);
    }
    QCoro::Task<> removeOutput(std::shared_ptr<MixerOutput> output) override
    {
        const QString name = "removeOutput " + nameOf(output);
        co_await m_script.act(name);
        // Drops every entry equal to this output, so one added twice is gone after a single
        // removal.
        std::erase(outputs, output);
    }
    Screen &screen() override { return compositor; }
    QCoro::Task<> playSound(int track, std::shared_ptr<SampleSource> sound) override
    {
        const QString name = QString("playSound %1 %2").arg(track).arg(sound ? "on" : "off");
        co_await m_script.act(name);
        // Locked only after the wait: a mutex must not be held while a coroutine is suspended, as
        // it may resume on another thread and readSound would block meanwhile.
        std::lock_guard locked(pushedLock);
        if (sound)
            sounds[track] = sound;
        else
            sounds.erase(track);
    }
    // Reads `count` samples of the sound on `track` at `rate`, as the mixer's
    // thread would for a frame; none when the track has no sound.
    std::optional<std::vector<float>> readSound(int track, int count, int rate = 44100)
    {
        std::shared_ptr<SampleSource> sound;
        {
            std::lock_guard locked(pushedLock);
            const auto found = sounds.find(track);
            if (found == sounds.end())
                return std::nullopt;
            // The copied pointer keeps the source alive after the lock is released, so playSound
            // may remove it during the read.
            sound = found->second;
        }
        std::vector<float> samples(static_cast<size_t>(count));
        sound->read(samples.data(), count, rate);
        return samples;
    }

    // Pushed pictures and sound, from whatever thread the source runs on.
    struct PushedAudio {
        int track;
        qint64 sampleTime;
        std::vector<float> samples;
        int sampleRate;
    };
    void appendVideo(int track, QImage picture) override
    {
        std::lock_guard locked(pushedLock);
        pushedVideo.push_back({track, picture});
    }
    void appendAudio(int track, AudioBlock block, qint64 sampleTime) override
    {
        std::lock_guard locked(pushedLock);
        pushedAudio.push_back({track, sampleTime, std::move(block.samples), block.sampleRate});
    }
    std::vector<std::pair<int, QImage>> videoPushed()
    {
        std::lock_guard locked(pushedLock);
        return pushedVideo;
    }
    std::vector<PushedAudio> audioPushed()
    {
        std::lock_guard locked(pushedLock);
        return pushedAudio;
    }

    // Hands a frame of `track` to the outputs that take it, as the delivery
    // thread would.
    void deliver(int track, const QImage &picture)
    {
        // An output without a video track compares unequal to any number, so a RecordingStream
        // gets nothing here. `outputs` is read without the lock: call this where no addOutput or
        // removeOutput can run at the same time.
        for (const std::shared_ptr<MixerOutput> &output : outputs)
            if (output->videoTrack() == track)
                output->acceptVideo({picture, 0});
    }

    std::map<int, std::shared_ptr<AudioDevice>> audio;
    std::map<int, std::shared_ptr<CaptureDevice>> video;
    AudioMixSettings audioMixSettings;
    VideoMixSettings videoMixSettings;
    // Guards `pushedVideo`, `pushedAudio` and `sounds`; the other fields are changed without it.
    std::mutex pushedLock;
    std::vector<std::pair<int, QImage>> pushedVideo;
    std::vector<PushedAudio> pushedAudio;
    std::map<int, std::shared_ptr<SampleSource>> sounds;
    double frameRate = 0;
    bool running = false;
    std::vector<std::shared_ptr<MixerOutput>> outputs;

private:
    MediaScript &m_script;

public:
    RecordingScreen compositor;
};

class RecordingStream : public RtmpStream {
public:
    explicit RecordingStream(MediaScript &script) : m_script(script) {}
    std::optional<int> videoTrack() const override { return std::nullopt; }
    bool takesAudio() const override { return true; }
    void acceptVideo(const VideoFrame &) override {}
    QCoro::Task<> setVideoSettings(VideoEncoderSettings settings) override
    {
        co_await m_script.act("stream.video");
        video = settings;
    }
    QCoro::Task<> setAudioSettings(AudioEncoderSettings settings) override
    {
        co_await m_script.act("stream.audio");
        audio = settings;
    }
    VideoEncoderSettings video;
    AudioEncoderSettings audio;

private:
    MediaScript &m_script;
};

class RecordingSession : public RtmpSession {
public:
    explicit RecordingSession(MediaScript &script) : m_script(script), m_stream(std::make_shared<RecordingStream>(script)) {}
    void setMaxRetryCount(int count) override { retries = count; }
    std::shared_ptr<RtmpStream> stream() override { return m_stream; }
    QCoro::Task<> connect(std::function<void()> onDisconnected) override
    {
        co_await m_script.act("connect");
        // Kept so the test can call it to play a lost connection; empty until a connect gets
        // through the script.
        disconnected = std::move(onDisconnected);
    }
    QCoro::Task<> close() override { co_await m_script.act("close"); }

    RecordingStream &recording() { return *m_stream; }
    // Stays at -1 until setMaxRetryCount is called, which a starting value of 0 would not tell
    // from a real count.
    int retries = -1;
    std::function<void()> disconnected;

private:
    MediaScript &m_script;
    std::shared_ptr<RecordingStream> m_stream;
};

class RecordingSessions : public SessionRegistry {
public:
    explicit RecordingSessions(MediaScript &script) : m_script(script) {}
    QCoro::Task<> registerRtmp() override { co_await m_script.act("registerRtmp"); }
    QCoro::Task<std::shared_ptr<RtmpSession>> publishingSession(QUrl endpoint) override
    {
        co_await m_script.act("session");
        // Noted before `givesNone` is looked at, so a request answered with a null session is
        // listed too; one failed by the script is not.
        endpoints << endpoint;
        if (givesNone)
            co_return std::shared_ptr<RtmpSession>();
        last = std::make_shared<RecordingSession>(m_script);
        co_return std::shared_ptr<RtmpSession>(last);
    }
    QList<QUrl> endpoints;
    bool givesNone = false;
    // The newest session only; it is shared with the caller, so the test can inspect it after the
    // caller lets go.
    std::shared_ptr<RecordingSession> last;

private:
    MediaScript &m_script;
};

}  // namespace tolvex::testing
