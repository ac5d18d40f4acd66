/*
 * Drives a TsRelay over loopback sockets: datagrams go in at its UDP port and come back out in the
 * body of an HTTP response. Each test builds its own relay and clients, and the QTRY macros poll
 * them so that the event loop serves both ends in one thread. A streaming test first waits for the
 * 188-byte null packet that opens the body, because only then does a datagram reach that client,
 * and from there on it counts in units of 188 bytes. The limits are tested by opening more
 * connections than the relay keeps, and the time limits by moving a VirtualClock.
 */
#include "board/ts_relay.h"
#include "foundation/clock.h"

#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

#include <loop_and_memory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

// Upper bound for each polled wait. The QTRY macros go on as soon as their condition holds, so the
// full time is spent only on a failure.
constexpr int waitMs = 5000;

// Each packet is 188 bytes: first, then 187 bytes of 0x5A. packets(7) is 1,316 bytes with 0x47 at
// offsets 0, 188 and so on up to 1,128; another value for first gives a datagram of the right
// length without the sync byte.
QByteArray packets(int count, char first = 0x47)
{
    QByteArray out(count * 188, char(0x5A));
    for (int i = 0; i < count; ++i)
        out[i * 188] = first;
    return out;
}

// The low five bits of byte 1 and all of byte 2 form the 13-bit packet identifier, here 0x1FFF,
// which MPEG-TS reserves for null packets. Byte 3 says payload only, with a continuity counter of
// 0.
QByteArray nullPacket()
{
    QByteArray packet(188, '\0');
    packet[0] = char(0x47);
    packet[1] = char(0x1F);
    packet[2] = char(0xFF);
    packet[3] = char(0x10);
    return packet;
}

// An HTTP client that keeps what follows the response head.
struct Client {
    QTcpSocket socket;
    // Keeps its closing blank line, which is how pump() knows on later calls that the head is
    // complete.
    QByteArray head;
    // Grows over all calls of pump(), so tests compare totals, not the bytes of the last read.
    QByteArray body;

    // Returns without waiting: QTcpSocket buffers the request until the connection is up. Only the
    // port comes from uri; the method and path are whatever request says, so a test can ask for
    // something else.
    void get(const QUrl &uri, const QByteArray &request)
    {
        socket.connectToHost(QHostAddress::LocalHost, uri.port());
        socket.write(request);
    }
    // Reads what has arrived; true once the head is complete.
    bool pump()
    {
        const QByteArray bytes = socket.readAll();
        if (head.endsWith("\r\n\r\n")) {
            body += bytes;
            return true;
        }
        head += bytes;
        // The whole head is searched, not just the new bytes, because the blank line may be split
        // between two reads.
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        // One read can hold the end of the head and the first packets. With the blank line at 100,
        // the head keeps 104 bytes and the body starts at byte 104; the copy has to come before
        // the truncation.
        body += head.mid(end + 4);
        head.truncate(end + 4);
        return true;
    }
};

const QByteArray streamRequest = "GET /stream.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The receiver program's transport stream at 40 Mbit/s, sent from a thread
// of its own so that it keeps coming while the relay's loop is busy.
class StreamAt40Mbits {
public:
    explicit StreamAt40Mbits(quint16 port)
        : m_thread([this, port] {
              const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
              sockaddr_in relay{};
              relay.sin_family = AF_INET;
              relay.sin_port = htons(port);
              relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              const QByteArray datagram = packets(7);
              // 3,800 datagrams of 1,316 bytes a second: four each millisecond.
              while (!m_stop) {
                  // Four datagrams of 10,528 bits make 42 Mbit/s at exactly 1,000 passes a second.
                  // The sleep lasts at least its millisecond, so the real rate stays below that.
                  for (int i = 0; i < 4; ++i)
                      ::sendto(socket, datagram.constData(), size_t(datagram.size()), 0,
                               reinterpret_cast<const sockaddr *>(&relay), sizeof relay);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              ::close(socket);
          })
    {
    }
    // The flag must be set before the join, or the loop would never end. The thread reads it once
    // a pass, and a std::thread destroyed while still joinable would terminate the program.
    ~StreamAt40Mbits()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before m_thread so that it is initialised by the time the new thread first reads
    // it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

class TestTsRelay : public QObject {
    Q_OBJECT

    void send(const TsRelay &relay, const QByteArray &datagram)
    {
        // An empty datagram passes too, with 0 bytes written. A failed comparison returns from
        // this helper only, not from the test that called it.
        QCOMPARE(m_sender.writeDatagram(datagram, QHostAddress::LocalHost, relay.udpPort()), datagram.size());
    }

    QUdpSocket m_sender;

private slots:
    void initTestCase() { QVERIFY(m_sender.bind(QHostAddress::LocalHost, 0)); }

    void nullPacketFirstThenDatagrams_data()
    {
        // The second column is how many packets of the datagram the relay should count: all seven
        // or none. 1,317 bytes is one more than 7 × 188, so it does not divide into packets.
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("counted");
        QTest::newRow("1,316 bytes starting 0x47") << packets(7) << 7;
        QTest::newRow("1,317 bytes") << packets(7) + "x" << 0;
        QTest::newRow("0 bytes") << QByteArray() << 0;
        QTest::newRow("starting 0x00") << packets(7, 0x00) << 0;
    }
    void nullPacketFirstThenDatagrams()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, counted);
        TsRelay relay;
        relay.bind();
        // The expected text takes its port from the relay itself, so this checks the scheme, host
        // and path.
        QCOMPARE(relay.streamUri().toString(),
                 QStringLiteral("http://127.0.0.1:%1/stream.ts").arg(relay.streamUri().port()));
        Client client;
        client.get(relay.streamUri(), streamRequest);
        QTRY_VERIFY_WITH_TIMEOUT(client.pump() && client.body.size() == 188, waitMs);
        QVERIFY(client.head.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(client.head.contains("Content-Type: video/mp2t\r\n"));
        QVERIFY(client.head.contains("Cache-Control: no-store\r\n"));
        QCOMPARE(client.body, nullPacket());

        send(relay, datagram);
        send(relay, packets(1));  // a marker that always passes
        // The marker follows the datagram from the same socket, so once it is counted the datagram
        // has been dealt with as well. That makes a rejection visible without a fixed delay: the
        // count is 1 after a rejected datagram and 8 after a good one.
        QTRY_COMPARE_WITH_TIMEOUT(relay.packetCount(), qint64(counted + 1), waitMs);
        // The null packet is in the body but not in the count: 188 + 8 × 188 = 1,692 bytes for the
        // good row, 376 for the others.
        QTRY_COMPARE_WITH_TIMEOUT(client.pump() ? client.body.size() : 0, qsizetype(188 + (counted + 1) * 188),
                                  waitMs);
        QCOMPARE(client.body.mid(188), (counted ? datagram : QByteArray()) + packets(1));
    }

    void otherRequestsNotFound_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("other path") << QByteArray("GET /other.ts HTTP/1.1\r\nHost: x\r\n\r\n");
        QTest::newRow("POST") << QByteArray("POST /stream.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    }
    void otherRequestsNotFound()
    {
        QFETCH(QByteArray, request);
        TsRelay relay;
        relay.bind();
        Client client;
        client.get(relay.streamUri(), request);
        QTRY_VERIFY_WITH_TIMEOUT(client.pump(), waitMs);
        QVERIFY(client.head.startsWith("HTTP/1.1 404 Not Found\r\n"));
        // The relay must close the connection itself after the 404; the client never does.
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, waitMs);
        QCOMPARE(relay.clientCount(), 0);
    }

    void clientLeavingDoesNotDisturbTheOther()
    {
        TsRelay relay;
        relay.bind();
        Client first;
        Client second;
        first.get(relay.streamUri(), streamRequest);
        second.get(relay.streamUri(), streamRequest);
        // A client counts once accepted but streams only once its request has
        // been read: datagrams sent before then are not its to receive.
        QTRY_VERIFY_WITH_TIMEOUT(first.pump() && first.body.size() == 188, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(second.pump() && second.body.size() == 188, waitMs);
        QCOMPARE(relay.clientCount(), 2);
        send(relay, packets(7));
        // One null packet and seven relayed ones. The 11 further down adds the three sent after
        // the first client has left.
        QTRY_VERIFY_WITH_TIMEOUT(first.pump() && first.body.size() == 188 * 8, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(second.pump() && second.body.size() == 188 * 8, waitMs);
        QCOMPARE(first.body, second.body);

        first.socket.abort();
        QTRY_COMPARE_WITH_TIMEOUT(relay.clientCount(), 1, waitMs);
        send(relay, packets(3));
        QTRY_VERIFY_WITH_TIMEOUT(second.pump() && second.body.size() == 188 * 11, waitMs);
    }

    void stalledClientDroppedOthersKeepReceiving()
    {
        TsRelay relay;
        relay.bind();
        Client stalled;
        // Stops reading once these small buffers are full.
        stalled.socket.setReadBufferSize(4096);
        stalled.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
        Client reader;
        stalled.get(relay.streamUri(), streamRequest);
        reader.get(relay.streamUri(), streamRequest);
        // This is the last read from the stalled client. Its socket stays open, but from here on
        // nothing empties its buffer.
        QTRY_VERIFY_WITH_TIMEOUT(stalled.pump() && stalled.body.size() == 188, waitMs);
        QTRY_VERIFY_WITH_TIMEOUT(reader.pump() && reader.body.size() == 188, waitMs);
        QCOMPARE(relay.clientCount(), 2);

        // More than the socket buffers and the backlog limit hold together.
        const QByteArray datagram = packets(348);  // 65,424 bytes
        // 160 datagrams of 65,424 bytes come to 10,467,840 bytes for each client. 348 packets is
        // the most that fits one UDP datagram over IPv4, whose payload ends at 65,507 bytes.
        const int datagrams = 160;
        for (int i = 1; i <= datagrams; ++i) {
            send(relay, datagram);
            // Waiting for each datagram to be counted keeps the UDP receive buffer from
            // overflowing. A single lost datagram would make the exact total for the reader
            // unreachable.
            QTRY_COMPARE_WITH_TIMEOUT(relay.packetCount(), qint64(348) * i, waitMs);
            // Emptied every round so that the reader does not build up a backlog of its own.
            reader.pump();
        }
        QCOMPARE(relay.clientCount(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(reader.pump() && reader.body.size() == 188 + qsizetype(datagrams) * datagram.size(),
                                 waitMs);
    }

    // Connections that never send a request are held eight at a time, the
    // rest closed at once, and each is let go 5 s after it came.
    void idleConnectionsAreFewAndBrief()
    {
        VirtualClock clock;
        // Both parameters get the same clock, so one advance() moves them together.
        TsRelay relay(&clock, &clock);
        relay.bind();
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < 50; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, relay.streamUri().port());
        }
        const auto closed = [&idle] {
            return int(std::count_if(idle.begin(), idle.end(), [](const auto &socket) {
                return socket->state() == QAbstractSocket::UnconnectedState;
            }));
        };
        QTRY_COMPARE_WITH_TIMEOUT(closed(), 50 - TsRelay::maxWaitingClients, waitMs);
        QCOMPARE(relay.clientCount(), TsRelay::maxWaitingClients);
        // One millisecond short of the limit nobody may be dropped. The wait runs the event loop
        // in real time, so an early expiry would get its chance to show.
        clock.advance(TsRelay::requestLimit - 1ms);
        QTest::qWait(50);
        QCOMPARE(relay.clientCount(), TsRelay::maxWaitingClients);
        // Now the limit is reached exactly, and that is enough to end the waiting connections.
        clock.advance(1ms);
        QTRY_COMPARE_WITH_TIMEOUT(relay.clientCount(), 0, waitMs);
        QTRY_COMPARE_WITH_TIMEOUT(closed(), 50, waitMs);
        // A proper client is served afterwards, so the expired connections hold no places.
        Client player;
        player.get(relay.streamUri(), streamRequest);
        QTRY_VERIFY_WITH_TIMEOUT(player.pump() && player.body.size() == 188, waitMs);
    }

    // Two hundred clients ask for the stream and never read it while it
    // comes at 40 Mbit/s: the relay feeds eight, answers the rest that it is
    // full, stays within 64 MiB of idle and never stalls its loop for 200 ms.
    void clientsThatNeverReadAreFewAndBounded()
    {
        TsRelay relay;
        relay.bind();
        testing::resetPeakResident();
        // The baseline is read before any client connects, so the difference below covers the
        // clients and their backlogs.
        const qint64 idleKb = testing::residentKb("VmRSS:");
        testing::StallMeter meter;
        std::vector<std::unique_ptr<QTcpSocket>> stalled;
        {
            // Lives only in this block: its thread is joined before the peak is read.
            StreamAt40Mbits stream(relay.udpPort());
            for (int i = 0; i < 200; ++i) {
                stalled.push_back(std::make_unique<QTcpSocket>());
                // Takes a byte and then leaves the rest in the kernel.
                stalled.back()->setReadBufferSize(1);
                stalled.back()->connectToHost(QHostAddress::LocalHost, relay.streamUri().port());
                stalled.back()->write(streamRequest);
                // Lets the event loop run after every tenth connection, twenty times in all, so
                // that connections are handled while others are still being opened.
                if (i % 10 == 9)
                    QTest::qWait(10);
            }
            QTest::qWait(3000);
            QVERIFY(relay.clientCount() <= TsRelay::maxStreamingClients + TsRelay::maxWaitingClients);
            // At most 28 packets leave per pass of the sender, so 21,000 stand for at least 750
            // passes. That is well under what three seconds allow, which leaves room for a slow
            // machine.
            QVERIFY(relay.packetCount() > 3000 * 7);
        }
        const qint64 peakKb = testing::residentKb();
        qInfo("peak %lld kB over idle, longest stall %lld ms", peakKb - idleKb, meter.longestMs());
        // The figures are logged on every run but enforced only in builds where they mean
        // something.
        if (testing::boundsAreMeasurable) {
            QVERIFY2(peakKb - idleKb < 64 * 1024, qPrintable(QStringLiteral("%1 kB").arg(peakKb - idleKb)));
            QVERIFY2(meter.longestMs() < 200, qPrintable(QStringLiteral("%1 ms").arg(meter.longestMs())));
        }
        stalled.clear();
        Client player;
        player.get(relay.streamUri(), streamRequest);
        QTRY_VERIFY_WITH_TIMEOUT(player.pump() && player.body.size() == 188, waitMs);
        QVERIFY(player.head.startsWith("HTTP/1.1 200"));
    }

    void fullRelayAnswers503()
    {
        TsRelay relay;
        relay.bind();
        std::vector<std::unique_ptr<Client>> streaming;
        for (int i = 0; i < TsRelay::maxStreamingClients; ++i) {
            streaming.push_back(std::make_unique<Client>());
            streaming.back()->get(relay.streamUri(), streamRequest);
            // Each client has its response head before the next one connects, so the places fill
            // one by one.
            QTRY_VERIFY_WITH_TIMEOUT(streaming.back()->pump(), waitMs);
        }
        Client another;
        another.get(relay.streamUri(), streamRequest);
        QTRY_VERIFY_WITH_TIMEOUT(another.pump(), waitMs);
        QVERIFY(another.head.startsWith("HTTP/1.1 503"));
        streaming.pop_back();
        // The freed place has to be noticed before the next request, or that one could meet a full
        // relay. The exact count also shows that the client answered with 503 is not kept.
        QTRY_COMPARE_WITH_TIMEOUT(relay.clientCount(), TsRelay::maxStreamingClients - 1, waitMs);
        Client next;
        next.get(relay.streamUri(), streamRequest);
        QTRY_VERIFY_WITH_TIMEOUT(next.pump() && next.body.size() == 188, waitMs);
        QVERIFY(next.head.startsWith("HTTP/1.1 200"));
    }

    void receivedWithinTwoSeconds()
    {
        VirtualClock clock(10s);
        TsRelay relay(&clock);
        relay.bind();
        QVERIFY(!relay.receivedWithin());
        send(relay, packets(1));
        QTRY_COMPARE_WITH_TIMEOUT(relay.packetCount(), qint64(1), waitMs);
        QVERIFY(relay.receivedWithin());
        // The window includes its end: exactly 2 s after the datagram still counts as received,
        // one nanosecond more does not.
        clock.advance(2s);
        QVERIFY(relay.receivedWithin());
        clock.advance(1ns);
        QVERIFY(!relay.receivedWithin());
    }

    void closeEndsClients()
    {
        TsRelay relay;
        relay.bind();
        Client client;
        client.get(relay.streamUri(), streamRequest);
        QTRY_COMPARE_WITH_TIMEOUT(relay.clientCount(), 1, waitMs);
        // Taken before close(), since the port is needed afterwards.
        const QUrl uri = relay.streamUri();
        relay.close();
        QCOMPARE(relay.clientCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, waitMs);
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, uri.port());
        // Two outcomes pass: the connection fails, or it opens and nothing arrives within 500 ms.
        QVERIFY(!late.waitForConnected(1000) || !late.waitForReadyRead(500));
    }
};

QTEST_GUILESS_MAIN(TestTsRelay)
#include "tst_ts_relay.moc"
