#pragma once

#include "media_library.h"

namespace tolvex {

// The operator's default PulseAudio sink, for the push-to-talk clicks. Each
// sound gets a playback stream of its own on a thread of its own, so a
// click never waits for the main thread and a newer click can cut it short.
class PulseAudioOutput : public LocalAudioOutput {
public:
    // Plays 16-bit PCM WAV files; anything else fails.
    std::shared_ptr<AudioPlayer> play(const QByteArray &wav, double volume) override;
};

}  // namespace tolvex
