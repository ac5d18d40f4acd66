/*
 * A DvbRtmpSocketProxy is placed between two loopback peers, an RtmpTestPublisher and a FakeBoard,
 * and the tests check what passes between them. ProxyFixture starts the proxy towards the board
 * and keeps the URL it returns; handshake, connect and publish must follow in that order before
 * media can flow. Failures come through a callback into a list, so an empty list means that none
 * was reported. Tests about time use a VirtualClock that they advance themselves. Pacing, lateness
 * and due times are also checked on their own, without sockets.
 */
#include "rtmp_strangers.h"
#include "rtmp_test_publisher.h"

#include <loop_and_memory.h>
#include "transmit/dvb_rtmp_socket_proxy.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <limits>

using namespace tolvex;
using namespace tolvex::test;

// The macro must stand at global scope with the full type name. It lets the flood kind serve as a
// column of test data.
Q_DECLARE_METATYPE(tolvex::test::RtmpStrangers::Flood)
using namespace std::chrono_literals;

namespace {

const QString proxyFailed = QStringLiteral("DVB RTMP proxy failed; transmission stopped.");

// The board's RTMP ingest as far as the proxy can tell: it takes one
// connection and reads what arrives, handshake first, then chunks.
class FakeBoard {
public:
    FakeBoard()
    {
        // Port 0 lets the system pick a free port, which endpoint() reads back.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // Each connection is counted, so a test can prove that the board saw exactly one
                // or none at all. The pointer follows the newest one.
                ++connections;
                connection = socket;
                // The socket is also the context object, so the handler ends with it.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this] { pump(); });
            }
        });
    }

    QUrl endpoint(const QString &path = QStringLiteral("/app/key")) const
    {
        return QUrl(QStringLiteral("rtmp://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
    }

    // Takes what has arrived; gives the number of complete messages.
    size_t pump()
    {
        if (!connection)
            return 0;
        received += connection->readAll();
        // The version byte C0 and the 1536 bytes of C1 make 1537. The board answers as soon as
        // they are in, and the flag keeps it from answering again on the next call.
        if (!answered && received.size() >= 1537) {
            connection->write(rtmp::serverHandshake(QByteArrayView(received).first(1537)));
            answered = true;
        }
        // C2 adds another 1536 bytes, so the handshake ends at 3073. What follows goes to the
        // chunk reader and is then cut off, which leaves the handshake alone in received and keeps
        // bytes from being parsed twice.
        if (received.size() > 3073) {
            reader.append(QByteArrayView(received).sliced(3073));
            received.truncate(3073);
            // An incomplete chunk stays in the reader until more data comes. Of a message split
            // over several chunks only the last is kept, as it carries the whole message.
            while (auto chunk = reader.next()) {
                if (chunk->completesMessage)
                    messages.push_back(std::move(*chunk));
            }
        }
        return messages.size();
    }

    // The count is a total since the message list was last cleared, not a number of new messages.
    bool awaitMessages(size_t count)
    {
        return waitUntil([this, count] { return pump() >= count; }, socketWaitMs);
    }

    // Without a connection this stays false, so a board that was never reached is not taken for
    // one that was left.
    bool awaitClosed()
    {
        return waitUntil([this] { return connection && connection->state() == QAbstractSocket::UnconnectedState; },
                         socketWaitMs);
    }

    QTcpServer server;
    // A QPointer turns null when the socket is destroyed, which pump and awaitClosed check before
    // they use it.
    QPointer<QTcpSocket> connection;
    int connections = 0;
    QByteArray received;
    bool answered = false;
    RtmpChunkReader reader;
    std::vector<RtmpChunk> messages;
};

// The order of the members matters. The board is built first and so is listening before the proxy
// starts; failures also precedes the proxy, whose callback writes to it. On destruction the proxy
// goes before both.
struct ProxyFixture {
    explicit ProxyFixture(bool rewriteTiming = true, const Clock *clock = nullptr, TimerSource *timers = nullptr,
                          std::int64_t videoBitrate = 40'000'000)
        : proxy([this](const MediaFailure &failure) { failures << failure.message(); }, rewriteTiming, clock,
                timers)
    {
        DvbRtmpSocketProxy::Transmission transmission;
        transmission.endpoint = board.endpoint();
        // A transmission is either rewritten AVC or HEVC, so one flag sets both.
        transmission.hevc = !rewriteTiming;
        transmission.videoBitrate = videoBitrate;  // quick pacing unless a test says otherwise
        uri = proxy.start(transmission);
    }

    // The path has the form /application/stream. Its leading slash makes section 0 empty, so the
    // application is section 1 and the stream name is the rest.
    QString application() const { return uri.path().section(QLatin1Char('/'), 1, 1); }
    QString stream() const { return uri.path().section(QLatin1Char('/'), 2); }

    // Handshake, connect and publish as the returned URL says.
    bool publish(RtmpTestPublisher &publisher)
    {
        if (!publisher.open(uri) || !publisher.handshake())
            return false;
        publisher.command(connectCommand(application()));
        publisher.command({"publish", 5, nullptr, stream(), "live"}, 8, 1);
        // Connect and publish are the two messages, counted on top of those the board already
        // holds.
        return board.awaitMessages(board.messages.size() + 2);
    }

    FakeBoard board;
    QStringList failures;
    DvbRtmpSocketProxy proxy;
    QUrl uri;
};

// 0xAF stands for AAC audio and 0x01 for a raw frame, not a sequence header, so the proxy treats
// it as timed media. The size must be at least 2 for these two bytes.
QByteArray audioFrame(int size)
{
    QByteArray payload(size, char(0x21));
    payload[0] = char(0xAF);
    payload[1] = char(0x01);
    return payload;
}

// An AVC NAL-unit packet with one slice NAL: nothing for the timing rewriter.
QByteArray videoFrame(bool keyframe)
{
    // 0x17 is an AVC keyframe and 0x27 another AVC frame. A 1 for NAL units and three bytes of
    // composition time follow, then a four-byte length of 4 and the slice, which begins with 0x65
    // in a keyframe and with 0x41 otherwise.
    QByteArray payload = QByteArray::fromHex(keyframe ? "1701000000" : "2701000000");
    payload += QByteArray::fromHex("00000004") + QByteArray::fromHex(keyframe ? "65888000" : "41888000");
    return payload;
}

}  // namespace

class TestDvbRtmpSocketProxy : public QObject {
    Q_OBJECT

private slots:
    void pacing_data()
    {
        QTest::addColumn<qint64>("video");
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<qint64>("burst");
        // The rate is 2.04 times the sum of video and audio: 1,396,000 x 2.04 = 2,847,840 bit/s.
        // The burst is the time one 4096-byte piece takes at that rate, rounded up: 32,768 bits
        // take 11,506.3 microseconds, which gives 11,507.
        QTest::newRow("1,300,000 + 96,000") << qint64(1'300'000) << qint64(2'847'840) << qint64(11'507);
        QTest::newRow("400,000 + 96,000") << qint64(400'000) << qint64(1'011'840) << qint64(32'385);
    }
    void pacing()
    {
        QFETCH(qint64, video);
        QFETCH(qint64, rate);
        QFETCH(qint64, burst);
        QCOMPARE(DvbPacer::rate(video, 96'000), rate);
        DvbPacer pacer(rate);
        QCOMPARE(pacer.burstUs(), burst);
        // Back to back, each full piece takes one burst time.
        pacer.sent(4096, 0);
        QCOMPARE(pacer.nextSendUs(), burst);
        pacer.sent(4096, burst);
        QCOMPARE(pacer.nextSendUs(), 2 * burst);
        // After an idle second only one piece may go ahead of the schedule.
        pacer.sent(4096, 1'000'000);
        QCOMPARE(pacer.nextSendUs(), 1'000'000);
        pacer.sent(100, 1'000'000);
        // Adding rate - 1 before the division rounds up, so a piece is never given too little
        // time. 100 bytes are 800 bits, which at 2,847,840 bit/s take 280.9 microseconds and count
        // as 281.
        QCOMPARE(pacer.nextSendUs(), 1'000'000 + (100 * 8'000'000 + rate - 1) / rate);
    }

    void lateness_data()
    {
        QTest::addColumn<QList<qint64>>("lags");  // ms late at each 100 ms step
        QTest::addColumn<int>("failsAt");         // step index, -1 for never
        // With steps of 100 ms the lag starts at step 0 and has lasted exactly 2.0 s at step 20,
        // which is still allowed. Step 21 makes it 2.1 s and fails.
        QList<qint64> half(22, 500);
        QTest::newRow("0.5 s late for 2.1 s") << half << 21;
        // More than 1 s late fails at once, without waiting for the lag to last.
        QTest::newRow("1.1 s late at once") << QList<qint64>{0, 1100} << 1;
        QTest::newRow("exactly 1 s late") << QList<qint64>{1000, 1000} << -1;
        // Each late stretch lasts 1.4 s, from step 0 to 14 and from 16 to 30. Counted as one it
        // would be 3.0 s and fail, so the single step at 300 ms must start the count afresh.
        QList<qint64> cleared = QList<qint64>(15, 500) + QList<qint64>{300} + QList<qint64>(15, 500);
        QTest::newRow("0.3 s clears the lag start") << cleared << -1;
        QTest::newRow("0.3 s is not late") << QList<qint64>(40, 300) << -1;
    }
    void lateness()
    {
        QFETCH(QList<qint64>, lags);
        QFETCH(int, failsAt);
        DvbLateness lateness;
        int failed = -1;
        // The loop ends at the first failure, so failed holds the earliest failing step.
        for (int step = 0; step < lags.size() && failed < 0; ++step) {
            const qint64 now = step * 100'000;
            try {
                // The first argument is the due time, which is now less the lag, in microseconds.
                lateness.check(now - lags[step] * 1000, now);
            } catch (const MediaFailure &failure) {
                QCOMPARE(failure.message(), QStringLiteral("DVB output fell more than 300 ms behind; transmission stopped."));
                failed = step;
            }
        }
        QCOMPARE(failed, failsAt);
    }

    void urlKeepsApplicationWithRandomStreamName()
    {
        ProxyFixture fixture;
        QCOMPARE(fixture.uri.scheme(), QStringLiteral("rtmp"));
        QCOMPARE(fixture.uri.host(), QStringLiteral("127.0.0.1"));
        // With the board's own port the publisher would go round the proxy.
        QVERIFY(fixture.uri.port() != fixture.board.server.serverPort());
        // The application app is kept, while the stream name key gives way to 32 random hex
        // digits.
        QVERIFY(QRegularExpression(QStringLiteral("^/app/[0-9a-f]{32}$")).match(fixture.uri.path()).hasMatch());
    }

    void publishReachesTheBoardUnderItsName()
    {
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        // The handshake starts with the RTMP version, which is 3.
        QCOMPARE(fixture.board.received.first(1), QByteArray(1, char(3)));
        const AmfList connect = RtmpTestPublisher::values(fixture.board.messages[0]);
        // The connect arrives with the values it was sent with; only the stream name in the
        // publish is translated back to key.
        QCOMPARE(connect, connectCommand(fixture.application()));
        const AmfList publish = RtmpTestPublisher::values(fixture.board.messages[1]);
        QCOMPARE(publish, (AmfList{"publish", 5, nullptr, "key", "live"}));
        QCOMPARE(fixture.board.messages[1].format, 0);
        QCOMPARE(fixture.board.messages[1].messageStreamId, 1u);
        QVERIFY(fixture.failures.isEmpty());
    }

    void otherNamesRefusedQuietly_data()
    {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("stream");  // empty: no publish, media instead
        // Even the name the board knows is refused, because a publisher is recognised by the
        // random name in the URL.
        QTest::newRow("board's own stream name") << "app" << "key";
        QTest::newRow("wrong application") << "live" << "";
        QTest::newRow("media without publish") << "app" << "";
    }
    void otherNamesRefusedQuietly()
    {
        QFETCH(QString, application);
        QFETCH(QString, stream);
        ProxyFixture fixture;
        RtmpTestPublisher intruder;
        QVERIFY(intruder.open(fixture.uri) && intruder.handshake());
        intruder.command(connectCommand(application));
        if (stream.isEmpty())
            intruder.write(rtmp::messageChunks(4, rtmp::type::audio, 0, 1, audioFrame(10)));
        else
            intruder.command({"publish", 5, nullptr, stream, "live"}, 8, 1);
        // The intruder is cut off without an entry in failures, so a wrong name does not end the
        // transmission that is still to come.
        QVERIFY(intruder.awaitClosed());
        QCOMPARE(fixture.board.connections, 0);  // the board never heard of it
        QVERIFY(fixture.failures.isEmpty());

        // The place stays free for the publisher the URL was handed to.
        RtmpTestPublisher publisher;
        fixture.board.received.clear();
        fixture.board.answered = false;
        fixture.board.reader = RtmpChunkReader();
        fixture.board.messages.clear();
        QVERIFY(fixture.publish(publisher));
        QCOMPARE(fixture.board.connections, 1);
        QCOMPARE(RtmpTestPublisher::values(fixture.board.messages[1])[3], AmfValue("key"));
    }

    // Until it publishes the handed-out name a local connection is a
    // stranger: the board never hears of it, and its faults end it alone.
    void strangersNeverReachTheBoard_data()
    {
        QTest::addColumn<QByteArray>("bytes");  // after the handshake
        QTest::addColumn<QByteArray>("hello");  // instead of the handshake, when not empty
        QTest::addColumn<bool>("dropped");      // at once, before the publisher comes
        QByteArray badHello = rtmp::clientHello();
        // C0 holds the RTMP version, so a 6 in place of 3 spoils the handshake from its first
        // byte.
        badHello[0] = 6;
        QTest::newRow("bad C0") << QByteArray() << badHello << true;
        // A 5 MiB message announced on a format-0 header.
        QTest::newRow("oversized header") << QByteArray::fromHex("040000005000001400000000") << QByteArray() << true;
        // A publisher may send far longer messages, up to 4,194,304 bytes as
        // chunkSizesAndMessageLengths shows. A connection that has not published yet is held to
        // much less.
        QTest::newRow("100 kB of data before publish")
            << rtmp::messageChunks(4, rtmp::type::amf0Data, 0, 0, QByteArray(100'000, 'x')) << QByteArray() << true;
        // This stranger breaks no rule, so it may stay until the publisher comes.
        QTest::newRow("connect and createStream")
            << rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, encodeAmf("createStream") + encodeAmf(2))
            << QByteArray() << false;
    }
    void strangersNeverReachTheBoard()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, hello);
        QFETCH(bool, dropped);
        ProxyFixture fixture;
        RtmpTestPublisher stranger;
        QVERIFY(stranger.open(fixture.uri));
        if (hello.isEmpty()) {
            QVERIFY(stranger.handshake());
            stranger.command(connectCommand(fixture.application()));
            QVERIFY(stranger.awaitMessages(3));  // answered by the proxy itself
            stranger.write(bytes);
        } else {
            stranger.write(hello);
        }
        if (dropped)
            QVERIFY(stranger.awaitClosed());
        // The publisher comes second on purpose: it must get in whether the stranger was dropped
        // or is still connected.
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        // A stranger that behaved is closed as well, once the publisher has its place.
        QVERIFY(stranger.awaitClosed());
        QCOMPARE(fixture.board.connections, 1);
        QCOMPARE(RtmpTestPublisher::values(fixture.board.messages[1])[3], AmfValue("key"));
        QVERIFY(fixture.failures.isEmpty());
    }

    // Flooding strangers leave the server bounded, and the publisher gets in
    // once they are gone.
    void floodingStrangersStayBounded_data() { addFloodRows(); }
    void floodingStrangersStayBounded()
    {
        QFETCH(RtmpStrangers::Flood, flood);
        ProxyFixture fixture;
        floodAndCheckBounds(quint16(fixture.uri.port()), flood);
        // A failed check inside the helper returns from the helper only, so this slot has to ask
        // for it and stop by itself.
        if (QTest::currentTestFailed())
            return;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        QVERIFY(fixture.failures.isEmpty());
    }

    void boardAnswersThePublishAlone()
    {
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(publisher.open(fixture.uri) && publisher.handshake());
        publisher.command(connectCommand(fixture.application()));
        publisher.command({"createStream", 2, nullptr});
        // Three messages answer the connect and the fourth the createStream. They come from the
        // proxy, which has not been given a publish yet.
        QVERIFY(publisher.awaitMessages(4));
        QCOMPARE(RtmpTestPublisher::values(publisher.messages[3]), (AmfList{"_result", 2, nullptr, 1}));
        publisher.command({"publish", 5, nullptr, fixture.stream(), "live"}, 8, 1);
        // The board gets connect, createStream and publish, so what the proxy answered itself is
        // still passed on once the name is accepted.
        QVERIFY(fixture.board.awaitMessages(3));
        // The board's own answers to what the proxy answered stay with the
        // proxy; the rest reaches the publisher, in chunks it can read.
        const QByteArray answers =
            rtmp::messageChunks(2, rtmp::type::setChunkSize, 0, 0, rtmp::u32(4096))
            + rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, encodeAmf("_result") + encodeAmf(1) + encodeAmf(nullptr))
            + rtmp::messageChunks(3, rtmp::type::amf0Command, 0, 0, encodeAmf("_result") + encodeAmf(2) + encodeAmf(nullptr) + encodeAmf(1))
            + rtmp::messageChunks(5, rtmp::type::amf0Command, 0, 1,
                                  encodeAmf("onStatus") + encodeAmf(0) + encodeAmf(nullptr) + encodeAmf(QString(300, QLatin1Char('x'))), 4096);
        // Four messages go in, but the publisher's count rises from 4 to 5 only: the chunk size
        // and both results are held back. The 300 letters of onStatus exceed the default chunk of
        // 128 bytes, so a message written with chunks of 4096 has to be cut anew for the
        // publisher.
        fixture.board.connection->write(answers);
        QVERIFY(publisher.awaitMessages(5));
        QCOMPARE(RtmpTestPublisher::values(publisher.messages[4])[0], AmfValue("onStatus"));
        QCOMPARE(RtmpTestPublisher::values(publisher.messages[4])[3], AmfValue(QString(300, QLatin1Char('x'))));
        QVERIFY(fixture.failures.isEmpty());
    }

    void idleStrangerNeitherBlocksNorStays()
    {
        VirtualClock clock;
        // The virtual clock is also the timer source, so the proxy's time limits run out only when
        // the test advances it.
        ProxyFixture fixture(true, &clock, &clock);
        RtmpTestPublisher idle;
        QVERIFY(idle.open(fixture.uri));
        RtmpTestPublisher halfway;
        QVERIFY(halfway.open(fixture.uri) && halfway.handshake());
        halfway.command(connectCommand(fixture.application()));
        QVERIFY(halfway.awaitMessages(3));

        // Both wait for their publish; the publisher still gets in.
        clock.advance(DvbRtmpSocketProxy::publishLimit - 1ms);
        RtmpTestPublisher publisher;
        QVERIFY(publisher.open(fixture.uri) && publisher.handshake());
        publisher.command(connectCommand(fixture.application()));
        publisher.command({"publish", 5, nullptr, fixture.stream(), "live"}, 8, 1);
        // The proxy times its sending by the virtual clock, so time must move on while the test
        // waits. The same steps carry the two older connections past their limit, which was 1 ms
        // away.
        QVERIFY(waitUntil([&] {
            clock.advance(1ms);
            return fixture.board.pump() >= 2;
        }, socketWaitMs));
        QVERIFY(halfway.awaitClosed());
        QVERIFY(idle.awaitClosed());

        // Alone, an idle connection goes when its time is up.
        ProxyFixture second(true, &clock, &clock);
        RtmpTestPublisher idleAlone;
        QVERIFY(idleAlone.open(second.uri));
        // Real time has to pass here so that the proxy can accept the connection; its limit could
        // otherwise start after the advance below.
        QTest::qWait(100);
        clock.advance(DvbRtmpSocketProxy::publishLimit - 1ms);
        // A disconnect that came too early gets time to arrive before the state is checked, 1 ms
        // short of the limit.
        QTest::qWait(100);
        QCOMPARE(idleAlone.socket.state(), QAbstractSocket::ConnectedState);
        QVERIFY(waitUntil([&] {
            clock.advance(1ms);
            idleAlone.socket.readAll();
            return idleAlone.socket.state() == QAbstractSocket::UnconnectedState;
        }, socketWaitMs));
        QCOMPARE(second.board.connections, 0);
        QVERIFY(second.failures.isEmpty());
        QVERIFY(fixture.failures.isEmpty());
    }

    // Extended timestamps add up without bound; a due time that would not fit
    // in microseconds is refused, never wrapped.
    void dueTimesThatDoNotFitAreRefused_data()
    {
        QTest::addColumn<qint64>("timestamp");
        QTest::addColumn<qint64>("keyframe");
        QTest::addColumn<qint64>("due");  // -1: refused
        // The due time is counted from the keyframe: 2,000 - 1,000 = 1,000 ms, or 1,000,000
        // microseconds.
        QTest::newRow("a second on") << qint64(2'000) << qint64(1'000) << qint64(1'000'000);
        // The product is about 9.4e15 ms and still fits, but in microseconds it would be 9.4e18,
        // above the 9.22e18 that a signed 64-bit number can hold.
        QTest::newRow("2 million chunks of 0xFFFFFFFF") << 0xFFFFFFFFll * 2'200'000 << qint64(0) << qint64(-1);
        // Here the subtraction itself would overflow, as taking away -5 goes beyond the highest
        // value.
        QTest::newRow("highest timestamp") << std::numeric_limits<qint64>::max() << qint64(-5) << qint64(-1);
    }
    void dueTimesThatDoNotFitAreRefused()
    {
        QFETCH(qint64, timestamp);
        QFETCH(qint64, keyframe);
        QFETCH(qint64, due);
        QCOMPARE(mediaDueUs(timestamp, keyframe), due < 0 ? std::nullopt : std::optional<std::int64_t>(due));
    }

    void secondConnectionRefused()
    {
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        RtmpTestPublisher second;
        // A bare TCP connection is enough. With a publisher in place the proxy closes it without
        // waiting for a handshake.
        second.socket.connectToHost(QHostAddress::LocalHost, quint16(fixture.uri.port()));
        QVERIFY(second.awaitClosed());
        // The stream of the first publisher must go on after the refusal: its audio is the third
        // message at the board.
        publisher.write(rtmp::messageChunks(4, rtmp::type::audio, 0, 1, audioFrame(10)));
        QVERIFY(fixture.board.awaitMessages(3));
        QCOMPARE(fixture.board.connections, 1);
        QVERIFY(fixture.failures.isEmpty());
    }

    void chunkSizesAndMessageLengths_data()
    {
        QTest::addColumn<int>("chunkSize");  // -1: none announced
        QTest::addColumn<int>("messageLength");
        QTest::addColumn<QString>("failure");
        // Sizes from both sides of the limits are tried: 0 and 65,537 end the transmission, while
        // 65,536 is accepted.
        QTest::newRow("chunk size 0") << 0 << 10 << proxyFailed;
        QTest::newRow("chunk size 65,537") << 65'537 << 10 << proxyFailed;
        // 70,000 bytes at this chunk size take two chunks, so the message is whole only if the
        // proxy really uses the announced size.
        QTest::newRow("chunk size 65,536") << 65'536 << 70'000 << "";
        QTest::newRow("message of 65,537 bytes") << -1 << 65'537 << "";
        // This is 4 MiB and the longest message accepted; the next row is one byte longer.
        QTest::newRow("message of 4,194,304 bytes") << -1 << 4'194'304 << "";
        QTest::newRow("message of 4,194,305 bytes") << -1 << 4'194'305 << proxyFailed;
    }
    void chunkSizesAndMessageLengths()
    {
        QFETCH(int, chunkSize);
        QFETCH(int, messageLength);
        QFETCH(QString, failure);
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        if (chunkSize >= 0)
            publisher.write(rtmp::messageChunks(2, rtmp::type::setChunkSize, 0, 0, rtmp::u32(chunkSize)));
        // The publisher must cut its chunks at the size it announced. Without an announcement, or
        // after announcing 0, it uses the default.
        const int size = chunkSize > 0 ? chunkSize : rtmp::defaultChunkSize;
        // The length field in the header below is 0x400001, which is 4,194,305, so no message of
        // that length has to be built.
        if (messageLength > 4'194'304) {
            // Only the header: the length alone is refused.
            publisher.write(rtmp::messageChunks(4, rtmp::type::audio, 0, 1, audioFrame(10)).first(1)
                            + QByteArray::fromHex("000000400001080100000000"));
        } else {
            publisher.write(rtmp::messageChunks(4, rtmp::type::audio, 0, 1, audioFrame(messageLength), size));
        }
        if (failure.isEmpty()) {
            // Connect and publish are the first two messages. An announced chunk size reaches the
            // board as a message of its own, so the audio is then the fourth and otherwise the
            // third.
            QVERIFY(fixture.board.awaitMessages(chunkSize >= 0 ? 4 : 3));
            QCOMPARE(fixture.board.messages.back().message.size(), messageLength);
            QVERIFY(fixture.failures.isEmpty());
        } else {
            // After the publish a protocol error is no longer a stranger's affair: the proxy
            // closes, and the failure is reported exactly once.
            QVERIFY(waitUntil([&] { return fixture.proxy.isClosed(); }, socketWaitMs));
            QCOMPARE(fixture.failures, QStringList{failure});
        }
    }

    void publisherLeavingReported()
    {
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        publisher.socket.disconnectFromHost();
        QVERIFY(waitUntil([&] { return fixture.proxy.isClosed(); }, socketWaitMs));
        // The sentence depends on which side left: this one names the publisher's end, while
        // boardLeavingReported expects another for the board.
        QCOMPARE(fixture.failures, QStringList{"RTMP peer closed the connection."});
    }

    void boardLeavingReported()
    {
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        fixture.board.connection->disconnectFromHost();
        QVERIFY(waitUntil([&] { return fixture.proxy.isClosed(); }, socketWaitMs));
        QCOMPARE(fixture.failures, QStringList{"DVB RTMP peer disconnected."});
        // Losing the board also ends the publisher's connection, so it cannot go on sending to
        // nobody.
        QVERIFY(publisher.awaitClosed());
    }

    void rewrittenVideoLeavesAsFormatZeroWithExtendedTimestamps()
    {
        ProxyFixture fixture;
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        // A keyframe of 292 bytes at 16,777,216 ms, sent with a format-1 header
        // (delta 216) after a format-0 message on the same chunk stream.
        const QByteArray frame = videoFrame(true).left(5) + QByteArray::fromHex("0000011B65")
            + QByteArray(282, char(0x11));
        publisher.write(rtmp::messageChunks(6, rtmp::type::video, 16'777'000, 1, videoFrame(false)));
        // 0x46 is format 1 on chunk stream 6, 0000D8 the delta of 216 and 000124 the length of
        // 292. The sum 16,777,000 + 216 is 0x1000000, one more than three timestamp bytes can
        // hold, so the extended field becomes necessary on the way out.
        QByteArray format1 = QByteArray::fromHex("460000D8000124") + QByteArray(1, char(rtmp::type::video));
        // The payload is cut by hand at the default chunk size into 128, 128 and 36 bytes. 0xC6 is
        // the format-3 header on chunk stream 6 between them.
        format1 += frame.first(128) + QByteArray(1, char(0xC6)) + frame.mid(128, 128) + QByteArray(1, char(0xC6))
            + frame.mid(256);
        publisher.write(format1);
        QVERIFY(fixture.board.awaitMessages(4));
        // The board reads it only if the four-byte timestamp follows the
        // format-0 header and every format-3 header.
        const QByteArray wire = rtmp::messageChunks(6, rtmp::type::video, 16'777'216, 1, frame);
        // 01000000 is 16,777,216 in four bytes, here directly after a format-3 header.
        QVERIFY(wire.contains(QByteArray::fromHex("C601000000")));
        const RtmpChunk &sent = fixture.board.messages[3];
        // The board keeps the chunk that completes a message, and a message of several chunks ends
        // on a format-3 one.
        QCOMPARE(sent.format, 3);
        QCOMPARE(sent.timestamp, std::int64_t(16'777'216));
        QCOMPARE(sent.message, frame);
        QCOMPARE(fixture.board.messages[2].timestamp, std::int64_t(16'777'000));
        QVERIFY(fixture.failures.isEmpty());
    }

    void hevcVideoPassesUnchanged()
    {
        ProxyFixture fixture(false);
        RtmpTestPublisher publisher;
        QVERIFY(fixture.publish(publisher));
        const qsizetype before = fixture.board.reader.consumed();
        // Classic AVC packets in an HEVC transmission: no media frames, not held.
        const QByteArray wire = rtmp::messageChunks(6, rtmp::type::video, 40, 1, videoFrame(true) + QByteArray(300, 'v'));
        publisher.write(wire);
        QVERIFY(fixture.board.awaitMessages(3));
        // Equal byte counts show that the message was not cut into other chunks and got no longer
        // headers on its way; the content is compared below.
        QCOMPARE(fixture.board.reader.consumed() - before, wire.size());
        QCOMPARE(fixture.board.messages[2].message, videoFrame(true) + QByteArray(300, 'v'));
    }

    void pacesToTheRate()
    {
        VirtualClock clock;
        ProxyFixture fixture(true, &clock, &clock, 1'300'000);  // R = 2,847,840 bit/s
        RtmpTestPublisher publisher;
        // Each try moves the clock by 1 ms, so the time measured below is virtual and does not
        // depend on the speed of the machine.
        const auto run = [&](const std::function<bool()> &done) {
            return waitUntil([&] {
                clock.advance(1ms);
                return done();
            }, 4 * socketWaitMs);
        };
        QVERIFY(publisher.open(fixture.uri) && publisher.handshake());
        publisher.command(connectCommand(fixture.application()));
        publisher.command({"publish", 5, nullptr, fixture.stream(), "live"}, 8, 1);
        QVERIFY(run([&] { return fixture.board.pump() >= 2; }));

        // Sequence headers are not held for the media clock, only paced.
        const QByteArray header = QByteArray::fromHex("AF00") + QByteArray(65'534, char(0x12));
        const QByteArray wire = rtmp::messageChunks(4, rtmp::type::audio, 0, 1, header);
        const Nanos start = clock.now();
        publisher.write(wire);
        QVERIFY(run([&] { return fixture.board.pump() >= 3; }));
        const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start).count();
        // The message takes 512 chunks of 128 bytes. A first header of 12 bytes and 511 headers of
        // one byte bring the wire size to 66,059 bytes.
        const qint64 expectedUs = qint64(wire.size()) * 8'000'000 / 2'847'840;  // about 185 ms
        // The lower bound leaves room for two bursts sent ahead of the schedule. The upper one
        // allows 60 ms for the virtual time that passes while the data moves through the sockets.
        QVERIFY2(elapsedUs >= expectedUs - 2 * 11'507 && elapsedUs <= expectedUs + 60'000,
                 qPrintable(QString::number(elapsedUs)));
        QCOMPARE(fixture.board.messages[2].message, header);
    }

    void lateMediaFailsAndCloseDuringWaitIsSilent()
    {
        VirtualClock clock;
        ProxyFixture fixture(true, &clock, &clock);
        RtmpTestPublisher publisher;
        const auto run = [&](const std::function<bool()> &done) {
            // Virtual time moves only while the test waits for the proxy.
            return waitUntil([&] {
                clock.advance(1ms);
                return done();
            }, socketWaitMs);
        };
        QVERIFY(publisher.open(fixture.uri) && publisher.handshake());
        publisher.command(connectCommand(fixture.application()));
        publisher.command({"publish", 5, nullptr, fixture.stream(), "live"}, 8, 1);
        // The keyframe starts the media clock, so later due times are counted from its timestamp
        // of 1000 and not from zero.
        publisher.write(rtmp::messageChunks(6, rtmp::type::video, 1000, 1, videoFrame(true)));
        // Due 500 ms after the keyframe: held until the media clock gets there.
        publisher.write(rtmp::messageChunks(4, rtmp::type::audio, 1500, 1, audioFrame(20)));
        QVERIFY(run([&] { return fixture.board.pump() >= 3; }));
        const Nanos keyframeSent = clock.now();
        QVERIFY(run([&] { return fixture.board.pump() >= 4; }));
        // Slightly less than 500 ms is accepted, because keyframeSent is read when the board
        // already has the frame and the media clock has run for a moment.
        QVERIFY(clock.now() - keyframeSent >= 490ms);
        QCOMPARE(fixture.board.messages[3].typeId, rtmp::type::audio);

        // A frame due 600 ms after the keyframe when the media clock reads
        // more than 1.6 s: over 1 s late fails at once.
        clock.advance(1200ms);
        // The media clock now reads about 500 + 1200 = 1700 ms and the frame was due at 600, so it
        // is some 1.1 s late.
        publisher.write(rtmp::messageChunks(4, rtmp::type::audio, 1600, 1, audioFrame(20)));
        QVERIFY(run([&] { return fixture.proxy.isClosed(); }));
        QCOMPARE(fixture.failures,
                 QStringList{"DVB output fell more than 300 ms behind; transmission stopped."});

        // This second proxy starts on a clock that has already run for a while, so its times must
        // be counted from its own keyframe.
        ProxyFixture waiting(true, &clock, &clock);
        RtmpTestPublisher second;
        QVERIFY(second.open(waiting.uri) && second.handshake());
        second.command(connectCommand(waiting.application()));
        second.command({"publish", 5, nullptr, waiting.stream(), "live"}, 8, 1);
        second.write(rtmp::messageChunks(6, rtmp::type::video, 0, 1, videoFrame(true)));
        // The audio is due a full minute after the keyframe, so the proxy is still holding it back
        // when close is called.
        second.write(rtmp::messageChunks(4, rtmp::type::audio, 60'000, 1, audioFrame(20)));
        QVERIFY(run([&] { return waiting.board.pump() >= 3; }));
        waiting.proxy.close();
        QVERIFY(second.awaitClosed());
        // Closing on request is no failure, even with media waiting: the publisher is disconnected
        // and nothing is reported.
        QVERIFY(waiting.failures.isEmpty());
    }
};

// Sockets and timers need an event loop but no windows or fonts, so the guiless main is enough.
QTEST_GUILESS_MAIN(TestDvbRtmpSocketProxy)
#include "tst_dvb_rtmp_socket_proxy.moc"
