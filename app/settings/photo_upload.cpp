/*
 * Prepares a chosen photo and posts it to the gallery service as a multipart form.
 * preparePhotoForUpload identifies the file by its bytes and has shrinkPhoto re-encode it as JPEG
 * on a worker thread; the result goes into a PhotoUploadForm. uploadPhoto then checks the form,
 * reads the stream key, builds the body and sends it through an HttpExchange. Refusals and
 * connection failures are thrown as PhotoUploadException, whose code selects the operator's
 * sentence. The caller shares a PhotoUploadCancellation with uploadPhoto, which tests it before
 * sending and again when the exchange ends.
 */
#include "photo_upload.h"

#include "foundation/app_log.h"
#include "foundation/http_exchange.h"
#include "foundation/settings.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <array>

namespace tolvex {

namespace {

constexpr int longestSide = 2560;
constexpr qsizetype pieceBytes = 65'536;
constexpr qsizetype captionLimit = 240;
constexpr int jpegQuality = 90;

QByteArray formField(const QByteArray &boundary, const QByteArray &name, const QString &value)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n"
           + value.toUtf8() + "\r\n";
}

// The length test comes first because sliced() requires the range to lie inside the data: looking
// for WEBP at offset 8 needs at least 12 bytes.
bool matchesAt(const QByteArray &bytes, qsizetype offset, QByteArrayView pattern)
{
    return bytes.size() >= offset + pattern.size() && QByteArrayView(bytes).sliced(offset, pattern.size()) == pattern;
}

// Drops the connection when the upload ends, however it ends. The client
// goes later: a cancellation resumes the upload from inside the client's
// own close, which must not find the client gone when it returns.
struct ClientCloser {
    HttpExchange *client;
    ~ClientCloser()
    {
        client->close();
        client->deleteLater();
    }
};

}  // namespace

QUrl photoUploadEndpoint(const ServiceAddress &service)
{
    return serviceUrl(service, QStringLiteral("/upload/"));
}

QUrl photoGalleryUrl(const ServiceAddress &service)
{
    return serviceUrl(service, QStringLiteral("/photos/"));
}

QString PhotoUploadImage::fileName() const
{
    if (mimeType == QLatin1String("image/png"))
        return QStringLiteral("photo.png");
    if (mimeType == QLatin1String("image/webp"))
        return QStringLiteral("photo.webp");
    if (mimeType == QLatin1String("image/heic"))
        return QStringLiteral("photo.heic");
    if (mimeType == QLatin1String("image/heif"))
        return QStringLiteral("photo.heif");
    return QStringLiteral("photo.jpg");
}

QByteArray PhotoMultipartBody::contentType() const
{
    return "multipart/form-data; boundary=" + boundary;
}

// Adds up the parts without joining them, which lets uploadPhoto test the size limit before
// bytes() makes the full copy.
qint64 PhotoMultipartBody::length() const
{
    qint64 total = 0;
    for (const QByteArray &part : parts)
        total += part.size();
    return total;
}

QList<QByteArray> PhotoMultipartBody::chunks() const
{
    QList<QByteArray> pieces;
    for (const QByteArray &part : parts) {
        // Slicing restarts with every part, so a part of 150,000 bytes gives pieces of 65,536,
        // 65,536 and 18,928, and an empty part gives none.
        for (qsizetype at = 0; at < part.size(); at += pieceBytes)
            pieces.append(part.mid(at, pieceBytes));
    }
    return pieces;
}

QByteArray PhotoMultipartBody::bytes() const
{
    QByteArray whole;
    whole.reserve(length());
    for (const QByteArray &part : parts)
        whole += part;
    return whole;
}

QString photoUploadErrorMessage(PhotoUploadError error)
{
    switch (error) {
    case PhotoUploadError::invalidRequest:
        return QStringLiteral("The server rejected the callsign, caption or consent. Check them and try again.");
    case PhotoUploadError::unauthorized:
        return QStringLiteral("The server rejected your stream key. Check it in Settings.");
    case PhotoUploadError::tooLarge:
        return QStringLiteral("The photo is too large to upload (12 MB maximum).");
    case PhotoUploadError::unsupported:
        return QStringLiteral("This image could not be read. Choose a JPEG, PNG, WebP or HEIC photo.");
    case PhotoUploadError::throttled:
        return QStringLiteral("Too many upload attempts. Wait a few minutes, then try again.");
    case PhotoUploadError::storageFull:
        return QStringLiteral("The photo gallery is full right now. Try again later.");
    case PhotoUploadError::unavailable:
        return QStringLiteral("The photo service is unavailable. Check your connection and try again.");
    case PhotoUploadError::timeout:
        return QStringLiteral("The photo service did not respond. Check your connection and try again.");
    case PhotoUploadError::cancelled:
        return QStringLiteral("Upload cancelled.");
    case PhotoUploadError::missingKey:
        return QStringLiteral("Add your stream key in Settings to upload photos.");
    }
    return {};
}

QString photoUploadErrorName(PhotoUploadError error)
{
    // Indexed by the enum's numeric value, so the order here must follow PhotoUploadError exactly:
    // timeout is 7 and picks the eighth name. A value past the table makes at() throw.
    static const std::array<const char *, 10> names{"invalidRequest", "unauthorized", "tooLarge",
                                                    "unsupported",    "throttled",    "storageFull",
                                                    "unavailable",    "timeout",      "cancelled",
                                                    "missingKey"};
    return QString::fromLatin1(names.at(static_cast<size_t>(error)));
}

// Sorts a refused reply by its status. Client errors without a case of their own count as an
// invalid request, so 404 gives invalidRequest, while 500 or a redirect such as 302 stays
// unavailable.
PhotoUploadException PhotoUploadException::fromStatus(int status)
{
    PhotoUploadError error = PhotoUploadError::unavailable;
    switch (status) {
    case 400: error = PhotoUploadError::invalidRequest; break;
    case 401:
    case 403: error = PhotoUploadError::unauthorized; break;
    case 413: error = PhotoUploadError::tooLarge; break;
    case 415: error = PhotoUploadError::unsupported; break;
    case 429: error = PhotoUploadError::throttled; break;
    case 507: error = PhotoUploadError::storageFull; break;
    default:
        if (status >= 400 && status <= 499)
            error = PhotoUploadError::invalidRequest;
    }
    return PhotoUploadException(error, status);
}

void PhotoUploadCancellation::cancel()
{
    // The flag is set before the close, because closing can resume uploadPhoto at once and its
    // handlers read the flag to tell a cancellation from a lost connection. Before setClient, or
    // after the exchange is deleted, the pointer is null and the flag alone stops the upload.
    m_cancelled = true;
    if (m_client)
        m_client->close();
}

void PhotoUploadCancellation::check() const
{
    if (m_cancelled)
        throw PhotoUploadException(PhotoUploadError::cancelled);
}

QString normalizePhotoCallsign(const QString &text)
{
    return text.trimmed().toUpper();
}

// Tests the trimmed, capitalised text, the same form that buildPhotoMultipart sends, so " ab1cd/p
// " passes as AB1CD/P. The first test that fails supplies the sentence.
std::optional<QString> photoCallsignError(const QString &text)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Z0-9/]+$"));
    const QString callsign = normalizePhotoCallsign(text);
    if (callsign.isEmpty())
        return QStringLiteral("Enter your licensed callsign.");
    if (callsign.size() > 16)
        return QStringLiteral("Use at most 16 characters.");
    if (!allowed.match(callsign).hasMatch())
        return QStringLiteral("Use only letters, digits and /.");
    return std::nullopt;
}

// Looks at leading bytes because a file's name need not match its content. RIFF files hold a size
// in bytes 4 to 7, so WEBP is looked for at 8. HEIC and HEIF files carry ftyp at 4 and their main
// brand in the next four bytes; a brand outside both lists is not recognised.
std::optional<QString> sniffPhotoType(const QByteArray &bytes)
{
    if (matchesAt(bytes, 0, "\xFF\xD8\xFF"))
        return QStringLiteral("image/jpeg");
    if (matchesAt(bytes, 0, "\x89PNG\r\n\x1A\n"))
        return QStringLiteral("image/png");
    if (matchesAt(bytes, 0, "RIFF") && matchesAt(bytes, 8, "WEBP"))
        return QStringLiteral("image/webp");
    if (matchesAt(bytes, 4, "ftyp") && bytes.size() >= 12) {
        const QByteArrayView brand = QByteArrayView(bytes).sliced(8, 4);
        for (const char *heic : {"heic", "heix", "hevc", "hevx", "heim", "heis"}) {
            if (brand == QByteArrayView(heic))
                return QStringLiteral("image/heic");
        }
        for (const char *heif : {"mif1", "msf1", "heif"}) {
            if (brand == QByteArrayView(heif))
                return QStringLiteral("image/heif");
        }
    }
    return std::nullopt;
}

std::optional<QByteArray> shrinkPhoto(const QByteArray &bytes)
{
    QBuffer source;
    source.setData(bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source);
    reader.setAutoTransform(true);
    const QImage decoded = reader.read();
    if (decoded.isNull())
        return std::nullopt;

    QImage upright = decoded;
    // The longer side is limited and the other follows in proportion: 4000 by 3000 becomes 2560 by
    // 1920, and a portrait 3000 by 4000 becomes 1920 by 2560. Smaller photos keep their size.
    if (std::max(decoded.width(), decoded.height()) > longestSide) {
        upright = decoded.width() < decoded.height()
                      ? decoded.scaledToHeight(longestSide, Qt::SmoothTransformation)
                      : decoded.scaledToWidth(longestSide, Qt::SmoothTransformation);
    }
    // Drawn afresh onto white, the picture keeps its pixels and nothing else:
    // no text chunks or comments, no colour profile, and transparency that a
    // JPEG cannot hold reads as white rather than black.
    QImage clean(upright.size(), QImage::Format_RGB32);
    clean.fill(Qt::white);
    {
        QPainter painter(&clean);
        painter.drawImage(0, 0, upright);
    }

    QBuffer target;
    target.open(QIODevice::WriteOnly);
    QImageWriter writer(&target, "jpeg");
    writer.setQuality(jpegQuality);
    if (!writer.write(clean))
        return std::nullopt;
    return target.data();
}

QCoro::Task<PhotoUploadImage> preparePhotoForUpload(QByteArray bytes)
{
    const std::optional<QString> type = sniffPhotoType(bytes);
    if (!type)
        throw PhotoUploadException(PhotoUploadError::unsupported);
    // HEIC and HEIF files over the limit are refused before decoding. Other formats may start
    // larger, since for them the size after re-encoding is what counts.
    const bool heif = *type == QLatin1String("image/heic") || *type == QLatin1String("image/heif");
    if (heif && bytes.size() > photoUploadLimit)
        throw PhotoUploadException(PhotoUploadError::tooLarge);

    // Every photo is sent as pixels this station encoded, since the file
    // itself may carry where and with what it was taken; one that cannot be
    // decoded here cannot be cleaned, so it is not sent.
    std::optional<QByteArray> encoded;
    try {
        // Decoding and encoding run in Qt's thread pool while this coroutine is suspended, so the
        // calling thread's event loop stays responsive. An exception from the worker arrives here
        // and counts as a photo that could not be decoded.
        encoded = co_await QtConcurrent::run(shrinkPhoto, bytes);
    } catch (...) {
        encoded.reset();
    }
    if (!encoded)
        throw PhotoUploadException(PhotoUploadError::unsupported);
    if (encoded->size() > photoUploadLimit)
        throw PhotoUploadException(PhotoUploadError::tooLarge);
    co_return PhotoUploadImage{*encoded, QStringLiteral("image/jpeg"), true};
}

QByteArray randomBoundary()
{
    // Four 32-bit words are 16 bytes, which toHex turns into 32 digits. The boundary is then 39
    // characters, under the 70 that MIME allows.
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return "tolvex-" + QByteArray(reinterpret_cast<const char *>(words.data()), 16).toHex();
}

// Puts the text fields first and the photo last. The photo's header, its bytes and the closing
// delimiter are separate parts, so a form with a caption has seven parts and one without has six.
PhotoMultipartBody buildPhotoMultipart(const PhotoUploadForm &form, const QString &token,
                                       const QByteArray &boundary)
{
    PhotoMultipartBody body;
    body.boundary = boundary;
    body.parts.append(formField(boundary, "callsign", normalizePhotoCallsign(form.callsign)));
    body.parts.append(formField(boundary, "token", token.trimmed()));
    const QString caption = form.caption.trimmed();
    if (!caption.isEmpty())
        body.parts.append(formField(boundary, "caption", caption));
    body.parts.append(formField(boundary, "consent", form.consent ? QStringLiteral("yes") : QStringLiteral("no")));
    body.parts.append("--" + boundary + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\""
                      + form.image.fileName().toUtf8() + "\"\r\nContent-Type: " + form.image.mimeType.toUtf8()
                      + "\r\n\r\n");
    body.parts.append(form.image.bytes);
    // The line break before the last delimiter belongs to the delimiter, not to the photo, so the
    // image bytes are not lengthened by it.
    body.parts.append("\r\n--" + boundary + "--\r\n");
    return body;
}

// Arguments are taken by value because the coroutine can still be running after its caller has
// returned. context.secrets and context.timers are plain pointers and must stay valid and non-null
// until it ends.
QCoro::Task<PhotoUploadSuccess> uploadPhoto(std::shared_ptr<PhotoUploadCancellation> cancellation,
                                            PhotoUploadForm form,
                                            std::function<void(double)> onProgress,
                                            PhotoUploadContext context)
{
    if (photoCallsignError(form.callsign) || form.caption.trimmed().toUcs4().size() > captionLimit
        || !form.consent) {
        throw PhotoUploadException(PhotoUploadError::invalidRequest);
    }
    cancellation->check();
    const QString key = (co_await StationSettings::readStreamKey(*context.secrets)).trimmed();
    if (key.isEmpty())
        throw PhotoUploadException(PhotoUploadError::missingKey);
    const PhotoMultipartBody body = buildPhotoMultipart(form, key, context.boundary());
    // The limit covers the whole body, so a photo just under it can still be refused once the
    // fields and delimiters are added.
    if (body.length() > photoUploadLimit)
        throw PhotoUploadException(PhotoUploadError::tooLarge);
    // Reading the key may have suspended the upload, so a cancellation made in the meantime is
    // caught here, before any connection is made.
    cancellation->check();

    const QUrl endpoint = photoUploadEndpoint(context.service);
    HttpExchange &client = *new HttpExchange(*context.timers);
    ClientCloser closer{&client};
    // From here on cancel() can also drop the connection; until now it could just set the flag.
    // The closer is already in place, so a return or an exception below closes the exchange.
    cancellation->setClient(&client);

    const auto fail = [](const QString &why) { AppLog::log(QStringLiteral("photo"), QStringLiteral("upload failed: ") + why); };
    const auto report = [cancellation, onProgress](double fraction) {
        if (!cancellation->isCancelled() && onProgress)
            onProgress(fraction);
    };
    // The progress handler holds a reference to this value. It lives in the coroutine's frame, so
    // it remains valid while send() is awaited.
    double reported = 0.0;

    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"content-type", body.contentType()}};
    request.body = body.bytes();
    request.tls = context.service.tls;
    request.onUploadProgress = [&reported, report](qint64 sent, qint64 total) {
        reported = static_cast<double>(sent) / static_cast<double>(total);
        report(reported);
    };
    HttpLimits limits;
    // One limit is given to three separate steps, so with the default of 30 seconds a whole upload
    // may take longer than that.
    limits.open = context.stepLimit;
    limits.head = context.stepLimit;
    limits.bodyGap = context.stepLimit;
    limits.maxBodyBytes = context.maxReplyBytes;
    limits.closeConnection = true;

    report(0.0);
    std::optional<HttpResponse> response;
    std::optional<PhotoUploadException> failure;
    try {
        response = co_await client.send(std::move(request), limits);
    } catch (const HttpTimeout &) {
        failure = PhotoUploadException(cancellation->isCancelled() ? PhotoUploadError::cancelled
                                                                   : PhotoUploadError::timeout);
        fail(photoUploadErrorName(failure->error()));
    } catch (const StationError &e) {
        // Refused, reset or closed connections, TLS failures, malformed or
        // oversized replies; a connection dropped by the cancellation among them.
        failure = PhotoUploadException(cancellation->isCancelled() ? PhotoUploadError::cancelled
                                                                   : PhotoUploadError::unavailable);
        fail(photoUploadErrorName(failure->error()) + QStringLiteral(" (") + e.message() + u')');
    }
    // A reply can still arrive after the operator has cancelled; the attempt then ends as
    // cancelled, not as a success.
    if (!failure && cancellation->isCancelled()) {
        failure = PhotoUploadException(PhotoUploadError::cancelled);
        fail(photoUploadErrorName(failure->error()));
    }
    if (failure)
        throw *failure;

    const int status = response->status;
    // 303 counts as accepted: it is the usual answer to a posted form and names the page to show
    // next.
    if (!((status >= 200 && status <= 299) || status == 303)) {
        const PhotoUploadException refused = PhotoUploadException::fromStatus(status);
        fail(photoUploadErrorName(refused.error()) + QStringLiteral(" (HTTP %1)").arg(status));
        throw refused;
    }
    if (reported < 1.0)
        report(1.0);

    QUrl location = photoGalleryUrl(context.service);
    // A relative header is resolved against the upload address, so /photos/?id=7 keeps that
    // address's scheme and host. Without the header the gallery page is used.
    if (const auto header = response->header("location"))
        location = endpoint.resolved(QUrl::fromEncoded(*header));
    QString line = QStringLiteral("upload accepted (HTTP %1").arg(status);
    const QUrlQuery query(location);
    if (query.hasQueryItem(QStringLiteral("id")))
        line += QStringLiteral(", id ") + query.queryItemValue(QStringLiteral("id"));
    line += QStringLiteral(", %1 bytes)").arg(form.image.bytes.size());
    AppLog::log(QStringLiteral("photo"), line);
    co_return PhotoUploadSuccess{location};
}

}  // namespace tolvex
