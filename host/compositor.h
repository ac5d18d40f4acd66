#pragma once

#include "media_library.h"

#include <QImage>
#include <QMutex>

#include <map>
#include <vector>

namespace tolvex {

// The compositing screen: stacked image and video objects drawn onto one
// canvas. Changes and drawing take the same lock, so `perform` runs a change
// whole between two frames; that lock is the compositing executor.
class Compositor : public Screen {
public:
    QCoro::Task<> perform(std::function<void(Screen &)> change) override;

    void setSize(QSize size) override;
    void setBackgroundColor(QColor colour) override;
    // Adding an object that is already on the screen moves it to the top.
    void addObject(std::shared_ptr<ScreenObject> object) override;
    void removeObject(const std::shared_ptr<ScreenObject> &object) override;

    // The canvas with every object drawn, bottom first; `tracks` holds the
    // newest frame of each video track. A frame that fills the canvas
    // exactly under everything else becomes the canvas itself, so hand the
    // frames over when they are not needed afterwards.
    QImage render(std::map<int, QImage> tracks);
    QSize size();
    // The stacked objects, bottom first.
    std::vector<std::shared_ptr<ScreenObject>> objects();

    // Where an object of `box` size lands on a canvas of `canvas` size,
    // before clipping.
    static QRect placement(const ScreenObject &object, QSize canvas);

private:
    // What a picture's pixels say about drawing it: fully opaque pictures
    // replace what lies under them, and only the part that is not fully
    // transparent needs blending.
    struct Coverage {
        qint64 key = 0;
        bool opaque = false;
        QRect content;  // in the picture's own pixels
    };

    const Coverage &coverageOf(const QImage &picture, bool readPixels);
    QRectF targetOf(const ScreenObject &object, const QImage &picture, QSize canvas, QRectF *source) const;
    void drawOn(QImage &canvas, const ScreenObject &object, const QImage &picture, bool still);

    // The canvas is drawn again in place once the frame before it is no
    // longer held by anyone, so no picture buffer is made per frame.
    QImage m_canvas;
    std::map<qint64, Coverage> m_coverage;  // by the picture's cache key

    QMutex m_lock;
    QSize m_size{1280, 720};
    QColor m_background = Qt::black;
    std::vector<std::shared_ptr<ScreenObject>> m_objects;
};

}  // namespace tolvex
