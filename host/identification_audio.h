#pragma once

#include <QByteArray>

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

// The push-to-talk click as a complete 16-bit mono WAV file of 7,982 bytes:
// 90 ms at 1,320 Hz ("on") or 880 Hz ("off") with 5 ms ramps, half scale.
QByteArray clickWave(bool on);

}  // namespace tolvex
