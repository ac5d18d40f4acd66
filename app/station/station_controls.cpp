/*
 * Paints and drives the controls of the station screen: the push-to-talk button and the hold
 * control around it, round icon buttons, the speaker menu, the channel and port selectors and the
 * camera monitor. State comes in from outside as view values, which the widgets keep and paint
 * from. The operator's choices go out through callbacks, so a selector shows a new choice only
 * once its owner sets a new view. The hold control keeps state of its own: which finger, mouse
 * button or key began the hold, since only that one may end it by being let go.
 */
#include "station_controls.h"

#include "key_repeat.h"
#include "station_theme.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGestureEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPinchGesture>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QTextDocument>
#include <QTouchEvent>

#include <algorithm>
#include <cmath>

namespace tolvex {

namespace c = station_colors;

namespace {

// Works on its own copy of the font, so a widget's font stays as it was. The size is a real number
// because the small faces here use half points such as 7.5.
QFont sized(QFont font, qreal points, int weight = QFont::Normal)
{
    font.setPointSizeF(points);
    font.setWeight(QFont::Weight(weight));
    return font;
}

// Return is the main key and Enter the one on the keypad. Press, release and shortcut override all
// ask here, so that a key able to start a hold is also seen when it is let go.
bool holdKey(int key) { return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter; }

QColor withAlpha(QColor color, int alpha)
{
    color.setAlpha(alpha);
    return color;
}

// Every measure is a share of the box's width, so the box should be square. The pen is a twelfth
// of the width but at least 1.5, a floor that applies below a width of 18.
void drawMicrophone(QPainter &p, const QRectF &box, const QColor &color)
{
    p.save();
    QPen pen(color, std::max(1.5, box.width() / 12));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const qreal w = box.width();
    const QRectF capsule(box.center().x() - w * 0.16, box.top() + w * 0.08, w * 0.32, w * 0.5);
    p.setBrush(color);
    p.drawRoundedRect(capsule, w * 0.16, w * 0.16);
    p.setBrush(Qt::NoBrush);
    const QRectF cup(box.center().x() - w * 0.27, box.top() + w * 0.2, w * 0.54, w * 0.52);
    // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock. From 200
    // over 140 degrees the arc ends at 340 and passes the lowest point at 270, which leaves the
    // cup open at the top.
    p.drawArc(cup, 200 * 16, 140 * 16);
    p.drawLine(QPointF(box.center().x(), cup.bottom()), QPointF(box.center().x(), box.bottom() - w * 0.06));
    p.drawLine(QPointF(box.center().x() - w * 0.16, box.bottom() - w * 0.06),
               QPointF(box.center().x() + w * 0.16, box.bottom() - w * 0.06));
    p.restore();
}


// `text` broken at blanks into at most `maxLines` lines of `width`; what
// does not fit ends the last line with an ellipsis.
QStringList wrappedLines(const QString &text, const QFontMetrics &metrics, int width, int maxLines)
{
    // Fills lines greedily, word by word. `maxLines` must be at least 1: with 0 the test for the
    // last line would never match and the text would wrap without limit. Text that is empty or all
    // blanks gives an empty list.
    QStringList lines;
    QString line;
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    for (int i = 0; i < words.size(); ++i) {
        const QString candidate = line.isEmpty() ? words[i] : line + ' ' + words[i];
        // The first word of a line is taken however wide it is; otherwise a word wider than the
        // line would never be placed.
        if (line.isEmpty() || metrics.horizontalAdvance(candidate) <= width) {
            line = candidate;
            continue;
        }
        // The last allowed line has overflowed, so it takes all the remaining words and is cut
        // once. With one line allowed and room for "camera is", the text "camera is not ready"
        // overflows at "not", and the whole of it is elided to the width.
        if (lines.size() + 1 == maxLines) {
            lines << metrics.elidedText(line + ' ' + QStringList(words.mid(i)).join(' '), Qt::ElideRight, width);
            return lines;
        }
        // The words gathered here already fit together; the cut matters only for a single word
        // that is wider than the line.
        lines << metrics.elidedText(line, Qt::ElideRight, width);
        line = words[i];
    }
    if (!line.isEmpty())
        lines << metrics.elidedText(line, Qt::ElideRight, width);
    return lines;
}

}  // namespace

QString plainToolTip(const QString &text)
{
    // Qt reads a tooltip as markup when it merely looks like some.
    if (!Qt::mightBeRichText(text))
        return text;
    // Escaping must come before the line breaks are put in, or the <br> tags would be escaped too
    // and appear as text. The pre style keeps runs of blanks, which markup would otherwise fold
    // into one.
    return "<p style='white-space:pre'>" + text.toHtmlEscaped().replace('\n', "<br>") + "</p>";
}

// Menus and buttons take a single '&' as the mark of a shortcut key; "R&D" becomes "R&&D" and is
// shown as "R&D".
QString literalActionText(const QString &text)
{
    QString literal = text;
    return literal.replace('&', QStringLiteral("&&"));
}

// Draws an icon from strokes laid out in fractions of the box, so it scales to any size. The
// painter's state is saved and restored, which lets single icons change pen and brush freely.
void drawControlIcon(QPainter &p, const QRectF &box, ControlIcon icon, const QColor &color)
{
    p.save();
    const qreal w = box.width();
    const qreal h = box.height();
    QPen pen(color, std::max(1.4, w / 13));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal x = box.left();
    const qreal y = box.top();
    // Turns fractions into painter coordinates: in a 24 x 24 box at the origin, (0.5, 0.25) is the
    // point (12, 6).
    auto at = [&](qreal fx, qreal fy) { return QPointF(x + fx * w, y + fy * h); };
    auto rect = [&](qreal fx, qreal fy, qreal fw, qreal fh) { return QRectF(x + fx * w, y + fy * h, fw * w, fh * h); };
    auto cross = [&] { p.drawLine(at(0.12, 0.88), at(0.88, 0.12)); };
    switch (icon) {
    case ControlIcon::speaker:
    case ControlIcon::speakerMuted: {
        QPolygonF body;
        body << at(0.12, 0.38) << at(0.3, 0.38) << at(0.52, 0.18) << at(0.52, 0.82) << at(0.3, 0.62) << at(0.12, 0.62);
        p.drawPolygon(body);
        if (icon == ControlIcon::speaker) {
            // From -50 over 100 degrees, each wave lies evenly about three o'clock and so opens
            // away from the speaker.
            p.drawArc(rect(0.42, 0.3, 0.3, 0.4), -50 * 16, 100 * 16);
            p.drawArc(rect(0.38, 0.16, 0.5, 0.68), -50 * 16, 100 * 16);
        } else {
            p.drawLine(at(0.64, 0.38), at(0.88, 0.62));
            p.drawLine(at(0.64, 0.62), at(0.88, 0.38));
        }
        break;
    }
    case ControlIcon::camera:
    case ControlIcon::cameraOff:
        p.drawRoundedRect(rect(0.1, 0.3, 0.58, 0.42), w * 0.06, w * 0.06);
        p.drawPolygon(QPolygonF() << at(0.68, 0.45) << at(0.9, 0.32) << at(0.9, 0.68) << at(0.68, 0.55));
        if (icon == ControlIcon::cameraOff)
            cross();
        break;
    case ControlIcon::switchCamera:
        // The two arcs run from 30 to 180 and from 210 to 360 degrees. The gaps of 30 degrees
        // between them are where the arrowheads below are drawn.
        p.drawArc(rect(0.18, 0.18, 0.64, 0.64), 30 * 16, 150 * 16);
        p.drawArc(rect(0.18, 0.18, 0.64, 0.64), 210 * 16, 150 * 16);
        p.drawLine(at(0.78, 0.33), at(0.8, 0.18));
        p.drawLine(at(0.78, 0.33), at(0.64, 0.3));
        p.drawLine(at(0.22, 0.67), at(0.2, 0.82));
        p.drawLine(at(0.22, 0.67), at(0.36, 0.7));
        break;
    case ControlIcon::slides:
        p.drawRect(rect(0.24, 0.18, 0.62, 0.46));
        p.drawRect(rect(0.12, 0.32, 0.62, 0.5));
        p.drawPolyline(QPolygonF() << at(0.16, 0.76) << at(0.34, 0.54) << at(0.48, 0.68) << at(0.56, 0.6)
                                   << at(0.7, 0.76));
        break;
    case ControlIcon::film:
        p.drawRect(rect(0.16, 0.14, 0.68, 0.72));
        p.drawLine(at(0.3, 0.14), at(0.3, 0.86));
        p.drawLine(at(0.7, 0.14), at(0.7, 0.86));
        for (qreal fy : {0.32, 0.5, 0.68}) {
            // A point drawn with the round pen is a dot as wide as the pen, which makes the film's
            // perforations.
            p.drawPoint(at(0.23, fy));
            p.drawPoint(at(0.77, fy));
        }
        break;
    case ControlIcon::stop:
        p.setBrush(color);
        p.drawRoundedRect(rect(0.26, 0.26, 0.48, 0.48), w * 0.05, w * 0.05);
        break;
    case ControlIcon::window:
        p.drawRoundedRect(rect(0.12, 0.18, 0.76, 0.56), w * 0.04, w * 0.04);
        p.drawLine(at(0.12, 0.32), at(0.88, 0.32));
        p.drawLine(at(0.38, 0.86), at(0.62, 0.86));
        p.drawLine(at(0.5, 0.74), at(0.5, 0.86));
        break;
    case ControlIcon::record:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(rect(0.25, 0.25, 0.5, 0.5));
        break;
    case ControlIcon::stopRecording:
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(rect(0.27, 0.27, 0.46, 0.46), w * 0.05, w * 0.05);
        break;
    case ControlIcon::capture:
        // Each entry is a corner and the directions that lead inward from it. For (0.86, 0.14)
        // with -1 and 1, the strokes run left to 0.66 and down to 0.34.
        for (auto [fx, fy, dx, dy] : {std::array<qreal, 4>{0.14, 0.14, 1, 1}, {0.86, 0.14, -1, 1},
                                      {0.14, 0.86, 1, -1}, {0.86, 0.86, -1, -1}}) {
            p.drawLine(at(fx, fy), at(fx + dx * 0.2, fy));
            p.drawLine(at(fx, fy), at(fx, fy + dy * 0.2));
        }
        p.drawEllipse(rect(0.36, 0.36, 0.28, 0.28));
        break;
    case ControlIcon::videoText:
        p.drawRoundedRect(rect(0.12, 0.16, 0.76, 0.68), w * 0.06, w * 0.06);
        p.drawLine(at(0.32, 0.32), at(0.68, 0.32));
        p.drawLine(at(0.5, 0.32), at(0.5, 0.7));
        break;
    case ControlIcon::settings: {
        const QPointF centre = at(0.5, 0.5);
        // Eight teeth at steps of 45 degrees, starting on the outer ring. They are measured by the
        // width alone while the rings use width and height, so the two meet all round only in a
        // square box.
        for (int i = 0; i < 8; ++i) {
            const qreal a = i * M_PI / 4;
            p.drawLine(centre + QPointF(std::cos(a), std::sin(a)) * w * 0.26,
                       centre + QPointF(std::cos(a), std::sin(a)) * w * 0.38);
        }
        p.drawEllipse(centre, w * 0.26, h * 0.26);
        p.drawEllipse(centre, w * 0.1, h * 0.1);
        break;
    }
    case ControlIcon::taskManager:
        p.drawRoundedRect(rect(0.1, 0.16, 0.8, 0.56), w * 0.05, w * 0.05);
        p.drawPolyline(QPolygonF() << at(0.18, 0.46) << at(0.34, 0.46) << at(0.42, 0.3) << at(0.52, 0.6)
                                   << at(0.6, 0.42) << at(0.82, 0.42));
        p.drawLine(at(0.36, 0.86), at(0.64, 0.86));
        p.drawLine(at(0.5, 0.72), at(0.5, 0.86));
        break;
    }
    p.restore();
}

// PttButton

PttButton::PttButton(QWidget *parent) : QPushButton(parent)
{
    setObjectName("ptt-button");
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    m_view.caption = QStringLiteral("PTT");
    // The painting below does not use QPushButton's own drawing; the text is set as well so that
    // the widget's text property agrees with the caption on screen.
    setText(m_view.caption);
    setAccessibleName(QStringLiteral("Start transmission"));
}

void PttButton::setView(const PttView &view)
{
    m_view = view;
    setText(view.caption);
    setAccessibleName(view.accessibleName);
    update();
}

// Draws the whole button itself, in layers: disc, icon, caption, then the veil of a disabled
// button and the focus ring on top.
void PttButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 6 pixels leave 3 on each side, just what the focus ring needs: it lies 2 outside the
    // disc and half its 2 pixel pen reaches 1 further. A widget of 100 x 120 gets a disc of 94 at
    // (3, 13).
    const qreal d = std::min(width(), height()) - 6;
    const QRectF circle((width() - d) / 2, (height() - d) / 2, d, d);
    const QColor base = m_view.onAir ? c::red : c::green;
    QRadialGradient fill(circle.center() - QPointF(d * 0.15, d * 0.2), d * 0.7);
    fill.setColorAt(0, base.lighter(135));
    fill.setColorAt(1, base.darker(170));
    p.setPen(QPen(base.lighter(120), 2));
    p.setBrush(fill);
    p.drawEllipse(circle);
    const QColor ink = Qt::white;
    const qreal icon = d * 0.36;
    const QRectF iconBox(circle.center().x() - icon / 2, circle.top() + d * 0.2, icon, icon);
    if (m_view.onAir)
        drawMicrophone(p, iconBox, ink);
    else
        drawTower(p, iconBox, ink);
    p.setPen(ink);
    // The caption grows with the disc, 94 pixels giving about 10.4 points, and stays at 7 points
    // for discs of 63 pixels or less.
    p.setFont(sized(font(), std::max(7.0, d / 9), QFont::Black));
    p.drawText(QRectF(circle.left(), iconBox.bottom() + d * 0.04, circle.width(), d * 0.2), Qt::AlignCenter,
               m_view.caption);
    // A disabled button is dimmed by a half-transparent layer of the page colour over icon and
    // caption, so its red or green still shows through.
    if (!isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(c::page, 150));
        p.drawEllipse(circle);
    }
    // The focus ring of the button, or of the hold control around it.
    const bool focused = hasFocus() || (parentWidget() && parentWidget()->hasFocus());
    if (focused) {
        p.setPen(QPen(c::lighterWhite, 2, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(circle.adjusted(-2, -2, 2, 2));
    }
}

// DvbPttControl

DvbPttControl::DvbPttControl(QWidget *parent) : QWidget(parent)
{
    setObjectName("dvb-ptt-control");
    // A key held down must reach the control as one press and one release.
    useDetectableKeyRepeat();
    setHolding(false);
}

// A control destroyed while held still reports the release, so whatever `onRelease` uses must live
// at least as long as the control.
DvbPttControl::~DvbPttControl() { release(); }

// The child fills the control and becomes owned by it. Giving a widget a new parent hides it,
// hence the call to show.
void DvbPttControl::setChild(QWidget *child)
{
    m_child = child;
    child->setParent(this);
    child->setGeometry(rect());
    child->show();
    // setHolding returns early when nothing changes, so the flag is turned round first to make it
    // apply the present mode to the new child. With holding on, it is set to off and then switched
    // on again.
    const bool holding = m_holding;
    m_holding = !holding;
    setHolding(holding);
}

// Chooses who gets the input. While holding is on, the control takes mouse, touch and focus and
// the child only draws; while it is off, the child works as a normal button and the control takes
// no focus.
void DvbPttControl::setHolding(bool holding)
{
    if (holding == m_holding)
        return;
    // Must come before the mode changes: once holding is off, the handlers pass events on and the
    // release of a hold in progress would never be noticed.
    if (!holding)
        release();
    m_holding = holding;
    setFocusPolicy(holding ? Qt::StrongFocus : Qt::NoFocus);
    setAttribute(Qt::WA_AcceptTouchEvents, holding);
    if (m_child) {
        m_child->setAttribute(Qt::WA_TransparentForMouseEvents, holding);
        m_child->setFocusPolicy(holding ? Qt::NoFocus : Qt::StrongFocus);
        setFocusProxy(nullptr);
    }
}

// Only tells whether a hold may begin; it marks nothing. The caller records the pointer or key
// itself, and does so before calling `onPress`, so that a release coming from within the callback
// finds a hold to end.
bool DvbPttControl::press()
{
    if (held() || !m_pressEnabled)
        return false;
    return true;
}

// The one way a hold ends, whether by letting go, lost focus, a cancelled touch, a change of mode
// or destruction. Calling it with nothing held does nothing.
void DvbPttControl::release()
{
    if (!held())
        return;
    // Both marks are cleared before the callback runs, so a focus loss that the callback causes
    // does not report a second release.
    m_pointer.reset();
    m_key.reset();
    if (m_child)
        m_child->update();
    if (onRelease)
        onRelease();
}

bool DvbPttControl::event(QEvent *event)
{
    if (!m_holding)
        return QWidget::event(event);
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // Space and Enter belong to the hold, not to any shortcut.
        auto *key = static_cast<QKeyEvent *>(event);
        // Accepting the override makes Qt deliver the key as a normal press instead of giving it
        // to a matching shortcut. With a modifier down the key stays free for shortcuts.
        if (holdKey(key->key()) && key->modifiers() == Qt::NoModifier) {
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto *touch = static_cast<QTouchEvent *>(event);
        for (const QEventPoint &point : touch->points()) {
            // Only the finger that began the hold ends it. If finger 0 holds and finger 1 taps,
            // the second press is refused and its release does not match the kept id.
            if (point.state() == QEventPoint::State::Pressed && press()) {
                m_pointer = point.id();
                // Losing focus ends a hold, so the control takes the focus as soon as one begins.
                setFocus(Qt::MouseFocusReason);
                if (onPress)
                    onPress();
            } else if (point.state() == QEventPoint::State::Released && m_pointer == qint64(point.id())) {
                release();
            }
        }
        // Accepted even when no hold began: a refused TouchBegin would stop the updates and the
        // end from coming, and Qt could send the touch again as mouse events.
        event->accept();
        return true;
    }
    case QEvent::TouchCancel:
        // Mouse buttons are kept as negative numbers and touches by their id, so a cancelled touch
        // leaves a hold by mouse or key alone.
        if (m_pointer && *m_pointer >= 0)
            release();
        event->accept();
        return true;
    default:
        break;
    }
    return QWidget::event(event);
}

void DvbPttControl::mousePressEvent(QMouseEvent *event)
{
    if (!m_holding) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    if (!press())
        return;
    // The negated button value: -1 for the left button, -2 for the right. The sign keeps it apart
    // from touch ids, and the release must carry the same button to match.
    m_pointer = -qint64(event->button());
    setFocus(Qt::MouseFocusReason);
    if (m_child)
        m_child->update();
    if (onPress)
        onPress();
}

void DvbPttControl::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_holding) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    if (m_pointer == -qint64(event->button()))
        release();
}

// The second press of a double click arrives as its own event type.
void DvbPttControl::mouseDoubleClickEvent(QMouseEvent *event) { mousePressEvent(event); }

void DvbPttControl::keyPressEvent(QKeyEvent *event)
{
    if (!m_holding || !holdKey(event->key())) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // The event is accepted before this test, so repeats and a second key during a hold are
    // swallowed here and do not reach the parent.
    if (event->isAutoRepeat() || !press())
        return;
    m_key = event->key();
    if (m_child)
        m_child->update();
    if (onPress)
        onPress();
}

void DvbPttControl::keyReleaseEvent(QKeyEvent *event)
{
    if (!m_holding || !holdKey(event->key())) {
        QWidget::keyReleaseEvent(event);
        return;
    }
    event->accept();
    // With Space holding, letting go of Return changes nothing. Releases marked as repeats are
    // skipped because the key is still down.
    if (!event->isAutoRepeat() && m_key == event->key())
        release();
}

// The button draws the focus ring of the control around it.
void DvbPttControl::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    if (m_child)
        m_child->update();
}

void DvbPttControl::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    // After the focus has gone, the key's release is delivered to another widget, so the hold must
    // end here or it would stay on.
    release();
    if (m_child)
        m_child->update();
}

void DvbPttControl::resizeEvent(QResizeEvent *)
{
    if (m_child)
        m_child->setGeometry(rect());
}

// ControlButton

ControlButton::ControlButton(QWidget *parent) : QToolButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAutoRaise(true);
}

void ControlButton::setView(const ButtonView &view)
{
    // Skips the work when the same view is set again. The empty object name lets a first view
    // through even when it equals the default one, since nothing has been applied yet.
    if (view == m_view && !objectName().isEmpty())
        return;
    m_view = view;
    setObjectName(view.key);
    setToolTip(plainToolTip(view.tooltip));
    setAccessibleName(view.tooltip);
    setEnabled(view.enabled);
    update();
}

// Later choices override earlier ones: focus wins over selection and hover for the border, red or
// amber over the selected ink, and the dim ink of a disabled button over them all.
void ControlButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor border = c::dimWhite;
    border.setAlpha(isEnabled() ? 110 : 50);
    QColor fill = c::surface;
    if (m_view.selected) {
        border = c::accent;
        fill = withAlpha(c::accent, 60);
    } else if (underMouse() && isEnabled()) {
        border = c::lighterWhite;
    }
    if (hasFocus())
        border = c::lighterWhite;
    p.setPen(QPen(border, m_view.selected || hasFocus() ? 2 : 1));
    p.setBrush(fill);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    QColor ink = m_view.selected ? c::accent : c::lighterWhite;
    if (m_view.icon == ControlIcon::record || m_view.icon == ControlIcon::stopRecording)
        ink = c::red;
    else if (m_view.icon == ControlIcon::speakerMuted)
        ink = c::amber;
    if (!isEnabled())
        ink = withAlpha(c::dimWhite, 130);
    // The icon is a square of 56 percent of the shorter side, centred: a 40 x 40 button has a box
    // of 38 and an icon of about 21.3.
    const qreal side = std::min(box.width(), box.height()) * 0.56;
    drawControlIcon(p, QRectF(box.center().x() - side / 2, box.center().y() - side / 2, side, side), m_view.icon,
                    ink);
}

// SpeakerButton

SpeakerButton::SpeakerButton(QWidget *parent) : ControlButton(parent)
{
    setObjectName("speaker-select");
    connect(this, &QToolButton::clicked, this, [this] { openMenu(); });
}

// Needs no repaint, because the button's picture comes from its ButtonView. The menu reads this
// value when it is next built; one already open keeps its old check marks.
void SpeakerButton::setSpeaker(const SpeakerView &view) { m_speaker = view; }

// Fetches the speaker names first and builds the menu anew from them at every opening, so its
// entries and check marks follow the present state.
QCoro::Task<> SpeakerButton::openMenu()
{
    // Clicks made while the names are still being fetched are dropped, so one fetch leads to one
    // menu.
    if (m_fetching)
        co_return;
    m_fetching = true;
    QPointer self(this);
    QStringList names;
    try {
        if (m_names)
            names = co_await m_names();
    } catch (...) {
        // Unreadable names: the menu still offers the default and mute.
        names.clear();
    }
    // The button may have been destroyed during the wait; no member may be touched before this
    // test.
    if (!self)
        co_return;
    // Cleared before the visibility test, so a button that was hidden during the fetch can still
    // open its menu later.
    m_fetching = false;
    if (!isVisible())
        co_return;
    if (m_menu)
        m_menu->deleteLater();
    m_menu = new QMenu(this);
    m_menu->setObjectName("speaker-menu");
    // The divider before the mute entry, visible on the dark theme.
    m_menu->setStyleSheet(QStringLiteral("QMenu::separator { height: 1px; background: %1; margin: 4px 8px; }")
                              .arg(withAlpha(c::dimWhite, 150).name(QColor::HexArgb)));
    for (const SpeakerMenuEntry &entry : speakerMenu(names, m_speaker.selected, m_speaker.muted)) {
        if (entry.divider) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(literalActionText(entry.text));
        // Qt flips the mark of a checkable action by itself when it is clicked. That does not
        // last, as the next opening sets the marks from the speaker view again.
        action->setCheckable(true);
        action->setChecked(entry.checked);
        action->setData(entry.value);
        // The value is copied into the handler because the list of entries is gone once the menu
        // has been built.
        connect(action, &QAction::triggered, this, [this, value = entry.value] { chosen(value); });
    }
    m_menu->setMinimumWidth(width());
    m_menu->popup(mapToGlobal(QPoint(0, height())));
}

// The entry's value is read against the speaker state at the time of the click, not at the time
// the menu was opened.
void SpeakerButton::chosen(const QString &value)
{
    const SpeakerChoice choice = speakerChoice(value, m_speaker.selected, m_speaker.muted);
    if (const auto *mute = std::get_if<SpeakerMute>(&choice)) {
        if (onMute)
            onMute(mute->muted);
    } else if (const auto *select = std::get_if<SpeakerSelect>(&choice)) {
        if (onSelect)
            onSelect(select->name);
    }
}

// DvbChannelButtons

DvbChannelButtons::DvbChannelButtons(QWidget *parent) : QWidget(parent)
{
    setObjectName("dvb-channel");
    for (int i = 0; i < 2; ++i) {
        auto *segment = new QToolButton(this);
        segment->setObjectName(i == 0 ? "channel-lower" : "channel-upper");
        segment->setText(channelText(dvbChannels[i]));
        segment->setToolButtonStyle(Qt::ToolButtonTextOnly);
        segment->setCursor(Qt::PointingHandCursor);
        segment->setFont(sized(font(), 7.5, QFont::DemiBold));
        connect(segment, &QToolButton::clicked, this, [this, i] {
            // Choosing the channel already selected does nothing. A click does not move the
            // selection either: the owner does that by setting a new view.
            if (!m_view.enabled || m_view.selected == i || !onSelect)
                return;
            onSelect(dvbChannels[i].mhz);
        });
        m_segments[i] = segment;
    }
    // Gives the new segments the colours and enabled state of the initial view; it must follow the
    // loop that fills `m_segments`.
    setView(m_view);
}

void DvbChannelButtons::setView(const ChannelView &view)
{
    m_view = view;
    for (int i = 0; i < 2; ++i) {
        // With no channel selected, this is false for both segments.
        const bool selected = view.selected == i;
        QToolButton *segment = m_segments[i];
        segment->setEnabled(view.enabled);
        segment->setProperty("selected", selected);
        const QColor ink = !view.enabled ? c::dimWhite : selected ? c::page : c::lighterWhite;
        segment->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: transparent; border: none; }")
                                   .arg(ink.name()));
    }
    update();
}

// Draws the pill and the chosen half; the segments above it are transparent and add only their
// text.
void DvbChannelButtons::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(withAlpha(c::dimWhite, m_view.enabled ? 140 : 60), 1));
    p.setBrush(c::surface);
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    // An odd width gives the spare pixel to the right half: 101 is split into 50 and 51. The
    // resize handler splits the same way, so the fill lies under its segment.
    const int half = width() / 2;
    // Tests whether there is a selection, not its value: the lower channel has index 0 and still
    // counts as selected.
    if (m_view.selected) {
        // The chosen half, clipped to the pill's outline.
        QPainterPath pill;
        pill.addRoundedRect(box, box.height() / 2, box.height() / 2);
        p.save();
        p.setClipPath(pill);
        const QRectF chosen = *m_view.selected == 0 ? QRectF(0, 0, half, height()) : QRectF(half, 0, width() - half, height());
        p.fillRect(chosen, m_view.enabled ? c::accent : withAlpha(c::accent, 90));
        p.restore();
    } else {
        p.drawLine(QPointF(half, 4), QPointF(half, height() - 4));
    }
}

// The side-by-side column is drawn smaller on a low window: the frequencies
// take a smaller face there rather than lose their last digits.
void DvbChannelButtons::resizeEvent(QResizeEvent *)
{
    const int half = width() / 2;
    m_segments[0]->setGeometry(1, 1, half - 1, height() - 2);
    m_segments[1]->setGeometry(half, 1, width() - half - 1, height() - 2);
    // The narrower segment less 6 pixels of air. At a width of 120 both segments are 59 wide,
    // which leaves 53 for the text.
    const int room = std::min(m_segments[0]->width(), m_segments[1]->width()) - 6;
    QFont face = sized(font(), 7.5, QFont::DemiBold);
    // Tries 7.5 down to 5.5 in half points and stops at the first size where each line of both
    // channels fits the room and two lines fit the height. If none does, 5.5 is used. Both
    // segments share one size.
    for (qreal points = 7.5; points >= 5.5; points -= 0.5) {
        face = sized(font(), points, QFont::DemiBold);
        const QFontMetrics metrics(face);
        bool fits = metrics.lineSpacing() * 2 <= height() - 2;
        for (const DvbChannel &channel : dvbChannels)
            for (const QString &line : channelText(channel).split(u'\n'))
                fits = fits && metrics.horizontalAdvance(line) <= room;
        if (fits)
            break;
    }
    for (QToolButton *segment : m_segments)
        segment->setFont(face);
}

// RxPortSwitch

RxPortSwitch::RxPortSwitch(QWidget *parent) : QWidget(parent)
{
    setObjectName("rx-port-switch");
    for (int i = 0; i < 2; ++i) {
        auto *option = new QToolButton(this);
        option->setText(QStringLiteral("RX%1").arg(i + 1));
        option->setObjectName(QStringLiteral("rx-port-%1").arg(i + 1));
        option->setCursor(Qt::PointingHandCursor);
        option->setFont(sized(font(), 7.5, QFont::Bold));
        connect(option, &QToolButton::clicked, this, [this, i] {
            // The callback gets the port number counted from 1, not the index: the button RX1
            // reports 1.
            if (onSelect)
                onSelect(i + 1);
        });
        m_options[i] = option;
    }
}

void RxPortSwitch::setOptions(const QList<RxPortOption> &options)
{
    // Options beyond the second are ignored; with fewer than two, the remaining button keeps what
    // it had.
    for (int i = 0; i < 2 && i < options.size(); ++i) {
        const RxPortOption &option = options[i];
        QToolButton *button = m_options[i];
        button->setObjectName(option.key);
        button->setText(option.label);
        button->setToolTip(plainToolTip(option.tooltip));
        button->setAccessibleName(option.tooltip);
        button->setEnabled(option.enabled);
        button->setProperty("current", option.current);
        const QColor ink = option.current ? QColor(Qt::black) : option.enabled ? QColor(Qt::white) : c::dimWhite;
        const QString fill = option.current ? QStringLiteral("#81D4FA") : QStringLiteral("transparent");
        button->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none;"
                                             " border-radius: 9px; padding: 0 6px; }")
                                  .arg(ink.name(), fill));
    }
    // Placed by the size hint, not the current width, so the buttons can be laid out before the
    // widget has its size. A hint of 100 gives two buttons of 47, from 3 to 50 and from 50 to 97.
    const int w = sizeHint().width();
    m_options[0]->setGeometry(3, 3, w / 2 - 3, 18);
    m_options[1]->setGeometry(w / 2, 3, w / 2 - 3, 18);
}

void RxPortSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withAlpha(c::dimWhite, 140), 1));
    p.setBrush(withAlpha(c::page, 200));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
}

// CameraPreview

CameraPreview::CameraPreview(QWidget *parent) : QWidget(parent), m_badge(new QToolButton(this))
{
    setObjectName("camera-preview");
    // Qt then does not clear the background before painting, so paintEvent must cover the whole
    // rectangle itself, as its black fill does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_badge->setObjectName("camera-preview-badge");
    m_badge->setCursor(Qt::PointingHandCursor);
    m_badge->setFont(sized(font(), 7.5, QFont::Bold));
    m_badge->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: rgba(7, 12, 18, 200);"
                                          " border: 1px solid %1; border-radius: 8px; padding: 0 6px; }")
                               .arg(c::amber.name()));
    m_badge->hide();
    connect(m_badge, &QToolButton::clicked, this, [this] {
        if (m_badgeAction && onBadge)
            onBadge(*m_badgeAction);
    });
}

void CameraPreview::setView(const CameraMonitorView &view)
{
    m_view = view;
    // The still is the window's frame unless that is already composited into the camera picture;
    // in that case, or without a window frame, it is the slide, if there is one.
    const std::optional<QByteArray> still = view.windowFrame && !view.composited ? view.windowFrame : view.slide;
    // Comparing the bytes avoids decoding the same picture at each view. They are remembered
    // before decoding, so a picture that fails is not tried again until other bytes arrive.
    if (still != m_stillBytes) {
        m_stillBytes = still;
        if (!still) {
            m_still = QImage();
        } else {
            const QImage decoded = QImage::fromData(*still);
            // A picture that does not decode leaves the previous one shown.
            if (!decoded.isNull())
                m_still = decoded;
        }
    }
    // Bytes alone are not enough: if the very first picture fails to decode, there is no earlier
    // one to show and the preview falls back to the camera.
    const bool hasStill = m_stillBytes.has_value() && !m_still.isNull();
    std::optional<PreviewBadge> badge;
    if (hasStill)
        badge = view.windowFrame ? view.videoBadge : view.slideBadge;
    else
        badge = view.videoBadge;
    // The old action is dropped first, so a view without a badge leaves none behind to be
    // triggered.
    m_badgeAction.reset();
    m_badge->setVisible(badge.has_value());
    if (badge) {
        m_badgeAction = badge->action;
        m_badge->setText(literalActionText(badge->text));
        m_badge->adjustSize();
        m_badge->move(6, 6);
        m_badge->raise();
    }
    update();
}

// Has two layouts: the camera, or its status text, over the whole area when there is no still or
// it is composited; otherwise the still, with the camera as a small inset.
void CameraPreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.fillRect(rect(), Qt::black);
    QImage camera;
    if (m_view.enabled && m_view.textureId && m_view.cameraSize && m_frames)
        camera = m_frames(*m_view.textureId);
    // Scales a picture to fit with its proportions kept, and centres it: 1280 x 720 in an area of
    // 160 x 120 becomes 160 x 90, placed 15 from the top.
    auto fitted = [](QSizeF picture, const QRectF &into) {
        const QSizeF size = picture.scaled(into.size(), Qt::KeepAspectRatio);
        return QRectF(into.center().x() - size.width() / 2, into.center().y() - size.height() / 2, size.width(),
                      size.height());
    };
    const bool hasStill = m_stillBytes.has_value() && !m_still.isNull();
    if (!hasStill || m_view.composited) {
        if (!camera.isNull()) {
            // The proportions come from the reported camera size, which may differ from those of
            // the frame; an empty size falls back to the frame's own. Reading the optional is
            // sound because a frame is fetched only when it has a value.
            const QSizeF aspect = m_view.cameraSize->isEmpty() ? QSizeF(camera.size()) : *m_view.cameraSize;
            p.drawImage(fitted(aspect, rect()), camera);
        } else {
            p.setPen(c::lighterWhite);
            const QFont statusFont = sized(font(), 7.5, QFont::DemiBold);
            p.setFont(statusFont);
            // A long status (a camera's error) wraps within the small box,
            // its last line cut with an ellipsis.
            const QRect area = rect().adjusted(5, 4, -5, -4);
            const QFontMetrics metrics(statusFont);
            // As many lines as the area holds, but at least one, which wrappedLines requires. A
            // preview 60 high has an area of 52; at a line spacing of 13 that makes 4 lines.
            const QStringList lines =
                wrappedLines(m_view.status, metrics, area.width(), std::max(1, area.height() / metrics.lineSpacing()));
            p.drawText(area, Qt::AlignCenter, lines.join('\n'));
        }
        return;
    }
    p.drawImage(fitted(m_still.size(), rect()), m_still);
    if (!camera.isNull()) {
        // An inset of 50 x 38, 4 pixels from the lower right corner: in a preview of 160 x 120 it
        // starts at (106, 78).
        const QRectF inset(width() - 4 - 50, height() - 4 - 38, 50, 38);
        p.fillRect(inset, Qt::black);
        p.drawImage(fitted(*m_view.cameraSize, inset), camera);
    }
}

// CameraMonitor

CameraMonitor::CameraMonitor(QWidget *parent)
    : QWidget(parent), m_preview(new CameraPreview(this)), m_animation(new QPropertyAnimation(this, "geometry", this))
{
    setObjectName("camera-monitor");
    m_animation->setDuration(200);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    grabGesture(Qt::PinchGesture);
}

void CameraMonitor::setView(const CameraMonitorView &view)
{
    if (m_onAir != view.onAir) {
        m_onAir = view.onAir;
        update();
    }
    m_preview->setView(view);
}

void CameraMonitor::place(const QRect &target)
{
    // Compares with the last target, not the current geometry, so a layout that repeats its
    // request during an animation does not start it again.
    if (target == m_target)
        return;
    // Only a change of size is animated. The first placing, a placing while hidden and a plain
    // move take effect at once.
    const bool animate = isVisible() && m_target.isValid() && target.size() != m_target.size();
    m_target = target;
    // A running animation would go on writing the geometry over the one set here.
    m_animation->stop();
    if (!animate) {
        setGeometry(target);
        return;
    }
    // Starts from where the monitor is now, so a new target during an animation continues from
    // there without a jump.
    m_animation->setStartValue(geometry());
    m_animation->setEndValue(target);
    m_animation->start();
}

bool CameraMonitor::event(QEvent *event)
{
    if (event->type() == QEvent::Gesture) {
        auto *gestures = static_cast<QGestureEvent *>(event);
        if (auto *pinch = static_cast<QPinchGesture *>(gestures->gesture(Qt::PinchGesture))) {
            // The scale reported later is the total since the gesture began, not a step. The
            // receiver should therefore note its starting size here and multiply that.
            if (pinch->state() == Qt::GestureStarted && onPinchStarted)
                onPinchStarted();
            else if (pinch->state() == Qt::GestureUpdated && onPinch)
                onPinch(pinch->totalScaleFactor());
            gestures->accept(pinch);
        }
        return true;
    }
    return QWidget::event(event);
}

void CameraMonitor::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
    if (onToggleEnlarged)
        onToggleEnlarged();
}

void CameraMonitor::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_onAir ? c::red : withAlpha(Qt::white, 90), 2));
    p.setBrush(Qt::black);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

void CameraMonitor::resizeEvent(QResizeEvent *)
{
    const QRect inner = rect().adjusted(2, 2, -2, -2);
    m_preview->setGeometry(inner);
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, inner.width(), inner.height()), 8, 8);
    // The preview is a child and would paint over the rounded corners, so its own shape is cut.
    // The mask is in the preview's coordinates, hence the path from (0, 0). Its radius of 8 is the
    // border's 10 less the 2 pixel margin.
    m_preview->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
}

void drawTower(QPainter &p, const QRectF &box, const QColor &color)
{
    p.save();
    QPen pen(color, std::max(1.5, box.width() / 12));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    const QPointF top(box.center().x(), box.top() + box.height() * 0.3);
    p.drawLine(top, QPointF(box.left() + box.width() * 0.3, box.bottom()));
    p.drawLine(top, QPointF(box.right() - box.width() * 0.3, box.bottom()));
    // The crossbar ends on the legs: at 0.72 of the height a leg has covered 0.6 of its way down
    // from 0.3, and so stands 0.12 of the width from the centre, just where 0.38 lies. Changing
    // one of these numbers means changing the others.
    p.drawLine(QPointF(box.left() + box.width() * 0.38, box.top() + box.height() * 0.72),
               QPointF(box.right() - box.width() * 0.38, box.top() + box.height() * 0.72));
    p.setBrush(color);
    p.drawEllipse(top, box.width() / 14, box.width() / 14);
    p.setBrush(Qt::NoBrush);
    // Two waves around the mast's top, from 30 to 150 degrees and so centred on straight up. In a
    // box 100 wide their radii are 17 and 34.
    for (int i = 1; i <= 2; ++i) {
        const qreal r = box.width() * 0.17 * i;
        const QRectF arc(top.x() - r, top.y() - r, 2 * r, 2 * r);
        p.drawArc(arc, 30 * 16, 120 * 16);
    }
    p.restore();
}

}  // namespace tolvex
