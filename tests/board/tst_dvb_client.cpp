/*
 * Runs DvbClient against two local HTTP servers: a simulated board, and a scripted server that
 * sends whatever reply and delay a test gives it. The tests check how replies become values or
 * typed errors, when a host's token is sent or reported lost, which addresses are refused, and how
 * time and size limits end a call. The servers and the client share one virtual clock, so a limit
 * of seconds passes when a test advances it. Network traffic still needs real time and a running
 * event loop, which is why tests wait for a request to arrive before they move the clock.
 */
#include <board/dvb_client.h>

#include <board_sim.h>
#include <board_fixtures.h>
#include <scripted_http_server.h>
#include <task_outcome.h>

#include <QCoreApplication>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using sim::Fault;
using sim::Reply;

namespace {

// Two loopback hosts, so a token set for one does not reach the other. The table of
// badAddressesSendNothing spells out the first one as text; change both together.
const QHostAddress simAddress(QStringLiteral("127.0.7.21"));
const QHostAddress scriptedAddress(QStringLiteral("127.0.7.22"));

sim::BoardSimOptions simOptions()
{
    sim::BoardSimOptions options;
    options.address = simAddress;
    return options;
}

}  // namespace

class TestDvbClient : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // The clock comes first because the servers and the client are built on it. Qt Test runs
        // init before each table row as well, so request counts start from zero there.
        m_clock = std::make_unique<VirtualClock>();
        m_sim = std::make_unique<sim::BoardSim>(simOptions(), *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_sim->start(&error), qPrintable(error));
        m_scripted = std::make_unique<ScriptedHttpServer>(*m_clock, *m_clock, scriptedAddress);
        QVERIFY(m_scripted->isListening());
        m_client = std::make_unique<DvbClient>(*m_clock, *m_clock);
    }
    void cleanup()
    {
        // Reverse order of init: the client goes before the servers it talks to, and the clock
        // goes last.
        m_client.reset();
        m_scripted.reset();
        m_sim.reset();
        m_clock.reset();
    }

    // Every reply goes through one decoder: status and body decide between
    // the object, a format error and DvbApiException with its sentence.
    void decodesReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("failure");  // "" success, "format" a format error, else "api"
        QTest::addColumn<QString>("message");  // checked when not empty
        QTest::addColumn<bool>("authRequired");
        // An empty body with status 200 counts as success and yields a status with an empty
        // summary.
        QTest::newRow("200 empty body") << 200 << QByteArray() << "" << "" << false;
        QTest::newRow("200 object") << 200 << QByteArray("{\"summary\":\"ok\"}") << "" << "" << false;
        QTest::newRow("200 list") << 200 << QByteArray("[]") << "format" << "The DVB board returned invalid JSON."
                                  << false;
        QTest::newRow("200 not json") << 200 << QByteArray("on air") << "format" << "" << false;
        QTest::newRow("500 not json") << 500 << QByteArray("<html>") << "format" << "" << false;
        QTest::newRow("404 number") << 404 << QByteArray("7") << "format" << "The DVB board returned invalid JSON."
                                    << false;
        // The byte 0xFF cannot occur in valid UTF-8, so the body is refused although its JSON
        // structure is fine.
        QTest::newRow("200 bad utf-8") << 200 << QByteArray("{\"summary\":\"\xff\"}") << "format" << "" << false;
        // For 403 the board's own text, "Locked", gives way to a fixed sentence. The 401 and 500
        // rows below show the board's error text being used when it is a string.
        QTest::newRow("403 with error") << 403 << QByteArray("{\"error\":\"Locked\"}") << "api"
                                        << "Not allowed by the DVB board." << false;
        QTest::newRow("401 auth required") << 401 << QByteArray("{\"auth_required\":true}") << "api"
                                           << "Pair this app with the DVB board in Settings." << true;
        QTest::newRow("401 auth required with error")
            << 401 << QByteArray("{\"auth_required\":true,\"error\":\"Token revoked\"}") << "api" << "Token revoked"
            << true;
        QTest::newRow("401 plain") << 401 << QByteArray("{}") << "api" << "DVB board request failed." << false;
        // The text "true" is not the JSON value true, so this 401 is an ordinary failure and the
        // owner hears nothing.
        QTest::newRow("401 auth_required not true") << 401 << QByteArray("{\"auth_required\":\"true\"}") << "api"
                                                    << "DVB board request failed." << false;
        QTest::newRow("500 with error") << 500 << QByteArray("{\"error\":\"Busy\"}") << "api" << "Busy" << false;
        QTest::newRow("500 error not text") << 500 << QByteArray("{\"error\":5}") << "api"
                                            << "DVB board request failed." << false;
        QTest::newRow("302 not followed") << 302 << QByteArray("{}") << "api" << "DVB board request failed."
                                          << false;
    }
    void decodesReplies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, failure);
        QFETCH(QString, message);
        QFETCH(bool, authRequired);
        Fault fault;
        // The location points back at the same server. A client that followed the 302 would make a
        // second request there, and the count of one below would fail.
        fault.location = m_scripted->url(QStringLiteral("/moved")).toEncoded();
        m_scripted->script(Reply::json(status, body), fault);
        const DvbDevice device = boardAt(m_scripted->url());

        // Declared ahead of the callback, which looks at the outcome through a reference. QVERIFY
        // inside the lambda returns from the lambda alone, so after a failure there lost stays
        // empty.
        std::shared_ptr<Outcome<DvbTxStatus>> out;
        QStringList lost;
        m_client->setOnAuthLost([&](const QString &host) {
            // The owner learns of the loss before the caller sees the failure.
            QVERIFY(!out->done);
            lost << host;
        });
        out = launch(m_client->txStatus(device));
        QTRY_VERIFY(out->done);
        QCOMPARE(m_scripted->server().requests().size(), 1);
        QCOMPARE(lost, authRequired ? QStringList{scriptedAddress.toString()} : QStringList{});

        if (failure.isEmpty()) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            QCOMPARE(out->value->summary, body.isEmpty() ? QString() : QStringLiteral("ok"));
        } else if (failure == QLatin1String("format")) {
            const auto error = out->failure<FormatError>();
            QVERIFY2(error, qPrintable(out->errorText()));
            if (!message.isEmpty())
                QCOMPARE(error->message(), message);
        } else {
            const auto error = out->failure<DvbApiException>();
            QVERIFY2(error, qPrintable(out->errorText()));
            QCOMPARE(error->statusCode(), status);
            QCOMPARE(error->message(), message);
            QCOMPARE(error->authRequired(), authRequired);
        }
    }

    // The board refuses what a request carried; the owner hears of a lost
    // pairing only when that is still the host's token.
    void refusalOfAnEarlierTokenIsNoLoss_data()
    {
        QTest::addColumn<QString>("sentWith");
        QTest::addColumn<QString>("nowSet");
        QTest::addColumn<bool>("lost");
        QTest::newRow("same token") << "aa" << "aa" << true;
        QTest::newRow("token replaced") << "aa" << "bb" << false;
        QTest::newRow("token removed") << "aa" << "" << false;
        QTest::newRow("token set since") << "" << "bb" << false;
        // Without a token before or after, the refused state is still the host's current one, so
        // this counts as a loss.
        QTest::newRow("never a token") << "" << "" << true;
    }
    void refusalOfAnEarlierTokenIsNoLoss()
    {
        QFETCH(QString, sentWith);
        QFETCH(QString, nowSet);
        QFETCH(bool, lost);
        Fault slow;
        // Holds the reply for 1 s of virtual time, which leaves a gap between the request's
        // arrival and the 401 in which the test can change the token.
        slow.beforeHead = 1s;
        m_scripted->script(Reply::json(401, QByteArray(R"({"ok":false,"auth_required":true})")), slow);
        const DvbDevice device = boardAt(m_scripted->url());
        const QString host = scriptedAddress.toString();
        m_client->setToken(host, sentWith);
        QStringList heard;
        m_client->setOnAuthLost([&heard](const QString &from) { heard << from; });

        auto out = launch(m_client->txStatus(device));
        // The request has to be at the server before the token changes; otherwise it could go out
        // with the new one and the row would test nothing.
        QTRY_COMPARE(m_scripted->server().requests().size(), 1);
        m_client->setToken(host, nowSet);
        m_clock->advance(1s);
        QTRY_VERIFY(out->done);
        const auto error = out->failure<DvbApiException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        // The caller gets the same failure in all rows; the token comparison decides just whether
        // the owner is told.
        QVERIFY(error->authRequired());
        QCOMPARE(heard, lost ? QStringList{host} : QStringList{});
    }

    void tokensAreKeptByLowerCaseHost()
    {
        // The host is trimmed and compared without case when a token is stored. Port, path and
        // scheme play no part in the lookup, so an rtsp address on another spelling of the host
        // gets the same header.
        m_client->setToken(QStringLiteral("  Board.LOCAL "), QStringLiteral("abc"));
        const QList<HttpHeader> expected{{"authorization", "Bearer abc"}};
        QCOMPARE(m_client->authHeaders(QUrl(QStringLiteral("http://board.local:9999/x"))), expected);
        QCOMPARE(m_client->authHeaders(QUrl(QStringLiteral("rtsp://BOARD.local/y"))), expected);
        QVERIFY(m_client->authHeaders(QUrl(QStringLiteral("http://other.local/"))).isEmpty());
        // A blank host stores nothing, so an address without a host finds no token. Setting an
        // empty token, as below, removes the entry.
        m_client->setToken(QStringLiteral("   "), QStringLiteral("ignored"));
        QVERIFY(m_client->authHeaders(QUrl(QStringLiteral("http:///x"))).isEmpty());
        m_client->setToken(QStringLiteral("board.local"), QString());
        QVERIFY(m_client->authHeaders(QUrl(QStringLiteral("http://board.local/x"))).isEmpty());
    }

    void requestsCarryTheBoardsToken()
    {
        // Once a pairing exists the simulated board refuses status requests without a token, while
        // its description can still be read: connect succeeds before setToken, txStatus does not.
        const QString token = m_sim->addPairing(QStringLiteral("station"));
        auto device = finish(m_client->connect(m_sim->descriptionUrl()));
        QVERIFY2(device->value, qPrintable(device->errorText()));
        QCOMPARE(device->value->uuid(), m_sim->options().uuid);
        QCOMPARE(device->value->host(), simAddress.toString());

        auto refused = finish(m_client->txStatus(*device->value));
        QVERIFY(refused->failure<DvbApiException>() && refused->failure<DvbApiException>()->authRequired());

        m_client->setToken(simAddress.toString(), token);
        auto status = finish(m_client->txStatus(*device->value));
        QVERIFY2(status->value, qPrintable(status->errorText()));
        const auto seen = m_sim->controlServer().requestsTo(QStringLiteral("/api/tx/status"));
        QCOMPARE(seen.size(), 2);
        QVERIFY(!seen[0].header("authorization"));
        QCOMPARE(seen[1].header("authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
    }

    void badAddressesSendNothing_data()
    {
        // One row for each part that must not differ from a plain http address ending in
        // /device.json. The last row has no scheme, so QUrl reads it as a relative path without a
        // host.
        QTest::addColumn<QString>("url");
        QTest::newRow("query") << "http://127.0.7.21:8087/device.json?x=1";
        QTest::newRow("https") << "https://127.0.7.21:8087/device.json";
        QTest::newRow("other path") << "http://127.0.7.21:8087/board.json";
        QTest::newRow("credentials") << "http://me:pw@127.0.7.21:8087/device.json";
        QTest::newRow("fragment") << "http://127.0.7.21:8087/device.json#top";
        QTest::newRow("not a url") << "127.0.7.21";
    }
    void badAddressesSendNothing()
    {
        QFETCH(QString, url);
        auto out = finish(m_client->connect(QUrl(url)));
        const auto error = out->failure<FormatError>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->message(), QStringLiteral("Enter a valid DVB board address."));
        // Real time for a stray request to reach the simulator; without it the check could pass
        // before the request arrived.
        QTest::qWait(20);
        QVERIFY(m_sim->descriptionServer().requests().isEmpty());
    }

    // A description reached by a name must name an address the name resolves to.
    void boardReachedByNameMustResolveToItsIp_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("message");  // "" when accepted
        QTest::newRow("resolves") << "127.0.0.1" << "";
        QTest::newRow("other address") << "127.0.7.23" << "The DVB board address does not match the connected device.";
        // Given straight to DvbDevice::fromJson, a port or an empty ip yields a sentence asking
        // for an address or hostname. Through connect, the mismatch sentence is what the caller
        // sees.
        QTest::newRow("with a port") << "127.0.0.1:80" << "The DVB board address does not match the connected device.";
        QTest::newRow("empty") << "" << "The DVB board address does not match the connected device.";
    }
    void boardReachedByNameMustResolveToItsIp()
    {
        QFETCH(QString, ip);
        QFETCH(QString, message);
        // Has to listen on the standard loopback address, because the name localhost must lead to
        // it. The other servers sit on addresses that this name does not give.
        ScriptedHttpServer local(*m_clock, *m_clock, QHostAddress::LocalHost);
        QVERIFY(local.isListening());
        const quint16 port = local.server().port();
        local.script(Reply::json(200, QByteArray::fromStdString(descriptionOn(ip, QStringLiteral("127.0.0.1"), port).dump())));
        auto out = finish(m_client->connect(QUrl(QStringLiteral("http://localhost:%1/device.json").arg(port))));
        if (message.isEmpty()) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            QCOMPARE(out->value->host(), QStringLiteral("127.0.0.1"));
        } else {
            const auto error = out->failure<FormatError>();
            QVERIFY2(error, qPrintable(out->errorText()));
            QCOMPARE(error->message(), message);
        }
    }

    // Each step of a control request has its own limit: 2 s to open, 5 s to
    // the reply head, 5 s for the body.
    void controlStepsHaveLimits_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("limitMs");
        QTest::newRow("open") << int(HttpStep::Open) << 2000;
        QTest::newRow("head") << int(HttpStep::Head) << 5000;
        QTest::newRow("body") << int(HttpStep::Body) << 5000;
    }
    void controlStepsHaveLimits()
    {
        QFETCH(int, step);
        QFETCH(int, limitMs);
        ScriptedHttpServer board(*m_clock, *m_clock, QHostAddress(QStringLiteral("127.0.7.23")), 0);
        QVERIFY(board.isListening());
        Fault fault;
        if (HttpStep(step) == HttpStep::Open) {
            // The connection is left unaccepted, so no request will show up in the server's list;
            // that is why the wait below skips this step.
            board.server().holdAccepts(true);
        } else if (HttpStep(step) == HttpStep::Head) {
            fault.beforeHead = Fault::never;
        } else {
            // A body that keeps coming, but too slowly to be done in time.
            fault.pieceBytes = 1;
            // The body has 20 bytes, so at one byte a second it needs far more than 5 s. Bytes
            // keep arriving within the limit, which shows that it covers the whole body and is not
            // restarted by each piece.
            fault.pieceGap = 1s;
        }
        board.script(Reply::json(200, "{\"summary\":\"on air\"}"), fault);
        auto out = launch(m_client->txStatus(boardAt(board.url())));
        if (HttpStep(step) != HttpStep::Open)
            QTRY_COMPARE(board.server().requests().size(), 1);
        // Let the client take in whatever the board sent so far.
        QTest::qWait(100);
        // Virtual time has stood still since launch, so the step under test began at the same
        // instant as the call. For the head that means still waiting at 4999 ms and timed out at
        // 5000 ms.
        m_clock->advance(std::chrono::milliseconds(limitMs - 1));
        QTest::qWait(50);
        QVERIFY(!out->done);
        m_clock->advance(1ms);
        QTRY_VERIFY(out->done);
        const auto timeout = out->failure<HttpTimeout>();
        QVERIFY2(timeout, qPrintable(out->errorText()));
        QCOMPARE(int(timeout->step()), step);
    }

    // An endless reply ends the call with an error once it passes the cap,
    // without waiting for any time limit: a client that kept the reply would
    // still be reading it.
    void oversizedReplyEndsTheCall()
    {
        // The reply opens a JSON string that the pushed bytes keep extending, so it can end
        // neither as valid JSON nor by closing.
        auto endless = std::make_shared<sim::SimStream>();
        m_scripted->script(Reply{200, {{"content-type", "application/json"}}, "{\"summary\":\"", endless});
        auto out = launch(m_client->txStatus(boardAt(m_scripted->url())));
        QTRY_COMPARE(endless->followers(), 1);
        const QByteArray piece(64 * 1024, 'x');
        // At most 2048 pieces of 64 KiB, 128 MiB in total, so a client without a cap makes the
        // test fail instead of running on. Events are processed after each push so that client and
        // server can move the data.
        for (int i = 0; i < 2048 && !out->done; ++i) {
            endless->push(piece);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        QTRY_VERIFY(out->done);
        const auto tooLarge = out->failure<HttpBodyTooLarge>();
        QVERIFY2(tooLarge, qPrintable(out->errorText()));
        QCOMPARE(tooLarge->message(), QStringLiteral("The reply from %1 is too large.").arg(scriptedAddress.toString()));
        // The client must also drop the connection, or the server would go on feeding a reply that
        // has no reader.
        QTRY_COMPARE(endless->followers(), 0);
    }

    void closedClientSendsNothing()
    {
        // The address is valid and the simulator is listening, so the failure can come from
        // nothing but the closed client.
        m_client->close();
        auto out = finish(m_client->connect(m_sim->descriptionUrl()));
        QVERIFY(out->failure<HttpConnectionFailure>());
        QVERIFY(m_sim->descriptionServer().requests().isEmpty());
    }

private:
    // Declared in the order init builds them. Members are destroyed in reverse, so the clock
    // outlives its users even without cleanup.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_sim;
    std::unique_ptr<ScriptedHttpServer> m_scripted;
    std::unique_ptr<DvbClient> m_client;
};

QTEST_GUILESS_MAIN(TestDvbClient)
#include "tst_dvb_client.moc"
