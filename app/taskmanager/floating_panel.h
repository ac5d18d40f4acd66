#pragma once

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>

namespace tolvex {

// The wanted size within the area: at least the minimum, unless the area
// itself is smaller.
QSizeF _fit(QSizeF wanted, QSizeF minimum, QSizeF area);
// The position kept inside the area for a panel of `size`.
QPointF _clamp(QPointF position, QSizeF size, QSizeF area);

// Where a floating panel is and how big it wants to be. A panel never moved
// or resized stays centred; one pushed inside by a smaller area returns to
// its stored place when the area grows again.
class _FloatingPanelState {
public:
    _FloatingPanelState(QSizeF initialSize, QSizeF minimumSize);

    // Lays the panel out in `area` and gives its drawn rectangle.
    QRectF layout(QSizeF area);
    // A drag of the panel by `delta`.
    void move(QPointF delta);
    // A drag of the resize grip by `delta`.
    void resizeBy(QPointF delta);

    QSizeF _area;
    QSizeF _size;
    std::optional<QPointF> _position;

private:
    QRectF drawn() const;

    QSizeF m_minimum;
};

// A movable, resizable panel over its parent, which it fills; only the panel
// itself takes the pointer. The content comes from `builder`, which receives
// the panel's move operation for its drag handle.
class FloatingPanel final : public QWidget {
    Q_OBJECT
public:
    using Move = std::function<void(QPointF delta)>;
    using Builder = std::function<QWidget *(Move move)>;

    FloatingPanel(Builder builder, QSizeF initialSize, QSizeF minimumSize, QWidget *parent);

    QWidget *panel() const { return m_panel; }
    QWidget *content() const { return m_content; }
    QWidget *grip() const { return m_grip; }
    const _FloatingPanelState &state() const { return m_state; }

    void move(QPointF delta);
    void resizeBy(QPointF delta);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void relayout();

    _FloatingPanelState m_state;
    QWidget *m_panel;
    QWidget *m_content = nullptr;
    QWidget *m_grip;
};

}  // namespace tolvex
