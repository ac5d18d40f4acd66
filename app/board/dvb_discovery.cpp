// Board discovery: DvbClient::discover and its SSDP pieces.

#include "dvb_client.h"
#include "dvb_discovery.h"

#include <foundation/completion.h>
#include <foundation/http_exchange.h>

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QSet>
#include <QStringDecoder>

#include <netinet/in.h>
#include <sys/socket.h>

// The category starts at warning level, so the qCDebug lines below stay silent until a Qt logging
// rule enables tolvex.dvbt.
Q_LOGGING_CATEGORY(dvbtDebug, "tolvex.dvbt", QtWarningMsg)

namespace tolvex {

using namespace std::chrono_literals;

namespace {

const QHostAddress kSsdpGroup(QStringLiteral("239.255.255.250"));
constexpr quint16 kSsdpPort = 1900;

// Failures a fetch of one advertised board may meet without ending the search.
bool isOrdinaryFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const FormatError &) {
        return true;
    } catch (const DvbApiException &) {
        return true;
    } catch (const HttpTimeout &) {
        return true;
    } catch (const HttpConnectionFailure &) {
        return true;
    } catch (const HttpBodyTooLarge &) {
        return true;
    } catch (const DvbSocketFailure &) {
        return true;
    } catch (...) {
    }
    return false;
}

void setMulticastInterface(QUdpSocket &socket, const QHostAddress &address)
{
    in_addr interface{};
    // toIPv4Address gives the number in host byte order and in_addr wants network order. The
    // socket must be bound by now, or it has no descriptor to set the option on.
    interface.s_addr = htonl(address.toIPv4Address());
    if (::setsockopt(int(socket.socketDescriptor()), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
        throw DvbSocketFailure(QString::fromLocal8Bit(strerror(errno)));
}

// The host of a URL as its text writes it. QUrl turns numeric forms such as
// "10.7" or "0x0a.0.0.7" into 10.0.0.7, so its host alone cannot show that a
// reply names its sender's address in plain words.
QString writtenHost(const QString &url)
{
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    if (schemeEnd < 0)
        return {};
    const qsizetype start = schemeEnd + 3;
    qsizetype end = start;
    while (end < url.size() && url[end] != QLatin1Char('/') && url[end] != QLatin1Char('?')
           && url[end] != QLatin1Char('#'))
        ++end;
    QString authority = url.mid(start, end - start);
    if (authority.startsWith(QLatin1Char('[')) && authority.contains(QLatin1Char(']')))
        return authority.mid(1, authority.indexOf(QLatin1Char(']')) - 1);
    const qsizetype colon = authority.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? authority : authority.left(colon);
}

}  // namespace

DvbDiscoveryNetwork DvbDiscoveryNetwork::system()
{
    DvbDiscoveryNetwork network;
    network.interfaceAddresses = [] {
        QList<QHostAddress> addresses;
        for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
                const QHostAddress &ip = entry.ip();
                if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback() && !ip.isLinkLocal())
                    addresses.append(ip);
            }
        }
        return addresses;
    };
    network.openSocket = [] {
        auto socket = std::make_unique<QUdpSocket>();
        if (!socket->bind(QHostAddress::AnyIPv4, 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
            throw DvbSocketFailure(socket->errorString());
        return socket;
    };
    return network;
}

QByteArray _ssdpSearchMessage()
{
    // HOST repeats kSsdpGroup and kSsdpPort, so a change to either must be made here too. MX lets
    // a device delay its answer by up to 2 seconds, which fits in the 3 s window of discover. The
    // empty line at the end closes the header block.
    return QByteArrayLiteral("M-SEARCH * HTTP/1.1\r\n"
                             "HOST: 239.255.255.250:1900\r\n"
                             "MAN: \"ssdp:discover\"\r\n"
                             "MX: 2\r\n"
                             "ST: urn:schemas-velkor-dvbt:device:DvbtTransceiver:1\r\n"
                             "USER-AGENT: TOLVEX/1.0 UPnP/1.1\r\n"
                             "\r\n");
}

SsdpReply _parseSsdpHeaders(const QByteArray &datagram)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(datagram);
    const QStringList pieces = text.split(QStringLiteral("\r\n"));
    SsdpReply reply;
    reply.statusLine = pieces.value(0);
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString &piece = pieces[i];
        const qsizetype colon = piece.indexOf(QLatin1Char(':'));
        if (colon < 1)
            continue;
        reply.headers.insert(piece.left(colon).trimmed().toUpper(), piece.mid(colon + 1).trimmed());
    }
    return reply;
}

std::optional<QUrl> _ssdpDescriptionUrl(const SsdpReply &reply, const QHostAddress &sender)
{
    if (!reply.statusLine.startsWith(QLatin1String("HTTP/1.1 200")))
        return std::nullopt;
    QString text;
    // This header wins over LOCATION whenever it is present, even with an unusable value; LOCATION
    // is not tried after it.
    if (reply.headers.contains(QStringLiteral("X-DVBT-DEVICE-JSON"))) {
        text = reply.headers.value(QStringLiteral("X-DVBT-DEVICE-JSON"));
    } else if (reply.headers.contains(QStringLiteral("LOCATION"))) {
        text = reply.headers.value(QStringLiteral("LOCATION"));
        // LOCATION may name the XML description, so that path is swapped for "/device.json" on the
        // same host and port. A LOCATION without it goes on unchanged and must pass the checks
        // below by itself.
        const qsizetype at = text.indexOf(QLatin1String("/description.xml"));
        if (at >= 0)
            text.replace(at, int(qstrlen("/description.xml")), QStringLiteral("/device.json"));
    } else {
        return std::nullopt;
    }
    const QUrl url(text, QUrl::StrictMode);
    // The board answers for itself only: its own address, its description port.
    if (!url.isValid() || url.scheme() != QLatin1String("http") || writtenHost(text) != sender.toString()
        || url.port() != 8087 || url.path() != QLatin1String("/device.json"))
        return std::nullopt;
    return url;
}

// One search: what it found and what is still being fetched.
struct DvbClient::Search {
    std::unique_ptr<QUdpSocket> socket;
    // Description URLs already requested, whether or not the fetch succeeded.
    QSet<QString> fetched;
    QList<QString> order;            // board UUIDs, first found first
    QMap<QString, DvbDevice> devices;
    // Counts the fetchDiscovered calls not yet finished. Reaching zero finishes fetchesDone only
    // while waitingForFetches is set, because during the window the count can fall to zero and
    // rise again.
    int fetchesInFlight = 0;
    Completion ended;                // the 3 s window closed, or the search failed
    Completion fetchesDone;
    bool waitingForFetches = false;
    // The first failure that ends the search; later ones are dropped, and discover rethrows it.
    std::exception_ptr failure;
};

// Sends the search on each interface, gathers replies for 3 seconds, then waits for the
// description fetches they started. readDiscoveryReplies and fetchDiscovered do that work and
// write to the shared Search. Boards that fail in an ordinary way are left out, so the list may be
// empty.
QCoro::Task<QList<DvbDevice>> DvbClient::discover()
{
    const QList<QHostAddress> addresses = m_network.interfaceAddresses();
    if (addresses.isEmpty())
        throw DvbSocketFailure(QStringLiteral("No IPv4 network interfaces are available."));

    auto search = std::make_shared<Search>();
    search->socket = m_network.openSocket();
    QUdpSocket &socket = *search->socket;
    std::unique_ptr<Timer> window;
    // Runs on the normal path too, where the window may already have closed the socket. Cancelling
    // the timer matters when a failure ended the search early.
    const auto closeSearch = [&] {
        if (window)
            window->cancel();
        socket.disconnect();
        socket.close();
    };
    try {
        socket.setSocketOption(QAbstractSocket::MulticastTtlOption, 2);
        // The search may outlive its client (a board answers late, the
        // dialog that owned the client is gone): nothing is read after that.
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket,
                         [this, clientAlive = m_alive, weak = std::weak_ptr<Search>(search)] {
                             if (!*clientAlive)
                                 return;
                             // A strong pointer here would make a cycle: Search owns the socket,
                             // and the socket's connection would own Search.
                             if (const auto alive = weak.lock())
                                 readDiscoveryReplies(alive);
                         });
        QObject::connect(&socket, &QUdpSocket::errorOccurred, &socket, [weak = std::weak_ptr<Search>(search)] {
            const auto alive = weak.lock();
            if (!alive || alive->failure)
                return;
            alive->failure = std::make_exception_ptr(DvbSocketFailure(alive->socket->errorString()));
            alive->ended.finish();
        });
        window = m_timers.singleShot(3s, [search] {
            search->socket->disconnect();
            search->socket->close();
            search->ended.finish();
        });

        const QByteArray message = _ssdpSearchMessage();
        QSet<QString> handled;
        int sentOn = 0;
        for (const QHostAddress &address : addresses) {
            const QString text = address.toString();
            if (handled.contains(text))
                continue;
            handled.insert(text);
            try {
                setMulticastInterface(socket, address);
                // UDP may lose a datagram, so each interface sends two. A board that gives the
                // same URL in both answers is fetched once, through Search::fetched.
                for (int copy = 0; copy < 2; ++copy) {
                    if (socket.writeDatagram(message, kSsdpGroup, kSsdpPort) != message.size())
                        throw DvbSocketFailure(QStringLiteral("Could not send DVB discovery."));
                }
                // Reached only after both copies went out. An interface that fails is logged and
                // skipped; the search fails when none gets this far.
                ++sentOn;
            } catch (const StationError &failure) {
                qCDebug(dvbtDebug).noquote()
                    << QStringLiteral("Could not search IPv4 interface %1.").arg(text) << failure.message();
            }
        }
        if (sentOn == 0)
            throw DvbSocketFailure(QStringLiteral("Could not send DVB discovery on any IPv4 network interface."));
    } catch (...) {
        closeSearch();
        throw;
    }

    co_await search->ended;
    closeSearch();
    if (search->failure)
        std::rethrow_exception(search->failure);
    // Without a fetch in flight nothing would finish fetchesDone, so the wait is skipped. The
    // failure is checked again afterwards because a fetch can set it during the wait.
    if (search->fetchesInFlight > 0) {
        search->waitingForFetches = true;
        co_await search->fetchesDone;
    }
    if (search->failure)
        std::rethrow_exception(search->failure);
    QList<DvbDevice> found;
    for (const QString &uuid : std::as_const(search->order))
        found.append(*search->devices.constFind(uuid));
    co_return found;
}

void DvbClient::readDiscoveryReplies(const std::shared_ptr<Search> &search)
{
    // After close no request may follow, not even a description fetch.
    if (m_http.isClosed())
        return;
    // Drains the queue, because QUdpSocket does not signal readyRead again while datagrams are
    // left unread.
    while (search->socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = search->socket->receiveDatagram();
        QHostAddress sender = datagram.senderAddress();
        bool isIpv4 = false;
        const quint32 ipv4 = sender.toIPv4Address(&isIpv4);
        if (isIpv4)
            sender = QHostAddress(ipv4);
        const auto url = _ssdpDescriptionUrl(_parseSsdpHeaders(datagram.data()), sender);
        if (!url || search->fetched.contains(url->toString()))
            continue;
        // Recorded before the fetch starts, so the answer to the second copy is dropped while the
        // first is still loading.
        search->fetched.insert(url->toString());
        // Not awaited: the coroutine runs to its first suspension and goes on by itself, so
        // several boards can load at once.
        fetchDiscovered(search, *url);
    }
}

// Takes both arguments by value, since the caller's URL is gone when connect resumes. The count
// goes up before the first suspension, so discover cannot miss a fetch that has begun.
QCoro::Task<> DvbClient::fetchDiscovered(std::shared_ptr<Search> search, QUrl url)
{
    ++search->fetchesInFlight;
    std::exception_ptr error;
    std::optional<DvbDevice> device;
    try {
        device = co_await connect(url);
    } catch (...) {
        error = std::current_exception();
    }
    --search->fetchesInFlight;
    if (device) {
        // A board reached through two URLs keeps its first place in the list and the description
        // that arrived last.
        if (!search->devices.contains(device->uuid()))
            search->order.append(device->uuid());
        search->devices.insert(device->uuid(), *device);
    } else if (isOrdinaryFailure(error)) {
        qCDebug(dvbtDebug).noquote() << "Could not fetch a discovered DVB board." << failureText(error);
    } else if (!search->failure) {
        // Anything else is no fault of the board: the search ends with it.
        search->failure = error;
        search->ended.finish();
    }
    if (search->fetchesInFlight == 0 && search->waitingForFetches)
        search->fetchesDone.finish();
}

}  // namespace tolvex
