/*
 * Draws the broadcast overlay as a PNG, prepares slideshow pictures, and schedules overlay
 * updates. Rendering paints the background, the slide and then the texts, which OverlayText lays
 * out and measures before they are placed. Slideshow pictures are decoded, checked and shrunk on a
 * worker thread. OverlayUpdates runs one drain() at a time, which renders and sends while updates
 * are pending; a dirty flag merges requests and a generation number discards outdated results.
 */
#include "broadcast_overlay.h"

#include "foundation/completion.h"
#include "foundation/errors.h"

#include <QBuffer>
#include <QFont>
#include <QFutureWatcher>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTextLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Qt::StringLiterals;

namespace tolvex {

namespace {

constexpr double _wrapWidth = 1200.0;
constexpr double _shadowBlur = 6.0;
constexpr int _margin = 32;
// Decoding stops here: a picture this large in memory is refused.
constexpr int _allocationLimitMb = 512;

const QColor _cwYellow = QColor::fromRgba(0xFFFFEB3B);
const QColor _white = QColor::fromRgba(0xFFFFFFFF);

// One overlay text, laid out: bold monospace, wrapped at 1,200 pixels.
class OverlayText {
public:
    // Lays the text out at once, so that width() and height() are known before painting; a
    // different size needs a new object. The font size is in pixels and becomes points by 72/96:
    // 36 pixels are 27 points.
    OverlayText(const QString &text, QColor color, double fontSize, bool center)
        : m_color(color), m_center(center)
    {
        QFont font(u"monospace"_s);
        font.setStyleHint(QFont::Monospace);
        font.setWeight(QFont::Bold);
        // Pixel sizes are whole numbers; a point size on the 96 dpi image
        // keeps the fractions of the shrink steps.
        font.setPointSizeF(std::max(fontSize, 0.5) * 72.0 / 96.0);
        // Measured against the small shared image instead of a screen, so that the layout matches
        // what is painted into an image.
        m_layout = std::make_unique<QTextLayout>(text, font, &device());
        QTextOption option(center ? Qt::AlignHCenter : Qt::AlignLeft);
        option.setTextDirection(Qt::LeftToRight);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        m_layout->setTextOption(option);
        m_layout->beginLayout();
        double y = 0;
        for (QTextLine line = m_layout->createLine(); line.isValid(); line = m_layout->createLine()) {
            line.setLineWidth(_wrapWidth);
            line.setPosition(QPointF(0, y));
            y += line.height();
            // The widest line decides the width, capped at the wrap width.
            m_width = std::max(m_width, std::min(line.naturalTextWidth(), _wrapWidth));
        }
        m_layout->endLayout();
        m_height = y;
    }

    double width() const { return m_width; }
    double height() const { return m_height; }

    // Paints the text with its top-left corner at `at`, over its shadow.
    void paint(QPainter &painter, QPointF at) const
    {
        // Centred lines sit in the 1,200-pixel wrap box; move the box so the
        // widest line starts at `at`.
        const QPointF origin = m_center ? at - QPointF((_wrapWidth - m_width) / 2, 0) : at;
        paintShadow(painter, origin);
        painter.setPen(m_color);
        m_layout->draw(&painter, origin);
    }

private:
    // The layout keeps a pointer to its paint device, so the image is static and outlives the
    // layouts.
    static QImage &device()
    {
        static QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        return image;
    }

    void paintShadow(QPainter &painter, QPointF origin) const
    {
        // Gives 12 pixels on each side. Three box passes of radius 3 spread the text by at most 9,
        // so the shadow is not cut off.
        const int pad = static_cast<int>(std::ceil(_shadowBlur)) * 2;
        const QRectF box = m_layout->boundingRect().translated(origin);
        const QRect area = box.toAlignedRect().adjusted(-pad, -pad, pad, pad);
        QImage mask(area.size(), QImage::Format_ARGB32_Premultiplied);
        mask.fill(Qt::transparent);
        {
            // Scoped so that the painter has finished with the mask before blurAlpha() reads and
            // rewrites its pixels.
            QPainter maskPainter(&mask);
            maskPainter.setPen(Qt::black);
            // Shifted so that the mask's first pixel stands for the top-left corner of the area,
            // where the mask is drawn afterwards.
            m_layout->draw(&maskPainter, origin - area.topLeft());
        }
        blurAlpha(mask, static_cast<int>(_shadowBlur / 2));
        painter.drawImage(area.topLeft(), mask);
    }

    // Three box passes each way approximate a Gaussian of the blur radius.
    static void blurAlpha(QImage &image, int radius)
    {
        if (radius < 1)
            return;
        const int w = image.width();
        const int h = image.height();
        // One value per pixel, row after row. Only alpha is blurred, since the shadow is black
        // throughout.
        std::vector<int> alpha(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = 0; x < w; ++x)
                alpha[static_cast<size_t>(y) * w + x] = qAlpha(row[x]);
        }
        std::vector<int> scratch(alpha.size());
        // Blurs along rows or columns with a running sum, so the cost per pixel does not grow with
        // the radius.
        const auto pass = [&](bool horizontal) {
            const int lines = horizontal ? h : w;
            const int length = horizontal ? w : h;
            for (int l = 0; l < lines; ++l) {
                const auto at = [&](int i) -> size_t {
                    return horizontal ? static_cast<size_t>(l) * w + i : static_cast<size_t>(i) * w + l;
                };
                // The window starts centred on the first pixel. Positions outside the image count
                // as transparent.
                int sum = 0;
                for (int i = -radius; i <= radius; ++i)
                    sum += (i >= 0 && i < length) ? alpha[at(i)] : 0;
                for (int i = 0; i < length; ++i) {
                    scratch[at(i)] = sum / (2 * radius + 1);
                    // Moves the window on by one pixel. With radius 3 at i = 5, pixel 2 leaves and
                    // pixel 9 enters, which leaves 3 to 9 for i = 6.
                    const int out = i - radius;
                    const int in = i + radius + 1;
                    sum += (in < length ? alpha[at(in)] : 0) - (out >= 0 ? alpha[at(out)] : 0);
                }
            }
            // The result becomes the input of the next pass; scratch is overwritten in full, so
            // its old values do not matter.
            alpha.swap(scratch);
        };
        for (int i = 0; i < 3; ++i) {
            pass(true);
            pass(false);
        }
        for (int y = 0; y < h; ++y) {
            auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
            // Black with any alpha is valid premultiplied data, because its colour channels are 0.
            for (int x = 0; x < w; ++x)
                row[x] = qRgba(0, 0, 0, alpha[static_cast<size_t>(y) * w + x]);
        }
    }

    std::unique_ptr<QTextLayout> m_layout;
    QColor m_color;
    bool m_center;
    double m_width = 0;
    double m_height = 0;
};

// Returns a null image when the bytes cannot be decoded or exceed the allocation limit; the caller
// has to check for it.
QImage decodeFirstFrame(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(_allocationLimitMb);
    return reader.read();
}

}  // namespace

// Works out the top-left point for a text of the given size. At the right and bottom the text's
// own size is subtracted as well, so the gap to the edge is the same margin in every corner.
QPointF callsignOffset(CallsignCorner corner, QSizeF size)
{
    const bool right = corner == CallsignCorner::topRight || corner == CallsignCorner::bottomRight;
    const bool bottom = corner == CallsignCorner::bottomLeft || corner == CallsignCorner::bottomRight;
    return {right ? overlayWidth - _margin - size.width() : _margin,
            bottom ? overlayHeight - _margin - size.height() : _margin};
}

// Runs the same layout as the renderer, so the sizes agree with what is painted; the colour has no
// influence on them.
QSizeF overlayTextSize(const QString &text, double fontSize, bool center)
{
    const OverlayText laidOut(text, Qt::white, fontSize, center);
    return {laidOut.width(), laidOut.height()};
}

QByteArray renderBroadcastOverlay(const OverlayContent &content)
{
    const CallsignStyle style = content.style.value_or(CallsignStyle{});
    // With neither camera nor slide the texts are the whole picture, so they are larger and stand
    // in the middle.
    const bool centred = !content.camera && !content.slide;
    QImage image(overlayWidth, overlayHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // A slide or a missing camera needs an opaque black ground. With the camera alone the image
    // stays transparent, except that cameraPip gives the corner pixel an alpha of 1.
    if (!content.camera || content.slide)
        painter.fillRect(image.rect(), QColor::fromRgba(0xFF000000));
    else if (content.cameraPip)
        painter.fillRect(QRect(0, 0, 1, 1), QColor::fromRgba(0x01000000));

    if (content.slide) {
        const QImage slide = decodeFirstFrame(*content.slide);
        // A slide that cannot be decoded leaves the black ground, and the texts are still drawn.
        if (!slide.isNull()) {
            // Fits the slide inside the overlay without distortion, enlarging small ones; the
            // black ground shows as bars at the sides or above and below.
            const QSize fitted = slide.size().scaled(overlayWidth, overlayHeight, Qt::KeepAspectRatio);
            const QRect target(QPoint((overlayWidth - fitted.width()) / 2, (overlayHeight - fitted.height()) / 2),
                               fitted);
            painter.drawImage(target, slide);
        }
    }

    if (content.hidePip) {
        // Drawing a transparent colour in the normal mode would change nothing; Clear really sets
        // the pixel to zero. It comes after the slide, which may have covered that pixel.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.fillRect(QRect(0, 0, 1, 1), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    const double baseSize = fontSize(style.size);
    // A base size of 36 becomes 80 when centred.
    const double size = centred ? baseSize * 80.0 / 36.0 : baseSize;
    const QColor styleColor = QColor::fromRgba(argb(style.color));
    const bool cw = !content.cwText.isEmpty();
    // CW text takes the place of the callsign, in yellow, or in white when the style is already
    // yellow, so that it stands out from the style's colour.
    const QColor callsignColor = cw ? (style.color == CallsignColor::yellow ? _white : _cwYellow) : styleColor;
    const OverlayText callsign(cw ? content.cwText : content.callsign, callsignColor, size, false);

    std::optional<OverlayText> message;
    const QString messageText = content.message.trimmed();
    if (!messageText.isEmpty()) {
        // Centred, the limit leaves 32 pixels above and below, the callsign and a gap of 24.
        // Otherwise it keeps a message in the middle clear of the callsign at either edge: a
        // callsign 50 high gives 720 - 228 = 492, so the message starts at 114, while the callsign
        // ends at 82.
        const double limit = centred ? 656 - callsign.height() - 24 : 720 - (callsign.height() + 64) * 2;
        double messageSize = size;
        message.emplace(messageText, styleColor, messageSize, true);
        // Ends: the size shrinks by a tenth each turn until it reaches 12.
        while (message->height() > limit && messageSize > 12) {
            // The last step may land just under 12, for example from 13 to 11.7. A message that is
            // still too tall is painted at that size.
            messageSize *= 0.9;
            message.emplace(messageText, styleColor, messageSize, true);
        }
    }

    if (centred) {
        // Callsign, gap and message are centred as one block; without a message the callsign
        // stands alone in the middle.
        const double total = callsign.height() + (message ? message->height() + 24 : 0);
        const double top = (overlayHeight - total) / 2;
        callsign.paint(painter, QPointF((overlayWidth - callsign.width()) / 2, top));
        if (message)
            message->paint(painter, QPointF((overlayWidth - message->width()) / 2, top + callsign.height() + 24));
    } else {
        callsign.paint(painter, callsignOffset(style.corner, QSizeF(callsign.width(), callsign.height())));
        if (message)
            message->paint(painter, QPointF((overlayWidth - message->width()) / 2,
                                            (overlayHeight - message->height()) / 2));
    }

    const QString latencyText = content.latency.trimmed();
    if (!latencyText.isEmpty()) {
        // Three quarters of the base size, but at least 20: a base of 36 gives 27, and 24 gives 20
        // instead of 18.
        const OverlayText latency(latencyText, styleColor, std::max(baseSize * 0.75, 20.0), false);
        // The latency sits at the top left, so a callsign in that corner pushes it down. A
        // callsign 44 high puts it at 44 + 32 + 8 = 84.
        const bool below = !centred && style.corner == CallsignCorner::topLeft;
        latency.paint(painter, QPointF(32, below ? callsign.height() + 32 + 8 : 32));
    }
    painter.end();

    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // PNG stores straight alpha, so the premultiplied form used for painting is undone first.
    image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG");
    if (png.isEmpty())
        throw StateError(u"Could not render broadcast overlay."_s);
    return png;
}

// Renders on the calling thread before it completes; there is no wait inside.
QCoro::Task<QByteArray> broadcastOverlay(OverlayContent content)
{
    co_return renderBroadcastOverlay(content);
}

QByteArray normalizeSlideshowImageNow(const QByteArray &bytes)
{
    const FormatError undecodable(u"Could not decode slideshow image."_s);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(_allocationLimitMb);
    reader.setAutoTransform(true);
    // Read before decoding, so that an oversized picture is refused before its pixels take up
    // memory. The product is 64-bit, because 50,000 × 50,000 would overflow an int.
    const QSize declared = reader.size();
    if (declared.isValid() && qint64(declared.width()) * declared.height() > slidePixelLimit)
        throw undecodable;
    QImage image = reader.read();
    // Checked again on the decoded picture, since a format may not declare its size beforehand.
    if (image.isNull() || qint64(image.width()) * image.height() > slidePixelLimit)
        throw undecodable;
    // Only shrinks: a picture that already fits keeps its size.
    if (image.width() > overlayWidth || image.height() > overlayHeight)
        image = image.scaled(overlayWidth, overlayHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG") || png.isEmpty())
        throw undecodable;
    return png;
}

QCoro::Task<QByteArray> normalizeSlideshowImage(QByteArray bytes)
{
    // The worker hands back bytes or the failure's sentence; exceptions stay
    // on its own thread.
    struct Result {
        QByteArray png;
        std::optional<QString> failure;
    };
    // The bytes are captured by value, so the worker does not depend on the coroutine's frame.
    QFuture<Result> future = QtConcurrent::run([bytes] {
        try {
            return Result{normalizeSlideshowImageNow(bytes), std::nullopt};
        } catch (const FormatError &error) {
            return Result{{}, error.message()};
        } catch (...) {
            return Result{{}, u"Could not decode slideshow image."_s};
        }
    });
    const Result result = co_await future;
    if (result.failure)
        throw FormatError(*result.failure);
    co_return result.png;
}

OverlayUpdates::OverlayUpdates(Render render, Send send, IsActive isActive, OnFailure onFailure)
    : m_render(std::move(render)), m_send(std::move(send)), m_isActive(std::move(isActive)),
      m_onFailure(std::move(onFailure))
{
}

// The flag is shared with a running drain(), which tests it after its waits before it touches the
// object.
OverlayUpdates::~OverlayUpdates()
{
    *m_alive = false;
}

// Completes when the drain that covers this request finishes, or at once when inactive. Requests
// made during a render only set the dirty flag, so five of them lead to one further render.
QCoro::Task<> OverlayUpdates::update()
{
    if (!m_isActive())
        co_return;
    m_dirty = true;
    if (!m_running) {
        m_running = std::make_shared<SharedCompletion>();
        drain(m_running, m_alive);
    }
    // drain() may already have finished without waiting and cleared m_running, hence the copy and
    // the null check.
    const auto running = m_running;
    if (running)
        co_await *running;
}

// Drops the pending request and makes drain() discard a picture still being rendered; a send that
// has already begun is not recalled.
void OverlayUpdates::invalidate()
{
    ++m_generation;
    m_dirty = false;
}

// Both pointers are passed by value and live in the coroutine frame, so they stay usable if the
// object is destroyed during a wait.
QCoro::Task<> OverlayUpdates::drain(std::shared_ptr<SharedCompletion> running, std::shared_ptr<bool> alive)
{
    try {
        while (*alive && m_dirty) {
            if (!m_isActive())
                break;
            // Cleared before rendering, so that an update arriving meanwhile sets it again and
            // causes another turn.
            m_dirty = false;
            const int generation = m_generation;
            bool failed = false;
            try {
                const QByteArray png = co_await m_render();
                if (*alive && m_generation == generation && m_isActive())
                    co_await m_send(png);
            } catch (...) {
                failed = true;
            }
            if (!*alive)
                break;
            // A failure counts only if nothing was invalidated meanwhile and updates are still
            // active. It ends the drain instead of trying again.
            if (failed && m_generation == generation && m_isActive()) {
                invalidate();
                co_await m_onFailure();
                break;
            }
        }
    } catch (...) {
    }
    if (*alive && m_running == running)
        m_running.reset();
    // Reached even when the object is gone, so that callers waiting in update() are released.
    running->finish();
}

}  // namespace tolvex
