#pragma once

#include "clip_source.h"
#include "media_library.h"

#include <QImage>
#include <QString>

#include <memory>
#include <vector>

namespace tolvex {

// Plays one video file into the programme: its pictures as 32-bit frames
// on video track 1, paced by their presentation times, turned upright when
// the file says the camera was held on its side; its sound as 44,100 Hz mono
// float on audio track 2, at most a tenth of a second ahead. Looping passes
// read the file again from its start while the sample clock carries on.
class ClipPlayer : public ClipSource {
public:
    static constexpr int videoTrack = 1;
    static constexpr int audioTrack = 2;
    static constexpr int sampleRate = 44100;

    // Opens the file to learn its tracks; fails with unreadableMedia when it
    // is no video file this player reads (or has no video track).
    ClipPlayer(QString path, std::shared_ptr<Mixer> mixer, std::shared_ptr<ClipSampleClock> clock, bool loop,
               std::shared_ptr<ClipPacer> pacer);

    void run(std::stop_token stop) override;

    // Clockwise quarter turns that make the file's pictures upright (0 to 3).
    int quarterTurns() const { return m_quarterTurns; }

private:
    class Pass;
    void playOnce(std::stop_token stop);
    // A picture from `pool`'s buffers of that size (a new pool when the size
    // changed); one still held by the mixer is not reused.
    QImage pooled(QSize size);

    QString m_path;
    std::shared_ptr<Mixer> m_mixer;
    std::shared_ptr<ClipSampleClock> m_clock;
    bool m_loop;
    std::shared_ptr<ClipPacer> m_pacer;
    bool m_hasAudio = false;
    int m_quarterTurns = 0;
    QSize m_poolSize;
    std::vector<QImage> m_pool;
};

// Turns `source` clockwise by `quarterTurns` quarter turns into `target`,
// whose size must be the turned size; writes into `target`'s pixels even
// while they are shared with a pool.
void turnPicture(const QImage &source, int quarterTurns, QImage &target);

}  // namespace tolvex
