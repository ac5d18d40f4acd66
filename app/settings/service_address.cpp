/*
 * Builds service and board URLs through one strict helper that returns a URL with a host or throws
 * FormatError.
 */
#include "service_address.h"

#include "foundation/errors.h"

namespace tolvex {

QString ServiceAddress::defaultHost()
{
    return QStringLiteral(TOLVEX_SERVICE_HOST);
}

namespace {

QUrl strictUrl(const QString &scheme, const QString &host, int port, const QString &path)
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host, QUrl::StrictMode);
    // A negative port, such as the default -1, leaves the scheme's own port in force.
    if (port >= 0)
        url.setPort(port);
    url.setPath(path, QUrl::StrictMode);
    // QUrl can be valid without a host, so an empty one is refused separately.
    if (!url.isValid() || url.host().isEmpty())
        throw FormatError(QStringLiteral("Invalid server URL. Check its scheme and host."));
    return url;
}

}  // namespace

QUrl serviceUrl(const ServiceAddress &service, const QString &path)
{
    return strictUrl(service.scheme, service.host, service.port, path);
}

QUrl boardUrl(const QString &host, int port, const QString &path)
{
    return strictUrl(QStringLiteral("http"), host, port, path);
}

}  // namespace tolvex
