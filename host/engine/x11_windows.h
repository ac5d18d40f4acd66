#pragma once

#include "clip_source.h"
#include "media_library.h"

#include <QSize>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

struct xcb_connection_t;

namespace tolvex {

inline constexpr char windowCapturePrefix[] = "tolvex-capture:window:";

// The window number of a capture path: the prefix, a decimal unsigned 32-bit
// number, then optionally ":" and a title that is not read.
std::optional<quint32> windowID(const QString &path);

// The size a window of w x h pixels is captured at: scaled (up or down) to
// fit 1280x720, each side even and at least 2.
QSize captureOutputSize(qint64 width, qint64 height);

// One connection to the X11 display named by DISPLAY, for listing and
// picking windows. Without an X11 display (a Wayland session, a console)
// it is not connected and lists nothing.
class X11Display {
public:
    X11Display();
    ~X11Display();
    X11Display(const X11Display &) = delete;
    X11Display &operator=(const X11Display &) = delete;

    bool connected() const { return m_connection != nullptr; }

    // The windows of other programs that can be captured, as maps "id",
    // "title", "app": mapped, titled, at least 64x64, not override-redirect.
    QVariantList windows();

    // What picking needs to look at between two polls.
    bool leftButtonDown();
    // The process of the active window, when the window manager names one.
    std::optional<quint32> activeWindowProcess();
    // The description of the topmost window of another program under the
    // pointer, or of the topmost window of `process`; none when there is none.
    std::optional<QVariantMap> windowUnderPointer();
    std::optional<QVariantMap> windowOfProcess(quint32 process);

private:
    struct Client;
    std::vector<quint32> clientsTopFirst();
    std::optional<Client> describe(quint32 window);

    xcb_connection_t *m_connection = nullptr;
    quint32 m_root = 0;
};

// Captures one window into the programme's video track 1 until the window
// goes (captureFailed) or the capture is stopped: Composite keeps the
// window's picture even when covered, SHM brings it over without a copy
// through the socket, XFixes adds the pointer. At most 30 pictures a second,
// at the size fitting 1280x720 computed once at the start.
class WindowCapturePlayer : public ClipSource {
public:
    WindowCapturePlayer(quint32 windowID, std::shared_ptr<Mixer> mixer, std::shared_ptr<ClipPacer> pacer);
    void run(std::stop_token stop) override;

private:
    quint32 m_window;
    std::shared_ptr<Mixer> m_mixer;
    std::shared_ptr<ClipPacer> m_pacer;
};

}  // namespace tolvex
