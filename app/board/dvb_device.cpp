/*
 * Builds a board's device record from its JSON description and derives the addresses for sending
 * to it. The checks build on each other: first that the needed members exist, then the identifier,
 * then the host, and last the service URLs, which are measured against that host. Failing one
 * throws FormatError, so the caller never gets a half-filled device. The task manager's variant
 * takes its values as given and skips these checks.
 */
#include "dvb_device.h"


#include <foundation/endpoints.h>
#include <foundation/errors.h>

#include <QRegularExpression>

#include <algorithm>

namespace tolvex {

namespace {

using namespace boardjson;

// A service address must point at the board itself, without credentials or
// extras that could steer requests elsewhere.
bool onBoard(const QUrl &url, const QString &scheme, const QString &host)
{
    // Port and path are not compared, so the services may sit on different ports of the board.
    return url.isValid() && url.scheme() == scheme && url.host().toLower() == host.toLower()
        && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

QUrl parsed(const Json &object, const char *name)
{
    // A missing text gives an empty URL, which is invalid, and strict mode makes a malformed one
    // invalid too instead of repairing it. onBoard then refuses both, so no separate test is
    // needed here.
    return QUrl(text(object, name).value_or(QString()), QUrl::StrictMode);
}

}  // namespace

QString DvbDevice::validatedHost(const QString &text)
{
    // Trimming comes first, so blanks around the name are forgiven and only those inside it are
    // refused. The ban on colons rules out "board:80" as well as IPv6 literals.
    const QString host = text.trimmed();
    // Unicode white space too: a no-break space pasted into the field is no
    // more part of a host name than a plain one.
    const bool forbidden = std::any_of(host.cbegin(), host.cend(), [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char(':') || c.isSpace();
    });
    if (host.isEmpty() || forbidden)
        throw FormatError(QStringLiteral("Enter a board IP address or hostname."));
    return host;
}

DvbDevice DvbDevice::forTaskManager(const QString &uuid, const QString &friendlyName, const QString &host,
                                    const QUrl &api)
{
    DvbDevice device;
    device.m_uuid = uuid;
    device.m_friendlyName = friendlyName;
    device.m_host = host;
    device.m_txPresent = true;
    // One address fills every service field, the RTMP one included.
    device.m_rxStatus = api;
    device.m_rxStream = api;
    device.m_txStatus = api;
    device.m_txApiBase = api;
    device.m_rtmpIngest = api;
    return device;
}

DvbDevice DvbDevice::fromJson(const Json &description, const QString &reachedHost)
{
    // These references point into `description`. A lookup in something that is no object gives
    // null, so the chain can run before the test below.
    const Json &services = member(description, "services");
    const Json &rx = member(services, "rx");
    const Json &tx = member(services, "tx");
    const Json &ingest = member(services, "ingest");
    // The unguarded dereferences of "uuid" and "friendly_name" further down rely on this test.
    if (!services.is_object() || !rx.is_object() || !tx.is_object() || !ingest.is_object()
        || !text(description, "uuid") || !text(description, "friendly_name") || !text(rx, "status")
        || !text(rx, "stream") || !text(tx, "status") || !text(tx, "api_base") || !text(ingest, "rtmp"))
        throw FormatError(QStringLiteral("The address did not return a supported DVB-T device."));

    static const QRegularExpression uuidPattern(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    const QString uuid = *text(description, "uuid");
    if (!uuidPattern.match(uuid).hasMatch())
        throw FormatError(QStringLiteral("The DVB board returned an invalid UUID."));

    const auto ip = text(description, "ip");
    const QString host = validatedHost(ip.value_or(reachedHost));
    // Without an "ip" both sides come from reachedHost and agree. With one, the two must be the
    // same text after trimming, upper and lower case included.
    if (validatedHost(reachedHost) != host)
        throw FormatError(QStringLiteral("The DVB board address does not match the discovered device."));

    DvbDevice device;
    device.m_rtmpIngest = parsed(ingest, "rtmp");
    if (!onBoard(device.m_rtmpIngest, QStringLiteral("rtmp"), host))
        throw FormatError(QStringLiteral("The DVB board returned an invalid RTMP ingest URL."));

    // Pairs each JSON member with the field it fills, through a pointer to member, so that one
    // loop parses, checks and stores all four. A new HTTP service needs only another row here,
    // plus its presence test above.
    struct Service {
        const Json &object;
        const char *member;
        QUrl DvbDevice::*field;
        const char *what;
    };
    for (const Service &service : {Service{rx, "status", &DvbDevice::m_rxStatus, "receiver status"},
                                   Service{rx, "stream", &DvbDevice::m_rxStream, "receiver stream"},
                                   Service{tx, "status", &DvbDevice::m_txStatus, "transmitter status"},
                                   Service{tx, "api_base", &DvbDevice::m_txApiBase, "transmitter API"}}) {
        // The field is written before it is checked, which is harmless because a throw discards
        // the local device.
        device.*service.field = parsed(service.object, service.member);
        if (!onBoard(device.*service.field, QStringLiteral("http"), host))
            throw FormatError(QStringLiteral("The DVB board returned an invalid %1 URL.")
                                  .arg(QLatin1String(service.what)));
    }

    device.m_uuid = uuid;
    device.m_friendlyName = *text(description, "friendly_name");
    device.m_host = host;
    // The model is optional; without it the text is empty and isPluto answers false.
    device.m_model = text(description, "model").value_or(QString());
    // Only the JSON value true counts, so a missing member, 1 or "true" all leave the service
    // marked as not present.
    device.m_rxPresent = isTrue(rx, "present");
    device.m_txPresent = isTrue(tx, "present");
    return device;
}

bool DvbDevice::isPluto() const
{
    // Tests the beginning only, in any letter case, so names with a suffix match too.
    return m_model.toLower().startsWith(QLatin1String("pluto"));
}

QUrl DvbDevice::rtmpEndpoint() const
{
    // The qualifier is needed: inside this method the plain name would find the method itself,
    // which takes no arguments.
    return tolvex::rtmpEndpoint(m_rtmpIngest.toString(), QStringLiteral("obs"));
}

QUrl DvbDevice::udpEndpoint() const
{
    QUrl url;
    url.setScheme(QStringLiteral("udp"));
    url.setHost(m_host);
    // Fixed here, as is the scheme; only the host comes from the device.
    url.setPort(5000);
    return url;
}

}  // namespace tolvex
