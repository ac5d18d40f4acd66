/*
 * Drives the camera preview that runs in the host, over one channel for calls and one for events.
 * start first stops what runs, then listens for geometry, then asks the host for a texture. Each
 * start and stop raises m_generation, and a start that resumes from a wait under an older number
 * returns without touching the state. The free functions are small helpers that parse the host's
 * geometry, list the cameras, match a saved output name and find ffmpeg.
 */
#include "camera_feed.h"

#include "host_call.h"
#include "host_publisher.h"

#include "foundation/errors.h"
#include "foundation/platform_text.h"

#include "codec.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tolvex {

namespace {

const QString _dimensionsUnavailable =
    u"Camera preview dimensions are unavailable. Restart the camera."_s;

}  // namespace

CameraPreviewGeometry CameraPreviewGeometry::fromEvent(const QVariant &event)
{
    const FormatError invalid(u"Invalid native camera preview geometry."_s);
    const auto map = codecMap(event);
    if (!map)
        throw invalid;
    const auto textureId = codecInt(map->value(u"textureId"_s));
    const auto width = codecInt(map->value(u"width"_s));
    const auto height = codecInt(map->value(u"height"_s));
    // An absent key keeps this 0 and passes; a present one that codecInt gives no value for is
    // refused below.
    std::optional<qint64> composited = 0;
    if (map->contains(u"composited"_s))
        composited = codecInt(map->value(u"composited"_s));
    if (!textureId || *textureId < 0 || !width || *width <= 0 || !height || *height <= 0 || !composited
        || (*composited != 0 && *composited != 1))
        throw invalid;
    return {*textureId, QSizeF(static_cast<double>(*width), static_cast<double>(*height)), *composited == 1};
}

QCoro::Task<QList<CaptureDevice>> cameraDevices()
{
    co_return QList<CaptureDevice>{{u"front"_s, u"Built-in camera"_s},
                                   {u"back"_s, u"External camera"_s}};
}

QString ffmpegExecutable()
{
    const QString system = u"/usr/bin/ffmpeg"_s;
    if (QFileInfo::exists(system))
        return system;
    const QString bundled = QCoreApplication::applicationDirPath() + u"/tools/ffmpeg"_s;
    if (QFileInfo::exists(bundled))
        return bundled;
    return u"ffmpeg"_s;
}

std::optional<QString> matchSpeaker(const QString &saved, const QStringList &devices)
{
    const QString wanted = saved.trimmed().toLower();
    if (wanted.isEmpty())
        return std::nullopt;
    std::optional<QString> candidate;
    for (const QString &device : devices) {
        const QString name = device.trimmed().toLower();
        if (name == wanted)
            return device;
        // The first partial match is only remembered, because an exact one may still follow: for
        // "USB" the list "USB Audio", "usb" gives "usb". An empty name is skipped, since any text
        // contains it.
        if (!candidate && !name.isEmpty() && (name.contains(wanted) || wanted.contains(name)))
            candidate = device;
    }
    return candidate;
}

CameraFeed::CameraFeed(Messenger *messenger, QObject *parent)
    : QObject(parent), m_channel(messenger, publisherMethodChannelName),
      m_previewChannel(messenger, publisherPreviewChannelName)
{
}

CameraFeed::~CameraFeed() = default;

QCoro::Task<> CameraFeed::start(bool frontCamera)
{
    QPointer<CameraFeed> self(this);
    // The task runs up to its first wait as soon as it is called, so m_generation is already
    // raised when it is read here, and the number belongs to this start.
    auto stopping = stop();
    const int generation = m_generation;
    co_await std::move(stopping);
    if (!self || m_generation != generation)
        co_return;

    m_error.reset();
    m_subscription = m_previewChannel.listen([this, generation](const QVariant &event) {
        if (m_generation == generation)
            updatePreviewGeometry(event);
    });
    // Set before the call, so that a stop during it also sends previewStop.
    m_previewStarted = true;
    QVariant answer;
    try {
        answer = co_await callHost(m_channel, u"previewStart"_s, hostArguments(u"frontCamera"_s, frontCamera));
    } catch (const HostCallError &) {
        if (!self || m_generation != generation)
            co_return;
        // A refusal is shown, not thrown; the subscription and m_previewStarted stay until the
        // next stop clears them.
        m_error = cameraPreviewRefusedText();
        emit changed();
        co_return;
    }
    if (!self || m_generation != generation)
        co_return;
    m_textureId = codecInt(answer);
    if (!m_textureId)
        throw StateError(u"Native preview unavailable."_s);
    emit changed();
}

void CameraFeed::updatePreviewGeometry(const QVariant &event)
{
    if (m_tearingDown)
        return;
    CameraPreviewGeometry geometry;
    try {
        geometry = CameraPreviewGeometry::fromEvent(event);
    } catch (const FormatError &) {
        dimensionsUnavailable();
        return;
    }
    // Before the host has answered previewStart there is no texture to compare with, and any valid
    // geometry is taken.
    if (m_textureId && *m_textureId != geometry.textureId)
        return;
    m_geometry = geometry;
    emit changed();
}

void CameraFeed::dimensionsUnavailable()
{
    m_geometry.reset();
    m_error = _dimensionsUnavailable;
    emit changed();
}

QCoro::Task<> CameraFeed::stop(bool immediate)
{
    ++m_generation;
    co_await teardown(immediate);
}

QCoro::Task<> CameraFeed::teardown(bool)
{
    QPointer<CameraFeed> self(this);
    m_tearingDown = true;
    try {
        if (m_subscription) {
            m_subscription->cancel();
            m_subscription.reset();
        }
        m_geometry.reset();
        if (m_previewStarted) {
            // m_previewStarted falls only after the host has answered; if the call throws, it
            // stays set and the next stop asks again.
            co_await callHost(m_channel, u"previewStop"_s);
            if (self)
                m_previewStarted = false;
        }
    } catch (...) {
        if (self)
            m_tearingDown = false;
        throw;
    }
    if (!self)
        co_return;
    m_textureId.reset();
    m_tearingDown = false;
}

QCoro::Task<> CameraFeed::close()
{
    co_await stop();
}

QCoro::Task<bool> CameraFeed::switchDevice(bool frontCamera)
{
    // With nothing to switch this becomes a start, which reports a refused preview in m_error
    // instead of throwing.
    if (!m_textureId || !m_previewStarted) {
        co_await start(frontCamera);
        co_return !m_error.has_value();
    }
    try {
        co_await callHost(m_channel, u"switchCamera"_s, hostArguments(u"frontCamera"_s, frontCamera));
    } catch (const HostCallError &) {
        co_return false;
    }
    co_return true;
}

QCoro::Task<> CameraFeed::setZoom(double factor)
{
    // Kept before the host answers, so zoom() gives the new factor at once: 12 becomes 8, 0.5
    // becomes 1.
    m_zoom = std::clamp(factor, 1.0, 8.0);
    co_await callHost(m_channel, u"zoom"_s, hostArguments(u"factor"_s, m_zoom));
}

QCoro::Task<> CameraFeed::orientation(bool portrait)
{
    co_await callHost(m_channel, u"orientation"_s, hostArguments(u"portrait"_s, portrait));
}

}  // namespace tolvex
