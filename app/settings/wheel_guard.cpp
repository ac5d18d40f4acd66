#include "wheel_guard.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QWidget>

namespace tolvex {

namespace {

// A scroll bar is the form's own: the wheel is meant for it.
bool takesValueByWheel(const QWidget *widget)
{
    return qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget)
           || (qobject_cast<const QAbstractSlider *>(widget) && !qobject_cast<const QScrollBar *>(widget));
}

// One filter on the application sees every control of the form, also those
// a panel makes afresh, before the control's own handler.
class WheelGuard final : public QObject {
public:
    explicit WheelGuard(QWidget *form) : QObject(form), m_form(form)
    {
        for (QWidget *widget : form->findChildren<QWidget *>())
            keepWheelFocus(widget);
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Wheel && type != QEvent::Polish)
            return false;
        auto *widget = qobject_cast<QWidget *>(watched);
        if (!widget || !m_form || !m_form->isAncestorOf(widget) || !takesValueByWheel(widget))
            return false;
        if (type == QEvent::Polish) {
            keepWheelFocus(widget);
            return false;
        }
        if (widget->hasFocus())
            return false;
        // Ignored, the event goes on to the parents, where the scroll area
        // takes it.
        event->ignore();
        return true;
    }

private:
    // The wheel gives the focus to a control whose policy asks for it, and
    // a focused control takes the wheel.
    static void keepWheelFocus(QWidget *widget)
    {
        if (takesValueByWheel(widget) && widget->focusPolicy() == Qt::WheelFocus)
            widget->setFocusPolicy(Qt::StrongFocus);
    }

    QPointer<QWidget> m_form;
};

}  // namespace

void guardWheel(QWidget *form)
{
    if (form && qApp)
        new WheelGuard(form);
}

}  // namespace tolvex
