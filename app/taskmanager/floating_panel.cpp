/*
 * Floats a panel over its parent widget: the state object keeps the wanted size and place and
 * works out from the current area the rectangle to draw. A drag of the content's handle or of the
 * grip changes that state and then runs relayout, which a resize also runs, so the widgets are
 * placed from the state alone. The outer widget covers the whole parent, and its mask leaves the
 * space around the panel to the parent.
 */
#include "floating_panel.h"

#include "task_manager_format.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tolvex {

QSizeF _fit(QSizeF wanted, QSizeF minimum, QSizeF area)
{
    // The area is applied last and so wins over the minimum: a wanted width of 200 with a minimum
    // of 300 in an area of 250 gives 250.
    return QSizeF(std::min(std::max(wanted.width(), minimum.width()), area.width()),
                  std::min(std::max(wanted.height(), minimum.height()), area.height()));
}

QPointF _clamp(QPointF position, QSizeF size, QSizeF area)
{
    // std::clamp needs its upper bound at or above the lower one, so a panel larger than the area
    // gets 0 as its upper bound and sits at the top left.
    return QPointF(std::clamp(position.x(), 0.0, std::max(0.0, area.width() - size.width())),
                   std::clamp(position.y(), 0.0, std::max(0.0, area.height() - size.height())));
}

_FloatingPanelState::_FloatingPanelState(QSizeF initialSize, QSizeF minimumSize)
    : _area(0, 0), _size(initialSize), m_minimum(minimumSize)
{
}

QRectF _FloatingPanelState::layout(QSizeF area)
{
    // Kept because move and resizeBy get no area of their own.
    _area = area;
    return drawn();
}

QRectF _FloatingPanelState::drawn() const
{
    // The fitted size and clamped position are not written back: a panel 200 wide stored at x 300
    // is drawn at 200 in an area of 400, and at 300 again once the area is 500 wide.
    const QSizeF fitted = _fit(_size, m_minimum, _area);
    const QPointF position =
        _position.value_or(QPointF((_area.width() - fitted.width()) / 2, (_area.height() - fitted.height()) / 2));
    return QRectF(_clamp(position, fitted, _area), fitted);
}

void _FloatingPanelState::move(QPointF delta)
{
    // The drag starts from the drawn place, not the stored one, so a panel that the area has
    // pushed inside follows the pointer at once.
    const QRectF now = drawn();
    _position = _clamp(now.topLeft() + delta, now.size(), _area);
}

void _FloatingPanelState::resizeBy(QPointF delta)
{
    const QRectF now = drawn();
    // Pinning the corner keeps a centred panel from drifting while it grows.
    _position = now.topLeft();
    // Room is measured from the pinned corner, so growth stops at the area's edge instead of
    // pushing the panel back.
    const QSizeF room(_area.width() - now.x(), _area.height() - now.y());
    _size = _fit(now.size() + QSizeF(delta.x(), delta.y()), m_minimum, room);
}

namespace {

// The 20 by 20 grip at the panel's bottom-right corner.
class ResizeGrip final : public QWidget {
public:
    explicit ResizeGrip(FloatingPanel *owner, QWidget *parent) : QWidget(parent), m_owner(owner)
    {
        setObjectName(QStringLiteral("resize-grip"));
        setFixedSize(20, 20);
        setToolTip(QStringLiteral("Resize"));
        setCursor(Qt::SizeFDiagCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(theme::onSurface, 1.6);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // An arrow pointing down and right.
        painter.drawLine(QPointF(6, 6), QPointF(15, 15));
        painter.drawLine(QPointF(15, 15), QPointF(15, 9));
        painter.drawLine(QPointF(15, 15), QPointF(9, 15));
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // The grip moves with the corner it drags, so positions local to it would shift under the
        // pointer; global ones give the true step.
        m_last = event->globalPosition();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton))
            return;
        const QPointF delta = event->globalPosition() - m_last;
        m_last = event->globalPosition();
        m_owner->resizeBy(delta);
    }

private:
    FloatingPanel *m_owner;
    QPointF m_last;
};

}  // namespace

FloatingPanel::FloatingPanel(Builder builder, QSizeF initialSize, QSizeF minimumSize, QWidget *parent)
    : QWidget(parent), m_state(initialSize, minimumSize)
{
    setObjectName(QStringLiteral("floating-panel"));
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("floating-panel-frame"));
    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The builder may keep the callback but must not call it yet, because relayout needs the grip,
    // which is created below.
    m_content = builder([this](QPointF delta) { move(delta); });
    if (m_content)
        layout->addWidget(m_content);
    m_grip = new ResizeGrip(this, m_panel);
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
    // A hidden widget gets its resize event only once it is shown, so the first layout is done
    // here.
    relayout();
}

// Hides QWidget::move: the argument is a step from the drawn place, not a new position.
void FloatingPanel::move(QPointF delta)
{
    m_state.move(delta);
    relayout();
}

void FloatingPanel::resizeBy(QPointF delta)
{
    m_state.resizeBy(delta);
    relayout();
}

bool FloatingPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void FloatingPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
}

void FloatingPanel::relayout()
{
    // An empty rectangle still gets a mask of one pixel below, since setting an empty region would
    // remove the mask and cover the parent.
    const QRect placed = m_state.layout(QSizeF(size())).toRect();
    m_panel->setGeometry(placed);
    m_grip->move(placed.width() - m_grip->width(), placed.height() - m_grip->height());
    m_grip->raise();
    // Only the panel takes the pointer; the rest of the space stays the parent's.
    setMask(QRegion(placed.isEmpty() ? QRect(0, 0, 1, 1) : placed));
}

}  // namespace tolvex
