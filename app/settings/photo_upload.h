#pragma once

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/http_exchange.h"
#include "foundation/secure_store.h"
#include "settings/service_address.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {



// The gallery's upload page and the page that shows its photos.
QUrl photoUploadEndpoint(const ServiceAddress &service = {});
QUrl photoGalleryUrl(const ServiceAddress &service = {});

// A photo ready to be sent.
struct PhotoUploadImage {
    QByteArray bytes;
    QString mimeType;
    // True when the bytes are a JPEG this station encoded from the chosen photo.
    bool resized = false;

    QString fileName() const;
};

struct PhotoUploadForm {
    QString callsign;
    QString caption;
    bool consent = false;
    PhotoUploadImage image;
};

struct PhotoUploadSuccess {
    QUrl location;
};

struct PhotoMultipartBody {
    QByteArray boundary;
    QList<QByteArray> parts;

    QByteArray contentType() const;
    qint64 length() const;
    // The body in pieces of at most 64 KiB, none spanning two parts.
    QList<QByteArray> chunks() const;
    QByteArray bytes() const;
};

enum class PhotoUploadError {
    invalidRequest,
    unauthorized,
    tooLarge,
    unsupported,
    throttled,
    storageFull,
    unavailable,
    timeout,
    cancelled,
    missingKey,
};

QString photoUploadErrorMessage(PhotoUploadError error);
QString photoUploadErrorName(PhotoUploadError error);

class PhotoUploadException : public StationError {
public:
    explicit PhotoUploadException(PhotoUploadError error, std::optional<int> statusCode = std::nullopt)
        : StationError(photoUploadErrorMessage(error)), m_error(error), m_statusCode(statusCode)
    {
    }
    PhotoUploadError error() const { return m_error; }
    std::optional<int> statusCode() const { return m_statusCode; }

    static PhotoUploadException fromStatus(int status);

private:
    PhotoUploadError m_error;
    std::optional<int> m_statusCode;
};

// One upload attempt's cancellation: fires once, and drops the attempt's
// connection when it does.
class PhotoUploadCancellation {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    // Fails with `cancelled` once fired.
    void check() const;

    HttpExchange *client() const { return m_client.data(); }
    void setClient(HttpExchange *client) { m_client = client; }

private:
    bool m_cancelled = false;
    QPointer<HttpExchange> m_client;
};

// The longest photo, and the longest body, the service takes.
inline constexpr qint64 photoUploadLimit = 12'582'912;

QString normalizePhotoCallsign(const QString &text);
// The operator's sentence for a callsign the service would refuse, or none.
std::optional<QString> photoCallsignError(const QString &text);
std::optional<QString> sniffPhotoType(const QByteArray &bytes);

// Decodes the photo, applies its orientation, brings its longer side down to
// 2560 pixels and encodes it as JPEG quality 90, so nothing of the file's
// metadata (camera, location) survives. None when it cannot be decoded.
std::optional<QByteArray> shrinkPhoto(const QByteArray &bytes);

// The chosen file made ready on a background worker. A photo that cannot be
// decoded is refused rather than sent with its metadata.
QCoro::Task<PhotoUploadImage> preparePhotoForUpload(QByteArray bytes);

// "tolvex-" and 32 hexadecimal digits from the system's secure random source.
QByteArray randomBoundary();
PhotoMultipartBody buildPhotoMultipart(const PhotoUploadForm &form, const QString &token,
                                       const QByteArray &boundary = randomBoundary());

// What an upload needs from outside. Each step's limit is its own.
struct PhotoUploadContext {
    SecureStore *secrets = nullptr;
    TimerSource *timers = nullptr;
    ServiceAddress service;
    Nanos stepLimit = std::chrono::seconds(30);
    // The service's reply is read and discarded; a longer one is a failure.
    qint64 maxReplyBytes = 1'048'576;
    std::function<QByteArray()> boundary = randomBoundary;
};

QCoro::Task<PhotoUploadSuccess> uploadPhoto(std::shared_ptr<PhotoUploadCancellation> cancellation,
                                            PhotoUploadForm form,
                                            std::function<void(double)> onProgress,
                                            PhotoUploadContext context);

}  // namespace tolvex
