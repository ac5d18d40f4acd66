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
    void init()
    {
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
        auto out = finish(m_exchange->send({"GET", m_server->url("/a?b=1"), {{"accept", "text/plain"}}, {}},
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
        auto out = finish(m_exchange->send({"POST", m_server->url("/p"), {}, QByteArray("{}")}, l));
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
        auto out = finish(m_exchange->send({"GET", m_server->url("/x"), {}, {}}, limits()));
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
        auto out = launch(m_exchange->stream({"GET", m_server->url(), {}, {}}, limits(),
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

    // The gap runs from the last piece, however many came before it.
    void gapCountsFromTheLastPiece()
    {
        auto stream = std::make_shared<sim::SimStream>();
        m_server->script(Reply{200, {}, "abc", stream});
        QByteArray got;
        auto out = launch(m_exchange->stream({"GET", m_server->url(), {}, {}}, limits(),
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
        auto out = launch(m_exchange->send({"GET", full.url(), {}, {}}, limits()));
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
        auto out = launch(m_exchange->stream({"GET", m_server->url(), {}, {}}, limits(),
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
        auto out = launch(m_exchange->stream({"GET", m_server->url(), {}, {}}, l,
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
        auto out = finish(m_exchange->send({"GET", m_server->url(), {}, {}}, limits()));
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
        auto out = finish(m_exchange->send({"GET", url, {}, {}}, limits()));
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
        auto out = finish(m_exchange->send({"GET", m_server->url(), {}, {}}, l));
        if (fits) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            QCOMPARE(out->value->body.size(), size);
        } else {
            QVERIFY2(out->failure<HttpBodyTooLarge>(), qPrintable(out->errorText()));
        }
    }

    void closeEndsCallsInFlightAndLater()
    {
        Fault fault;
        fault.beforeHead = Fault::never;
        m_server->script(Reply{200, {}, "x"}, fault);
        auto first = launch(m_exchange->send({"GET", m_server->url(), {}, {}}, limits()));
        QTRY_COMPARE(m_server->server().requests().size(), 1);
        m_exchange->close();
        QTRY_VERIFY(first->done);
        QVERIFY2(first->failure<HttpConnectionFailure>(), qPrintable(first->errorText()));
        auto later = finish(m_exchange->send({"GET", m_server->url(), {}, {}}, limits()));
        QVERIFY(later->failure<HttpConnectionFailure>());
        QCOMPARE(m_server->server().requests().size(), 1);
    }

private:
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<ScriptedHttpServer> m_server;
    std::unique_ptr<HttpExchange> m_exchange;
};

QTEST_GUILESS_MAIN(TestHttpExchange)
#include "tst_http_exchange.moc"
