/*
 * Builds the HLS and RTMP addresses and refuses those that break the rules. Both kinds pass
 * through networkUri, which checks scheme, host and white space, and then meet the checks of their
 * own protocol. The fixed HLS address takes the same path as one typed by an operator, so a bad
 * built-in host is reported as well.
 */
#include "endpoints.h"

#include "errors.h"

#include <QStringList>

#include <algorithm>

namespace tolvex {

namespace {

// The host is a string literal macro fixed at build time.
QString serviceHost()
{
    return QStringLiteral(TOLVEX_SERVICE_HOST);
}

QString invalidServerUrl()
{
    return QStringLiteral("Invalid server URL. Check its scheme and host.");
}

QUrl networkUri(const QString &text, const QStringList &schemes)
{
    // Strict mode rejects malformed text instead of repairing it, so the address that is used is
    // the one that was entered.
    const QUrl url(text, QUrl::StrictMode);
    const bool hasSpace = std::any_of(text.cbegin(), text.cend(),
                                      [](QChar c) { return c.isSpace(); });
    if (!url.isValid() || !schemes.contains(url.scheme().toLower()) || url.host().isEmpty()
        || hasSpace) {
        throw FormatError(invalidServerUrl());
    }
    return url;
}

}  // namespace

QUrl hlsEndpoint()
{
    return hlsEndpoint(QStringLiteral("https://") + serviceHost() + QStringLiteral("/index.m3u8"));
}

QUrl hlsEndpoint(const QString &address)
{
    QUrl url = networkUri(address.trimmed(), {QStringLiteral("http"), QStringLiteral("https")});
    if (!url.userInfo().isEmpty() || url.hasFragment())
        throw FormatError(QStringLiteral("HLS URL must not contain credentials or a fragment."));

    // Working on the encoded path keeps escapes such as %2F as they are; setPath below then has to
    // read it as encoded text, hence the tolerant mode.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.toLower().endsWith(QLatin1String(".m3u8")))
        return url;
    // "/live//" becomes "/live/index.m3u8", and an empty path becomes "/index.m3u8". A query stays
    // in place.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/index.m3u8"), QUrl::TolerantMode);
    return url;
}

QString repeaterRtmpServer()
{
    return QStringLiteral("rtmp://") + serviceHost() + QStringLiteral("/live");
}

QUrl rtmpEndpoint(const QString &server, const QString &key)
{
    const QString trimmedServer = server.trimmed();
    const QString trimmedKey = key.trimmed();
    if (trimmedServer.isEmpty())
        throw FormatError(QStringLiteral("RTMP server URL is empty."));
    if (trimmedKey.isEmpty())
        throw FormatError(QStringLiteral("Stream key is empty. Configure it in Settings."));

    const QUrl serverUrl =
        networkUri(trimmedServer, {QStringLiteral("rtmp"), QStringLiteral("rtmps")});
    // The key is appended to the end of this address, so after a query or fragment it would no
    // longer be part of the path.
    if (serverUrl.hasQuery() || serverUrl.hasFragment() || !serverUrl.userInfo().isEmpty()) {
        throw FormatError(
            QStringLiteral("RTMP server must not contain credentials, a query or fragment."));
    }

    QString address = serverUrl.toString(QUrl::FullyEncoded);
    if (!serverUrl.path().endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    address += trimmedKey;

    // The key is taken as the operator typed it: a blank inside it stays in
    // the stream name (percent-encoded in the address). The parser's own
    // error text quotes the whole address, key included, so it is not shown.
    const QUrl endpoint(address, QUrl::TolerantMode);
    if (!endpoint.isValid())
        throw FormatError(invalidServerUrl());
    // A "#" in the key would cut off the rest of the stream name as a fragment. A "?" is let
    // through and starts a query.
    if (endpoint.hasFragment())
        throw FormatError(QStringLiteral("RTMP stream key must not contain a URL fragment."));
    return endpoint;
}

}  // namespace tolvex
