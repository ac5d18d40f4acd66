#pragma once

#include "foundation/clock.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

class HostPublisher;

// What the programme shows besides the camera: slides drawn into the
// overlay, or a video file or window played by the host, the latter only
// while a transmission streams.
class BroadcastMedia : public QObject {
    Q_OBJECT

public:
    using CanPlay = std::function<bool()>;
    using ShowMessage = std::function<void(const QString &)>;
    using SetSlideshow = std::function<QCoro::Task<>(bool)>;
    using UpdateOverlay = std::function<QCoro::Task<>()>;

    // `clock` times the slides; the process's steady clock by default.
    BroadcastMedia(CanPlay canPlay, ShowMessage showMessage, SetSlideshow setSlideshow,
                   UpdateOverlay updateOverlay, HostPublisher *publisher, const Clock *clock = nullptr,
                   QObject *parent = nullptr);
    ~BroadcastMedia() override;

    QCoro::Task<> showSlides(QList<QByteArray> pictures);
    QCoro::Task<> stopSlides();
    QCoro::Task<> tick();
    QCoro::Task<> chooseVideo(QString path);
    QCoro::Task<> stopVideo();
    QCoro::Task<> playIfReady();
    QCoro::Task<> syncNativeLayout();
    void endTransmission() { m_nativeSlideshow.reset(); }
    void dispose();

    const QList<QByteArray> &slides() const { return m_slides; }
    int index() const { return m_index; }
    const std::optional<QString> &videoPath() const { return m_videoPath; }
    bool videoPlaying() const { return m_videoPlaying; }
    const std::optional<bool> &nativeSlideshow() const { return m_nativeSlideshow; }
    // The station screen sets it when it keys up.
    void setNativeSlideshow(std::optional<bool> value) { m_nativeSlideshow = value; }

signals:
    void changed();

private:
    void notify();
    Nanos slideElapsed() const;

    CanPlay m_canPlay;
    ShowMessage m_showMessage;
    SetSlideshow m_setSlideshow;
    UpdateOverlay m_updateOverlay;
    HostPublisher *m_publisher;
    std::unique_ptr<SteadyClock> m_ownClock;
    const Clock &m_clock;

    std::optional<Nanos> m_slideClockStart;
    QList<QByteArray> m_slides;
    int m_index = 0;
    std::optional<QString> m_videoPath;
    bool m_videoPlaying = false;
    bool m_playLoopRunning = false;
    int m_videoGeneration = 0;
    bool m_disposed = false;
    std::optional<bool> m_nativeSlideshow;
    bool m_syncing = false;
};

}  // namespace tolvex
