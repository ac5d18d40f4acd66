/*
 * Runs the RTMP to UDP bridge against real loopback sockets, with a scripted publisher on one side
 * and a bound UDP socket as the board on the other. BridgeFixture starts the bridge and keeps the
 * URL it hands out; its helpers take a publisher through open, handshake, connect and publish, in
 * that order. The publisher collects the replies in order of arrival, so tests address them by
 * index: three after connect, two more after publish. What the bridge reports through its failure
 * callback gathers in the fixture's list, which tells a quiet ending from a reported one. Time
 * limits are tested with a virtual clock.
 */
#include "rtmp_strangers.h"
#include "rtmp_test_publisher.h"

#include <loop_and_memory.h>
#include "transmit/rtmp_ts_bridge.h"

#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>

using namespace tolvex;
using namespace tolvex::test;

// Lets a Flood be a column type in test data. The macro has to stand outside any namespace and
// before the type is first used in QFETCH.
Q_DECLARE_METATYPE(tolvex::test::RtmpStrangers::Flood)
using namespace std::chrono_literals;

namespace {

// Starts a bridge that lives only for this call and returns the sentence of the StationError, or
// an empty string if the start succeeds.
QString startFailure(const QString &endpoint)
{
    RtmpTsBridge bridge([](const MediaFailure &) {}, false, true);
    try {
        awaitTask(bridge.start(QUrl(endpoint), false, QStringLiteral("DL0TV")));
    } catch (const StationError &error) {
        return error.message();
    }
    return {};
}

// For "/tolvex/udp/0123..." section 0 is the empty part before the first slash, so section 1 gives
// "tolvex".
QString applicationOf(const QUrl &uri)
{
    return uri.path().section(QLatin1Char('/'), 1, 1);
}

QString streamOf(const QUrl &uri)
{
    // Everything from section 2 on, slashes included: "udp/0123...". The publish command carries
    // this whole remainder as its stream name.
    return uri.path().section(QLatin1Char('/'), 2);
}

}  // namespace

// One bridge sending to a loopback "board", with a publisher at hand.
class BridgeFixture {
public:
    explicit BridgeFixture(VirtualClock *clock = nullptr)
        : bridge([this](const MediaFailure &failure) { failures << failure.message(); }, false, true, clock, clock)
    {
        // Port 0 lets the system choose, so the socket must be bound before localPort() can go
        // into the endpoint.
        board.bind(QHostAddress::LocalHost, 0);
        const QUrl endpoint(QStringLiteral("udp://127.0.0.1:%1").arg(board.localPort()));
        uri = awaitTask(bridge.start(endpoint, false, QStringLiteral("DL0TV")));
    }

    // Handshake and connect as the returned URL says.
    bool connectPublisher(RtmpTestPublisher &publisher)
    {
        if (!publisher.open(uri) || !publisher.handshake())
            return false;
        publisher.command(connectCommand(applicationOf(uri)));
        // The answer to connect is three messages: window size, peer bandwidth and _result. Later
        // indexes in the tests build on this count.
        return publisher.awaitMessages(3);
    }

    // Connect and publish the handed-out name.
    bool publish(RtmpTestPublisher &publisher)
    {
        if (!connectPublisher(publisher))
            return false;
        publisher.command({"publish", 5, nullptr, streamOf(uri), "live"}, 8, 1);
        // Messages 3 and 4 are the stream begin and the status. Waiting for five first keeps the
        // index in range when the connection was closed instead.
        return publisher.awaitMessages(5) && RtmpTestPublisher::values(publisher.messages[4])[0] == AmfValue("onStatus");
    }

    // The order of the members matters: failures is built before the bridge and destroyed after
    // it, so the callback in the constructor has a live list to write to for as long as the bridge
    // exists.
    QUdpSocket board;
    QStringList failures;
    RtmpTsBridge bridge;
    QUrl uri;
};

class TestRtmpTsBridge : public QObject {
    Q_OBJECT

private slots:
    void startRefusesEndpoints_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("failure");
        QTest::newRow("udp without port") << "udp://127.0.0.1" << "DVB UDP bridge requires a UDP endpoint.";
        QTest::newRow("rtmp") << "rtmp://127.0.0.1:5000/app" << "DVB UDP bridge requires a UDP endpoint.";
        QTest::newRow("IPv6 only") << "udp://[::1]:5000" << "The DVB board has no IPv4 address for UDP.";
    }
    void startRefusesEndpoints()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, failure);
        QCOMPARE(startFailure(endpoint), failure);
    }

    // The bridge runs on a virtual clock, so the lookup limit can expire without real waiting and
    // ahead of the real answer.
    void hostLookupOutOfTimeHasItsOwnSentence()
    {
        VirtualClock clock;
        RtmpTsBridge bridge([](const MediaFailure &) {}, false, true, &clock, &clock);
        QString failure;
        // The coroutine lambda outlives its task, so its captures stay valid.
        const auto start = [&]() -> QCoro::Task<void> {
            try {
                co_await bridge.start(QUrl(QStringLiteral("udp://localhost:5000")), false, QStringLiteral("DL0TV"));
            } catch (const StationError &error) {
                failure = error.message();
            }
        };
        // A QCoro task runs at once up to its first wait. The lookup and its limit are therefore
        // under way when the clock is moved on.
        auto started = start();
        // The limit is up before the lookup's answer can be read.
        clock.advance(10s);
        QVERIFY(waitUntil([&] { return !failure.isEmpty(); }, socketWaitMs));
        QCOMPARE(failure, QStringLiteral("The DVB board's host name could not be looked up in time."));

        // In time, the name's IPv4 address is the board's.
        RtmpTsBridge answered([](const MediaFailure &) {}, false, true);
        const QUrl uri = awaitTask(answered.start(QUrl(QStringLiteral("udp://localhost:5000")), false, QStringLiteral("DL0TV")));
        QCOMPARE(uri.scheme(), QStringLiteral("rtmp"));
    }

    void urlCarriesRandomStreamName()
    {
        // Both bridges are alive at the same time, each with its own port and name. 32 hex digits
        // are 128 bits, so equal names by chance are practically ruled out.
        BridgeFixture first;
        BridgeFixture second;
        QCOMPARE(first.uri.scheme(), QStringLiteral("rtmp"));
        QCOMPARE(first.uri.host(), QStringLiteral("127.0.0.1"));
        QVERIFY(first.uri.port() > 0);
        QVERIFY(QRegularExpression(QStringLiteral("^/tolvex/udp/[0-9a-f]{32}$")).match(first.uri.path()).hasMatch());
        QVERIFY(first.uri.path() != second.uri.path());
    }

    void connectAnsweredWithThreeMessages()
    {
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        publisher.command({"createStream", 2, nullptr});
        QVERIFY(publisher.awaitMessages(4));
        const auto &m = publisher.messages;
        QCOMPARE(m[0].typeId, rtmp::type::windowAcknowledgementSize);
        QCOMPARE(m[0].message, rtmp::u32(2'500'000));
        QCOMPARE(m[1].typeId, rtmp::type::setPeerBandwidth);
        // The payload is the four-byte size followed by one byte for the limit type, here 2,
        // "dynamic".
        QCOMPARE(m[1].message, rtmp::u32(2'500'000) + QByteArray(1, char(2)));
        QCOMPARE(m[2].typeId, rtmp::type::amf0Command);
        QCOMPARE(m[2].chunkStreamId, 3);
        const AmfList result = RtmpTestPublisher::values(m[2]);
        QCOMPARE(result.size(), size_t(4));
        QCOMPARE(result[0], AmfValue("_result"));
        QCOMPARE(result[1], AmfValue(1));
        QCOMPARE(result[2], AmfValue(AmfMap{{"fmsVer", "FMS/3,0,1,123"}, {"capabilities", 31}}));
        // Compared as encoded AMF, the form in which the publisher receives it.
        QCOMPARE(encodeAmf(result[3]),
                 encodeAmf(AmfMap{{"level", "status"}, {"code", "NetConnection.Connect.Success"},
                                  {"description", "Connection succeeded."}, {"objectEncoding", 0}}));
        // The fourth message is already createStream's answer.
        QCOMPARE(RtmpTestPublisher::values(m[3]), (AmfList{"_result", 2, nullptr, 1}));
    }

    void releaseStreamAnsweredByTransaction()
    {
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        const QString stream = streamOf(fixture.uri);
        // A transaction number of 0 asks for no answer. The two commands sent with 0 come first,
        // so if either were answered, its reply would take the place of message 3, where the
        // answer to transaction 2 is expected.
        publisher.command({"releaseStream", 0, nullptr, stream});
        publisher.command({"FCPublish", 0, nullptr, stream});
        publisher.command({"releaseStream", 2, nullptr, stream});
        QVERIFY(publisher.awaitMessages(4));
        QCOMPARE(RtmpTestPublisher::values(publisher.messages[3]), (AmfList{"_result", 2, nullptr}));
    }

    void publishStartsWithStreamBegin()
    {
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        publisher.command({"publish", 5, nullptr, streamOf(fixture.uri), "live"}, 8, 1);
        QVERIFY(publisher.awaitMessages(5));
        QCOMPARE(publisher.messages[3].typeId, rtmp::type::userControl);
        // Two bytes for the event, 0 for stream begin, then four bytes for the message stream, 1.
        // That is the stream which createStream hands out and on which the status follows.
        QCOMPARE(publisher.messages[3].message, QByteArray::fromHex("000000000001"));
        QCOMPARE(publisher.messages[4].chunkStreamId, 5);
        QCOMPARE(publisher.messages[4].messageStreamId, 1u);
        QCOMPARE(RtmpTestPublisher::values(publisher.messages[4]),
                 (AmfList{"onStatus", 0, nullptr,
                          AmfMap{{"level", "status"}, {"code", "NetStream.Publish.Start"},
                                 {"description", "Publishing to DVB UDP."}}}));
    }

    void otherNamesRefusedQuietly_data()
    {
        QTest::addColumn<QString>("application");  // empty: as handed out
        QTest::addColumn<QString>("stream");       // empty: as handed out
        QTest::addColumn<bool>("media");           // media instead of publish
        QTest::newRow("wrong stream name") << "" << "udp/0123456789abcdef0123456789abcdef" << false;
        QTest::newRow("wrong application") << "live" << "" << false;
        QTest::newRow("media without publish") << "" << "" << true;
    }
    void otherNamesRefusedQuietly()
    {
        QFETCH(QString, application);
        QFETCH(QString, stream);
        QFETCH(bool, media);
        BridgeFixture fixture;
        RtmpTestPublisher intruder;
        QVERIFY(intruder.open(fixture.uri) && intruder.handshake());
        intruder.command(connectCommand(application.isEmpty() ? applicationOf(fixture.uri) : application));
        // In the media row the connection sends audio right after connect, with the correct
        // application but without having published. That alone has to end it.
        if (media)
            intruder.write(rtmp::messageChunks(4, rtmp::type::audio, 0, 1, QByteArray::fromHex("af00121056e500")));
        else
            intruder.command({"publish", 5, nullptr, stream.isEmpty() ? streamOf(fixture.uri) : stream, "live"}, 8, 1);
        QVERIFY(intruder.awaitClosed());
        QVERIFY(fixture.failures.isEmpty());

        // The place stays free for the publisher the URL was handed to.
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        publisher.command({"publish", 5, nullptr, streamOf(fixture.uri), "live"}, 8, 1);
        QVERIFY(publisher.awaitMessages(5));
        QCOMPARE(RtmpTestPublisher::values(publisher.messages[4])[0], AmfValue("onStatus"));
    }

    void connectionAfterThePublishRefused()
    {
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        RtmpTestPublisher second;
        // Just a plain TCP connection without a handshake. It is closed because the place is
        // taken, not for anything it sent.
        second.socket.connectToHost(QHostAddress::LocalHost, quint16(fixture.uri.port()));
        QVERIFY(second.awaitClosed());
        // The publisher already has five messages; the answer to this command as the sixth shows
        // that its connection was left untouched.
        publisher.command({"createStream", 2, nullptr});
        QVERIFY(publisher.awaitMessages(6));
        QVERIFY(fixture.failures.isEmpty());
    }

    // Until it publishes the handed-out name a local connection is a
    // stranger: its faults end it alone, and the publisher still gets in.
    void strangersFaultsEndOnlyThemselves_data()
    {
        QTest::addColumn<QByteArray>("bytes");  // after the handshake
        QTest::addColumn<QByteArray>("hello");  // instead of the handshake, when not empty
        QByteArray badHello = rtmp::clientHello();
        badHello[0] = 6;
        QTest::newRow("bad C0") << QByteArray() << badHello;
        // A 5 MiB message announced on a format-0 header.
        QTest::newRow("oversized header") << QByteArray::fromHex("040000005000001400000000") << QByteArray();
        // 02 announces an AMF string whose length takes two bytes, but just one follows. The chunk
        // itself is well formed, so the fault is found when the command is decoded.
        QTest::newRow("broken AMF") << rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, QByteArray::fromHex("0200"))
                                    << QByteArray();
    }
    void strangersFaultsEndOnlyThemselves()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, hello);
        BridgeFixture fixture;
        RtmpTestPublisher stranger;
        QVERIFY(stranger.open(fixture.uri));
        // An empty hello means that the row's fault comes after a proper handshake; otherwise the
        // hello itself is the fault and is sent in its place.
        if (hello.isEmpty()) {
            QVERIFY(stranger.handshake());
            stranger.write(bytes);
        } else {
            stranger.write(hello);
        }
        QVERIFY(stranger.awaitClosed());
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        QVERIFY(fixture.failures.isEmpty());
        QVERIFY(!fixture.bridge.isClosed());
    }

    // Flooding strangers leave the server bounded, and the publisher gets in
    // once they are gone.
    void floodingStrangersStayBounded_data() { addFloodRows(); }
    void floodingStrangersStayBounded()
    {
        QFETCH(RtmpStrangers::Flood, flood);
        BridgeFixture fixture;
        floodAndCheckBounds(quint16(fixture.uri.port()), flood);
        // A failed check inside the helper returns from the helper alone, so the test has to look
        // for it and stop here.
        if (QTest::currentTestFailed())
            return;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        QVERIFY(fixture.failures.isEmpty());
    }

    void strangersUnpublishDoesNotSilenceTheFailure()
    {
        BridgeFixture fixture;
        RtmpTestPublisher stranger;
        // Connected but not publishing, so the unpublish commands below come from a connection
        // that has nothing to unpublish.
        QVERIFY(fixture.connectPublisher(stranger));
        for (const char *name : {"FCUnpublish", "closeStream", "deleteStream"})
            stranger.command({name, 6, nullptr, 1});
        stranger.command({"createStream", 7, nullptr});
        QVERIFY(stranger.awaitMessages(4));  // the commands before it were taken

        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        QVERIFY(stranger.awaitClosed());  // no place left once the publisher is in
        publisher.socket.disconnectFromHost();
        QVERIFY(waitUntil([&] { return fixture.bridge.isClosed(); }, socketWaitMs));
        // The publisher itself never unpublished, so its leaving is reported. Were the stranger's
        // commands remembered for the bridge as a whole, this list would be empty, as in the quiet
        // rows of publisherLeaving.
        QCOMPARE(fixture.failures, QStringList{"RTMP publisher closed the connection."});
    }

    void idleStrangerNeitherBlocksNorStays()
    {
        VirtualClock clock;
        BridgeFixture fixture(&clock);
        RtmpTestPublisher idle;
        QVERIFY(idle.open(fixture.uri));
        RtmpTestPublisher halfway;
        QVERIFY(fixture.connectPublisher(halfway));

        // Both wait for their publish; the publisher still gets in.
        clock.advance(RtmpTsBridge::publishLimit - 1ms);
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        // The virtual clock stands 1 ms short of the limit, so both connections were closed
        // because the publisher got in, not because their time was up.
        QVERIFY(halfway.awaitClosed());
        QVERIFY(idle.awaitClosed());

        // Alone, an idle connection goes when its time is up.
        BridgeFixture second(&clock);
        RtmpTestPublisher idleAlone;
        QVERIFY(idleAlone.open(second.uri));
        // A real pause, so that the bridge accepts the connection and starts its limit before the
        // clock moves. Otherwise the limit would be counted from the later time.
        QTest::qWait(100);
        clock.advance(RtmpTsBridge::publishLimit - 1ms);
        QTest::qWait(100);
        QCOMPARE(idleAlone.socket.state(), QAbstractSocket::ConnectedState);
        // The first step reaches the limit exactly. The clock goes on by 1 ms at each look, which
        // still ends the wait if the limit began a little later than the test assumed.
        QVERIFY(waitUntil([&] {
            clock.advance(1ms);
            idleAlone.socket.readAll();
            return idleAlone.socket.state() == QAbstractSocket::UnconnectedState;
        }, socketWaitMs));
        QVERIFY(second.failures.isEmpty());
        QVERIFY(fixture.failures.isEmpty());
    }

    void windowZeroAcknowledgesEveryChunk()
    {
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        publisher.write(rtmp::messageChunks(2, rtmp::type::windowAcknowledgementSize, 0, 0, rtmp::u32(0)));
        // Three chunks of one 300-byte metadata message: an acknowledgement each.
        publisher.write(rtmp::messageChunks(4, rtmp::type::amf0Data, 0, 1, QByteArray(300, 'x')));
        // Three answers to connect and three acknowledgements. The new window has to be sent ahead
        // of the metadata, as the default of 2,500,000 bytes would let these few chunks pass
        // without any.
        QVERIFY(publisher.awaitMessages(6));
        QList<qint64> counts;
        for (size_t i = 3; i < publisher.messages.size(); ++i) {
            QCOMPARE(publisher.messages[i].typeId, rtmp::type::acknowledgement);
            counts << readCount(publisher.messages[i].message);
        }
        // The first counts the handshake and every chunk up to the first of
        // the message (12 header bytes and 128 payload bytes); then one
        // continuation byte and 128 bytes; then one byte and the last 44.
        QCOMPARE(counts.size(), 3);
        // The client's side of the handshake is 1537 + 1536 = 3073 bytes. The connect command and
        // the window message are counted too, hence "greater than" and no fixed figure.
        QVERIFY(counts[0] > 3073 + 140);
        QCOMPARE(counts[1] - counts[0], 129);
        QCOMPARE(counts[2] - counts[1], 45);
    }

    void publisherLeaving_data()
    {
        QTest::addColumn<QString>("unpublish");
        QTest::addColumn<QStringList>("failures");
        QTest::newRow("after deleteStream") << "deleteStream" << QStringList();
        QTest::newRow("after FCUnpublish") << "FCUnpublish" << QStringList();
        QTest::newRow("without unpublishing") << "" << QStringList{"RTMP publisher closed the connection."};
    }
    void publisherLeaving()
    {
        QFETCH(QString, unpublish);
        QFETCH(QStringList, failures);
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        publisher.command({"publish", 5, nullptr, streamOf(fixture.uri), "live"}, 8, 1);
        QVERIFY(publisher.awaitMessages(5));
        if (!unpublish.isEmpty())
            publisher.command({unpublish, 6, nullptr, 1});
        // Qt sends what is still waiting to be written before it closes the socket, so the
        // unpublish command reaches the bridge ahead of the disconnect.
        publisher.socket.disconnectFromHost();
        // The bridge closes in each of the rows; unpublishing first decides merely whether the
        // failure callback is called.
        QVERIFY(waitUntil([&] { return fixture.bridge.isClosed(); }, socketWaitMs));
        QCOMPARE(fixture.failures, failures);
    }

    void closeIsSilent()
    {
        BridgeFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.connectPublisher(publisher));
        // Closing from this side drops the publisher as well, yet its disconnect must not be
        // reported as a failure.
        fixture.bridge.close();
        QVERIFY(publisher.awaitClosed());
        QVERIFY(fixture.failures.isEmpty());
    }

    void datagramsOfSevenPackets_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QList<int>>("sizes");
        // A transport stream packet has 188 bytes and seven of them make 1,316. 3,008 bytes are 16
        // packets, sent as 7, 7 and 2, and the last datagram has 376 bytes without padding.
        QTest::newRow("3,008 bytes") << 3008 << QList<int>{1316, 1316, 376};
        QTest::newRow("1,316 bytes") << 1316 << QList<int>{1316};
        QTest::newRow("188 bytes") << 188 << QList<int>{188};
        QTest::newRow("none") << 0 << QList<int>{};
    }
    void datagramsOfSevenPackets()
    {
        QFETCH(int, bytes);
        QFETCH(QList<int>, sizes);
        QByteArray stream(bytes, Qt::Uninitialized);
        for (int i = 0; i < bytes; ++i)
            stream[i] = char(i);
        const QList<QByteArray> datagrams = RtmpTsBridge::datagrams(stream);
        QList<int> actual;
        for (const QByteArray &datagram : datagrams)
            actual << int(datagram.size());
        QCOMPARE(actual, sizes);
        // Joined again, the datagrams must give the input byte for byte, which also checks their
        // order.
        QCOMPARE(datagrams.join(), stream);
    }

private:
    // Reads the payload as a big-endian number. The cast matters where char is signed: 00 00 0C 81
    // is 12 * 256 + 129 = 3201, but with 0x81 taken as -127 it would come out as 2945.
    static qint64 readCount(const QByteArray &payload)
    {
        qint64 value = 0;
        for (char byte : payload)
            value = value * 256 + static_cast<unsigned char>(byte);
        return value;
    }
};

// Sets up a QCoreApplication, which gives the sockets and timers their event loop without needing
// a display.
QTEST_GUILESS_MAIN(TestRtmpTsBridge)
#include "tst_rtmp_ts_bridge.moc"
