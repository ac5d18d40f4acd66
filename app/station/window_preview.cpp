/*
 * Keeps the chosen window and remembers that stop() was called; no frames are produced.
 */
#include "window_preview.h"

namespace tolvex {

WindowPreview::WindowPreview(CaptureWindow window, FrameHandler onFrame)
    : m_window(std::move(window)), m_onFrame(std::move(onFrame))
{
}

void WindowPreview::start() {}

void WindowPreview::stop() { m_stopped = true; }

}  // namespace tolvex
