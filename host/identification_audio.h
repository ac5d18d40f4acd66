#pragma once

#include "media_library.h"

#include <QByteArray>

#include <atomic>
#include <optional>
#include <vector>

namespace tolvex {

// The identification's sound: mono 32-bit float samples at 44,100 a second.
inline constexpr int identificationRate = 44100;
inline constexpr int identificationBlock = 1024;
inline constexpr qint64 identificationMaxBytes = 21'168'000;  // 120 s

// The samples in `bytes`, or none when the count is 0, not whole samples,
// above 120 s, or a sample is not finite or beyond ±1.
std::optional<std::vector<float>> identificationSamples(const QByteArray &bytes);

// Frames played for `samples` samples: whole blocks, then two blocks of
// silence so the tail is heard before the microphone opens again.
qint64 identificationFrames(qint64 samples);

// The identification as the mixer plays it: `samples`, then silence up to
// `frames` in all, read in whatever pieces the mixer asks for at its mix's
// rate. Every sample follows the one before it however late or early a
// frame is made, so no element of the callsign is cut or stretched.
class IdentificationSound : public SampleSource {
public:
    IdentificationSound(std::vector<float> samples, qint64 frames);

    void read(float *out, int count, int sampleRate) override;
    // Every frame, the silent tail included, has been read into the mix.
    bool finished() const { return m_finished.load(); }

private:
    std::vector<float> m_samples;
    qint64 m_frames;
    double m_position = 0;  // in frames at the identification's own rate
    std::atomic<bool> m_finished{false};
};

// The push-to-talk click as a complete 16-bit mono WAV file of 7,982 bytes:
// 90 ms at 1,320 Hz ("on") or 880 Hz ("off") with 5 ms ramps, half scale.
QByteArray clickWave(bool on);

}  // namespace tolvex
