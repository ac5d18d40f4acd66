/*
 * Runs a media mixer on its own thread, with synthetic and pushed sources to feed it. Callers
 * change tracks, settings and outputs under one mutex; run() paces frames against a steady clock
 * and calls tick(), which copies that state under the lock and then works without it. In tick(),
 * pictures go from the sources to the single-track outputs, then to the programme, and sound is
 * mixed last. An epoch counter tells run() when to abandon its clock and count frames from zero
 * again.
 */
#include "engine_mixer.h"

#include <QPainter>

#include <chrono>
#include <deque>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tolvex {

SyntheticCamera::SyntheticCamera(QString id, bool builtIn, QSize size, SyntheticPicture picture)
    : m_id(std::move(id)), m_builtIn(builtIn), m_size(size), m_picture(picture)
{
}

QImage SyntheticCamera::frameAt(qint64 timeUs)
{
    // The bars are drawn once on a strip twice as wide; each frame is a
    // moving window into it with the time written on.
    if (m_strip.isNull()) {
        static const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
        // The right half repeats the left, so a window that slides off one end continues at the
        // other without a jump. The extra pixel per bar hides integer division: at 1280 wide, bar
        // 1 starts at 182 and bar 2 at 365, 183 apart, though 1280 / 7 is 182.
        m_strip = QImage(m_size.width() * 2, m_size.height(), QImage::Format_RGB32);
        if (m_picture == SyntheticPicture::plain) {
            m_strip.fill(QColor(40, 40, 48));
        } else {
            QPainter painter(&m_strip);
            const int count = int(std::size(bars));
            for (int i = 0; i < 2 * count; ++i)
                painter.fillRect(QRect(i * m_size.width() / count, 0, m_size.width() / count + 1, m_size.height()),
                                 bars[i % count]);
        }
    }
    // One pixel per 10 ms: at one second the window starts at 100, and a 1280-wide picture repeats
    // after 12.8 seconds.
    const int shift = int((timeUs / 10000) % m_size.width());
    // A deep copy, so the number painted below never marks the strip.
    QImage picture = m_strip.copy(shift, 0, m_size.width(), m_size.height());
    QPainter painter(&picture);
    painter.setPen(m_picture == SyntheticPicture::plain ? Qt::lightGray : Qt::black);
    painter.drawText(QRect(QPoint(0, 0), m_size), Qt::AlignCenter, QString::number(timeUs / 1000));
    return picture;
}

ToneSource::ToneSource(double frequency, double amplitude) : m_frequency(frequency), m_amplitude(amplitude) {}

// The phase carries over between calls, so consecutive blocks join without a click whatever their
// lengths. At 1000 Hz and 48000 samples a second one cycle takes 48 samples; fmod keeps the phase
// small, so precision does not fade over time.
void ToneSource::read(float *out, int count, int sampleRate)
{
    const double step = 2 * std::numbers::pi * m_frequency / sampleRate;
    for (int i = 0; i < count; ++i) {
        out[i] = float(m_amplitude * std::sin(m_phase));
        m_phase = std::fmod(m_phase + step, 2 * std::numbers::pi);
    }
}

SyntheticDevices::SyntheticDevices(std::vector<std::shared_ptr<CaptureDevice>> cameras)
    : m_cameras(std::move(cameras)), m_microphone(std::make_shared<ToneSource>())
{
}

std::shared_ptr<CaptureDevice> SyntheticDevices::defaultCamera()
{
    return m_cameras.empty() ? nullptr : m_cameras.front();
}

namespace {

// A track fed by a source that pushes its pictures: the newest one is shown.
class PushedFrames : public FrameSource {
public:
    void set(QImage picture)
    {
        std::lock_guard locked(m_lock);
        m_newest = std::move(picture);
    }
    // Ignores the time asked for: the same picture repeats until set() replaces it. The lock is
    // needed because pictures are set and read on different threads.
    QImage frameAt(qint64) override
    {
        std::lock_guard locked(m_lock);
        return m_newest;
    }

private:
    std::mutex m_lock;
    QImage m_newest;
};

// A track fed by a source that pushes its sound: samples play in the order
// they came, converted to the mix's rate by linear interpolation, and
// silence fills in when the source falls behind.
class PushedSamples : public SampleSource {
public:
    void push(const AudioBlock &block)
    {
        const int channels = std::max(block.channels, 1);
        std::lock_guard locked(m_lock);
        if (block.sampleRate > 0 && block.sampleRate <= 192000)
            m_rate = block.sampleRate;
        // Keeps the first channel of each interleaved group, since the mix is mono: L0 R0 L1 R1
        // queues L0 L1. An incomplete group at the end is left out.
        for (size_t i = 0; i + size_t(channels) <= block.samples.size(); i += size_t(channels))
            m_samples.push_back(block.samples[i]);
        // More than ten seconds waiting means nobody paces this source;
        // the oldest sound goes rather than memory.
        while (m_samples.size() > size_t(m_rate) * 10)
            m_samples.pop_front();
    }
    void read(float *out, int count, int sampleRate) override
    {
        std::lock_guard locked(m_lock);
        // Input samples consumed per output sample: 44100 into 48000 gives 0.91875, so the read
        // position runs 0, 0.91875, then 0.8375 after one sample is popped.
        const double step = double(m_rate) / std::max(sampleRate, 1);
        for (int i = 0; i < count; ++i) {
            // Interpolation needs two samples. A lone one plays as it is when the position is
            // exactly on it; otherwise it stays queued, with silence going out, until its
            // successor arrives.
            if (m_samples.size() < 2) {
                out[i] = m_samples.empty() || m_position > 0 ? 0.0f : m_samples.front();
                if (!m_samples.empty() && m_position == 0)
                    m_samples.pop_front();
                continue;
            }
            const double fraction = m_position;
            out[i] = float(m_samples[0] * (1 - fraction) + m_samples[1] * fraction);
            m_position += step;
            while (m_position >= 1 && !m_samples.empty()) {
                m_samples.pop_front();
                m_position -= 1;
            }
        }
    }

private:
    std::mutex m_lock;
    std::deque<float> m_samples;
    double m_position = 0;  // between m_samples[0] and [1]
    int m_rate = 44100;
};

}  // namespace

// The thread starts here, which works because m_thread is declared last: the lock, the maps and
// the compositor already exist when run() first touches them. It sleeps until startRunning().
EngineMixer::EngineMixer() : m_thread([this] { run(); }) {}

EngineMixer::~EngineMixer()
{
    {
        // Setting the flag under the lock keeps run() from missing the wake-up between testing its
        // condition and going to sleep. The join then lets a tick in progress finish before the
        // members go.
        std::lock_guard locked(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

QCoro::Task<> EngineMixer::attachAudio(int track, std::shared_ptr<AudioDevice> device)
{
    // A device feeds the mixer only if its object also implements SampleSource, as ToneSource
    // does. The check comes before the map is touched, so a refused device leaves the track as it
    // was; a null device clears the track.
    std::shared_ptr<SampleSource> source = std::dynamic_pointer_cast<SampleSource>(device);
    if (device && !source)
        throw std::runtime_error("this microphone cannot feed the mixer");
    std::lock_guard locked(m_lock);
    if (source)
        m_audio[track] = source;
    else
        m_audio.erase(track);
    co_return;
}

QCoro::Task<> EngineMixer::attachVideo(int track, std::shared_ptr<CaptureDevice> device)
{
    std::shared_ptr<FrameSource> source = std::dynamic_pointer_cast<FrameSource>(device);
    if (device && !source)
        throw std::runtime_error("this camera cannot feed the mixer");
    std::lock_guard locked(m_lock);
    if (source)
        m_video[track] = source;
    else
        m_video.erase(track);
    co_return;
}

QCoro::Task<AudioMixSettings> EngineMixer::audioMix()
{
    std::lock_guard locked(m_lock);
    co_return m_audioMix;
}

void EngineMixer::appendVideo(int track, QImage picture)
{
    std::lock_guard locked(m_lock);
    // A null picture clears the track, including a camera put there by attachVideo().
    if (picture.isNull()) {
        m_pushedVideo.erase(track);
        m_video.erase(track);
        return;
    }
    std::shared_ptr<FrameSource> &source = m_pushedVideo[track];
    if (!source)
        source = std::make_shared<PushedFrames>();
    // The cast holds because m_pushedVideo receives nothing but PushedFrames; keep it so. The
    // track is then pointed at this source, displacing an attached camera.
    static_cast<PushedFrames &>(*source).set(std::move(picture));
    m_video[track] = source;
}

void EngineMixer::appendAudio(int track, AudioBlock block, qint64)
{
    std::lock_guard locked(m_lock);
    std::shared_ptr<SampleSource> &source = m_pushedAudio[track];
    if (!source)
        source = std::make_shared<PushedSamples>();
    static_cast<PushedSamples &>(*source).push(block);
    m_audio[track] = source;
}

QCoro::Task<> EngineMixer::playSound(int track, std::shared_ptr<SampleSource> sound)
{
    std::lock_guard locked(m_lock);
    // Forgetting the pushed source discards its waiting samples, so a later appendAudio() starts
    // with an empty queue rather than old sound.
    m_pushedAudio.erase(track);
    if (sound)
        m_audio[track] = std::move(sound);
    else
        m_audio.erase(track);
    co_return;
}

QCoro::Task<> EngineMixer::setAudioMix(AudioMixSettings settings)
{
    // tick() relies on these bounds: the rate sizes its buffers, and its mono mix is copied into
    // one or two channels.
    if (settings.sampleRate <= 0 || settings.sampleRate > 192000 || settings.channels < 1 || settings.channels > 2)
        throw std::invalid_argument("unusable audio mix");
    std::lock_guard locked(m_lock);
    m_audioMix = settings;
    co_return;
}

QCoro::Task<VideoMixSettings> EngineMixer::videoMix()
{
    std::lock_guard locked(m_lock);
    co_return m_videoMix;
}

QCoro::Task<> EngineMixer::setVideoMix(VideoMixSettings settings)
{
    std::lock_guard locked(m_lock);
    m_videoMix = settings;
    co_return;
}

QCoro::Task<> EngineMixer::setFrameRate(double framesPerSecond)
{
    if (!std::isfinite(framesPerSecond) || framesPerSecond <= 0 || framesPerSecond > 240)
        throw std::invalid_argument("unusable frame rate");
    {
        std::lock_guard locked(m_lock);
        m_frameRate = framesPerSecond;
        // Ends the current clock, so frames count from zero at the new rate. Keeping the index
        // would make time jump: frame 300 is at 10 seconds at 30 frames a second but at 5 seconds
        // at 60.
        ++m_epoch;
    }
    m_wake.notify_all();
    co_return;
}

QCoro::Task<> EngineMixer::startRunning()
{
    {
        std::lock_guard locked(m_lock);
        // A quick stop and start may both happen before the thread looks; the new epoch still
        // makes it begin a fresh clock. Starting a mixer that already runs changes nothing.
        if (!m_running)
            ++m_epoch;
        m_running = true;
    }
    m_wake.notify_all();
    co_return;
}

QCoro::Task<> EngineMixer::stopRunning()
{
    {
        // Does not wait for the thread: a tick already under way still delivers its frame.
        std::lock_guard locked(m_lock);
        m_running = false;
    }
    m_wake.notify_all();
    co_return;
}

QCoro::Task<> EngineMixer::addOutput(std::shared_ptr<MixerOutput> output)
{
    if (!output)
        throw std::invalid_argument("no output");
    std::lock_guard locked(m_lock);
    // Adding an output again moves it to the end instead of listing it twice, which would deliver
    // every frame to it twice.
    std::erase(m_outputs, output);
    m_outputs.push_back(output);
    co_return;
}

QCoro::Task<> EngineMixer::removeOutput(std::shared_ptr<MixerOutput> output)
{
    std::lock_guard locked(m_lock);
    // A tick in progress holds its own copy of the list, so the output can still receive that
    // frame and stays alive until the tick ends.
    std::erase(m_outputs, output);
    co_return;
}

void EngineMixer::run()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock locked(m_lock);
    while (!m_quit) {
        m_wake.wait(locked, [this] { return m_quit || m_running; });
        if (m_quit)
            break;
        const std::uint64_t epoch = m_epoch;
        const double frameRate = m_frameRate;
        const Clock::time_point start = Clock::now();
        qint64 index = 0;
        while (!m_quit && m_running && m_epoch == epoch) {
            // tick() takes the same non-recursive mutex, so holding it here would deadlock.
            // Releasing it also lets settings change while a frame is made.
            locked.unlock();
            tick(index);
            locked.lock();
            // The next frame that is still ahead; frames whose time has
            // passed are dropped rather than sent late.
            ++index;
            // Reckoned from the start rather than from the previous frame, so rounding and late
            // wake-ups do not add up.
            const auto due = [&](qint64 i) {
                return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / frameRate));
            };
            const Clock::time_point now = Clock::now();
            // Skips to the latest frame already due. At 30 frames a second, if frame 0 takes 80
            // ms, frame 1 is dropped and frame 2, due at 66.7 ms, is made at once, since frame 3
            // is due only at 100 ms.
            while (due(index + 1) < now) {
                ++index;
                ++m_dropped;
            }
            m_wake.wait_until(locked, due(index), [&] { return m_quit || !m_running || m_epoch != epoch; });
        }
    }
}

void EngineMixer::tick(qint64 index)
{
    std::map<int, std::shared_ptr<FrameSource>> video;
    std::map<int, std::shared_ptr<SampleSource>> audio;
    std::vector<std::shared_ptr<MixerOutput>> outputs;
    AudioMixSettings audioMix;
    VideoMixSettings videoMix;
    double frameRate;
    {
        // Shared pointers are copied along with the maps, so sources and outputs removed during
        // the tick live until it ends, and slow ones do not hold up callers.
        std::lock_guard locked(m_lock);
        video = m_video;
        audio = m_audio;
        outputs = m_outputs;
        audioMix = m_audioMix;
        videoMix = m_videoMix;
        frameRate = m_frameRate;
    }
    const qint64 timeUs = qint64(std::llround(index * 1e6 / frameRate));

    std::map<int, QImage> frames;
    for (const auto &[track, source] : video)
        frames[track] = source->frameAt(timeUs);
    bool programmeWanted = false;
    for (const std::shared_ptr<MixerOutput> &output : outputs) {
        // An output that names a track gets that track's picture untouched; one that names none
        // gets the programme. The programme is made only if such an output takes video.
        const std::optional<int> track = output->videoTrack();
        if (!track) {
            programmeWanted = programmeWanted || output->takesVideo();
            continue;
        }
        const auto frame = frames.find(*track);
        if (frame != frames.end())
            output->acceptVideo({frame->second, timeUs});
    }
    if (programmeWanted) {
        QImage programme;
        if (videoMix.mode == VideoMixMode::composited) {
            // The pictures are moved away here, so the single-track outputs must be served before
            // this point.
            programme = m_compositor.render(std::move(frames));
        } else {
            const auto frame = frames.find(videoMix.mainTrack);
            if (frame != frames.end())
                programme = frame->second;
        }
        if (!programme.isNull())
            for (const std::shared_ptr<MixerOutput> &output : outputs)
                if (!output->videoTrack() && output->takesVideo())
                    output->acceptVideo({programme, timeUs});
    }
    ++m_made;

    // The samples that fall into this frame's time.
    const int rate = audioMix.sampleRate;
    // Rounding both edges from the index makes each block begin where the previous index's ends.
    // At 44100 samples and 29.97 frames a second, blocks hold 1471 or 1472 samples without
    // drifting.
    const qint64 first = qint64(std::llround(index * double(rate) / frameRate));
    const qint64 next = qint64(std::llround((index + 1) * double(rate) / frameRate));
    const int count = int(std::clamp<qint64>(next - first, 0, rate));
    if (count == 0)
        return;
    std::vector<float> mono(static_cast<size_t>(count), 0.0f);
    std::vector<float> trackSamples(static_cast<size_t>(count));
    for (const auto &[number, source] : audio) {
        // Read even when muted, so the source keeps pace and unmuting does not replay old sound.
        source->read(trackSamples.data(), count, rate);
        const auto found = audioMix.tracks.find(number);
        const AudioTrackMix mix = found != audioMix.tracks.end() ? found->second : AudioTrackMix{};
        if (mix.muted || audioMix.muted || !std::isfinite(mix.volume))
            continue;
        const float volume = float(std::clamp(mix.volume, 0.0, 4.0));
        for (int i = 0; i < count; ++i)
            mono[size_t(i)] += volume * trackSamples[size_t(i)];
    }
    AudioBlock block;
    block.sampleRate = rate;
    block.channels = audioMix.channels;
    block.timeUs = timeUs;
    block.samples.reserve(size_t(count * audioMix.channels));
    // Loud tracks can sum past full scale, so the limit is applied after mixing: 0.8 and 0.7
    // become 1.0. Each channel gets the same sample.
    for (float sample : mono)
        for (int c = 0; c < audioMix.channels; ++c)
            block.samples.push_back(std::clamp(sample, -1.0f, 1.0f));
    for (const std::shared_ptr<MixerOutput> &output : outputs)
        if (output->takesAudio())
            output->acceptAudio(block);
}

}  // namespace tolvex
