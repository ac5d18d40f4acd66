/*
 * Tests the search for boards: the multicast message, the reading of replies, the choice of
 * description address, and whole searches through DvbClient::discover. The parsing tests need no
 * network. The whole searches run in a child process: searchesInOwnNetwork creates a network
 * namespace and starts this same program in it with an environment variable set and the test
 * functions named. There initTestCase builds the link, and the tests answer searches from
 * simulated boards or from sockets of their own. Packets travel in real time while the 3 s search
 * window runs on a virtual clock, so tests wait for the traffic first and then advance the clock.
 */
#include <board/dvb_client.h>
#include <board/dvb_discovery.h>

#include <board_sim.h>
#include <task_outcome.h>

#include <QCoreApplication>
#include <QFile>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// The searches that go out on a real network run only inside a network
// namespace this test makes: a veth pair whose ends carry the station
// (10.77.0.1) and the boards (10.77.0.2, 10.77.0.3).
const char *const kInsideVariable = "TOLVEX_DISCOVERY_NETNS";
const QHostAddress stationAddress(QStringLiteral("10.77.0.1"));
const QHostAddress boardA(QStringLiteral("10.77.0.2"));
const QHostAddress boardB(QStringLiteral("10.77.0.3"));
// Chosen so that A sorts before B; acceptsRepliesOnTheWire sorts what it found and compares it
// with lists in that order.
const QString uuidA = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001");
const QString uuidB = QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002");

bool inside()
{
    return qEnvironmentVariableIsSet(kInsideVariable);
}

bool run(const QString &program, const QStringList &arguments, QString *output = nullptr, int timeoutMs = 10000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // False after a timeout and also when the program could not be started. In both cases output
    // stays as the caller left it. The second wait lets the killed process end before its QProcess
    // is destroyed.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::unique_ptr<sim::BoardSim> boardOn(VirtualClock &clock, const QHostAddress &address, const QString &uuid)
{
    sim::BoardSimOptions options;
    options.address = address;
    options.uuid = uuid;
    options.udpPort = 0;
    auto board = std::make_unique<sim::BoardSim>(options, clock, clock);
    QString error;
    // QVERIFY fails a test by a plain return, which does not fit a function that returns a
    // pointer, so a board that cannot start ends the whole program.
    if (!board->start(&error))
        qFatal("board on %s: %s", qPrintable(address.toString()), qPrintable(error));
    return board;
}

DvbDiscoveryNetwork networkWith(QList<QHostAddress> addresses)
{
    // Replaces just the list of interface addresses; the rest stays as the system provides it, so
    // searches use real sockets. The list is copied into the lambda because that outlives this
    // call.
    DvbDiscoveryNetwork network = DvbDiscoveryNetwork::system();
    network.interfaceAddresses = [addresses] { return addresses; };
    return network;
}

// Hears the searches on the boards' side of the link and tells where the
// first one came from, so a test can answer in its own time.
struct SearchListener {
    QUdpSocket socket;
    std::optional<std::pair<QHostAddress, quint16>> origin;

    bool start()
    {
        // Port 1900 is bound as shared, so that other listeners on the same machine do not block
        // it. The group is joined on the boards' end of the link, where the station's searches
        // come out.
        if (!socket.bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)
            || !socket.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")),
                                          QNetworkInterface::interfaceFromName(QStringLiteral("tvx1"))))
            return false;
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // Reads until nothing is pending, because Qt does not signal readyRead again while an
            // earlier datagram is left unread.
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram search = socket.receiveDatagram();
                // A search goes out twice. Keeping the first origin means its address and port
                // stay put while a test is using them.
                if (!origin)
                    origin = {search.senderAddress(), quint16(search.senderPort())};
            }
        });
        return true;
    }
};

// The smallest reply the client acts on: status 200 and a LOCATION on the sender's own address.
// The client answers it by fetching /device.json from that host, not the path named here.
QByteArray replyFor(const QHostAddress &board)
{
    return "HTTP/1.1 200 OK\r\nLOCATION: http://" + board.toString().toUtf8() + ":8087/description.xml\r\n\r\n";
}

// Keeps order and duplicates, so comparing with a list of one UUID also proves that there was just
// one device.
QStringList uuidsOf(const QList<DvbDevice> &devices)
{
    QStringList uuids;
    for (const DvbDevice &device : devices)
        uuids << device.uuid();
    return uuids;
}

}  // namespace

class TestDvbDiscovery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Outside the namespace nothing may be set up, since these steps would change the
        // machine's own network.
        if (!inside())
            return;
        // The order matters: a new namespace starts with its loopback down, and the pair has to
        // exist before its ends can get addresses. Both boards' addresses sit on the same end, so
        // one listener there hears searches meant for either.
        for (const QStringList &step : QList<QStringList>{
                 {"link", "set", "lo", "up"},
                 {"link", "add", "tvx0", "type", "veth", "peer", "name", "tvx1"},
                 {"addr", "add", "10.77.0.1/24", "dev", "tvx0"},
                 {"addr", "add", "10.77.0.2/24", "dev", "tvx1"},
                 {"addr", "add", "10.77.0.3/24", "dev", "tvx1"},
                 {"link", "set", "tvx0", "up"},
                 {"link", "set", "tvx1", "up"}}) {
            QString output;
            QVERIFY2(run(QStringLiteral("ip"), step, &output), qPrintable(step.join(' ') + ": " + output));
        }
        // Both ends live in this one namespace, so the boards' side must take
        // packets whose source is a local address.
        for (const char *interface : {"all", "tvx0", "tvx1"}) {
            // For rp_filter the kernel takes the larger of the "all" value and the interface's
            // own, so both must be 0. The write has to report 1 because each value is a single
            // character.
            for (const auto &[setting, value] : {std::pair{"accept_local", "1"}, std::pair{"rp_filter", "0"}}) {
                QFile file(QStringLiteral("/proc/sys/net/ipv4/conf/%1/%2").arg(interface, setting));
                QVERIFY2(file.open(QIODevice::WriteOnly) && file.write(value) == 1, qPrintable(file.fileName()));
            }
        }
        // The link takes a moment to come up; searches sent before are lost.
        const auto up = [](const char *interface) {
            QFile state(QStringLiteral("/sys/class/net/%1/operstate").arg(interface));
            return state.open(QIODevice::ReadOnly) && state.readAll().trimmed() == "up";
        };
        QTRY_VERIFY(up("tvx0") && up("tvx1"));
    }

    void searchMessage()
    {
        // Compared byte for byte, including the empty line that ends the headers. MX gives boards
        // up to 2 s to answer, which fits into the 3 s during which the client reads replies.
        QCOMPARE(_ssdpSearchMessage(),
                 QByteArray("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                            "MX: 2\r\nST: urn:schemas-velkor-dvbt:device:DvbtTransceiver:1\r\n"
                            "USER-AGENT: TOLVEX/1.0 UPnP/1.1\r\n\r\n"));
    }

    void readsReplyHeaders()
    {
        // Seven lines follow the status line and four headers remain. The line without a name and
        // the one without a colon are dropped, and St and ST are one name whose last value stays.
        // Names are stored in upper case and values trimmed, each invalid byte becomes a
        // replacement character, and EXT is kept with an empty value.
        const SsdpReply reply = _parseSsdpHeaders(
            "HTTP/1.1 200 OK\r\nlocation:  http://a/  \r\n:nameless\r\nno colon\r\nSt: one\r\nST: two\r\n"
            "X-Odd: \xff\xfe\r\nEXT:\r\n\r\n");
        QCOMPARE(reply.statusLine, QStringLiteral("HTTP/1.1 200 OK"));
        QCOMPARE(reply.headers.value("LOCATION"), QStringLiteral("http://a/"));
        QCOMPARE(reply.headers.value("ST"), QStringLiteral("two"));
        QCOMPARE(reply.headers.value("X-ODD"), QStringLiteral("\uFFFD\uFFFD"));
        QVERIFY(reply.headers.contains("EXT"));
        QCOMPARE(reply.headers.size(), 4);
    }

    void acceptsOnlyTheBoardsOwnDescription_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("url");  // "" when ignored
        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        QTest::newRow("location") << ok + "LOCATION: http://10.0.0.7:8087/description.xml\r\n\r\n" << "10.0.0.7"
                                  << "http://10.0.0.7:8087/device.json";
        QTest::newRow("lower-case name") << ok + "location: http://10.0.0.7:8087/description.xml\r\n\r\n"
                                         << "10.0.0.7" << "http://10.0.0.7:8087/device.json";
        // The board's own header wins over LOCATION. The path other.xml would be refused on its
        // own, so this row also shows that a bad LOCATION does no harm beside a good device
        // address.
        QTest::newRow("device json first")
            << ok + "LOCATION: http://10.0.0.7:8087/other.xml\r\nX-DVBT-DEVICE-JSON: http://10.0.0.7:8087/device.json\r\n"
            << "10.0.0.7" << "http://10.0.0.7:8087/device.json";
        // The host has to be the address the reply came from; otherwise one machine's reply could
        // send the client to fetch from another. A name is refused too, even if it would resolve
        // to the sender.
        QTest::newRow("other host") << ok + "LOCATION: http://10.0.0.8:8087/description.xml\r\n" << "10.0.0.7" << "";
        QTest::newRow("host name") << ok + "LOCATION: http://board.local:8087/description.xml\r\n" << "10.0.0.7"
                                   << "";
        QTest::newRow("port 80") << ok + "LOCATION: http://10.0.0.7:80/description.xml\r\n" << "10.0.0.7" << "";
        // Without a port, http means port 80, so this is refused like the row above.
        QTest::newRow("no port") << ok + "LOCATION: http://10.0.0.7/description.xml\r\n" << "10.0.0.7" << "";
        QTest::newRow("other path") << ok + "LOCATION: http://10.0.0.7:8087/setup.xml\r\n" << "10.0.0.7" << "";
        QTest::newRow("https") << ok + "LOCATION: https://10.0.0.7:8087/description.xml\r\n" << "10.0.0.7" << "";
        QTest::newRow("not 200") << QByteArray("HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.7:8087/description.xml\r\n")
                                 << "10.0.0.7" << "";
        // Searches use the same header layout as replies, but start with a request line instead of
        // a 200 status, so one that reaches the socket is not taken for a board.
        QTest::newRow("a search") << _ssdpSearchMessage() << "10.0.0.7" << "";
        QTest::newRow("no address") << ok + "SERVER: x\r\n" << "10.0.0.7" << "";
        // Numeric forms that a URL parser reads as the sender's address are
        // still not its address as written.
        QTest::newRow("short form") << ok + "LOCATION: http://10.7:8087/description.xml\r\n" << "10.0.0.7" << "";
        QTest::newRow("hexadecimal") << ok + "LOCATION: http://0x0a.0.0.7:8087/description.xml\r\n" << "10.0.0.7"
                                     << "";
        // Ten times 2^24 plus 7 is 167772167, the sender's address written as one number. The
        // check therefore has to look at the text of the host, not at the address it parses to.
        QTest::newRow("one number") << ok + "LOCATION: http://167772167:8087/description.xml\r\n" << "10.0.0.7"
                                    << "";
        QTest::newRow("credentials") << ok + "LOCATION: http://x@10.0.0.7:8087/description.xml\r\n" << "10.0.0.7"
                                     << "";
    }
    void acceptsOnlyTheBoardsOwnDescription()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, sender);
        QFETCH(QString, url);
        const auto found = _ssdpDescriptionUrl(_parseSsdpHeaders(reply), QHostAddress(sender));
        QCOMPARE(found ? found->toString() : QString(), url);
    }

    void failsWithoutInterfaces_data()
    {
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("message");
        QTest::newRow("none") << QStringList{} << "No IPv4 network interfaces are available.";
        // An address no interface holds cannot carry a search.
        QTest::newRow("unusable") << QStringList{"192.0.2.1"}
                                  << "Could not send DVB discovery on any IPv4 network interface.";
    }
    void failsWithoutInterfaces()
    {
        QFETCH(QStringList, addresses);
        QFETCH(QString, message);
        QList<QHostAddress> hosts;
        for (const QString &address : addresses)
            hosts << QHostAddress(address);
        VirtualClock clock;
        DvbClient client(clock, clock, networkWith(hosts));
        auto out = finish(client.discover());
        const auto failure = out->failure<DvbSocketFailure>();
        QVERIFY2(failure, qPrintable(out->errorText()));
        QCOMPARE(failure->message(), message);
        // A search that fails at the start must not leave its window timer behind.
        QCOMPARE(clock.pendingTimers(), 0);
    }

    // Runs the searches below inside a network namespace of their own.
    void searchesInOwnNetwork()
    {
        if (inside())
            QSKIP("already inside the test network");
        // The process id keeps runs of this test that happen at the same time from using one
        // namespace.
        const QString name = QStringLiteral("tolvex-discovery-%1").arg(::getpid());
        QString output;
        if (!run(QStringLiteral("ip"), {"netns", "add", name}, &output))
            QSKIP(qPrintable("network namespaces are not permitted here: " + output.trimmed()));
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The child is this same program, and the variable is what tells it, through inside, to
        // build the link and run the searches.
        environment.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
        child.setProcessEnvironment(environment);
        // A new test that skips itself outside the namespace has to be named here as well;
        // otherwise it runs nowhere and the program still reports success.
        child.start(QStringLiteral("ip"), {"netns", "exec", name, QCoreApplication::applicationFilePath(),
                                           "findsTheSimulatedBoard", "acceptsRepliesOnTheWire",
                                           "sameAddressSearchedOnce", "oneDevicePerUuid",
                                           "replyAfterTheClientEndsSendsNothing", "lateReplyIsNotRead",
                                           "lastFetchedDescriptionWins"});
        const bool finished = child.waitForFinished(120000);
        if (!finished) {
            child.kill();
            child.waitForFinished(1000);
        }
        const QString log = QString::fromLocal8Bit(child.readAll());
        // Removed before the checks below, because a failing QVERIFY2 returns at once and would
        // leave the namespace on the machine.
        run(QStringLiteral("ip"), {"netns", "del", name});
        QVERIFY2(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(log));
        // A skipped test does not change the exit code, so the log has to show that the searches
        // really ran.
        QVERIFY2(!log.contains(QStringLiteral("SKIP")), qPrintable(log));
    }

    void findsTheSimulatedBoard()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        VirtualClock clock;
        auto board = boardOn(clock, boardA, uuidA);
        QString error;
        QVERIFY2(board->answerSsdp(&error), qPrintable(error));
        DvbClient client(clock, clock, networkWith({stationAddress}));
        auto out = launch(client.discover());
        // The clock may move once the fetch has started. Advancing earlier would close the window,
        // and a reply still on its way would not be read.
        QTRY_VERIFY(!board->descriptionServer().requestsTo("/device.json").isEmpty());
        clock.advance(3s);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(uuidsOf(*out->value), QStringList{uuidA});
        QCOMPARE(out->value->first().host(), boardA.toString());
        // Each search went out twice, byte for byte; its replies led to one fetch.
        QCOMPARE(board->ssdpSearches(), (QList<QByteArray>{_ssdpSearchMessage(), _ssdpSearchMessage()}));
        QCOMPARE(board->descriptionServer().requestsTo("/device.json").size(), 1);
    }

    // Crafted replies, each followed by a reply from a second board that
    // marks when the first was read.
    void acceptsRepliesOnTheWire_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("own description") << QByteArray("HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.2:8087/description.xml\r\n\r\n")
                                         << "10.77.0.2" << QStringList{uuidA, uuidB};
        // The reply names board A but comes from board B's address, so A must not be fetched. B
        // appears in the result through the marker reply.
        QTest::newRow("another host's")
            << QByteArray("HTTP/1.1 200 OK\r\nlocation: http://10.77.0.2:8087/description.xml\r\n\r\n") << "10.77.0.3"
            << QStringList{uuidB};
        QTest::newRow("port 80") << QByteArray("HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.2/description.xml\r\n\r\n")
                                 << "10.77.0.2" << QStringList{uuidB};
    }
    void acceptsRepliesOnTheWire()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        QFETCH(QByteArray, reply);
        QFETCH(QString, sender);
        QFETCH(QStringList, found);
        VirtualClock clock;
        auto first = boardOn(clock, boardA, uuidA);
        auto marker = boardOn(clock, boardB, uuidB);
        QUdpSocket responder;
        QVERIFY(responder.bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        QVERIFY(responder.joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")),
                                             QNetworkInterface::interfaceFromName(QStringLiteral("tvx1"))));
        QUdpSocket crafted;
        // Binding to the row's sender address gives the crafted reply that source, which is what
        // the client compares with LOCATION.
        QVERIFY(crafted.bind(QHostAddress(sender), 0));
        QUdpSocket markerSocket;
        QVERIFY(markerSocket.bind(boardB, 0));
        bool answered = false;
        connect(&responder, &QUdpSocket::readyRead, this, [&] {
            while (responder.hasPendingDatagrams()) {
                const QNetworkDatagram search = responder.receiveDatagram();
                // The second copy of the search gets no answer, so each socket replies once,
                // crafted reply first and marker second.
                if (answered)
                    continue;
                answered = true;
                crafted.writeDatagram(reply, search.senderAddress(), quint16(search.senderPort()));
                markerSocket.writeDatagram("HTTP/1.1 200 OK\r\nLOCATION: http://10.77.0.3:8087/description.xml\r\n\r\n",
                                           search.senderAddress(), quint16(search.senderPort()));
            }
        });
        DvbClient client(clock, clock, networkWith({stationAddress}));
        auto out = launch(client.discover());
        // The marker was sent after the crafted reply, so a request to the marker board means that
        // the client has already dealt with the crafted one.
        QTRY_VERIFY(!marker->descriptionServer().requestsTo("/device.json").isEmpty());
        clock.advance(3s);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QStringList uuids = uuidsOf(*out->value);
        // The order in which the descriptions arrive is not fixed, so the list is sorted before
        // the comparison.
        uuids.sort();
        QCOMPARE(uuids, found);
    }

    void sameAddressSearchedOnce()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        VirtualClock clock;
        auto board = boardOn(clock, boardA, uuidA);
        QString error;
        QVERIFY2(board->answerSsdp(&error), qPrintable(error));
        // The same address twice must give two datagrams, the usual pair, and not four. The count
        // is checked again after the window, in case extra ones come late.
        DvbClient client(clock, clock, networkWith({stationAddress, stationAddress}));
        auto out = launch(client.discover());
        QTRY_COMPARE(board->ssdpSearches().size(), 2);
        QTRY_VERIFY(!board->descriptionServer().requestsTo("/device.json").isEmpty());
        clock.advance(3s);
        QTRY_VERIFY(out->done);
        QCOMPARE(board->ssdpSearches().size(), 2);
        // A reply after the window is not read.
        QVERIFY(out->value && out->value->size() == 1);
    }

    // A search outlives a client that was closed or destroyed (a settings
    // dialog closed while boards still answer): its replies lead nowhere.
    void replyAfterTheClientEndsSendsNothing_data()
    {
        QTest::addColumn<bool>("destroyed");
        QTest::newRow("closed") << false;
        QTest::newRow("destroyed") << true;
    }
    void replyAfterTheClientEndsSendsNothing()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        QFETCH(bool, destroyed);
        VirtualClock clock;
        auto board = boardOn(clock, boardA, uuidA);
        // A listener instead of answerSsdp, which would reply by itself. Here the reply has to
        // wait until the client is closed or gone.
        SearchListener listener;
        QVERIFY(listener.start());
        auto client = std::make_unique<DvbClient>(clock, clock, networkWith({stationAddress}));
        auto out = launch(client->discover());
        QTRY_VERIFY(listener.origin);
        if (destroyed)
            client.reset();
        else
            client->close();
        QUdpSocket replier;
        QVERIFY(replier.bind(boardA, 0));
        replier.writeDatagram(replyFor(boardA), listener.origin->first, listener.origin->second);
        // Real time for the reply to arrive. The clock has not moved, so the window is still open,
        // and what keeps the board from being asked is the ended client.
        QTest::qWait(300);
        QVERIFY(board->descriptionServer().requests().isEmpty());
        clock.advance(3s);
        QTRY_VERIFY(out->done);
        // The search still runs to the end of its window and succeeds with an empty list; closing
        // the client does not turn it into an error.
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QVERIFY(out->value->isEmpty());
    }

    // After 3 s the search reads nothing more, even while it still waits for
    // a slow description.
    void lateReplyIsNotRead()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        VirtualClock clock;
        auto slow = boardOn(clock, boardA, uuidA);
        auto late = boardOn(clock, boardB, uuidB);
        sim::Fault fault;
        fault.beforeHead = 4s;  // within the client's 5 s to the head
        slow->descriptionServer().setFault(QStringLiteral("/device.json"), fault);
        SearchListener listener;
        QVERIFY(listener.start());
        DvbClient client(clock, clock, networkWith({stationAddress}));
        auto out = launch(client.discover());
        QTRY_VERIFY(listener.origin);
        QUdpSocket fromSlow;
        QVERIFY(fromSlow.bind(boardA, 0));
        fromSlow.writeDatagram(replyFor(boardA), listener.origin->first, listener.origin->second);
        QTRY_COMPARE(slow->descriptionServer().requests().size(), 1);
        QTest::qWait(100);
        // Virtual time is now 3 s: the window is over, but the slow board sends its head at 4 s,
        // so the search has to stay unfinished. The late reply goes out in between, and the 1 s
        // step below lets the slow fetch end.
        clock.advance(3s);
        QVERIFY(!out->done);
        QUdpSocket fromLate;
        QVERIFY(fromLate.bind(boardB, 0));
        fromLate.writeDatagram(replyFor(boardB), listener.origin->first, listener.origin->second);
        QTest::qWait(300);
        clock.advance(1s);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(uuidsOf(*out->value), QStringList{uuidA});
        QVERIFY(late->descriptionServer().requests().isEmpty());
    }

    // Two boards with one UUID: the description whose fetch ended last is
    // the one kept, whichever answered first.
    void lastFetchedDescriptionWins_data()
    {
        QTest::addColumn<bool>("firstIsSlow");
        QTest::newRow("first answer fetched last") << true;
        QTest::newRow("second answer fetched last") << false;
    }
    void lastFetchedDescriptionWins()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        QFETCH(bool, firstIsSlow);
        VirtualClock clock;
        auto first = boardOn(clock, boardA, uuidA);
        auto second = boardOn(clock, boardB, uuidA);
        sim::Fault fault;
        fault.beforeHead = 1s;
        (firstIsSlow ? first : second)->descriptionServer().setFault(QStringLiteral("/device.json"), fault);
        SearchListener listener;
        QVERIFY(listener.start());
        DvbClient client(clock, clock, networkWith({stationAddress}));
        auto out = launch(client.discover());
        QTRY_VERIFY(listener.origin);
        QUdpSocket fromFirst;
        QVERIFY(fromFirst.bind(boardA, 0));
        fromFirst.writeDatagram(replyFor(boardA), listener.origin->first, listener.origin->second);
        // The first board's fetch must have begun before the second reply is sent, which fixes the
        // order of the answers. What then differs between the rows is which fetch ends last.
        QTRY_COMPARE(first->descriptionServer().requests().size(), 1);
        QUdpSocket fromSecond;
        QVERIFY(fromSecond.bind(boardB, 0));
        fromSecond.writeDatagram(replyFor(boardB), listener.origin->first, listener.origin->second);
        QTRY_COMPARE(second->descriptionServer().requests().size(), 1);
        // The quick description arrives while virtual time stands still.
        QTest::qWait(500);
        // One step covers both the 1 s delay of the slow board and the rest of the window. The
        // slow description thus ends after the quick one, and its host is the one expected below.
        clock.advance(3s);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->size(), 1);
        QCOMPARE(out->value->first().host(), (firstIsSlow ? boardA : boardB).toString());
    }

    void oneDevicePerUuid()
    {
        if (!inside())
            QSKIP("runs inside the test's network namespace");
        VirtualClock clock;
        auto first = boardOn(clock, boardA, uuidA);
        auto twin = boardOn(clock, boardB, uuidA);
        QString error;
        QVERIFY2(first->answerSsdp(&error), qPrintable(error));
        QVERIFY2(twin->answerSsdp(&error), qPrintable(error));
        DvbClient client(clock, clock, networkWith({stationAddress}));
        auto out = launch(client.discover());
        // Both boards have to be asked, or a single device in the result would prove nothing.
        // Which description stays depends on the order of the fetches, so this test compares just
        // the UUID.
        QTRY_VERIFY(!first->descriptionServer().requestsTo("/device.json").isEmpty()
                    && !twin->descriptionServer().requestsTo("/device.json").isEmpty());
        clock.advance(3s);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(uuidsOf(*out->value), QStringList{uuidA});
    }
};

// The generated main takes test function names from the command line, which is how the child
// process is told what to run.
QTEST_GUILESS_MAIN(TestDvbDiscovery)
#include "tst_dvb_discovery.moc"
