#include <foundation/http_exchange.h>

#include <scripted_http_server.h>
#include <task_outcome.h>

#include <QTcpServer>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using sim::Fault;
using sim::Reply;

Q_DECLARE_METATYPE(tolvex::HttpStep)

namespace {

const QHostAddress address(QStringLiteral("127.0.7.11"));

HttpLimits limits()
{
    HttpLimits l;
    l.open = 2s;
    l.head = 5s;
    l.bodyGap = 3s;
    l.body = 20s;
    l.whole = 30s;
    return l;
}

}  // namespace

class TestHttpExchange : public QObject {
    Q_OBJECT

private slots:
    // Every behaviour holds on both roads a call can take.
    void initTestCase_data()
    {
        QTest::addColumn<bool>("onThisThread");
        QTest::newRow("network thread") << false;
        QTest::newRow("this thread") << true;
    }

    void init()
    {
        QFETCH_GLOBAL(bool, onThisThread);
        m_onThisThread = onThisThread;
        m_clock = std::make_unique<VirtualClock>();
        m_server = std::make_unique<ScriptedHttpServer>(*m_clock, *m_clock, address);
        QVERIFY(m_server->isListening());
        m_exchange = std::make_unique<HttpExchange>(*m_clock);
    }
    void cleanup()
    {
        m_exchange.reset();
        m_server.reset();
        m_clock.reset();
    }

    void getsStatusHeadersAndBody()
    {
        m_server->script(Reply{201, {{"x-board", "yes"}}, "hello"});
        auto out = finish(m_exchange->send(request({"GET", m_server->url("/a?b=1"), {{"accept", "text/plain"}}, {}}),
                                           limits()));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->status, 201);
        QCOMPARE(out->value->body, QByteArray("hello"));
        QCOMPARE(out->value->header("X-Board"), std::optional<QByteArray>("yes"));
        const auto &seen = m_server->server().requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].target, QByteArray("/a?b=1"));
        QCOMPARE(seen[0].header("accept"), std::optional<QByteArray>("text/plain"));
        QVERIFY(!seen[0].header("connection").value_or("").contains("close"));
    }

    void postsBodyWithLengthAndClosesWhenAsked()
    {
        m_server->script(Reply::json(200, "{}"));
        HttpLimits l = limits();
        l.closeConnection = true;
        auto out = finish(m_exchange->send(request({"POST", m_server->url("/p"), {}, QByteArray("{}")}), l));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        const auto &seen = m_server->server().requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, QByteArray("POST"));
        QCOMPARE(seen[0].body, QByteArray("{}"));
        QCOMPARE(seen[0].header("content-length"), std::optional<QByteArray>("2"));
        QCOMPARE(seen[0].header("connection").value_or("").toLower(), QByteArray("close"));
    }

    void errorStatusesAreReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("302 not followed") << 302;
        QTest::newRow("401") << 401;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
    }
    void errorStatusesAreReplies()
    {
        QFETCH(int, status);
        Fault redirect;
        redirect.location = m_server->url("/elsewhere").toEncoded();
        m_server->script(Reply::json(status, R"({"error":"no"})"), redirect);
        auto out = finish(m_exchange->send(request({"GET", m_server->url("/x"), {}, {}}), limits()));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->status, status);
        QCOMPARE(out->value->body, QByteArray(R"({"error":"no"})"));
        QCOMPARE(m_server->server().requests().size(), 1);
    }

    // Each limit trips on its own step; the server waits for good there.
    void stallsTripTheirStep_data()
    {
        QTest::addColumn<int>("stallAt");  // 0 head, 1 first body piece, 2 later piece
        QTest::addColumn<HttpStep>("step");
        QTest::addColumn<qint64>("advanceMs");
        QTest::newRow("no head") << 0 << HttpStep::Head << qint64(5001);
        QTest::newRow("no body") << 1 << HttpStep::Body << qint64(3001);
        QTest::newRow("body stops") << 2 << HttpStep::Body << qint64(3001);
    }
    void stallsTripTheirStep()
    {
        QFETCH(int, stallAt);
        QFETCH(HttpStep, step);
        QFETCH(qint64, advanceMs);
        Fault fault;
        if (stallAt == 0)
            fault.beforeHead = Fault::never;
        if (stallAt == 1)
            fault.beforeBody = Fault::never;
        if (stallAt == 2) {
            fault.pieceBytes = 3;
            fault.pieceGap = Fault::never;
        }
        m_server->script(Reply{200, {}, "abcdef"}, fault);
        QByteArray got;
        auto out = launch(m_exchange->stream(request({"GET", m_server->url(), {}, {}}), limits(),
                                             [&got](const QByteArray &piece) { got += piece; }));
        QTRY_COMPARE(m_server->server().requests().size(), 1);
        if (stallAt == 2)
            QTRY_COMPARE(got, QByteArray("abc"));
        m_clock->advance(std::chrono::milliseconds(advanceMs - 2));
        QTest::qWait(20);
        QVERIFY2(!out->done, qPrintable(out->errorText()));
        m_clock->advance(2ms);
        QTRY_VERIFY(out->done);
        const auto timeout = out->failure<HttpTimeout>();
        QVERIFY2(timeout, qPrintable(out->errorText()));
        QCOMPARE(timeout->step(), step);
    }

    // Exchanges on one manager: closing one, and letting it go, ends only
    // its own call; the other's carries on and the manager stays.
    void exchangesShareAManager()
    {
        QNetworkAccessManager manager;
        auto first = std::make_unique<HttpExchange>(*m_clock, manager);
        HttpExchange second(*m_clock, manager);
        auto stream = std::make_shared<sim::SimStream>();
        m_server->script(Reply{200, {}, "abc", stream});
        QByteArray firstGot;
        QByteArray secondGot;
        auto firstOut = launch(first->stream(request({"GET", m_server->url(), {}, {}}), limits(),
                                             [&firstGot](const QByteArray &piece) { firstGot += piece; }));
        auto secondOut = launch(second.stream(request({"GET", m_server->url(), {}, {}}), limits(),
                                              [&secondGot](const QByteArray &piece) { secondGot += piece; }));
        QTRY_COMPARE(firstGot, QByteArray("abc"));
        QTRY_COMPARE(secondGot, QByteArray("abc"));
        first->close();
        QTRY_VERIFY(firstOut->done);
        QVERIFY(firstOut->failure<HttpConnectionFailure>());
        first.reset();
        stream->push("d");
        QTRY_COMPARE(secondGot, QByteArray("abcd"));
        QVERIFY(!secondOut->done);
        stream->end();
        QTRY_VERIFY(secondOut->done);
        QVERIFY2(secondOut->value, qPrintable(secondOut->errorText()));
    }

    // The gap runs from the last piece, however many came before it.
    void gapCountsFromTheLastPiece()
    {
        auto stream = std::make_shared<sim::SimStream>();
        m_server->script(Reply{200, {}, "abc", stream});
        QByteArray got;
        auto out = launch(m_exchange->stream(request({"GET", m_server->url(), {}, {}}), limits(),
                                             [&got](const QByteArray &piece) { got += piece; }));
        QTRY_COMPARE(got, QByteArray("abc"));
        m_clock->advance(2s);
        stream->push("d");
        QTRY_COMPARE(got, QByteArray("abcd"));
        m_clock->advance(500ms);
        stream->push("e");
        QTRY_COMPARE(got, QByteArray("abcde"));
        m_clock->advance(2999ms);
        QTest::qWait(20);
        QVERIFY2(!out->done, qPrintable(out->errorText()));
        m_clock->advance(1ms);
        QTRY_VERIFY(out->done);
        const auto timeout = out->failure<HttpTimeout>();
        QVERIFY2(timeout, qPrintable(out->errorText()));
        QCOMPARE(timeout->step(), HttpStep::Body);
    }

    void connectionThatNeverOpensTripsOpen()
    {
        ScriptedHttpServer full(*m_clock, *m_clock, address, 0);
        full.server().holdAccepts(true);
        auto out = launch(m_exchange->send(request({"GET", full.url(), {}, {}}), limits()));
        QTest::qWait(50);
        QVERIFY(!out->done);
        m_clock->advance(2001ms);
        QTRY_VERIFY(out->done);
        const auto timeout = out->failure<HttpTimeout>();
        QVERIFY2(timeout, qPrintable(out->errorText()));
        QCOMPARE(timeout->step(), HttpStep::Open);
        QVERIFY(full.server().requests().isEmpty());
    }

    // Pieces that come in time keep the call alive past any single gap; the
    // whole-call limit still ends it.
    void dribbleWithinGapsCompletes()
    {
        Fault fault;
        fault.pieceBytes = 1;
        fault.pieceGap = 2s;
        m_server->script(Reply{200, {}, "12345"}, fault);
        QByteArray got;
        auto out = launch(m_exchange->stream(request({"GET", m_server->url(), {}, {}}), limits(),
                                             [&got](const QByteArray &piece) { got += piece; }));
        QTRY_COMPARE(got, QByteArray("1"));
        for (int i = 2; i <= 5; ++i) {
            m_clock->advance(2s);
            QTRY_COMPARE(got.size(), i);
        }
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(got, QByteArray("12345"));
    }

    void dribblePastTheWholeLimitTimesOut()
    {
        Fault fault;
        fault.pieceBytes = 1;
        fault.pieceGap = 1s;
        m_server->script(Reply{200, {}, "1234567890"}, fault);
        HttpLimits l = limits();
        l.whole = 4s;
        QByteArray got;
        auto out = launch(m_exchange->stream(request({"GET", m_server->url(), {}, {}}), l,
                                             [&got](const QByteArray &piece) { got += piece; }));
        QTRY_COMPARE(got.size(), 1);
        for (int i = 2; i <= 4; ++i) {
            m_clock->advance(1s);
            QTRY_COMPARE(got.size(), i);
        }
        QVERIFY(!out->done);
        m_clock->advance(1s);
        QTRY_VERIFY(out->done);
        const auto timeout = out->failure<HttpTimeout>();
        QVERIFY2(timeout, qPrintable(out->errorText()));
        QCOMPARE(timeout->step(), HttpStep::Whole);
    }

    void resetsFailTheCall_data()
    {
        QTest::addColumn<int>("drop");
        QTest::newRow("on request") << int(Fault::Drop::OnRequest);
        QTest::newRow("after head") << int(Fault::Drop::AfterHead);
        QTest::newRow("mid body") << int(Fault::Drop::MidBody);
    }
    void resetsFailTheCall()
    {
        QFETCH(int, drop);
        Fault fault;
        fault.drop = Fault::Drop(drop);
        m_server->script(Reply{200, {}, QByteArray(1000, 'x')}, fault);
        auto out = finish(m_exchange->send(request({"GET", m_server->url(), {}, {}}), limits()));
        QVERIFY2(out->failure<HttpConnectionFailure>(), qPrintable(out->errorText()));
    }

    void refusedConnectionFails()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(address, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        QUrl url(QStringLiteral("http://127.0.7.11/"));
        url.setPort(port);
        auto out = finish(m_exchange->send(request({"GET", url, {}, {}}), limits()));
        QVERIFY2(out->failure<HttpConnectionFailure>(), qPrintable(out->errorText()));
    }

    void bodyCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("fits");
        QTest::newRow("65,536 bytes") << 65536 << true;
        QTest::newRow("65,537 bytes") << 65537 << false;
    }
    void bodyCap()
    {
        QFETCH(int, size);
        QFETCH(bool, fits);
        m_server->script(Reply{200, {}, QByteArray(size, 'a')});
        HttpLimits l = limits();
        l.maxBodyBytes = 65536;
        auto out = finish(m_exchange->send(request({"GET", m_server->url(), {}, {}}), l));
        if (fits) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            QCOMPARE(out->value->body.size(), size);
        } else {
            QVERIFY2(out->failure<HttpBodyTooLarge>(), qPrintable(out->errorText()));
        }
    }

    // Whatever framing the peer chooses, the body comes out the same; a reply
    // cut short or not in HTTP fails the call.
    void readsEachFraming_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("status");  // 0: the call fails
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello") << 200
                                << QByteArray("hello");
        QTest::newRow("chunked")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nhel\r\nA;note=x\r\nlo, world!\r\n0\r\nx-trailer: 1\r\n\r\n")
            << 200 << QByteArray("hello, world!");
        QTest::newRow("up to the end") << QByteArray("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nhello") << 200
                                       << QByteArray("hello");
        QTest::newRow("interim reply first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok") << 200
            << QByteArray("ok");
        QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204 << QByteArray();
        QTest::newRow("length cut short") << QByteArray("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nhello") << 0
                                          << QByteArray();
        QTest::newRow("chunk cut short")
            << QByteArray("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhel") << 0 << QByteArray();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-server\r\n\r\n") << 0 << QByteArray();
        QTest::newRow("head cut short") << QByteArray("HTTP/1.1 200 OK\r\ncontent-le") << 0 << QByteArray();
    }
    void readsEachFraming()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QTcpServer server;
        QVERIFY(server.listen(address, 0));
        QByteArray seen;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket *peer = server.nextPendingConnection();
            connect(peer, &QIODevice::readyRead, peer, [&, peer] {
                seen += peer->readAll();
                if (!seen.contains("\r\n\r\n"))
                    return;
                peer->write(reply);
                peer->disconnectFromHost();
            });
        });
        QUrl url(QStringLiteral("http://127.0.7.11/f"));
        url.setPort(server.serverPort());
        QByteArray got;
        auto out = finish(m_exchange->stream(request({"GET", url, {}, {}}), limits(),
                                             [&got](const QByteArray &piece) { got += piece; }));
        QVERIFY(seen.startsWith("GET /f HTTP/1.1\r\n"));
        if (status == 0) {
            QVERIFY2(out->failure<HttpConnectionFailure>(), qPrintable(out->errorText()));
            return;
        }
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->status, status);
        QCOMPARE(got, body);
    }

    void closeEndsCallsInFlightAndLater()
    {
        Fault fault;
        fault.beforeHead = Fault::never;
        m_server->script(Reply{200, {}, "x"}, fault);
        auto first = launch(m_exchange->send(request({"GET", m_server->url(), {}, {}}), limits()));
        QTRY_COMPARE(m_server->server().requests().size(), 1);
        m_exchange->close();
        QTRY_VERIFY(first->done);
        QVERIFY2(first->failure<HttpConnectionFailure>(), qPrintable(first->errorText()));
        auto later = finish(m_exchange->send(request({"GET", m_server->url(), {}, {}}), limits()));
        QVERIFY(later->failure<HttpConnectionFailure>());
        QCOMPARE(m_server->server().requests().size(), 1);
    }

private:
    HttpRequest request(HttpRequest r) const
    {
        r.onThisThread = m_onThisThread;
        return r;
    }

    bool m_onThisThread = false;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<ScriptedHttpServer> m_server;
    std::unique_ptr<HttpExchange> m_exchange;
};

QTEST_GUILESS_MAIN(TestHttpExchange)
#include "tst_http_exchange.moc"
