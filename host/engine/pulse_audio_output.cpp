/*
 * Plays a WAV file held in memory through PulseAudio. The bytes are parsed and scaled on the
 * caller's thread, then handed with an open stream to a player whose own thread writes them out.
 * The player owns the stream, and destroying it stops the sound.
 */
#include "pulse_audio_output.h"

#include <QtEndian>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvex {

namespace {

struct Wave {
    int rate = 0;
    int channels = 0;
    std::vector<qint16> samples;
};

// Reads the chunks of a RIFF/WAVE file, checking every length against
// what is left of the bytes.
Wave readWave(const QByteArray &bytes)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    if (size < 12 || bytes.left(4) != "RIFF" || bytes.mid(8, 4) != "WAVE")
        throw std::runtime_error("not a WAV file");
    Wave wave;
    bool format = false;
    for (qsizetype at = 12; at + 8 <= size;) {
        const QByteArray id = bytes.mid(at, 4);
        const quint32 length = qFromLittleEndian<quint32>(data + at + 4);
        at += 8;
        // Compared with the bytes left, which cannot overflow the way adding the length to the
        // position might.
        if (length > quint64(size - at))
            throw std::runtime_error("a WAV chunk runs past the file");
        // The format must come before the data; a data chunk met earlier is skipped.
        if (id == "fmt " && length >= 16) {
            if (qFromLittleEndian<quint16>(data + at) != 1 || qFromLittleEndian<quint16>(data + at + 14) != 16)
                throw std::runtime_error("only 16-bit PCM WAV files play");
            wave.channels = qFromLittleEndian<quint16>(data + at + 2);
            wave.rate = int(qFromLittleEndian<quint32>(data + at + 4));
            format = true;
        } else if (id == "data" && format) {
            wave.samples.resize(length / 2);
            for (size_t i = 0; i < wave.samples.size(); ++i)
                wave.samples[i] = qFromLittleEndian<qint16>(data + at + 2 * i);
        }
        // Chunks are padded to an even length: one of 5 bytes advances by 6.
        at += length + (length & 1);
    }
    if (!format || wave.channels < 1 || wave.channels > 8 || wave.rate < 1000 || wave.rate > 192000)
        throw std::runtime_error("the WAV file has no usable format");
    return wave;
}

class PulsePlayer : public AudioPlayer {
public:
    // m_thread is declared last, so the stream and the stop flag are ready before play() runs. The
    // thread keeps its own samples.
    PulsePlayer(pa_simple *stream, std::vector<qint16> samples)
        : m_stream(stream), m_thread([this, samples = std::move(samples)] { play(samples); })
    {
    }
    ~PulsePlayer() override
    {
        // The order matters: the flag ends the loop, the join waits for the thread's last use of
        // the stream, and only then is it freed.
        stop();
        m_thread.join();
        pa_simple_free(m_stream);
    }
    void stop() override { m_stop = true; }

private:
    void play(const std::vector<qint16> &samples)
    {
        // Written in small pieces so a stop is heard within 10 ms.
        constexpr size_t piece = 441;
        for (size_t at = 0; at < samples.size() && !m_stop; at += piece) {
            const size_t count = std::min(piece, samples.size() - at);
            if (pa_simple_write(m_stream, samples.data() + at, count * 2, nullptr) < 0)
                return;
        }
        // A flush throws away sound still queued, while a drain waits until it has been heard.
        if (m_stop)
            pa_simple_flush(m_stream, nullptr);
        else
            pa_simple_drain(m_stream, nullptr);
    }

    pa_simple *m_stream;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

std::shared_ptr<AudioPlayer> PulseAudioOutput::play(const QByteArray &wav, double volume)
{
    Wave wave = readWave(wav);
    // A gain of at most 1 keeps each scaled sample within 16 bits: at 0.5, -32768 becomes -16384.
    // A volume that is not finite plays silence.
    const double gain = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 0.0;
    for (qint16 &sample : wave.samples)
        sample = qint16(std::lround(sample * gain));
    pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(wave.rate), uint8_t(wave.channels)};
    int error = 0;
    pa_simple *stream =
        pa_simple_new(nullptr, "TOLVEX", PA_STREAM_PLAYBACK, nullptr, "click", &spec, nullptr, nullptr, &error);
    // No stream gives a null player, whereas bad WAV bytes have already thrown.
    if (!stream)
        return nullptr;
    return std::make_shared<PulsePlayer>(stream, std::move(wave.samples));
}

}  // namespace tolvex
