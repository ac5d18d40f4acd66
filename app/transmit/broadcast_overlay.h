#pragma once

#include "foundation/overlay_styles.h"

#include <QByteArray>
#include <QColor>
#include <QCoroTask>
#include <QPointF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

class SharedCompletion;

inline constexpr int overlayWidth = 1280;
inline constexpr int overlayHeight = 720;

// What the programme shows on top of the camera, or instead of it.
struct OverlayContent {
    QString callsign;
    std::optional<QByteArray> slide;  // PNG bytes
    bool camera = true;
    bool cameraPip = false;
    QString cwText;
    bool hidePip = false;
    QString latency;
    QString message;
    std::optional<CallsignStyle> style;
};

// The 1280 x 720 picture the host lays over the programme, PNG encoded with
// transparency. Throws StateError "Could not render broadcast overlay." when
// encoding gives nothing.
QByteArray renderBroadcastOverlay(const OverlayContent &content);
QCoro::Task<QByteArray> broadcastOverlay(OverlayContent content);

// Top-left corner of a callsign text of `size` in `corner`, 32 pixels in.
QPointF callsignOffset(CallsignCorner corner, QSizeF size);

// The laid-out size of an overlay text, as the overlay draws it.
QSizeF overlayTextSize(const QString &text, double fontSize, bool center = false);

// Largest picture a slide may decode to; larger ones are refused.
inline constexpr qint64 slidePixelLimit = 50'000'000;

// A slide picture decoded on a worker thread (EXIF orientation applied,
// reduced to fit the programme), as PNG. Throws FormatError "Could not
// decode slideshow image." for anything the codec cannot read, or a picture
// beyond the pixel limit.
QCoro::Task<QByteArray> normalizeSlideshowImage(QByteArray bytes);
// The same work on the calling thread, for the worker.
QByteArray normalizeSlideshowImageNow(const QByteArray &bytes);

// Re-renders and pushes the overlay while a transmission runs: at most one
// render and push at a time, and any number of requests during one of them
// collapse into one more.
class OverlayUpdates {
public:
    using Render = std::function<QCoro::Task<QByteArray>()>;
    using Send = std::function<QCoro::Task<>(QByteArray png)>;
    using IsActive = std::function<bool()>;
    using OnFailure = std::function<QCoro::Task<>()>;

    OverlayUpdates(Render render, Send send, IsActive isActive, OnFailure onFailure);
    ~OverlayUpdates();

    QCoro::Task<> update();
    // Drops the render under way and any owed one.
    void invalidate();
    bool isRunning() const { return m_running != nullptr; }

private:
    QCoro::Task<> drain(std::shared_ptr<SharedCompletion> running, std::shared_ptr<bool> alive);

    Render m_render;
    Send m_send;
    IsActive m_isActive;
    OnFailure m_onFailure;
    std::shared_ptr<SharedCompletion> m_running;
    bool m_dirty = false;
    int m_generation = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
