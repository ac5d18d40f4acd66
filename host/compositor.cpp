/*
 * Draws the screen's objects, in list order, into one picture per render call. Changes go through
 * perform, which shares a lock with render, so a frame shows a change either wholly or not at all.
 * Render collects what can be drawn, skips whatever an opaque object hides, then either takes over
 * a camera frame as the canvas or prepares one of its own, and draws the rest on top. What is
 * known about each picture's transparency is cached between frames to keep this cheap.
 */
#include "compositor.h"

#include <QMutexLocker>
#include <QPainter>

#include <algorithm>

namespace tolvex {

namespace {

constexpr int largestSide = 8192;

// Each side must be from 1 to 8192. Ruling out zero also protects targetOf, which divides by the
// box height.
bool usable(QSize size)
{
    return size.width() > 0 && size.height() > 0 && size.width() <= largestSide && size.height() <= largestSide;
}

}  // namespace

// The setters and the add and remove functions take no lock themselves; they count on running
// inside this call.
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
    // Adding an object that is already listed moves it to the end, which puts it on top of the
    // others.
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

// Margins shift a centred object rather than merely bounding it: on a canvas 1280 wide, a left
// margin of 20, no right margin and an object 200 wide give x = 20 + (1280 - 20 - 200) / 2 = 550.
// The result may lie partly or wholly outside the canvas; drawOn clips it.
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

QImage Compositor::render(std::map<int, QImage> tracks)
{
    QMutexLocker locked(&m_lock);
    if (!usable(m_size))
        return QImage();
    struct Drawn {
        const ScreenObject *object;
        // Points into the object or into `tracks`, so two video objects on the same track share
        // one pointer.
        QImage *picture;
        bool still;
    };
    std::vector<Drawn> drawn;
    drawn.reserve(m_objects.size());
    for (const std::shared_ptr<ScreenObject> &object : m_objects) {
        QImage *picture = nullptr;
        bool still = false;
        if (auto *image = dynamic_cast<ImageObject *>(object.get())) {
            if (image->redraw)
                image->picture = image->redraw();
            picture = &image->picture;
            still = true;
        } else if (const auto *video = dynamic_cast<const VideoObject *>(object.get())) {
            const auto frame = tracks.find(video->track);
            if (frame != tracks.end())
                picture = &frame->second;
        }
        // An object whose track has no frame this time is left out of this render but stays in the
        // list.
        if (picture && !picture->isNull() && usable(object->size))
            drawn.push_back({object.get(), picture, still});
    }
    // What lies under an opaque object that fills the canvas is never seen.
    size_t first = 0;
    bool covered = false;
    const QRectF whole(QRect(QPoint(0, 0), m_size));
    // Searches from the top down, so the highest covering object wins: if that is index 1 of
    // three, index 0 is never drawn. An empty list ends the loop before any access.
    for (size_t i = drawn.size(); i-- > 0 && !covered;) {
        if (!coverageOf(*drawn[i].picture, drawn[i].still).opaque)
            continue;
        const QRect box = placement(*drawn[i].object, m_size);
        if (!box.contains(QRect(QPoint(0, 0), m_size)))
            continue;
        QRectF source;
        // A box that fills the canvas is not enough, as aspectFit can leave bars: a 4:3 picture in
        // a 1280 by 720 box lands 960 wide, with 160 uncovered on either side.
        if (targetOf(*drawn[i].object, *drawn[i].picture, m_size, &source).contains(whole)) {
            first = i;
            covered = true;
        }
    }
    // A camera frame that lands pixel for pixel on the whole canvas is taken
    // as the canvas rather than copied onto it; it is ours alone once moved
    // out of `tracks`, unless its source or another output still holds it.
    bool adopted = false;
    if (covered && !drawn[first].still) {
        QImage &frame = *drawn[first].picture;
        QRectF source;
        const bool exact = frame.size() == m_size && frame.format() == QImage::Format_RGB32 &&
                           targetOf(*drawn[first].object, frame, m_size, &source) == whole &&
                           source == QRectF(frame.rect());
        // Another object higher up may show the same track; moving the frame away would take its
        // picture from it.
        const bool shownAgain = std::any_of(drawn.begin() + long(first) + 1, drawn.end(),
                                            [&](const Drawn &d) { return d.picture == &frame; });
        if (exact && !shownAgain) {
            m_canvas = std::move(frame);
            ++first;
            adopted = true;
        }
    }
    if (!adopted) {
        // The picture returned last time shares its pixels with the canvas. While someone still
        // holds it, a new canvas is made, since painting on a shared one would first copy pixels
        // that are about to be replaced. An adopted RGB32 frame also fails the format check and is
        // not reused.
        if (m_canvas.size() != m_size || m_canvas.format() != QImage::Format_ARGB32_Premultiplied ||
            !m_canvas.isDetached())
            m_canvas = QImage(m_size, QImage::Format_ARGB32_Premultiplied);
        if (m_canvas.isNull())
            return m_canvas;
        // With a covering object the first drawing step overwrites every pixel, so old contents
        // need no clearing.
        if (!covered)
            m_canvas.fill(m_background);
    }
    for (size_t i = first; i < drawn.size(); ++i)
        drawOn(m_canvas, *drawn[i].object, *drawn[i].picture, drawn[i].still);
    // Forget pictures that are no longer shown.
    std::erase_if(m_coverage, [&](const auto &entry) {
        return std::none_of(drawn.begin(), drawn.end(),
                            [&](const Drawn &d) { return d.picture->cacheKey() == entry.first; });
    });
    return m_canvas;
}

// Entries are found by the cache key, which changes when a picture's pixels are modified, so an
// altered still is measured afresh.
const Compositor::Coverage &Compositor::coverageOf(const QImage &picture, bool readPixels)
{
    const qint64 key = picture.cacheKey();
    const auto found = m_coverage.find(key);
    if (found != m_coverage.end())
        return found->second;
    Coverage coverage;
    coverage.key = key;
    // Without reading pixels, a picture with an alpha channel counts as not opaque and as having
    // content everywhere, which costs some drawing but never hides anything.
    if (!picture.hasAlphaChannel() || !readPixels) {
        coverage.opaque = !picture.hasAlphaChannel();
        coverage.content = picture.rect();
    } else {
        // Read once per still picture; a video frame is new every frame and
        // is taken as its format says.
        const QImage argb = picture.format() == QImage::Format_ARGB32_Premultiplied ||
                                    picture.format() == QImage::Format_ARGB32
                                ? picture
                                : picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        bool opaque = true;
        int left = argb.width();
        int right = -1;
        int top = argb.height();
        int bottom = -1;
        for (int y = 0; y < argb.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
            int lineLeft = -1;
            int lineRight = -1;
            for (int x = 0; x < argb.width(); ++x) {
                const int alpha = qAlpha(line[x]);
                opaque = opaque && alpha == 255;
                if (alpha != 0) {
                    if (lineLeft < 0)
                        lineLeft = x;
                    lineRight = x;
                }
            }
            if (lineLeft >= 0) {
                left = std::min(left, lineLeft);
                right = std::max(right, lineRight);
                top = std::min(top, y);
                // Rows are visited downwards, so the latest row with a visible pixel is the
                // lowest.
                bottom = y;
            }
        }
        coverage.opaque = opaque;
        // Both corners are inclusive: visible columns 3 to 5 on row 2 alone give a rectangle 3
        // wide and 1 high. If no pixel was visible, right is still -1 and the content is empty.
        coverage.content = right >= 0 ? QRect(QPoint(left, top), QPoint(right, bottom)) : QRect();
    }
    return m_coverage.emplace(key, coverage).first->second;
}

// Gives where the picture lands and, through `source`, which part of it is used. For a 1920 by
// 1080 picture in a 400 by 400 box, aspectFit shows all of it 225 high, 87.5 below the box's top;
// aspectFill fills the box from the middle 1080 columns, starting at 420. Any other scaling
// stretches the whole picture. Neither picture nor box may have a zero height.
QRectF Compositor::targetOf(const ScreenObject &object, const QImage &picture, QSize canvas, QRectF *source) const
{
    const QRect box = placement(object, canvas);
    QRectF target = box;
    *source = picture.rect();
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
        *source = QRectF((picture.width() - cropped.width()) / 2, (picture.height() - cropped.height()) / 2,
                         cropped.width(), cropped.height());
    }
    return target;
}

void Compositor::drawOn(QImage &canvas, const ScreenObject &object, const QImage &picture, bool still)
{
    if (picture.isNull() || !usable(object.size))
        return;
    const QRect box = placement(object, canvas.size());
    QRect visible = box.intersected(canvas.rect());
    if (visible.isEmpty())
        return;
    QRectF source;
    const QRectF target = targetOf(object, picture, canvas.size(), &source);
    const Coverage &coverage = coverageOf(picture, still);
    // Only the part of the picture that is not fully transparent changes
    // the canvas; a pixel's slack on each side covers the rounding.
    const QRectF content = QRectF(coverage.content).intersected(source);
    // Also true when aspectFill crops away all the visible pixels.
    if (content.isEmpty())
        return;
    // Carries the content from picture to canvas coordinates: with a picture 200 wide shown 100
    // wide at x = 50, content starting at column 40 lands at 50 + 40 * 0.5 = 70.
    const double scaleX = target.width() / source.width();
    const double scaleY = target.height() / source.height();
    const QRectF landed(target.x() + (content.x() - source.x()) * scaleX,
                        target.y() + (content.y() - source.y()) * scaleY, content.width() * scaleX,
                        content.height() * scaleY);
    visible = visible.intersected(landed.toAlignedRect().adjusted(-1, -1, 1, 1));
    if (visible.isEmpty())
        return;
    QPainter painter(&canvas);
    // The clip narrows the work while the full target and source are still passed below, so the
    // scaling stays the same.
    painter.setClipRect(visible);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // An opaque picture simply replaces what is beneath it; others keep the painter's default
    // blending.
    if (coverage.opaque)
        painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(target, picture, source);
}

}  // namespace tolvex
