#pragma once

#include "media_library.h"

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
    // newest frame of each video track.
    QImage render(const std::map<int, QImage> &tracks);
    QSize size();
    // The stacked objects, bottom first.
    std::vector<std::shared_ptr<ScreenObject>> objects();

    // Where an object of `box` size lands on a canvas of `canvas` size,
    // before clipping.
    static QRect placement(const ScreenObject &object, QSize canvas);

private:
    void drawOn(QImage &canvas, const ScreenObject &object, const QImage &picture);

    QMutex m_lock;
    QSize m_size{1280, 720};
    QColor m_background = Qt::black;
    std::vector<std::shared_ptr<ScreenObject>> m_objects;
};

}  // namespace tolvex
