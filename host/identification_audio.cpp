/*
 * Checks and plays an identification sound, and builds the short click waves. Raw bytes become
 * samples only if all of them are valid; the sound then plays them once, followed by silence up to
 * a given number of frames, and raises a flag at the end.
 */
#include "identification_audio.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tolvex {

// All or nothing: one value that is not finite or lies outside -1 to 1 rejects the whole input.
std::optional<std::vector<float>> identificationSamples(const QByteArray &bytes)
{
    if (bytes.isEmpty() || bytes.size() % 4 != 0 || bytes.size() > identificationMaxBytes)
        return std::nullopt;
    std::vector<float> samples(size_t(bytes.size() / 4));
    std::memcpy(samples.data(), bytes.constData(), size_t(bytes.size()));
    for (const float sample : samples)
        if (!std::isfinite(sample) || std::fabs(sample) > 1.0f)
            return std::nullopt;
    return samples;
}

// Rounds up to whole blocks and adds two more: one sample beyond a block gives four blocks, and no
// samples give two.
qint64 identificationFrames(qint64 samples)
{
    const qint64 blocks = (samples + identificationBlock - 1) / identificationBlock;
    return blocks * identificationBlock + 2 * identificationBlock;
}

IdentificationSound::IdentificationSound(std::vector<float> samples, qint64 frames)
    : m_samples(std::move(samples)), m_frames(std::max<qint64>(frames, 0))
{
}

void IdentificationSound::read(float *out, int count, int sampleRate)
{
    const auto at = [this](qint64 frame) {
        return frame >= 0 && frame < qint64(m_samples.size()) ? m_samples[size_t(frame)] : 0.0f;
    };
    // A mix at another rate (DVB's 48,000 Hz) takes the tone by linear
    // interpolation; at 44,100 Hz every step is one whole sample.
    const double step = double(identificationRate) / std::max(sampleRate, 1);
    for (int i = 0; i < count; ++i) {
        if (m_position >= double(m_frames)) {
            out[i] = 0.0f;
            continue;
        }
        const auto whole = qint64(m_position);
        const double fraction = m_position - double(whole);
        out[i] = fraction == 0 ? at(whole) : float(at(whole) * (1 - fraction) + at(whole + 1) * fraction);
        m_position += step;
    }
    if (m_position >= double(m_frames))
        m_finished.store(true);
}

// A mono 16-bit WAV of 3969 samples, 0.09 seconds: 44 bytes of header and 7938 of data.
QByteArray clickWave(bool on)
{
    constexpr int count = 3969;
    constexpr int dataSize = count * 2;
    const double frequency = on ? 1320.0 : 880.0;
    QByteArray wave;
    wave.reserve(44 + dataSize);
    const auto put32 = [&wave](quint32 value) {
        char bytes[4];
        qToLittleEndian(value, bytes);
        wave.append(bytes, 4);
    };
    const auto put16 = [&wave](quint16 value) {
        char bytes[2];
        qToLittleEndian(value, bytes);
        wave.append(bytes, 2);
    };
    wave.append("RIFF");
    put32(36 + dataSize);
    wave.append("WAVEfmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(44100);
    put32(88200);
    put16(2);
    put16(16);
    wave.append("data");
    put32(dataSize);
    for (int i = 0; i < count; ++i) {
        // Fades in and out over 220 samples, about 5 ms, as a sudden edge would crackle; sample
        // 110 is at half strength.
        const double envelope = std::min({1.0, i / 220.0, (count - i) / 220.0});
        const double value = std::sin(2 * std::numbers::pi * frequency * i / 44100) * envelope * 16383;
        put16(quint16(qint16(std::trunc(value))));
    }
    return wave;
}

}  // namespace tolvex
