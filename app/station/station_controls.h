#pragma once

#include "station_controls_model.h"

#include <QCoroTask>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

class QPropertyAnimation;

namespace tolvex {

// Tooltips and accessible names show their text as it is: markup is
// escaped, never read.
QString plainToolTip(const QString &text);
// A menu entry's or button's text with "&" kept as a character, not a
// keyboard shortcut.
QString literalActionText(const QString &text);

void drawControlIcon(QPainter &p, const QRectF &box, ControlIcon icon, const QColor &color);
// The transmitter-tower mark, in the header's logo and on the push-to-talk button.
void drawTower(QPainter &p, const QRectF &box, const QColor &color);

// The round push-to-talk button: green with the tower off air, red with a
// microphone on air, "PTT" or "RETRY" under the icon.
class PttButton : public QPushButton {
    Q_OBJECT
public:
    explicit PttButton(QWidget *parent = nullptr);
    void setView(const PttView &view);
    const PttView &view() const { return m_view; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PttView m_view;
};

// Press and hold over the push-to-talk button: one held mouse button, touch
// point, or Space/Return/Enter key at a time; its release, losing the focus
// or going away ends the hold, and every hold ends with exactly one
// onRelease even if the control was disabled meanwhile. Key auto-repeats are
// swallowed; on X11 the control asks the server to send them as presses
// only, since its release/press pairs are not reliably told from a let-go.
class DvbPttControl : public QWidget {
    Q_OBJECT
public:
    explicit DvbPttControl(QWidget *parent = nullptr);
    ~DvbPttControl() override;

    // The button it covers; taken as a child, drawn full size.
    void setChild(QWidget *child);
    // Off: the child is pressed directly and the control stands aside.
    void setHolding(bool holding);
    bool holding() const { return m_holding; }
    // Whether a new press is taken; a release is always delivered.
    void setPressEnabled(bool enabled) { m_pressEnabled = enabled; }
    bool pressEnabled() const { return m_pressEnabled; }
    bool held() const { return m_pointer.has_value() || m_key.has_value(); }

    std::function<void()> onPress;
    std::function<void()> onRelease;

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool press();
    void release();
    QPointer<QWidget> m_child;
    bool m_holding = false;
    bool m_pressEnabled = false;
    // Mouse buttons as negative numbers, touch points by their id.
    std::optional<qint64> m_pointer;
    std::optional<int> m_key;
};

// One round icon button; "selected" comes from the station's state and is
// drawn highlighted, the button itself never toggles.
class ControlButton : public QToolButton {
    Q_OBJECT
public:
    explicit ControlButton(QWidget *parent = nullptr);
    void setView(const ButtonView &view);
    const ButtonView &view() const { return m_view; }
    bool selected() const { return m_view.selected; }
    QSize sizeHint() const override { return {44, 44}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ButtonView m_view;
};

// The speaker control: its menu lists the speakers, the system default and
// the mute switch.
class SpeakerButton : public ControlButton {
    Q_OBJECT
public:
    using NameSource = std::function<QCoro::Task<QStringList>()>;
    explicit SpeakerButton(QWidget *parent = nullptr);
    void setNames(NameSource source) { m_names = std::move(source); }
    void setSpeaker(const SpeakerView &view);
    QMenu *menu() const { return m_menu; }

    std::function<void(const QString &)> onSelect;
    std::function<void(bool)> onMute;

private:
    QCoro::Task<> openMenu();
    void chosen(const QString &value);
    NameSource m_names;
    SpeakerView m_speaker;
    QPointer<QMenu> m_menu;
    bool m_fetching = false;
};

// The two DVB channels side by side; the one on the transmit frequency is
// shown selected.
class DvbChannelButtons : public QWidget {
    Q_OBJECT
public:
    explicit DvbChannelButtons(QWidget *parent = nullptr);
    void setView(const ChannelView &view);
    const ChannelView &view() const { return m_view; }
    QToolButton *segment(int index) const { return m_segments[index]; }
    QSize sizeHint() const override { return {176, 44}; }

    std::function<void(double mhz)> onSelect;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    ChannelView m_view;
    std::array<QToolButton *, 2> m_segments{};
};

// The receive-port pill beside the downlink badge.
class RxPortSwitch : public QWidget {
    Q_OBJECT
public:
    explicit RxPortSwitch(QWidget *parent = nullptr);
    void setOptions(const QList<RxPortOption> &options);
    QSize sizeHint() const override { return {96, 24}; }

    std::function<void(int port)> onSelect;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::array<QToolButton *, 2> m_options{};
};

// The camera picture with the still picture (slide or shared window) and
// their badges laid over it.
class CameraPreview : public QWidget {
    Q_OBJECT
public:
    using FrameSource = std::function<QImage(std::int64_t textureId)>;
    explicit CameraPreview(QWidget *parent = nullptr);
    void setFrames(FrameSource source) { m_frames = std::move(source); }
    void setView(const CameraMonitorView &view);
    const CameraMonitorView &view() const { return m_view; }
    // The badge shown at the top left, if any.
    QToolButton *badge() const { return m_badge; }

    std::function<void(BadgeAction)> onBadge;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CameraMonitorView m_view;
    FrameSource m_frames;
    QToolButton *m_badge;
    std::optional<BadgeAction> m_badgeAction;
    std::optional<QByteArray> m_stillBytes;
    QImage m_still;  // the last decoded still picture, kept while the next decodes
};

// The picture-in-picture's frame: red while on air, sized by the viewport
// with its changes animated; a double click enlarges it, a pinch zooms.
class CameraMonitor : public QWidget {
    Q_OBJECT
public:
    explicit CameraMonitor(QWidget *parent = nullptr);
    CameraPreview *preview() const { return m_preview; }
    void setView(const CameraMonitorView &view);
    // Moves to `target`, animated when only the size changes while shown.
    void place(const QRect &target);

    std::function<void()> onToggleEnlarged;
    std::function<void()> onPinchStarted;
    std::function<void(double scale)> onPinch;

protected:
    bool event(QEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    CameraPreview *m_preview;
    QPropertyAnimation *m_animation;
    QRect m_target;
    bool m_onAir = false;
};

}  // namespace tolvex
