/*
 * Checks the transmit side of DvbClient: the exact requests it sends, how it reads refusals, its
 * time limits, and the polling for the last transmission. init builds everything anew for each
 * test and cleanup takes it down. Tests that need a board with state, such as on air or inhibited,
 * use the paired simulator; tests that need a particular reply or a slow one use the scripted
 * server. Both run on one virtual clock, so the tests on limits and pauses first wait in real time
 * until the request or pause has begun, and then advance the clock.
 */
#include <board/dvb_client.h>

#include <board_sim.h>
#include <board_fixtures.h>
#include <paired_board_sim.h>
#include <scripted_http_server.h>
#include <task_outcome.h>

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using sim::Fault;
using sim::Reply;

namespace {

// Two separate loopback addresses, because the simulator and the scripted server run side by side
// in every test.
const QHostAddress simAddress(QStringLiteral("127.0.7.23"));
const QHostAddress scriptedAddress(QStringLiteral("127.0.7.24"));

// Virtual timers that count the 300 ms pauses between status reads.
class CountingTimers final : public TimerSource {
public:
    explicit CountingTimers(VirtualClock &clock) : m_clock(clock) {}
    std::unique_ptr<Timer> singleShot(Nanos delay, std::function<void()> fire) override
    {
        // Only a delay of exactly 300 ms counts, so timers with other delays pass through
        // unnoticed. The count rises when the pause begins, not when it ends, which tells a test
        // that the poll is now waiting.
        if (delay == Nanos(300ms))
            ++pauses;
        return m_clock.singleShot(delay, std::move(fire));
    }
    std::unique_ptr<Timer> periodic(Nanos interval, std::function<void()> fire) override
    {
        return m_clock.periodic(interval, std::move(fire));
    }
    int pauses = 0;

private:
    // Held by reference, so the clock has to outlive this object.
    VirtualClock &m_clock;
};

}  // namespace

class TestDvbTxControl : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = simAddress;
        startPairedBoardSim(*m_clock, options, m_sim, m_client, m_device);
        // A failed check inside the helper returns only from the helper. Without this test init
        // would carry on with a half-built board.
        if (QTest::currentTestFailed())
            return;
        m_scripted = std::make_unique<ScriptedHttpServer>(*m_clock, *m_clock, scriptedAddress);
        QVERIFY(m_scripted->isListening());
    }
    void cleanup()
    {
        // The device and client go before the servers, and the clock last, because client and
        // servers were built on it.
        m_device.reset();
        m_client.reset();
        m_scripted.reset();
        m_sim.reset();
        m_clock.reset();
    }

    void startBodyKeepsOrderAndClamps()
    {
        // Both levels are outside their range: -120 becomes -89.0 and 25 becomes 20.0 in the body.
        // The default DvbTxConfig supplies the frequency, bandwidth and coding.
        auto out = finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, true, -120, 25));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        const auto seen = m_sim->controlServer().requestsTo(QStringLiteral("/api/tx/start"));
        QCOMPARE(seen.size(), 1);
        // Compared byte for byte, so the order of the members and the ".0" on whole numbers are
        // part of the check.
        QCOMPARE(seen[0].body,
                 QByteArray("{\"freq_mhz\":435.25,\"bw_mhz\":2.0,\"fec_rate\":\"2/3\",\"gi_str\":\"1/32\","
                            "\"modulation\":\"QPSK\",\"rf_port\":1,\"atten_db\":-89.0,\"iq_gain_db\":20.0,"
                            "\"source\":\"udp\",\"auto_key\":true,\"callsign\":\"DL0ABC\"}"));
        QCOMPARE(seen[0].header("content-type"), std::optional<QByteArray>("application/json; charset=utf-8"));
        QCOMPARE(seen[0].header("content-length"), std::optional<QByteArray>(QByteArray::number(seen[0].body.size())));
        QVERIFY(m_sim->onAir());
    }

    void limitsInsideTheRangePassUnchanged_data()
    {
        QTest::addColumn<double>("atten");
        QTest::addColumn<double>("gain");
        QTest::addColumn<bool>("udp");
        QTest::addColumn<QByteArray>("tail");
        QTest::newRow("inside") << -10.5 << -3.0 << false
                                << QByteArray("\"atten_db\":-10.5,\"iq_gain_db\":-3.0,\"source\":\"rtmp\"");
        // Covers the opposite ends from the test before: an attenuation of 3 is held at 0.0 and a
        // gain of -40 at -12.0. Together they give the ranges -89 to 0 and -12 to 20.
        QTest::newRow("above") << 3.0 << -40.0 << false
                               << QByteArray("\"atten_db\":0.0,\"iq_gain_db\":-12.0,\"source\":\"rtmp\"");
    }
    void limitsInsideTheRangePassUnchanged()
    {
        QFETCH(double, atten);
        QFETCH(double, gain);
        QFETCH(bool, udp);
        QFETCH(QByteArray, tail);
        auto out = finish(m_client->startTx(*m_device, QStringLiteral("X"), DvbTxConfig{}, udp, atten, gain));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QVERIFY2(m_sim->controlServer().requests().constLast().body.contains(tail),
                 m_sim->controlServer().requests().constLast().body.constData());
    }

    // Transmitter names resolve against the API base like relative links.
    void urlsResolveAgainstTheApiBase_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("start");
        // As with relative links, what follows the last slash of the base is replaced: "/api/tx/"
        // keeps "tx", while "/api/tx" loses it and gives "/api/start".
        QTest::newRow("base with slash") << "/api/tx/" << "/api/tx/start";
        QTest::newRow("base without slash") << "/api/tx" << "/api/start";
    }
    void urlsResolveAgainstTheApiBase()
    {
        QFETCH(QString, base);
        QFETCH(QString, start);
        // This one reply answers both calls below, so it carries "ok" for the start and max_tx_sec
        // for the timer.
        m_scripted->script(Reply::json(200, "{\"ok\":true,\"max_tx_sec\":60}"));
        const DvbDevice device = boardAt(m_scripted->url(), base);
        QVERIFY(finish(m_client->startTx(device, QStringLiteral("X"), DvbTxConfig{}, false, 0, 0))->value);
        QVERIFY(finish(m_client->txTimeout(device))->value == 60);
        const auto &seen = m_scripted->server().requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].target, start.toUtf8());
        QCOMPARE(seen[1].method, QByteArray("GET"));
        // The timer's path is the same for both bases, so unlike the start path it does not depend
        // on the trailing slash.
        QCOMPARE(seen[1].target, QByteArray("/api/admin/tx_rf"));
    }

    void stopInhibitAndTimeoutReachTheBoard()
    {
        // The stop needs a running transmission, or the unkey reason checked below would not be
        // set by it.
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("X"), DvbTxConfig{}, false, 0, 0))->value);
        QVERIFY(finish(m_client->stopTx(*m_device))->value);
        QVERIFY(!m_sim->onAir());
        QCOMPARE(m_sim->unkeyReason(), QStringLiteral("stop"));
        QVERIFY(finish(m_client->setInhibit(*m_device, true))->value);
        QVERIFY(m_sim->inhibited());
        QCOMPARE(m_sim->controlServer().requests().constLast().body, QByteArray("{\"inhibit\":true}"));
        auto set = finish(m_client->setTxTimeout(*m_device, 600));
        QVERIFY2(set->value, qPrintable(set->errorText()));
        QCOMPARE(*set->value, qint64(600));
        QCOMPARE(m_sim->controlServer().requests().constLast().body, QByteArray("{\"max_tx_sec\":600}"));
        // Reads the timer back in a request of its own, which shows that the board kept the value
        // and did not just echo it.
        QCOMPARE(*finish(m_client->txTimeout(*m_device))->value, qint64(600));
    }

    void rejectedRepliesFail_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("heartbeat ok false") << "heartbeat" << QByteArray("{\"ok\":false}")
                                            << "The DVB board rejected the heartbeat.";
        // An empty error text is treated like a missing one, so the user gets the fixed message
        // and not a blank one.
        QTest::newRow("heartbeat empty error") << "heartbeat" << QByteArray("{\"ok\":false,\"error\":\"\"}")
                                               << "The DVB board rejected the heartbeat.";
        QTest::newRow("heartbeat with error") << "heartbeat" << QByteArray("{\"ok\":false,\"error\":\"Not armed\"}")
                                              << "Not armed";
        QTest::newRow("timeout missing") << "timeout" << QByteArray("{\"ok\":true}")
                                         << "The DVB board did not report its time-out timer.";
        // The refusal wins over a usable max_tx_sec in the same reply.
        QTest::newRow("timeout ok false") << "timeout" << QByteArray("{\"ok\":false,\"error\":\"No\",\"max_tx_sec\":5}")
                                          << "No";
        // The text "5" is not converted to a number; it counts as no timer at all.
        QTest::newRow("set timeout not a number") << "set timeout" << QByteArray("{\"max_tx_sec\":\"5\"}")
                                                  << "The DVB board did not report its time-out timer.";
    }
    void rejectedRepliesFail()
    {
        QFETCH(QString, call);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        m_scripted->script(Reply::json(200, body));
        const DvbDevice device = boardAt(m_scripted->url());
        // The three calls need not share a result type, so only the error is kept, and the checks
        // below can be the same for all.
        std::exception_ptr error;
        if (call == QLatin1String("heartbeat"))
            error = finish(m_client->txHeartbeat(device))->error;
        else if (call == QLatin1String("timeout"))
            error = finish(m_client->txTimeout(device))->error;
        else
            error = finish(m_client->setTxTimeout(device, 5))->error;
        try {
            std::rethrow_exception(error);
        } catch (const DvbApiException &e) {
            QCOMPARE(e.statusCode(), 200);
            QCOMPARE(e.message(), message);
            QVERIFY(!e.authRequired());
        } catch (...) {
            QFAIL("not a DvbApiException");
        }
    }

    void timeoutMaxTxSecTruncates()
    {
        // The fraction is cut off, not rounded: 90.9 gives 90, where rounding would give 91.
        m_scripted->script(Reply::json(200, "{\"max_tx_sec\":90.9}"));
        QCOMPARE(*finish(m_client->txTimeout(boardAt(m_scripted->url())))->value, qint64(90));
    }

    // A heartbeat whose reply trickles in is given up after 4 s in all.
    void heartbeatDribbledPastFourSecondsTimesOut()
    {
        Fault fault;
        // One byte per second: the 11-byte body alone needs far more than 4 s, although a byte
        // arrives every second.
        fault.pieceBytes = 1;
        fault.pieceGap = 1s;
        m_scripted->script(Reply::json(200, "{\"ok\":true}"), fault);
        auto out = launch(m_client->txHeartbeat(boardAt(m_scripted->url())));
        // The clock must not move before the request has arrived, or the pieces of the reply would
        // be timed from a later start than the limit.
        QTRY_COMPARE(m_scripted->server().requests().size(), 1);
        // After 1, 2 and 3 s the call must still be waiting; only the fourth second below may end
        // it. The short real wait gives a call that ends too early the chance to show it.
        for (int second = 1; second < 4; ++second) {
            m_clock->advance(1s);
            QTest::qWait(10);
            QVERIFY(!out->done);
        }
        m_clock->advance(1s);
        QTRY_VERIFY(out->done);
        const auto timeout = out->failure<HttpTimeout>();
        QVERIFY2(timeout, qPrintable(out->errorText()));
        // Tells the limit on the whole exchange apart from a limit on a single step.
        QCOMPARE(timeout->step(), HttpStep::Whole);
    }

    void heartbeatWithinFourSecondsSucceeds()
    {
        Fault fault;
        // The reply starts 100 ms before the 4 s are over, so a shorter limit would fail here.
        fault.beforeHead = 3900ms;
        m_scripted->script(Reply::json(200, "{\"ok\":true}"), fault);
        auto out = launch(m_client->txHeartbeat(boardAt(m_scripted->url())));
        QTRY_COMPARE(m_scripted->server().requests().size(), 1);
        m_clock->advance(3900ms);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->value, qPrintable(out->errorText()));
    }

    void lastSessionWithoutSessionReturnsAtOnce()
    {
        m_scripted->script(Reply::json(200, "{\"armed\":false}"));
        auto out = finish(m_client->lastSession(boardAt(m_scripted->url()), [] { return true; }));
        // Two levels: the outer value says the call succeeded, the inner one is empty because
        // there is no session. One request shows that it did not poll.
        QVERIFY(out->value && !*out->value);
        QCOMPARE(m_scripted->server().requests().size(), 1);
    }

    void lastSessionReturnsTheEndedTransmission()
    {
        // The -3 is not a filler: it has to come back as the attenuation of the ended session
        // below.
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("X"), DvbTxConfig{}, false, -3, 0))->value);
        QVERIFY(finish(m_client->stopTx(*m_device))->value);
        auto out = finish(m_client->lastSession(*m_device, [] { return true; }));
        QVERIFY(out->value && *out->value);
        const DvbTxSession &session = **out->value;
        QVERIFY(session.valid && !session.active);
        QCOMPARE(session.unkeyReason, QStringLiteral("stop"));
        QCOMPARE(session.attenDb, -3.0);
    }

    // A transmission the board still reports active is asked about every
    // 300 ms for about 3 s, then given up.
    // A transmission the board still reports active is asked about every
    // 300 ms for about 3 s, then given up.
    void lastSessionGivesUpAfterThreeSeconds()
    {
        CountingTimers timers(*m_clock);
        // A client of its own, because the shared one was not given the counting timers.
        DvbClient client(*m_clock, timers);
        m_scripted->script(Reply::json(200, "{\"session\":{\"valid\":true,\"active\":true}}"));
        auto out = launch(client.lastSession(boardAt(m_scripted->url()), [] { return true; }));
        // Time moves only while the poll waits, so each read starts exactly on its step.
        for (int wait = 1; wait <= 20; ++wait) {
            QTRY_VERIFY(out->done || timers.pauses == wait);
            if (out->done)
                break;
            m_clock->advance(300ms);
        }
        QVERIFY(out->done);
        // Giving up is a success without a session, not an error.
        QVERIFY(out->value && !*out->value);
        // Reads at 0, 0.3, ... 3.0 s: the last one starts exactly when 300 ms
        // more would pass the 3 s.
        QCOMPARE(m_scripted->server().requests().size(), 11);
        QCOMPARE(m_scripted->server().requests().constLast().at, Nanos(3s));
    }

    void lastSessionStopsWhenNoLongerWanted()
    {
        m_scripted->script(Reply::json(200, "{\"session\":{\"valid\":true,\"active\":true}}"));
        CountingTimers timers(*m_clock);
        DvbClient client(*m_clock, timers);
        bool wanted = true;
        auto out = launch(client.lastSession(boardAt(m_scripted->url()), [&wanted] { return wanted; }));
        // Virtual time moves only once the poll waits, or its pause never ends.
        QTRY_COMPARE(timers.pauses, 1);
        // Changed during the pause, so the poll has to ask again after waking and before it reads.
        // The single request checked below shows that no second read went out.
        wanted = false;
        m_clock->advance(300ms);
        QTRY_VERIFY(out->done);
        QVERIFY(out->value && !*out->value);
        QCOMPARE(m_scripted->server().requests().size(), 1);
    }

    void lastSessionOutlivesItsClient()
    {
        m_scripted->script(Reply::json(200, "{\"session\":{\"valid\":true,\"active\":true}}"));
        CountingTimers timers(*m_clock);
        auto client = std::make_unique<DvbClient>(*m_clock, timers);
        auto out = launch(client->lastSession(boardAt(m_scripted->url()), [] { return true; }));
        QTRY_COMPARE(timers.pauses, 1);
        // The client is destroyed while its task waits. When the pause ends the task must notice
        // this without touching the client, and finish with no session and no further request. The
        // timers and clock live on, so the pause can still end.
        client.reset();
        m_clock->advance(300ms);
        QTRY_VERIFY(out->done);
        QVERIFY(out->value && !*out->value);
        QCOMPARE(m_scripted->server().requests().size(), 1);
    }

private:
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_sim;
    std::unique_ptr<ScriptedHttpServer> m_scripted;
    std::unique_ptr<DvbClient> m_client;
    std::unique_ptr<DvbDevice> m_device;
};

QTEST_GUILESS_MAIN(TestDvbTxControl)
#include "tst_dvb_tx_control.moc"
