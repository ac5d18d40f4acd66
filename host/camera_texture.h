#pragma once

#include "media_library.h"

#include "texture_registry.h"

#include <QImage>
#include <QMutex>

#include <functional>

namespace tolvex {

// The camera preview's texture: a mixer output of video track 0 that keeps
// only the newest frame for the app's view. Frames arrive on the mixer's
// delivery threads and are read on the main thread, so `lock` guards the
// frame and the two flags; the frame notice runs outside it.
class CameraTexture : public Texture, public MixerOutput {
public:
    using FrameNotice = std::function<void(int width, int height, bool composited)>;

    // Install before the texture is added to the mixer.
    void setOnFrame(FrameNotice onFrame) { m_onFrame = std::move(onFrame); }

    std::optional<int> videoTrack() const override { return 0; }
    bool takesAudio() const override { return false; }
    void acceptVideo(const VideoFrame &frame) override { accept(frame.picture, false); }

    // Offers one frame; ignored once the preview has stopped or when it is
    // not the kind of frame this texture shows.
    void accept(const QImage &picture, bool composited);
    QImage copyFrame() override;

    // The preview stopped: later frames are ignored and the frame is dropped.
    void deactivate();
    // Whether the texture is active and shows `composited` frames.
    bool shows(bool composited);

private:
    FrameNotice m_onFrame;
    QMutex m_lock;
    QImage m_picture;
    bool m_active = true;
    bool m_composited = false;
};

}  // namespace tolvex
