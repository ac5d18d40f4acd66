/*
 * Exercises the board's HTTP client, its pairing calls and its polling monitor over real loopback
 * sockets but on virtual time. A simulated board that keeps pairings covers whole exchanges, while
 * a scripted server returns chosen replies and faults to pin how each becomes a value or a typed
 * error. Both servers and both clients share one clock, so timeouts, lockouts and polling move
 * when a test advances it. Network traffic still needs real event loop time, which is why tests
 * wait for a request to arrive before they advance the clock.
 */
#include <board/sdr_board.h>

#include <board_sim.h>
#include <scripted_http_server.h>
#include <task_outcome.h>

#include <QTcpServer>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using sim::Fault;
using sim::Reply;

// Lets the enum travel through the test data table as a column type. The macro has to stand
// outside any namespace, with the type's name fully qualified.
Q_DECLARE_METATYPE(tolvex::SdrBoardError)

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.7.25"));
const QHostAddress scriptedAddress(QStringLiteral("127.0.7.26"));

// A JSON object reply of exactly `size` bytes.
QByteArray objectOfSize(int size)
{
    // The fixed text takes 18 + 2 = 20 bytes, so size must be at least 20. For 65536 the padding
    // is 65516 bytes.
    const QByteArray head = "{\"ok\":true,\"pad\":\"";
    const QByteArray tail = "\"}";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

class TestSdrBoard : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, so pairings,
    // wrong-code counts, faults and clock time do not carry over. The clock comes first because
    // everything after it is built on a reference to it.
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = simAddress;
        options.pairingCode = QStringLiteral("4321");
        // The two small limits let boardGuardsItsPairings reach the lockout with three wrong codes
        // and the full board with two devices.
        options.maxWrongCodes = 3;
        options.maxDevices = 2;
        m_sim = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_sim->start(&error), qPrintable(error));
        m_scripted = std::make_unique<ScriptedHttpServer>(*m_clock, *m_clock, scriptedAddress);
        QVERIFY(m_scripted->isListening());
        // Both clients are given URLs with a path that is not the one they will request. They have
        // to keep the origin and add their own paths, which
        // requestsAskForJsonAndCloseTheConnection confirms.
        m_simClient = std::make_shared<SdrBoardClient>(m_sim->controlUrl(QStringLiteral("/api/tx/status")), *m_clock);
        m_scriptedClient = std::make_shared<SdrBoardClient>(m_scripted->url(QStringLiteral("/x?y=1")), *m_clock);
    }
    void cleanup()
    {
        // The order is the reverse of use: clients go before the servers they talk to, and the
        // clock goes last because the others were given references to it.
        m_simClient.reset();
        m_scriptedClient.reset();
        m_scripted.reset();
        m_sim.reset();
        m_clock.reset();
    }

    void statusToKind_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<SdrBoardError>("kind");
        QTest::addColumn<QString>("message");
        using E = SdrBoardError;
        // A 401 means a lost pairing just when the body says auth_required; the next row shows
        // that a bare 401 is an ordinary failure.
        QTest::newRow("401 auth required") << 401 << QByteArray("{\"auth_required\":true}") << E::authRequired
                                           << "This app is not paired with the board.";
        QTest::newRow("401 plain") << 401 << QByteArray("{}") << E::failed << "The board request failed (401).";
        QTest::newRow("400") << 400 << QByteArray("{}") << E::pairingDisabled << "Pairing is turned off.";
        // The board's own error text, trimmed, replaces the built-in message. Text that is blank
        // after trimming falls back to the built-in one, as in the next row.
        QTest::newRow("403 board text trimmed") << 403 << QByteArray("{\"error\":\"  Wrong code  \"}")
                                                << E::codeRequired << "Wrong code";
        QTest::newRow("403 blank text") << 403 << QByteArray("{\"error\":\"   \"}") << E::codeRequired
                                        << "Enter the pairing code.";
        QTest::newRow("409") << 409 << QByteArray("{}") << E::tooManyDevices << "Too many paired devices.";
        // The empty body shows that the kind comes from the status alone; no JSON is needed for
        // it.
        QTest::newRow("429") << 429 << QByteArray() << E::tooManyAttempts << "Too many wrong codes.";
        QTest::newRow("500") << 500 << QByteArray("{}") << E::storage << "The board could not save the pairing.";
        QTest::newRow("502 with text") << 502 << QByteArray("{\"error\":\"Gateway\"}") << E::failed << "Gateway";
        QTest::newRow("404 not json") << 404 << QByteArray("<html>") << E::failed << "The board request failed (404).";
        // A 200 is not enough for success: the body must be a JSON object and must not say ok is
        // false.
        QTest::newRow("200 ok false") << 200 << QByteArray("{\"ok\":false}") << E::invalidResponse
                                      << "The board returned an invalid reply.";
        QTest::newRow("200 empty") << 200 << QByteArray() << E::invalidResponse
                                   << "The board returned an invalid reply.";
        QTest::newRow("200 list") << 200 << QByteArray("[1]") << E::invalidResponse
                                  << "The board returned an invalid reply.";
        // The byte c3 opens a two-byte UTF-8 sequence, but a quote follows it, so the text is
        // malformed although its JSON shape is right.
        QTest::newRow("200 bad utf-8") << 200 << QByteArray("{\"a\":\"\xc3\"}") << E::invalidResponse
                                       << "The board returned an invalid reply.";
        QTest::newRow("200 ok false with text") << 200 << QByteArray("{\"ok\":false,\"error\":\"Nope\"}")
                                                << E::invalidResponse << "Nope";
    }
    void statusToKind()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(SdrBoardError, kind);
        QFETCH(QString, message);
        m_scripted->script(Reply::json(status, body));
        auto out = finish(m_scriptedClient->status(QStringLiteral("t")));
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), kind);
        QCOMPARE(error->message(), message);
        // The status is kept even when it is 200 and the body was what made the reply invalid.
        QCOMPARE(error->statusCode(), std::optional<int>(status));
        // None of the rows gives a waiting time in a header or in the body, so none may be
        // reported.
        QVERIFY(!error->retryAfter());
    }

    void retryAfter_data()
    {
        QTest::addColumn<QByteArray>("header");  // empty: none
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("delayMs");  // -1: none
        QTest::newRow("header seconds") << QByteArray("30") << QByteArray("{}") << qint64(30000);
        // A usable header wins over the body, here 12 s over 1 s, and blanks around the number are
        // ignored.
        QTest::newRow("header with blanks") << QByteArray(" 12 ") << QByteArray("{\"wait_s\":1}") << qint64(12000);
        QTest::newRow("header not a number") << QByteArray("soon") << QByteArray("{\"wait_s\":1.5}") << qint64(1500);
        // A negative header is unusable, so the body decides. Its 2.0004 s are 2000.4 ms, which
        // round to 2000.
        QTest::newRow("negative header") << QByteArray("-5") << QByteArray("{\"retry_after\":2.0004}") << qint64(2000);
        // Members are tried in turn: the negative retry_after is skipped and retry_after_s
        // supplies the 7 s.
        QTest::newRow("first usable member") << QByteArray() << QByteArray("{\"retry_after\":-1,\"retry_after_s\":7}")
                                             << qint64(7000);
        // A number written as text does not count, so wait_s is used; its 0.5 ms round up to 1
        // rather than vanish.
        QTest::newRow("half a millisecond") << QByteArray() << QByteArray("{\"retry_after\":\"3\",\"wait_s\":0.0005}")
                                            << qint64(1);
        QTest::newRow("neither") << QByteArray() << QByteArray("{}") << qint64(-1);
        // Waits no timer could hold are refused, never wrapped.
        QTest::newRow("huge header") << QByteArray("9223372036854775807") << QByteArray("{}") << qint64(-1);
        // This count of seconds fits in 64 bits, but a thousand times as many milliseconds would
        // not. The header is dropped and the body still gets its turn.
        QTest::newRow("huge header, usable member") << QByteArray("9223372036854775807")
                                                    << QByteArray("{\"wait_s\":2}") << qint64(2000);
        QTest::newRow("endless digits") << QByteArray(400, '9') << QByteArray("{}") << qint64(-1);
        QTest::newRow("huge member") << QByteArray() << QByteArray("{\"retry_after\":1e300,\"wait_s\":1e19}")
                                     << qint64(-1);
    }
    void retryAfter()
    {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, body);
        QFETCH(qint64, delayMs);
        Reply reply = Reply::json(429, body);
        // An empty column leaves the header out altogether instead of sending it with no value.
        if (!header.isEmpty())
            reply.headers.append({"Retry-After", header});
        m_scripted->script(reply);
        auto out = finish(m_scriptedClient->pair(QStringLiteral("Studio")));
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), SdrBoardError::tooManyAttempts);
        if (delayMs < 0)
            QVERIFY(!error->retryAfter());
        else
            QCOMPARE(error->retryAfter(), std::optional<std::chrono::milliseconds>(delayMs));
    }

    void replySizeCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("fits");
        // The cap of 64 KiB is inclusive. Both bodies are valid JSON objects, so size alone
        // separates the two rows.
        QTest::newRow("65,536 bytes") << 65536 << true;
        QTest::newRow("65,537 bytes") << 65537 << false;
    }
    void replySizeCap()
    {
        QFETCH(int, size);
        QFETCH(bool, fits);
        m_scripted->script(Reply::json(200, objectOfSize(size)));
        auto out = finish(m_scriptedClient->status(QString()));
        if (fits) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            return;
        }
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), SdrBoardError::invalidResponse);
        QCOMPARE(error->message(), QStringLiteral("The board reply is too large."));
        // Unlike a reply that fails to parse, one that is too large is reported without its
        // status, although the server sent 200.
        QVERIFY(!error->statusCode());
    }

    void requestsAskForJsonAndCloseTheConnection()
    {
        m_scripted->script(Reply::json(200, "{}"));
        QVERIFY(finish(m_scriptedClient->status(QStringLiteral("abc")))->value);
        const auto &seen = m_scripted->server().requests().constFirst();
        QCOMPARE(seen.target, QByteArray("/api/pair/status"));
        QCOMPARE(seen.header("accept"), std::optional<QByteArray>("application/json"));
        QCOMPARE(seen.header("authorization"), std::optional<QByteArray>("Bearer abc"));
        // Connection options ignore case, hence the lowering. A missing header becomes an empty
        // string, so it fails the comparison instead of dereferencing an empty optional.
        QCOMPARE(seen.header("connection").value_or("").toLower(), QByteArray("close"));
    }

    void silentOrMissingBoardIsUnreachable_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<QString>("message");
        QTest::newRow("no answer") << true << "The board did not answer.";
        QTest::newRow("nothing there") << false << "Could not reach the board.";
    }
    void silentOrMissingBoardIsUnreachable()
    {
        QFETCH(bool, listening);
        QFETCH(QString, message);
        std::shared_ptr<SdrBoardClient> client = m_scriptedClient;
        if (!listening) {
            // Listening on port 0 makes the system pick a free port. Once the probe is closed
            // nothing listens there, so the connection attempt fails without any clock time
            // passing.
            QTcpServer probe;
            QVERIFY(probe.listen(scriptedAddress, 0));
            QUrl url = m_scripted->url();
            url.setPort(probe.serverPort());
            probe.close();
            client = std::make_shared<SdrBoardClient>(url, *m_clock);
        }
        Fault stall;
        // The server takes the request but never sends a response head, so only the client's own
        // time limit can end the call.
        stall.beforeHead = Fault::never;
        m_scripted->script(Reply::json(200, "{}"), stall);
        auto out = launch(client->status(QString()));
        if (listening) {
            // The request must have arrived before the clock moves; otherwise the 4 s could pass
            // before the client has begun to wait for the answer.
            QTRY_COMPARE(m_scripted->server().requests().size(), 1);
            m_clock->advance(4s);
        }
        QTRY_VERIFY(out->done);
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), SdrBoardError::unreachable);
        QCOMPARE(error->message(), message);
        // No response head was received in either case, so there is no status to report.
        QVERIFY(!error->statusCode());
    }

    // A board that dribbles its reply within the gap between pieces is cut
    // at the call's overall limit: its open, its head and one gap together.
    void dribblingReplyIsCutAtTheWholeLimit_data()
    {
        QTest::addColumn<int>("pieces");  // of one byte, 3 s apart
        QTest::addColumn<bool>("answered");
        QTest::newRow("within the limit") << 3 << true;
        QTest::newRow("one byte every 3 s") << 20 << false;
    }
    void dribblingReplyIsCutAtTheWholeLimit()
    {
        QFETCH(int, pieces);
        QFETCH(bool, answered);
        Fault dribble;
        dribble.pieceBytes = 1;
        dribble.pieceGap = 3s;
        // Trailing spaces keep the body valid JSON: 3 pieces give the two braces and one space, 20
        // give 18 spaces. The slow row therefore fails on time and not on content.
        const QByteArray body = QByteArray("{}").leftJustified(pieces, ' ');
        m_scripted->script(Reply::json(200, body), dribble);
        auto out = launch(m_scriptedClient->status(QString()));
        QTRY_COMPARE(m_scripted->server().requests().size(), 1);
        // Each second of board time is given a moment to bring its byte
        // through the network thread before the next.
        for (int second = 1; second <= 10; ++second) {
            m_clock->advance(1s);
            QTest::qWait(100);
        }
        // After 10 s the short reply must be complete and the long one still running, which also
        // shows that a gap of 3 s is accepted by itself. The further second below must end the
        // long one, so the whole limit lies above 10 s and at or below 11 s.
        QVERIFY2(out->done == answered, qPrintable(out->errorText()));
        m_clock->advance(1s);
        QTRY_VERIFY(out->done);
        if (answered) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            return;
        }
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), SdrBoardError::unreachable);
        QCOMPARE(error->message(), QStringLiteral("The board did not answer."));
    }

    // A reply of 65 KB nested 32,700 deep is no reply of a board's: it is
    // refused as invalid, and never copied or written out.
    void deeplyNestedReplyIsInvalid_data()
    {
        QTest::addColumn<int>("arrays");  // nested inside the reply's object
        QTest::addColumn<bool>("read");
        // The body is 2 x 32,700 brackets plus 30 other bytes, 65,430 in all. That is under the
        // size cap of 65,536, so the refusal must come from the nesting.
        QTest::newRow("32,700 deep") << 32700 << false;
        // The enclosing object counts as one level, so maxNesting - 1 arrays reach the limit
        // exactly. The minus binds tighter than the stream operator, so the column receives the
        // difference.
        QTest::newRow("at the limit") << boardjson::maxNesting - 1 << true;
        QTest::newRow("one past the limit") << boardjson::maxNesting << false;
    }
    void deeplyNestedReplyIsInvalid()
    {
        QFETCH(int, arrays);
        QFETCH(bool, read);
        m_scripted->script(Reply::json(200, "{\"ok\":true,\"on_air\":true,\"x\":" + QByteArray(arrays, '[')
                                                + QByteArray(arrays, ']') + "}"));
        auto out = finish(m_scriptedClient->readout(QStringLiteral("token")));
        if (read) {
            QVERIFY2(out->value, qPrintable(out->errorText()));
            QCOMPARE(out->value->onAir, std::optional<bool>(true));
            return;
        }
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), SdrBoardError::invalidResponse);
        QCOMPARE(error->message(), QStringLiteral("The board returned an invalid reply."));
    }

    void pairSendsNoToken()
    {
        auto out = finish(m_simClient->pair(QStringLiteral("  Caf\u00e9  Studio "), QStringLiteral("4321")));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        // The accent is dropped and the outer blanks are trimmed, but the two inner spaces stay.
        // The same cleaned name appears in the request body checked below.
        QCOMPARE(out->value->name, QStringLiteral("Caf  Studio"));
        QVERIFY(SdrPairing::validToken(out->value->token));
        QVERIFY(SdrPairing::validId(out->value->id));
        const auto seen = m_sim->controlServer().requestsTo(QStringLiteral("/api/pair"));
        QCOMPARE(seen.size(), 1);
        // Pairing is what yields the token, so the request must go out without an authorization
        // header.
        QVERIFY(!seen[0].header("authorization"));
        QCOMPARE(seen[0].body, QByteArray("{\"name\":\"Caf  Studio\",\"code\":\"4321\"}"));

        // The new token is put to use at once: status must recognise the device and unpair must
        // remove it, leaving the board with no pairings.
        auto status = finish(m_simClient->status(out->value->token));
        QVERIFY2(status->value, qPrintable(status->errorText()));
        QVERIFY(status->value->paired && status->value->pairing && status->value->codeRequired);
        QCOMPARE(status->value->devices, qint64(1));
        QCOMPARE(status->value->id, out->value->id);

        QVERIFY(finish(m_simClient->unpair(out->value->token))->value);
        QCOMPARE(m_sim->pairedDevices(), 0);
    }

    // A name with nothing printable left fails with a FormatError before any request, so the board
    // sees no traffic. A name that is merely shortened would still be sent.
    void emptyNameSendsNothing()
    {
        auto out = finish(m_simClient->pair(QStringLiteral(" \u00e9\u00e9 \t")));
        const auto error = out->failure<FormatError>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->message(), QStringLiteral("Enter a device name."));
        QVERIFY(m_sim->controlServer().requests().isEmpty());
    }

    void boardGuardsItsPairings()
    {
        auto noCode = finish(m_simClient->pair(QStringLiteral("A")));
        QCOMPARE(noCode->failure<SdrBoardException>()->message(), QStringLiteral("Enter the pairing code."));
        auto wrong = finish(m_simClient->pair(QStringLiteral("A"), QStringLiteral("1")));
        QCOMPARE(wrong->failure<SdrBoardException>()->kind(), SdrBoardError::codeRequired);
        QCOMPARE(wrong->failure<SdrBoardException>()->message(), QStringLiteral("Wrong code"));
        // The outcome is not examined; the call is there to use up another of the three wrong
        // codes allowed.
        finish(m_simClient->pair(QStringLiteral("A"), QStringLiteral("2")));
        auto locked = finish(m_simClient->pair(QStringLiteral("A"), QStringLiteral("3")));
        QCOMPARE(locked->failure<SdrBoardException>()->kind(), SdrBoardError::tooManyAttempts);
        QCOMPARE(locked->failure<SdrBoardException>()->retryAfter(), std::optional<std::chrono::milliseconds>(30s));
        // During the lockout even the right code is refused. Time stands still between these
        // calls, so the lock cannot run out by accident.
        auto stillLocked = finish(m_simClient->pair(QStringLiteral("A"), QStringLiteral("4321")));
        QCOMPARE(stillLocked->failure<SdrBoardException>()->kind(), SdrBoardError::tooManyAttempts);
        // Advancing by exactly the reported wait is enough for the right code to work again.
        m_clock->advance(30s);
        QVERIFY(finish(m_simClient->pair(QStringLiteral("A"), QStringLiteral("4321")))->value);
        // The second device fills the limit of two set in init, so the third is turned away
        // although its code is right.
        QVERIFY(finish(m_simClient->pair(QStringLiteral("B"), QStringLiteral("4321")))->value);
        auto full = finish(m_simClient->pair(QStringLiteral("C"), QStringLiteral("4321")));
        QCOMPARE(full->failure<SdrBoardException>()->kind(), SdrBoardError::tooManyDevices);
    }

    void invalidPairingReply_data()
    {
        QTest::addColumn<QByteArray>("body");
        // One digit short of the 64 a token needs; the id is well formed, so the token alone
        // causes the refusal.
        QTest::newRow("63-digit token") << QByteArray("{\"token\":\"" + QByteArray(63, 'a') + "\",\"id\":\"0123abcd\"}");
        // The id has eight digits but is a JSON number. It is refused rather than turned into
        // text.
        QTest::newRow("numeric id") << QByteArray("{\"token\":\"" + QByteArray(64, 'A') + "\",\"id\":12345678}");
        QTest::newRow("no token") << QByteArray("{\"id\":\"0123abcd\"}");
    }
    void invalidPairingReply()
    {
        QFETCH(QByteArray, body);
        m_scripted->script(Reply::json(200, body));
        auto out = finish(m_scriptedClient->pair(QStringLiteral("Studio")));
        const auto error = out->failure<SdrBoardException>();
        QVERIFY2(error, qPrintable(out->errorText()));
        QCOMPARE(error->kind(), SdrBoardError::invalidResponse);
        // These bodies are sound JSON objects, so they pass the general reply check and fail at
        // the pairing's own fields, with a message of their own.
        QCOMPARE(error->message(), QStringLiteral("The board returned an invalid pairing."));
    }

    // A status reply with members of the wrong type still succeeds, each falling back to a
    // default: 2.5 devices become 0, the text "yes" is not true, and a numeric id becomes empty.
    // The missing pairing member reads as true.
    void pairStatusReadsTotally()
    {
        m_scripted->script(Reply::json(200, "{\"devices\":2.5,\"paired\":\"yes\",\"id\":7}"));
        auto out = finish(m_scriptedClient->status(QString()));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QVERIFY(out->value->pairing);
        QVERIFY(!out->value->paired);
        QCOMPARE(out->value->devices, qint64(0));
        QCOMPARE(out->value->id, QString());
    }

    void readout_data()
    {
        QTest::addColumn<bool>("receiver");
        QTest::newRow("with receiver") << true;
        QTest::newRow("without receiver API") << false;
    }
    void readout()
    {
        QFETCH(bool, receiver);
        // A readout draws on two endpoints, so this test routes by path. Port 0 lets this server
        // share the address with the scripted one already listening there.
        sim::SimHttpServer board(*m_clock, *m_clock);
        QVERIFY(board.listen(scriptedAddress, 0));
        board.route("GET", QStringLiteral("/api/tx/status"),
                    [](const sim::SeenRequest &) { return Reply::json(200, "{\"on_air\":true}"); });
        // Leaving this route out stands for a board without a receiver API. The readout must still
        // succeed, with tsLocked empty rather than false, so that unknown and unlocked stay apart.
        if (receiver)
            board.route("GET", QStringLiteral("/rx/api/status"),
                        [](const sim::SeenRequest &) { return Reply::json(200, "{\"ts_locked\":true}"); });
        // The host is written out again here and has to match scriptedAddress; change them
        // together.
        SdrBoardClient client(QUrl(QStringLiteral("http://127.0.7.26:%1").arg(board.port())), *m_clock);
        auto out = finish(client.readout(QStringLiteral("t")));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(out->value->onAir, std::optional<bool>(true));
        QCOMPARE(out->value->receiverAvailable, receiver);
        QCOMPARE(out->value->tsLocked, receiver ? std::optional<bool>(true) : std::nullopt);
    }

    void deviceName_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("sent");
        QTest::newRow("accent dropped") << QStringLiteral("  Caf\u00e9  Studio ") << "Caf  Studio";
        // Control characters are removed, not replaced by spaces, so the letters close up.
        QTest::newRow("control characters") << QStringLiteral("A\tB\nC\u007f") << "ABC";
        // The cut at 39 leaves 38 letters and a space, and that space is then trimmed. Trimming
        // must therefore also follow the cut. The outer QString fixes the column type even if the
        // addition yields a string builder.
        QTest::newRow("cut at 39") << QString(QString(38, QLatin1Char('a')) + QStringLiteral(" bcdefghijk")) << QString(38, QLatin1Char('a'));
        QTest::newRow("50 letters") << QString(50, QLatin1Char('z')) << QString(39, QLatin1Char('z'));
        QTest::newRow("nothing printable") << QStringLiteral("\u00e9\u00e8") << "";
    }
    void deviceName()
    {
        QFETCH(QString, given);
        QFETCH(QString, sent);
        QCOMPARE(sdrDeviceName(given), sent);
    }

    // Only scheme, host and port survive; the user name, path, query and fragment are dropped.
    void origin()
    {
        QCOMPARE(sdrBoardOrigin(QUrl(QStringLiteral("http://u@10.0.0.5:8088/api/tx/status?x=1#y"))),
                 QUrl(QStringLiteral("http://10.0.0.5:8088")));
    }

    void monitorReadsEveryTwoSecondsUntilPairingIsLost()
    {
        const QString token = m_sim->addPairing(QStringLiteral("station"));
        // The callbacks capture these two by reference. Being declared before the monitor, they
        // are destroyed after it.
        QList<std::optional<SdrBoardReadout>> readouts;
        int lost = 0;
        SdrBoardMonitor monitor(m_simClient, token,
                                [&](const std::optional<SdrBoardReadout> &r) { readouts << r; },
                                [&] { ++lost; }, *m_clock, *m_clock);
        monitor.start();
        // Starting a running monitor again must not add a second round of reads; the single
        // request counted below proves it. The first read happens at once, without the clock
        // moving.
        monitor.start();
        QTRY_COMPARE(readouts.size(), 1);
        // Comparing the optional with false also fails when it is empty, so the board must really
        // have reported being off air.
        QVERIFY(readouts[0] && readouts[0]->receiverAvailable && readouts[0]->onAir == false);
        QTest::qWait(20);
        QCOMPARE(m_sim->controlServer().requestsTo(QStringLiteral("/api/tx/status")).size(), 1);

        // A failing board is not a lost pairing: the monitor reports an empty readout and carries
        // on polling.
        Fault broken;
        broken.status = 500;
        m_sim->controlServer().setFault(QStringLiteral("/api/tx/status"), broken);
        m_clock->advance(2s);
        QTRY_COMPARE(readouts.size(), 2);
        QVERIFY(!readouts[1]);

        // The fault has to go first, or the next poll would meet the 500 again instead of the
        // refused token.
        m_sim->controlServer().clearFaults();
        QVERIFY(finish(m_simClient->unpair(token))->value);
        m_clock->advance(2s);
        QTRY_COMPARE(lost, 1);
        QVERIFY(!monitor.isRunning());
        // Losing the pairing is reported through its own callback and adds no empty readout.
        QCOMPARE(readouts.size(), 2);
        const auto before = m_sim->controlServer().requests().size();
        // Ten seconds would cover five polling intervals, so an unchanged request count shows that
        // polling has ended.
        m_clock->advance(10s);
        QTest::qWait(20);
        QCOMPARE(m_sim->controlServer().requests().size(), before);
    }

    void stoppedMonitorDropsItsReadout()
    {
        const QString token = m_sim->addPairing(QStringLiteral("station"));
        Fault slow;
        // The delay holds the first reply back, so the monitor can be destroyed while its read is
        // still under way.
        slow.beforeHead = 1s;
        m_sim->controlServer().setFault(QStringLiteral("/api/tx/status"), slow);
        int readouts = 0;
        auto monitor = std::make_unique<SdrBoardMonitor>(
            m_simClient, token, [&](const std::optional<SdrBoardReadout> &) { ++readouts; }, [] {}, *m_clock,
            *m_clock);
        monitor->start();
        QTRY_COMPARE(m_sim->controlServer().requests().size(), 1);
        monitor.reset();
        // The held reply falls due now, after the monitor is gone, and must not reach the
        // callback. The later 5 s check that no further poll was left scheduled.
        m_clock->advance(1s);
        QTest::qWait(50);
        m_clock->advance(5s);
        QTest::qWait(20);
        QCOMPARE(readouts, 0);
    }

private:
    // Declared first so that implicit destruction, which runs in reverse, also ends with the
    // clock.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_sim;
    std::unique_ptr<ScriptedHttpServer> m_scripted;
    // Shared ownership, because SdrBoardMonitor is handed the same client that the tests go on
    // using.
    std::shared_ptr<SdrBoardClient> m_simClient;
    std::shared_ptr<SdrBoardClient> m_scriptedClient;
};

// Runs without a GUI; the core application still provides the event loop that qWait and the QTRY
// macros spin.
QTEST_GUILESS_MAIN(TestSdrBoard)
#include "tst_sdr_board.moc"
