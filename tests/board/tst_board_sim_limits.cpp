/*
 * Writes raw HTTP and UDP to a simulated board in the same process and checks its log limits, idle
 * time-out, value ranges, body decoding and latency figures. Each test gets a new board that asks
 * for no token, and one open connection; it sends bytes, waits on the event loop until enough
 * status lines are back, then inspects the board directly. Idle time and latency follow a virtual
 * clock that moves only when a test advances it, whereas waiting for sockets takes real time.
 */
#include <board_sim.h>

#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

using namespace tolvex;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The board listens on the fixed control port 8088, so an address of its own keeps this test clear
// of other boards on the same machine.
const QHostAddress simAddress(QStringLiteral("127.0.7.29"));

// Speaks raw HTTP to the simulator, for what a well-behaved client never
// sends. Everything waits on the event loop, which the simulator shares.
struct RawClient {
    QTcpSocket socket;
    // Everything received since the connection opened; it is not cleared between requests, so
    // reply counts add up over a test.
    QByteArray received;

    RawClient()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
    }
    // The flush hands the bytes to the system straight away where it can, instead of waiting for
    // the event loop.
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Counts status lines. A reply is counted as soon as its first line is in, when its body may
    // still be on the way.
    int replies() const { return int(received.count("HTTP/1.1 ")); }
    bool connected() const { return socket.state() == QAbstractSocket::ConnectedState; }
};

// Builds a whole request whose declared length matches the body, so a body of {} is sent with
// content-length 2. Tests that need a broken request cut the result short.
QByteArray post(const QByteArray &path, const QByteArray &body)
{
    return "POST " + path + " HTTP/1.1\r\nhost: board\r\ncontent-type: application/json\r\ncontent-length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// The simulator holds up against clients that misbehave, and plays the
// board's figures as a real board reports them.
class TestBoardSimLimits : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = simAddress;
        // The raw requests carry no Authorization header, so the token check is off.
        options.requireToken = false;
        // Port 0 lets the system pick a free UDP port.
        options.udpPort = 0;
        m_sim = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_sim->start(&error), qPrintable(error));
        m_raw = std::make_unique<RawClient>();
        m_raw->socket.connectToHost(simAddress, m_sim->options().controlPort);
        // The client can see the connection as open before the server has accepted it. Waiting for
        // both gives the idle test a count of 1 that can fall to 0.
        QTRY_VERIFY(m_raw->connected() && m_sim->controlServer().openConnections() == 1);
    }
    // The connection closes before the board goes, and the clock outlives both.
    void cleanup()
    {
        m_raw.reset();
        m_sim.reset();
        m_clock.reset();
    }

    void requestLogIsBounded()
    {
        // Five more than the log keeps, so the five oldest entries have to be dropped.
        const int count = int(sim::SimHttpServer::loggedRequests) + 5;
        QByteArray burst;
        for (int i = 0; i < count - 1; ++i)
            burst += "GET /api/tx/status?n=" + QByteArray::number(i) + " HTTP/1.1\r\nhost: board\r\n\r\n";
        // The last request goes to an unknown path with a 100 KiB body: it must still be answered
        // and logged, but with its body cut to the log's limit.
        burst += post("/nowhere", QByteArray(100 * 1024, 'x'));
        m_raw->send(burst);
        // All requests were sent in one burst on one connection, so the replies get up to 30 s of
        // real time.
        QTRY_COMPARE_WITH_TIMEOUT(m_raw->replies(), count, 30000);
        const auto &log = m_sim->controlServer().requests();
        QCOMPARE(log.size(), sim::SimHttpServer::loggedRequests);
        // The GETs are numbered from 0, so with n=0 to n=4 dropped the oldest one left is n=5.
        QCOMPARE(log.constFirst().target, QByteArray("/api/tx/status?n=5"));
        QCOMPARE(log.constLast().body.size(), sim::SimHttpServer::loggedBodyBytes);
    }

    void quietConnectionsAreDropped_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("half a head") << QByteArray("GET /api/tx/status HTTP/1.1\r\nho");
        // The head announces 16 body bytes, but only 11 are sent.
        QTest::newRow("half a body") << post("/api/tx/inhibit", "{\"inhibit\":true}").chopped(5);
        QTest::newRow("idle after a reply") << QByteArray("GET /api/tx/status HTTP/1.1\r\nhost: board\r\n\r\n");
    }
    void quietConnectionsAreDropped()
    {
        QFETCH(QByteArray, sent);
        if (!sent.isEmpty())
            m_raw->send(sent);
        // Only the complete request ends in a blank line and gets a reply to wait for. For the
        // partial ones nothing can be observed, so a short real wait lets the bytes reach the
        // server.
        if (sent.endsWith("\r\n\r\n"))
            QTRY_COMPARE(m_raw->replies(), 1);
        else
            QTest::qWait(50);
        // The clock has not moved since the connection opened, so the limit counts from the same
        // instant in each row. The connection must survive to 1 ms before it and close on the
        // next.
        m_clock->advance(sim::SimHttpServer::idleLimit - 1ms);
        QTest::qWait(50);
        QVERIFY(m_raw->connected());
        m_clock->advance(1ms);
        QTRY_VERIFY(!m_raw->connected());
        QTRY_COMPARE(m_sim->controlServer().openConnections(), 0);
    }

    void retuneStaysInRange_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("in range") << QByteArray(R"({"freq_mhz":474.5,"bw_mhz":8,"gi_sel":2,"gain_db":20})") << 200;
        // 1e308 is still a finite double, but turning it from MHz into Hz would overflow to
        // infinity.
        QTest::newRow("1e308 MHz") << QByteArray(R"({"freq_mhz":1e308,"bw_mhz":2})") << 400;
        QTest::newRow("above the band") << QByteArray(R"({"freq_mhz":7000,"bw_mhz":2})") << 400;
        QTest::newRow("below the band") << QByteArray(R"({"freq_mhz":0.001,"bw_mhz":2})") << 400;
        QTest::newRow("1e308 MHz wide") << QByteArray(R"({"freq_mhz":435,"bw_mhz":1e308})") << 400;
        QTest::newRow("gain 1e308") << QByteArray(R"({"freq_mhz":435,"bw_mhz":2,"gain_db":1e308})") << 400;
        QTest::newRow("guard 7") << QByteArray(R"({"freq_mhz":435,"bw_mhz":2,"gi_sel":7})") << 400;
        QTest::newRow("guard 1.5") << QByteArray(R"({"freq_mhz":435,"bw_mhz":2,"gi_sel":1.5})") << 400;
    }
    void retuneStaysInRange()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        m_raw->send(post("/rx/api/config", body));
        QTRY_COMPARE(m_raw->replies(), 1);
        QVERIFY2(m_raw->received.startsWith("HTTP/1.1 " + QByteArray::number(status)), m_raw->received.constData());
        // A refused request must leave the starting 435.25 MHz untouched; only the first row moves
        // the receiver, to 474.5.
        QCOMPARE(m_sim->rxFrequencyMhz(), status == 200 ? 474.5 : 435.25);
        // Whatever was asked, the status stays a report a station can read.
        const json report = m_sim->rxStatus();
        // Infinity and NaN both fail these comparisons, so they also catch a value that
        // overflowed.
        QVERIFY(report["freq_hz"].get<double>() < 1e10);
        QVERIFY(report["bw_hz"].get<double>() < 1e8);
    }

    void chunkedBodiesAreRead()
    {
        // Chunk sizes are hexadecimal: 6 bytes, then A, which is 10, making the 16 bytes of the
        // body. The note after the semicolon is a chunk extension and must not end up in the data.
        m_raw->send("POST /api/tx/inhibit HTTP/1.1\r\nhost: board\r\ntransfer-encoding: chunked\r\n\r\n"
                    "6\r\n{\"inhi\r\nA;note=x\r\nbit\":true}\r\n0\r\n\r\n");
        QTRY_COMPARE(m_raw->replies(), 1);
        QVERIFY2(m_raw->received.startsWith("HTTP/1.1 200"), m_raw->received.constData());
        QVERIFY(m_sim->inhibited());
        QCOMPARE(m_sim->controlServer().requests().constLast().body, QByteArray("{\"inhibit\":true}"));
    }

    void malformedChunksEndTheConnection()
    {
        // "zz" is not a hexadecimal size, so the end of the body cannot be found. The server
        // closes without a reply and logs no request.
        m_raw->send("POST /api/tx/inhibit HTTP/1.1\r\nhost: board\r\ntransfer-encoding: chunked\r\n\r\n"
                    "zz\r\n{}\r\n0\r\n\r\n");
        QTRY_VERIFY(!m_raw->connected());
        QCOMPARE(m_raw->replies(), 0);
        QVERIFY(m_sim->controlServer().requests().isEmpty());
    }

    void timeoutTimerTakesOnlyItsMethods_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::newRow("GET") << QByteArray("GET") << 200;
        QTest::newRow("POST") << QByteArray("POST") << 200;
        QTest::newRow("PUT") << QByteArray("PUT") << 405;
        QTest::newRow("DELETE") << QByteArray("DELETE") << 405;
        QTest::newRow("PATCH") << QByteArray("PATCH") << 405;
    }
    void timeoutTimerTakesOnlyItsMethods()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        const QByteArray body = "{\"max_tx_sec\":60}";
        // Each method carries the same body, GET included, to show that only POST changes the
        // limit; after the others it stays at its initial 0.
        m_raw->send(method + " /api/admin/tx_rf HTTP/1.1\r\nhost: board\r\ncontent-length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QTRY_COMPARE(m_raw->replies(), 1);
        QVERIFY2(m_raw->received.startsWith("HTTP/1.1 " + QByteArray::number(status)), m_raw->received.constData());
        QCOMPARE(m_sim->maxTxSec(), method == "POST" ? 60 : 0);
    }

    // The diagnostics report reads the board's status on port 8088.
    void servesItsStatus()
    {
        QCOMPARE(m_sim->options().controlPort, quint16(8088));
        m_raw->send("GET /api/status HTTP/1.1\r\nhost: board\r\n\r\n");
        QTRY_COMPARE(m_raw->replies(), 1);
        QVERIFY2(m_raw->received.startsWith("HTTP/1.1 200"), m_raw->received.constData());
        // Skips the four bytes of the blank line that ends the head.
        const qsizetype bodyAt = m_raw->received.indexOf("\r\n\r\n") + 4;
        // The body may come in several pieces, so the check is repeated until the text is complete
        // JSON; the parse after it then cannot throw.
        QTRY_VERIFY(json::accept(m_raw->received.mid(bodyAt).toStdString()));
        const json status = json::parse(m_raw->received.mid(bodyAt).toStdString());
        QVERIFY(status["ok"] == true);
        QVERIFY(status["tx"].is_object() && status["tx"].contains("safety"));
        QVERIFY(status["rx"].is_object() && status["rx"].contains("ts_locked"));
    }

    // Backlog, payload, key-up and unkey follow what the transmit input gets.
    void latencyFiguresFollowTheInput()
    {
        // Starts from the running board's options, which keeps the address, the control port and
        // the disabled token check.
        sim::BoardSimOptions options = m_sim->options();
        options.udpPort = 5000;
        m_raw.reset();
        // The assignment destroys the first board before start is called on the second, so the
        // control port is free again.
        m_sim = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_sim->start(&error), qPrintable(error));
        m_raw = std::make_unique<RawClient>();
        m_raw->socket.connectToHost(simAddress, options.controlPort);
        QTRY_VERIFY(m_raw->connected());
        m_raw->send(post("/api/tx/start", "{\"auto_key\":true}"));
        QTRY_COMPARE(m_raw->replies(), 1);
        QVERIFY(m_sim->onAir());
        // Asks for a new status on each call, so the polling check below sees the figure change as
        // datagrams arrive.
        const auto latency = [this] { return m_sim->txStatus()["latency"]; };
        QCOMPARE(latency()["ingest_backlog_ms"].get<double>(), 0.0);

        // The board is on air without input for 250 ms; that gap is what the key-up figure reports
        // below.
        m_clock->advance(250ms);
        // Seven transport stream packets of 188 bytes, each opening with the sync byte 0x47.
        QByteArray datagram(7 * 188, '\0');
        for (qsizetype at = 0; at < datagram.size(); at += 188)
            datagram[at] = 0x47;
        QUdpSocket input;
        for (int i = 0; i < 40; ++i)
            input.writeDatagram(datagram, simAddress, m_sim->udpPort());
        // 40 datagrams are 52,640 bytes: 169.2 ms of the channel.
        QTRY_COMPARE(latency()["ingest_backlog_ms"].get<double>(), 169.2);
        QCOMPARE(latency()["keyup_ms"].get<double>(), 250.0);
        // 169.2 ms of payload is 16.9 percent of one second.
        QCOMPARE(latency()["payload_pct"].get<double>(), 16.9);

        // The backlog drains in step with the clock: 169.2 less 100 leaves 69.2 ms. The stop then
        // reports that remainder as the unkey time and clears the backlog.
        m_clock->advance(100ms);
        QCOMPARE(latency()["ingest_backlog_ms"].get<double>(), 69.2);
        m_raw->send(post("/api/tx/stop", "{}"));
        QTRY_COMPARE(m_raw->replies(), 2);
        QCOMPARE(latency()["last_unkey_ms"].get<double>(), 69.2);
        QCOMPARE(latency()["ingest_backlog_ms"].get<double>(), 0.0);
        QCOMPARE(latency()["payload_pct"].get<double>(), 0.0);
    }

private:
    // The connection is declared last and so destroyed first, then the board, then the clock.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_sim;
    std::unique_ptr<RawClient> m_raw;
};

QTEST_GUILESS_MAIN(TestBoardSimLimits)
#include "tst_board_sim_limits.moc"
