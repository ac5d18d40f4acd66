#pragma once

#include "station_layout.h"
#include "station_view_model.h"

#include <QCoroTask>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <optional>

class QToolButton;


namespace tolvex {

class CameraMonitor;

// The product mark and the station's callsign, in one of three variants.
class StationHeader : public QWidget {
    Q_OBJECT
public:
    explicit StationHeader(QWidget *parent = nullptr);
    void setCallsign(const QString &text, const QColor &color);
    void setVariant(HeaderVariant variant);
    QLabel *callsign() const { return m_callsign; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    HeaderVariant m_variant = HeaderVariant::regular;
    QLabel *m_word;
    QLabel *m_tagline;
    QLabel *m_callsign;
    QRect m_icon;
};

// A labelled box for one figure of the station; a coloured border marks one
// that needs attention.
class StatusSlot : public QWidget {
    Q_OBJECT
public:
    explicit StatusSlot(QWidget *parent = nullptr);
    void setView(const SlotView &view);
    const SlotView &view() const { return m_view; }
    QSize sizeHint() const override { return {150, 42}; }
    // Whether the value shows in full at the slot's present size: a value
    // that must show whole takes a smaller face or a second line for it,
    // any other is cut with an ellipsis.
    bool showsValueWhole() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Fit;
    Fit fit() const;
    SlotView m_view;
};

// A pill with a dot and a bold label in one colour.
class StationBadge : public QWidget {
    Q_OBJECT
public:
    explicit StationBadge(QWidget *parent = nullptr);
    void set(const QString &label, const QColor &color);
    const QString &label() const { return m_label; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_label;
    QColor m_color;
};

// The footer's push-to-talk state: a dot and the state word.
class ConnectionStatus : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionStatus(QWidget *parent = nullptr);
    void set(const QString &word, const QColor &color);
    const QString &word() const { return m_word; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_word;
    QColor m_color;
};

// The version label's text from the answer to its one request.
struct ReleaseInfo {
    QString version;
    QString buildNumber;
};
QString releaseVersionText(bool pending, const std::optional<ReleaseInfo> &answer);
// This build's version and build number.
ReleaseInfo compiledRelease();

// The application's version, asked for once when it is first shown.
class ReleaseVersion : public QLabel {
    Q_OBJECT
public:
    using Request = std::function<QCoro::Task<ReleaseInfo>()>;
    explicit ReleaseVersion(QWidget *parent = nullptr, Request request = {});

protected:
    void showEvent(QShowEvent *event) override;

private:
    QCoro::Task<> ask();
    Request m_request;
    bool m_asked = false;
};

// The one message over the picture: an icon, the text and, for the
// screen's own messages, a close button.
class MessageToast : public QWidget {
    Q_OBJECT
public:
    explicit MessageToast(QWidget *parent = nullptr);
    void setToast(const ToastView &toast);
    QString text() const;
    QToolButton *closeButton() const { return m_close; }
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_icon;
    QLabel *m_text;
    QToolButton *m_close;
};

// The received picture's frame: the picture, the badges at the top left,
// the latency pill at the bottom left and the toast above everything.
class MediaViewport : public QWidget {
    Q_OBJECT
public:
    explicit MediaViewport(QWidget *parent = nullptr);
    // Takes the picture's widget; the previous one is hidden, not deleted.
    void setVideo(QWidget *video);
    StationBadge *badge() const { return m_badge; }
    QLabel *latencyPill() const { return m_pill; }
    MessageToast *toast() const { return m_toast; }
    void setPill(const std::optional<QString> &text);
    void setToast(const std::optional<ToastView> &toast);
    void setNarrow(bool narrow) { m_narrow = narrow; }
    void setPortrait(bool portrait) { m_portrait = portrait; }
    // What stands beside the badge (the receive-port switch); none: nothing.
    void setBadgeCompanion(QWidget *companion);
    // The camera picture-in-picture, sized from the viewport's own size.
    void setCameraMonitor(CameraMonitor *monitor);
    void setCameraLayout(bool shown, bool enlarged, std::optional<QSizeF> cameraSize);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    QWidget *m_video = nullptr;
    StationBadge *m_badge;
    QLabel *m_pill;
    MessageToast *m_toast;
    bool m_narrow = false;
    bool m_portrait = false;
    QPointer<QWidget> m_companion;
    CameraMonitor *m_monitor = nullptr;
    bool m_cameraShown = false;
    bool m_cameraEnlarged = false;
    std::optional<QSizeF> m_cameraSize;
};

}  // namespace tolvex
