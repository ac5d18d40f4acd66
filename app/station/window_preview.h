#pragma once

#include "transmit/capture_window.h"

#include <QByteArray>

#include <functional>

namespace tolvex {

// The screen's preview of a chosen window for the camera monitor, while the
// window waits to go on the air. This system captures a window only into
// the programme, so the preview delivers no frames and the monitor keeps
// its placeholder.
class WindowPreview {
public:
    using FrameHandler = std::function<void(QByteArray encodedFrame)>;

    WindowPreview(CaptureWindow window, FrameHandler onFrame);

    void start();
    void stop();

    const CaptureWindow &window() const { return m_window; }
    bool stopped() const { return m_stopped; }

private:
    CaptureWindow m_window;
    FrameHandler m_onFrame;
    bool m_stopped = false;
};

}  // namespace tolvex
