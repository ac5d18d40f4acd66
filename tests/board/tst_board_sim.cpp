/*
 * Drives a simulated transmitter board through the station's client and checks when and why the
 * carrier drops. Before each test a fresh virtual clock, board, client and paired device are
 * built, and the cleanup takes them down again. Dead-man, time-out and request limits pass only
 * when a test advances the clock, while the HTTP traffic uses real loopback sockets and needs the
 * event loop, so tests alternate between waiting for an exchange and moving time. The last two
 * tests run the simulator as a separate program instead.
 */
#include <board/dvb_client.h>
#include <board/dvb_tx_heartbeat.h>

#include <board_sim.h>
#include <paired_board_sim.h>
#include <task_outcome.h>

#include <QProcess>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// The board inside the test and the one run as a program are up at the same time in
// programServesTheBoard, so each has its own loopback address and their ports cannot clash.
const QHostAddress simAddress(QStringLiteral("127.0.7.27"));
const QString programAddress = QStringLiteral("127.0.7.28");

}  // namespace

// The simulated board's transmitter keeps the safety rules the station
// relies on: it cuts the carrier when heartbeats stop and at its time-out.
class TestBoardSim : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = simAddress;
        startPairedBoardSim(*m_clock, options, m_sim, m_client, m_device);
    }
    // The heartbeats go first because their callbacks use the client, the device and the clock.
    // The clock goes last, as the others were built on it.
    void cleanup()
    {
        m_heartbeats.stopAll();
        m_device.reset();
        m_client.reset();
        m_sim.reset();
        m_clock.reset();
    }

    // Real heartbeats first hold the carrier past the dead-man's 15 s, then stop; the trip is
    // pinned to the millisecond and read back through the status and the session report.
    void transmitterTripsFifteenSecondsAfterHeartbeatsStop()
    {
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, false, 0, 0))->value);
        QVERIFY(m_sim->onAir());
        const DvbDevice device = *m_device;
        m_heartbeats.start(device.uuid(), [&] {
            return std::make_shared<DvbTxHeartbeat>(
                [this, device] { return m_client->txHeartbeat(device); }, [] {},
                [](const std::exception &, int) {},
                std::make_unique<DvbDeadmanWarning>([this] { return m_clock->now(); }, [] {}, *m_clock), *m_clock);
        });
        // The first beat goes out without the clock moving, so the count is already 1 before the
        // loop starts at beat 2.
        QTRY_COMPARE(m_sim->heartbeats(), 1);
        // Twenty seconds of heartbeats keep the carrier up.
        for (int beat = 2; beat <= 7; ++beat) {
            // One beat falls due every 3 s. Waiting for each to arrive before advancing again
            // keeps the count exact; the six steps add up to 18 s, more than the dead-man allows
            // without a beat.
            m_clock->advance(3s);
            QTRY_COMPARE(m_sim->heartbeats(), beat);
        }
        QVERIFY(m_sim->onAir());
        // The time comes from the server's own request log, because the dead-man runs from the
        // last beat the board received.
        const Nanos lastBeat = m_sim->controlServer().requestsTo(QStringLiteral("/api/tx/heartbeat")).constLast().at;
        m_heartbeats.stopAll();

        // Lands 1 ms short of the limit. With the last beat at 18 s, the clock moves to 32.999 s
        // with the carrier still up, and the next millisecond must cut it.
        m_clock->advance(lastBeat + 15s - 1ms - m_clock->now());
        QVERIFY(m_sim->onAir());
        m_clock->advance(1ms);
        QVERIFY(!m_sim->onAir());
        QCOMPARE(m_sim->unkeyReason(), QStringLiteral("deadman"));

        auto status = finish(m_client->txStatus(*m_device));
        QVERIFY2(status->value, qPrintable(status->errorText()));
        QVERIFY(!status->value->onAir);
        QCOMPARE(status->value->safety->tripped, qint64(1));
        QCOMPARE(dvbTxStopMessage(*status->value),
                 std::optional<QString>("Transmit stopped: link to the board was lost for more than 15 s"));
        // The outer value says that the call succeeded, the inner one that the board had a session
        // to report.
        auto session = finish(m_client->lastSession(*m_device, [] { return true; }));
        QVERIFY(session->value && *session->value);
        QCOMPARE((*session->value)->unkeyReason, QStringLiteral("deadman"));
    }

    // A pairing the board's owner removes is refused on every route, the
    // stop too; the transmission it armed ends at the dead-man.
    void removedPairingIsRefusedEverywhere()
    {
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, false, 0, 0))->value);
        m_sim->removePairing(m_client->token(simAddress.toString()));
        QCOMPARE(m_sim->pairedDevices(), 0);
        // Passes only for a 401 that the client also reports as needing authorization. The generic
        // parameter lets it take the outcomes of calls with different result types.
        const auto refused = [](const auto &outcome) {
            const std::optional<DvbApiException> failure = outcome->template failure<DvbApiException>();
            return failure && failure->statusCode() == 401 && failure->authRequired();
        };
        QVERIFY(refused(finish(m_client->txHeartbeat(*m_device))));
        QVERIFY(refused(finish(m_client->txStatus(*m_device))));
        QVERIFY(refused(finish(m_client->stopTx(*m_device))));
        // The refused stop must not have acted, so the carrier is still up.
        QVERIFY(m_sim->onAir());
        // No time has passed since the start, so 15 s reaches the dead-man exactly. Had the
        // refused heartbeat counted, this would look the same, but the refusals above show it was
        // turned away.
        m_clock->advance(15s);
        QVERIFY(!m_sim->onAir());
        QCOMPARE(m_sim->unkeyReason(), QStringLiteral("deadman"));
    }

    void transmitterTripsAtItsTimeout()
    {
        // The time-out is set before the start, so the transmission below begins with the full 90
        // s left.
        QCOMPARE(*finish(m_client->setTxTimeout(*m_device, 90))->value, qint64(90));
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, true, 0, 0))->value);
        auto status = finish(m_client->txStatus(*m_device));
        QCOMPARE(status->value->safety->totRemS, 90.0);
        QCOMPARE(status->value->safety->deadmanRemS, 15.0);
        // Beats at 3, 6 and so on up to 87 s keep the dead-man from tripping first. The final 3 s
        // step then reaches 90 s, where only the time-out can be the reason.
        for (int second = 3; second < 90; second += 3) {
            m_clock->advance(3s);
            QVERIFY(finish(m_client->txHeartbeat(*m_device))->value);
        }
        QVERIFY(m_sim->onAir());
        m_clock->advance(3s);
        QVERIFY(!m_sim->onAir());
        status = finish(m_client->txStatus(*m_device));
        QCOMPARE(status->value->unkeyReason, QStringLiteral("tot"));
        QCOMPARE(dvbTxStopMessage(*status->value),
                 std::optional<QString>("Transmit stopped: the time-out timer was reached (90 s)"));
        // After the trip a heartbeat is answered with an API error, so it cannot bring the
        // transmission back.
        auto rejected = finish(m_client->txHeartbeat(*m_device));
        QVERIFY(rejected->failure<DvbApiException>());
    }

    // An unreachable board: what is sent to it while it is silent is never
    // acted on nor answered, so its dead-man runs on, and a request still
    // waiting when it comes back is reset.
    void silentBoardNeitherActsNorAnswers()
    {
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, false, 0, 0))->value);
        sim::SimHttpServer &control = m_sim->controlServer();
        control.setSilent(true);
        // Launched without waiting, since no answer will come until the clock reaches the client's
        // time limit.
        auto beat = launch(m_client->txHeartbeat(*m_device));
        QTRY_COMPARE(control.unanswered(), 1);
        // Real time, not virtual: it gives a wrongly sent answer the chance to show up.
        QTest::qWait(50);
        QVERIFY(!beat->done);
        // These 5 s run out the client's limit for the request, which then ends with an error.
        m_clock->advance(5s);
        QTRY_VERIFY(beat->done);
        QVERIFY(beat->error);
        QCOMPARE(m_sim->heartbeats(), 0);
        QVERIFY(control.requestsTo(QStringLiteral("/api/tx/heartbeat")).isEmpty());
        // 5 s and 10 s make 15 s since the start, so the heartbeat sent into the silence has not
        // extended the dead-man.
        m_clock->advance(10s);
        QVERIFY(!m_sim->onAir());
        QCOMPARE(m_sim->unkeyReason(), QStringLiteral("deadman"));

        auto late = launch(m_client->txHeartbeat(*m_device));
        QTRY_COMPARE(control.unanswered(), 2);
        // Leaving silence ends the waiting request at once; the clock is not advanced here, so the
        // error cannot come from the time limit.
        control.setSilent(false);
        QTRY_VERIFY(late->done);
        QVERIFY(late->error);
        QCOMPARE(m_sim->heartbeats(), 0);
        auto answered = finish(m_client->txStatus(*m_device));
        QVERIFY2(answered->value, qPrintable(answered->errorText()));
        QCOMPARE(answered->value->safety->tripped, qint64(1));
        // The status request above was answered, so the count stays at the two silent ones.
        QCOMPARE(control.unanswered(), 2);
    }

    // A refusal before the board acts leaves its state alone; a lost answer
    // to a call it acted on does not.
    void faultsActOrNot_data()
    {
        QTest::addColumn<bool>("acts");
        QTest::addColumn<int>("heartbeats");
        QTest::newRow("refused") << false << 0;
        QTest::newRow("answer lost") << true << 1;
    }
    void faultsActOrNot()
    {
        QFETCH(bool, acts);
        QFETCH(int, heartbeats);
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, false, 0, 0))->value);
        // Both rows give the client a 429 and an error. Only the board's heartbeat count tells
        // them apart: 0 when it refused first, 1 when it acted.
        sim::Fault fault;
        fault.status = 429;
        fault.acts = acts;
        m_sim->controlServer().setFault(QStringLiteral("/api/tx/heartbeat"), fault);
        auto beat = finish(m_client->txHeartbeat(*m_device));
        QVERIFY(beat->error);
        QCOMPARE(m_sim->heartbeats(), heartbeats);
    }

    // A restart cuts the carrier without a report and keeps the pairings;
    // the board may come back as another one.
    void restartForgetsTheTransmission()
    {
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("DL0ABC"), DvbTxConfig{}, false, 0, 0))->value);
        const QString other = QStringLiteral("0b7c4d2e-1f3a-4b5c-8d6e-7f8091a2b3c4");
        m_sim->restart(other);
        QVERIFY(!m_sim->armed());
        QVERIFY(!m_sim->onAir());
        // A request sent on a connection the restart reset may wait out the
        // client's time limit; the next one reaches the board.
        std::shared_ptr<Outcome<DvbTxStatus>> status;
        // Each attempt polls up to ten times, 500 ms of real time each, and adds a virtual second
        // after every miss. That lets a request stuck on the old connection run out its limit
        // before the next attempt.
        for (int attempt = 0; attempt < 3 && !(status && status->value); ++attempt) {
            status = launch(m_client->txStatus(*m_device));
            for (int second = 0; second < 10 && !QTest::qWaitFor([&] { return status->done; }, 500); ++second)
                m_clock->advance(1s);
        }
        QVERIFY2(status->value, qPrintable(status->errorText()));
        QCOMPARE(status->value->armed, std::optional<bool>(false));
        QVERIFY(!status->value->session);
        // With no session left there is no reason to show, so a restart is not mistaken for a
        // trip.
        QCOMPARE(dvbTxStopMessage(*status->value), std::nullopt);
        // The stored device still carries the old identity; reading the description again yields
        // the new one.
        auto described = finish(m_client->connect(m_sim->descriptionUrl()));
        QVERIFY(described->value);
        QCOMPARE(described->value->uuid(), other);
    }

    void inhibitKeepsTheTransmitterOff()
    {
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("X"), DvbTxConfig{}, false, 0, 0))->value);
        QVERIFY(finish(m_client->setInhibit(*m_device, true))->value);
        auto status = finish(m_client->txStatus(*m_device));
        QCOMPARE(dvbTxStopMessage(*status->value), std::optional<QString>("Transmit inhibited on the board"));
        QVERIFY(status->value->inhibit);
        // While inhibited, a new start must fail outright rather than arm the board and wait.
        QVERIFY(finish(m_client->startTx(*m_device, QStringLiteral("X"), DvbTxConfig{}, false, 0, 0))->error);
        QVERIFY(!m_sim->onAir());
    }

    void programServesTheBoard()
    {
        QProcess help;
        help.start(QStringLiteral(TOLVEX_BOARD_SIM), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(10000));
        const QString usage = QString::fromUtf8(help.readAllStandardOutput());
        for (const char *option : {"--address", "--deadman-sec", "--max-tx-sec", "--pairing-code", "--max-devices"})
            QVERIFY2(usage.contains(QLatin1String(option)), option);

        QProcess board;
        board.start(QStringLiteral(TOLVEX_BOARD_SIM), {QStringLiteral("--address"), programAddress,
                                                      QStringLiteral("--open")});
        QVERIFY(board.waitForStarted(10000));
        QByteArray output;
        // Each read empties the pipe, so the pieces are gathered in one buffer; the awaited text
        // may be split between two reads.
        QTRY_VERIFY2_WITH_TIMEOUT((output += board.readAllStandardOutput()).contains("device.json"),
                                  board.readAllStandardError().constData(), 10000);
        // The program keeps its own time in another process, which the virtual clock cannot move,
        // so this client runs on real time. It holds no pairing, and the status call still has to
        // succeed.
        SteadyClock steady;
        DvbClient client(steady, steady);
        auto device = finish(client.connect(QUrl(QStringLiteral("http://%1:8087/device.json").arg(programAddress))));
        QVERIFY2(device->value, qPrintable(device->errorText()));
        QCOMPARE(device->value->host(), programAddress);
        QVERIFY(finish(client.txStatus(*device->value))->value);
        board.terminate();
        QVERIFY(board.waitForFinished(10000));
    }

    void programRefusesOtherAddresses()
    {
        QProcess board;
        // This address would mean every network interface; the program must exit with code 2
        // instead of serving there.
        board.start(QStringLiteral(TOLVEX_BOARD_SIM), {QStringLiteral("--address"), QStringLiteral("0.0.0.0")});
        QVERIFY(board.waitForFinished(10000));
        QCOMPARE(board.exitCode(), 2);
    }

private:
    // Members are destroyed in reverse order, so the clock, declared first, outlives everything
    // that uses it.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_sim;
    std::unique_ptr<DvbClient> m_client;
    std::unique_ptr<DvbDevice> m_device;
    DvbTxHeartbeats m_heartbeats;
};

// Runs the tests with a core application and its event loop but no display. The moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestBoardSim)
#include "tst_board_sim.moc"
