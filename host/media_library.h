#pragma once

namespace tolvex {

// The roles of the capture, mixing and publishing library that the
// publisher's state refers to. The engine gives each its body; the dispatch
// only needs to know whether one is there (and to stop a player).
class Mixer {
public:
    virtual ~Mixer() = default;
};

class RtmpSession {
public:
    virtual ~RtmpSession() = default;
};

// A still picture on the composed programme.
class ImageObject {
public:
    virtual ~ImageObject() = default;
};

// One mixer video track shown on the composed programme.
class VideoObject {
public:
    virtual ~VideoObject() = default;
};

// A camera as the capture side knows it.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
};

// Plays one short sound on the local audio output.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    virtual void stop() = 0;
};

class CameraTexture;
class SpectrumTap;
class ClipSampleClock;

}  // namespace tolvex
