#pragma once

#include "event_channel.h"
#include "method_channel.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tolvex {

// Where the host's camera preview is and how large.
struct CameraPreviewGeometry {
    std::int64_t textureId = 0;
    QSizeF size;
    bool composited = false;

    // Throws FormatError "Invalid native camera preview geometry." unless the
    // event is a map with "textureId" >= 0, "width" and "height" > 0 and
    // "composited" absent, 0 or 1.
    static CameraPreviewGeometry fromEvent(const QVariant &event);
    bool operator==(const CameraPreviewGeometry &) const = default;
};

struct CaptureDevice {
    QString id;
    QString label;
    bool operator==(const CaptureDevice &) const = default;
};

// The two cameras the operator chooses from: "front", the built-in one, and
// "back", an external one.
QCoro::Task<QList<CaptureDevice>> cameraDevices();
// The system's ffmpeg, else one beside the program, else "ffmpeg" on the path.
QString ffmpegExecutable();
// The output whose name matches the saved one: an exact match (trimmed, any
// case) first, else the first name that contains it or is contained in it.
std::optional<QString> matchSpeaker(const QString &saved, const QStringList &devices);

// The station's handle on the host's camera preview: starts and stops it,
// follows its texture and geometry, and keeps the sentence shown in place of
// the picture when something went wrong.
class CameraFeed : public QObject {
    Q_OBJECT

public:
    explicit CameraFeed(Messenger *messenger, QObject *parent = nullptr);
    ~CameraFeed() override;

    // Throws StateError "Native preview unavailable." when the host answers
    // without a texture.
    QCoro::Task<> start(bool frontCamera = true);
    QCoro::Task<> stop(bool immediate = false);
    QCoro::Task<> close();
    QCoro::Task<bool> switchDevice(bool frontCamera = true);
    QCoro::Task<> setZoom(double factor);
    QCoro::Task<> orientation(bool portrait);

    const std::optional<CameraPreviewGeometry> &geometry() const { return m_geometry; }
    std::optional<std::int64_t> textureId() const { return m_textureId; }
    const std::optional<QString> &error() const { return m_error; }
    bool previewStarted() const { return m_previewStarted; }
    double zoom() const { return m_zoom; }

signals:
    void changed();

private:
    QCoro::Task<> teardown(bool immediate);
    void updatePreviewGeometry(const QVariant &event);
    void dimensionsUnavailable();

    MethodChannel m_channel;
    EventChannel m_previewChannel;
    std::optional<EventSubscription> m_subscription;
    std::optional<CameraPreviewGeometry> m_geometry;
    bool m_previewStarted = false;
    std::optional<std::int64_t> m_textureId;
    std::optional<QString> m_error;
    bool m_tearingDown = false;
    int m_generation = 0;
    double m_zoom = 1.0;
};

}  // namespace tolvex
