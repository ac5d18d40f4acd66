#pragma once

#include <foundation/errors.h>

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QUdpSocket>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// A board search could not use the network.
class DvbSocketFailure : public StationError {
public:
    using StationError::StationError;
};

// What a board search needs from the machine, fixed when a DvbClient is made
// so tests can run it inside a network of their own.
struct DvbDiscoveryNetwork {
    // The IPv4 addresses of the machine's interfaces, without loopback and
    // link-local ones, in the platform's order.
    std::function<QList<QHostAddress>()> interfaceAddresses;
    // A UDP socket bound to the IPv4 wildcard on a port the system chooses,
    // with address reuse allowed; failures as DvbSocketFailure.
    std::function<std::unique_ptr<QUdpSocket>()> openSocket;

    static DvbDiscoveryNetwork system();
};

// The search's pieces, kept apart so their rules can be tested byte by byte.

// The M-SEARCH datagram.
QByteArray _ssdpSearchMessage();

struct SsdpReply {
    QString statusLine;
    QMap<QString, QString> headers;  // upper-case names, trimmed values
};
SsdpReply _parseSsdpHeaders(const QByteArray &datagram);

// The board description a reply from `sender` points to, or none when the
// reply is not one a board would send.
std::optional<QUrl> _ssdpDescriptionUrl(const SsdpReply &reply, const QHostAddress &sender);

}  // namespace tolvex
