#include "compositor.h"

#include <QMutexLocker>
#include <QPainter>

#include <algorithm>

namespace tolvex {

namespace {

constexpr int largestSide = 8192;

bool usable(QSize size)
{
    return size.width() > 0 && size.height() > 0 && size.width() <= largestSide && size.height() <= largestSide;
}

}  // namespace

QCoro::Task<> Compositor::perform(std::function<void(Screen &)> change)
{
    {
        // A change that throws leaves what it did before the throw, as a
        // failed add does.
        QMutexLocker locked(&m_lock);
        change(*this);
    }
    co_return;
}

void Compositor::setSize(QSize size)
{
    if (usable(size))
        m_size = size;
}

void Compositor::setBackgroundColor(QColor colour)
{
    if (colour.isValid())
        m_background = colour;
}

void Compositor::addObject(std::shared_ptr<ScreenObject> object)
{
    if (!object)
        throw std::invalid_argument("no object to add to the screen");
    std::erase(m_objects, object);
    m_objects.push_back(std::move(object));
}

void Compositor::removeObject(const std::shared_ptr<ScreenObject> &object)
{
    std::erase(m_objects, object);
}

QSize Compositor::size()
{
    QMutexLocker locked(&m_lock);
    return m_size;
}

std::vector<std::shared_ptr<ScreenObject>> Compositor::objects()
{
    QMutexLocker locked(&m_lock);
    return m_objects;
}

QRect Compositor::placement(const ScreenObject &object, QSize canvas)
{
    const QMargins &m = object.margins;
    const int width = object.size.width();
    const int height = object.size.height();
    int x = 0;
    switch (object.horizontal) {
    case HorizontalAlignment::left:
        x = m.left();
        break;
    case HorizontalAlignment::centre:
        x = m.left() + (canvas.width() - m.left() - m.right() - width) / 2;
        break;
    case HorizontalAlignment::right:
        x = canvas.width() - m.right() - width;
        break;
    }
    int y = 0;
    switch (object.vertical) {
    case VerticalAlignment::top:
        y = m.top();
        break;
    case VerticalAlignment::middle:
        y = m.top() + (canvas.height() - m.top() - m.bottom() - height) / 2;
        break;
    case VerticalAlignment::bottom:
        y = canvas.height() - m.bottom() - height;
        break;
    }
    return QRect(x, y, width, height);
}

QImage Compositor::render(const std::map<int, QImage> &tracks)
{
    QMutexLocker locked(&m_lock);
    QImage canvas(m_size, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        return canvas;
    canvas.fill(m_background);
    for (const std::shared_ptr<ScreenObject> &object : m_objects) {
        if (const auto *image = dynamic_cast<const ImageObject *>(object.get())) {
            drawOn(canvas, *object, image->picture);
        } else if (const auto *video = dynamic_cast<const VideoObject *>(object.get())) {
            const auto frame = tracks.find(video->track);
            if (frame != tracks.end())
                drawOn(canvas, *object, frame->second);
        }
    }
    return canvas;
}

void Compositor::drawOn(QImage &canvas, const ScreenObject &object, const QImage &picture)
{
    if (picture.isNull() || !usable(object.size))
        return;
    const QRect box = placement(object, canvas.size());
    const QRect visible = box.intersected(canvas.rect());
    if (visible.isEmpty())
        return;
    QRectF target = box;
    QRectF source = picture.rect();
    const double pictureAspect = double(picture.width()) / picture.height();
    const double boxAspect = double(box.width()) / box.height();
    if (object.scaling == Scaling::aspectFit) {
        QSizeF fitted = box.size();
        if (pictureAspect > boxAspect)
            fitted.setHeight(box.width() / pictureAspect);
        else
            fitted.setWidth(box.height() * pictureAspect);
        target = QRectF(box.x() + (box.width() - fitted.width()) / 2, box.y() + (box.height() - fitted.height()) / 2,
                        fitted.width(), fitted.height());
    } else if (object.scaling == Scaling::aspectFill) {
        QSizeF cropped = picture.size();
        if (pictureAspect > boxAspect)
            cropped.setWidth(picture.height() * boxAspect);
        else
            cropped.setHeight(picture.width() / boxAspect);
        source = QRectF((picture.width() - cropped.width()) / 2, (picture.height() - cropped.height()) / 2,
                        cropped.width(), cropped.height());
    }
    QPainter painter(&canvas);
    painter.setClipRect(visible);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, picture, source);
}

}  // namespace tolvex
