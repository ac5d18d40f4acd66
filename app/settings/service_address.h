#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <optional>

namespace tolvex {

// Where the repeater service answers. The station uses the defaults; tests
// point it at a loopback server.
struct ServiceAddress {
    QString scheme = QStringLiteral("https");
    QString host = defaultHost();
    int port = -1;
    // Authorities to trust instead of the system's.
    std::optional<QSslConfiguration> tls;

    static QString defaultHost();
};

// The service's address with that path. The host is taken strictly, so a
// host text that would change the address's meaning fails with a format
// error instead of becoming part of the path or the credentials.
QUrl serviceUrl(const ServiceAddress &service, const QString &path);

// "http://" host ":" port and the path, the host taken strictly.
QUrl boardUrl(const QString &host, int port, const QString &path);

}  // namespace tolvex
