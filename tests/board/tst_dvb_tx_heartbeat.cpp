/*
 * Checks that a transmitting board gets a heartbeat every three seconds and that the warning
 * before its cut counts down correctly. The heartbeat tests send beats through ScriptedBeats,
 * which records them and leaves them pending until the test answers with success or an exception;
 * the callbacks then add to counters and lists in the test class. The warning tests feed board
 * figures and accepted beats into a DvbDeadmanWarning and read its deadline and tick times. Time
 * comes from a VirtualClock that moves when a test advances it, and init and cleanup rebuild the
 * state around each test row.
 */
#include <board/dvb_client.h>
#include <board/dvb_tx_heartbeat.h>

#include <foundation/completion.h>

#include <QTest>

#include <deque>

using namespace tolvex;
using namespace std::chrono_literals;

// The passedAfter column below carries this type through Qt's metatype system. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(std::optional<tolvex::Nanos>)

namespace {

// A board whose heartbeat answers the test gives one by one.
struct ScriptedBeats {
    // One beat in flight. The list and the suspended coroutine share it, so it stays valid while
    // either still needs it.
    struct Pending {
        Completion done;
        std::exception_ptr error;
    };
    // In sending order, so index 0 is the first beat. Entries stay after they are answered, which
    // lets the size serve as the count of beats sent.
    std::vector<std::shared_ptr<Pending>> sent;

    // The task runs up to its first wait as soon as it is called, so the beat is in the list
    // before the caller goes on.
    QCoro::Task<> send()
    {
        auto pending = std::make_shared<Pending>();
        sent.push_back(pending);
        co_await pending->done;
        if (pending->error)
            std::rethrow_exception(pending->error);
    }
    // Ends one beat, with success when no error is given. The tests check the outcome on the very
    // next line, so they rely on finish() resuming the waiting coroutine before it returns.
    void answer(int index, std::exception_ptr error = nullptr)
    {
        // Set before finish(), since the coroutine reads the error as soon as it resumes.
        sent[index]->error = error;
        sent[index]->done.finish();
    }
};

// The tests pass -1 for a timer without a remaining time: safety(10) has only a time-out deadline,
// safety(-1, 14, true, 15) only a dead-man's one.
DvbTxSafety safety(double totRemS, double deadmanRemS = -1, bool deadmanActive = false, qint64 deadmanSec = 15)
{
    DvbTxSafety s;
    s.totRemS = totRemS;
    s.deadmanRemS = deadmanRemS;
    s.deadmanActive = deadmanActive;
    s.deadmanSec = deadmanSec;
    return s;
}

// The status decides what a failure does: the tests expect 401 to stop the heartbeat, and 500 or
// even 200 to count as one more failed beat.
std::exception_ptr apiFailure(int status)
{
    return std::make_exception_ptr(DvbApiException(status, QStringLiteral("DVB board request failed."), false));
}

}  // namespace

class TestDvbTxHeartbeat : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        // Starts above zero, so that a time before the first reading, such as readAt - 1s, is
        // still positive.
        m_clock = std::make_unique<VirtualClock>(100s);
        m_board = std::make_unique<ScriptedBeats>();
        m_ticks.clear();
        m_failures.clear();
        m_unauthorized = 0;
    }
    void cleanup()
    {
        // The beats stop first, as they use the board and hold a reference to the clock, and both
        // go next.
        m_heartbeats.stopAll();
        m_board.reset();
        m_clock.reset();
    }

    // A second start under a running name changes nothing: one beat goes out at once, not two. The
    // next follow at 3 s and 6 s although none has been answered, so the interval does not wait
    // for answers.
    void startTwiceBeatsOnceThenEveryThreeSeconds()
    {
        m_heartbeats.start(QStringLiteral("board"), [this] { return heartbeat(); });
        m_heartbeats.start(QStringLiteral("board"), [this] { return heartbeat(); });
        QCOMPARE(m_board->sent.size(), size_t(1));
        m_clock->advance(2999ms);
        QCOMPARE(m_board->sent.size(), size_t(1));
        m_clock->advance(1ms);
        QCOMPARE(m_board->sent.size(), size_t(2));
        m_clock->advance(3s);
        QCOMPARE(m_board->sent.size(), size_t(3));
        QVERIFY(m_heartbeats.any());
        QVERIFY(m_heartbeats.current(QStringLiteral("board")));
        QVERIFY(!m_heartbeats.current(QStringLiteral("other")));
    }

    // Two beats are in flight, sent at 0 s and 3 s. The first 401 stops the run and is reported;
    // the second belongs to a stopped run and is dropped.
    void unauthorizedStopsAndReportsOnce()
    {
        m_heartbeats.start(QStringLiteral("board"), [this] { return heartbeat(); });
        // Keeps the heartbeat alive after it leaves the collection, so that its warning can still
        // be examined.
        auto running = m_heartbeats.current(QStringLiteral("board"));
        running->warning().observe(safety(20), m_clock->now());
        QVERIFY(running->warning().deadline());
        m_clock->advance(3s);
        m_board->answer(0, apiFailure(401));
        QCOMPARE(m_unauthorized, 1);
        QVERIFY(!m_heartbeats.current(QStringLiteral("board")));
        QVERIFY(!m_heartbeats.any());
        QVERIFY(!running->warning().deadline());
        m_board->answer(1, apiFailure(401));
        QCOMPARE(m_unauthorized, 1);
        // Long enough to show the ticks of the 20 s deadline, due 15 to 19 s after the start, if
        // the stop had not cleared it.
        m_clock->advance(30s);
        QCOMPARE(m_board->sent.size(), size_t(2));
        QVERIFY(m_ticks.isEmpty());
        QVERIFY(m_failures.isEmpty());
    }

    // The callback gets the number of failures in a row. Beats go out at 0, 3 and 6 s: two
    // failures give 1 and 2, the success resets the count, and the failed beat of 9 s gives 1
    // again. A time-out counts like an API error.
    void failuresAreCountedUntilASuccess()
    {
        m_heartbeats.start(QStringLiteral("board"), [this] { return heartbeat(); });
        m_clock->advance(6s);
        m_board->answer(0, apiFailure(500));
        m_board->answer(1, std::make_exception_ptr(HttpTimeout(HttpStep::Whole, QStringLiteral("late"))));
        m_board->answer(2);
        m_clock->advance(3s);
        m_board->answer(3, apiFailure(200));
        QCOMPARE(m_failures, (QList<int>{1, 2, 1}));
        QVERIFY(m_heartbeats.any());
    }

    // The restart sends a new beat while the first run's is still pending. The late failure of the
    // old beat must not count against the new run, while a 401 for the new beat still takes
    // effect.
    void answersForAnEarlierRunAreDropped()
    {
        auto beat = heartbeat();
        beat->start();
        beat->stop();
        beat->start();
        QCOMPARE(m_board->sent.size(), size_t(2));
        m_board->answer(0, apiFailure(500));
        QVERIFY(m_failures.isEmpty());
        m_board->answer(1, apiFailure(401));
        QCOMPARE(m_unauthorized, 1);
        QVERIFY(!beat->isRunning());
    }

    // The new deadline counts from when the beat was sent, not from its answer: 0 + 15 = 15 s,
    // although the answer came at 0.5 s. Counting from the answer would promise time the board may
    // not grant.
    void acceptedBeatsMoveTheDeadmanDeadline()
    {
        m_heartbeats.start(QStringLiteral("board"), [this] { return heartbeat(); });
        auto running = m_heartbeats.current(QStringLiteral("board"));
        const Nanos readAt = m_clock->now();
        running->warning().observe(safety(-1, 14, true, 15), readAt);
        QCOMPARE(running->warning().deadline(), std::optional<Nanos>(readAt + 14s));
        m_clock->advance(500ms);
        m_board->answer(0);  // sent at readAt, accepted now
        QCOMPARE(running->warning().deadline(), std::optional<Nanos>(readAt + 15s));
    }

    // The dead-man's deadline passing with no heartbeat accepted is the
    // board's cut, whether or not the board can say so; the time-out timer's
    // is not the warning's to tell.
    void deadmanPassedWithoutAcceptedBeat_data()
    {
        QTest::addColumn<QString>("then");
        // No value means that the callback must not run.
        QTest::addColumn<std::optional<Nanos>>("passedAfter");  // from the read
        QTest::newRow("silent") << "nothing" << std::optional<Nanos>(14s);
        // A beat sent at 3 s moves the deadline to 3 + 15 = 18 s. One sent at -1 s would give 14
        // s, which is the deadline already held.
        QTest::newRow("beat accepted") << "beat at 3 s" << std::optional<Nanos>(18s);
        QTest::newRow("older beat accepted late") << "beat from -1 s at 3 s" << std::optional<Nanos>(14s);
        QTest::newRow("cleared") << "clear" << std::optional<Nanos>();
        QTest::newRow("board off air") << "off air" << std::optional<Nanos>();
        QTest::newRow("time-out timer only") << "time-out only" << std::optional<Nanos>();
    }
    void deadmanPassedWithoutAcceptedBeat()
    {
        QFETCH(QString, then);
        QFETCH(std::optional<Nanos>, passedAfter);
        QList<std::pair<Nanos, Nanos>> passed;
        // The empty callback takes the ticks, which do not matter here; the last one is told of a
        // passed deadline.
        DvbDeadmanWarning warning(
            [this] { return m_clock->now(); }, [] {}, *m_clock,
            [this, &passed](Nanos span) { passed << std::pair(m_clock->now(), span); });
        const Nanos readAt = m_clock->now();
        warning.observe(then == "time-out only" ? safety(10) : safety(-1, 14, true, 15), readAt);
        if (then == "clear") {
            warning.clear();
        } else if (then == "off air") {
            warning.observe(std::nullopt, readAt + 1s);
        } else if (then.startsWith("beat")) {
            m_clock->advance(3s);
            warning.heartbeatAccepted(then == "beat at 3 s" ? readAt + 3s : readAt - 1s);
        }
        m_clock->advance(30s);
        if (!passedAfter) {
            QVERIFY(passed.isEmpty());
            return;
        }
        QCOMPARE(passed.size(), 1);
        QCOMPARE(passed.first().first, readAt + *passedAfter);
        // The span is the timer's full length of 15 s, not the 14 s that were left at the read.
        QCOMPARE(passed.first().second, Nanos(15s));
    }

    // The warning ticks when 5, 4, 3, 2 and 1 s are left; a deadline found
    // closer ticks at once.
    void deadmanTicks()
    {
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        // The 5 s mark is already past, so that tick comes at once. Those for 4, 3, 2 and 1 s
        // follow at 0.5, 1.5, 2.5 and 3.5 s.
        warning.observe(safety(4.5), t);
        m_clock->advance(10s);
        QCOMPARE(m_ticks, (QList<Nanos>{t, t + 500ms, t + 1500ms, t + 2500ms, t + 3500ms}));
    }

    // The first tick waits for the 5 s mark: 12.25 - 5 = 7.25 s after the read.
    void farDeadlineTicksFiveTimes()
    {
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        warning.observe(safety(12.25), t);
        m_clock->advance(20s);
        QCOMPARE(m_ticks, (QList<Nanos>{t + 7250ms, t + 8250ms, t + 9250ms, t + 10250ms, t + 11250ms}));
    }

    // The nearer deadline counts. The dead-man's 3 s comes first and ticks once at t, without
    // making up the marks already missed. The accepted beat moves that timer to t + 15 s, so the
    // time-out at t + 10 s takes over and gets a fresh count of five.
    void heartbeatHandsCountdownToTimeout()
    {
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        warning.observe(safety(10, 3, true, 15), t);
        QCOMPARE(m_ticks, QList<Nanos>{t});
        warning.heartbeatAccepted(t);
        QCOMPARE(warning.deadline(), std::optional<Nanos>(t + 10s));
        m_clock->advance(20s);
        QCOMPARE(m_ticks, (QList<Nanos>{t, t + 5s, t + 6s, t + 7s, t + 8s, t + 9s}));
    }

    // The tick for 2 s left has come at t + 1 s. Once the deadline moves from t + 3 s to t + 4 s,
    // 2 s are left again at t + 2 s, but that tick is not repeated; only the last one follows, at
    // t + 3 s.
    void smallMoveKeepsTheCount()
    {
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        warning.observe(safety(-1, 3, true, 4), t);  // ticks at t, t+1, t+2
        m_clock->advance(1s);
        QCOMPARE(m_ticks.size(), 2);
        warning.heartbeatAccepted(t);  // deadline t+4: one second later, count kept
        m_clock->advance(10s);
        QCOMPARE(m_ticks, (QList<Nanos>{t, t + 1s, t + 3s}));
    }

    void clearedWarningStaysQuiet_data()
    {
        QTest::addColumn<bool>("figures");
        QTest::newRow("status without figures") << false;
        QTest::newRow("clear") << true;
    }
    void clearedWarningStaysQuiet()
    {
        QFETCH(bool, figures);
        DvbDeadmanWarning warning = makeWarning();
        warning.observe(safety(8), m_clock->now());
        if (figures)
            warning.clear();
        else
            warning.observe(std::nullopt, m_clock->now());
        m_clock->advance(20s);
        QVERIFY(m_ticks.isEmpty());
        QVERIFY(!warning.deadline());
        QCOMPARE(warning.ticksLeft(), 5);
    }

    // Answers can arrive out of order. The beat sent at t + 2 s gives t + 17 s; the one sent at t
    // + 1 s would pull the deadline back to t + 16 s and is ignored.
    void olderAnswerLeavesTheDeadline()
    {
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        warning.observe(safety(-1, 10, true, 15), t);
        warning.heartbeatAccepted(t + 2s);
        const auto deadline = warning.deadline();
        QCOMPARE(deadline, std::optional<Nanos>(t + 17s));
        warning.heartbeatAccepted(t + 1s);
        QCOMPARE(warning.deadline(), deadline);
    }

    // The status, read at t + 1.5 s, would alone give t + 10.5 s. It was read before the beat's
    // acceptance at t + 2 s, so the beat decides: sent at t + 1 s, it gives t + 16 s.
    void boardFigureOlderThanAnAcceptedBeatUsesTheBeat()
    {
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        warning.observe(safety(-1, 10, true, 15), t);
        m_clock->advance(2s);
        warning.heartbeatAccepted(t + 1s);  // accepted at t+2
        warning.observe(safety(-1, 9, true, 15), t + 1500ms);
        QCOMPARE(warning.deadline(), std::optional<Nanos>(t + 16s));
    }

    void noDeadmanDeadlineWithoutAnActiveTimer_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<qint64>("deadmanSec");
        QTest::addColumn<double>("remaining");
        QTest::newRow("inactive") << false << qint64(15) << 3.0;
        QTest::newRow("zero seconds") << true << qint64(0) << 3.0;
        QTest::newRow("nothing left") << true << qint64(15) << 0.0;
    }
    void noDeadmanDeadlineWithoutAnActiveTimer()
    {
        QFETCH(bool, active);
        QFETCH(qint64, deadmanSec);
        QFETCH(double, remaining);
        DvbDeadmanWarning warning = makeWarning();
        warning.observe(safety(-1, remaining, active, deadmanSec), m_clock->now());
        QVERIFY(!warning.deadline());
        // With no dead-man's timer running, an accepted beat has nothing to extend and must not
        // create a deadline.
        warning.heartbeatAccepted(m_clock->now());
        QVERIFY(!warning.deadline());
        m_clock->advance(20s);
        QVERIFY(m_ticks.isEmpty());
    }

    // Figures no timer could hold read as absent: the warning still counts
    // down to the real cut, never to a deadline wrapped into the past.
    void outOfRangeFiguresStillWarn_data()
    {
        QTest::addColumn<QByteArray>("safety");
        QTest::addColumn<qint64>("cutAfterMs");  // from the status read; 0: no deadline
        QTest::addColumn<qint64>("cutAfterBeatMs");  // after a heartbeat sent 1 s later is accepted
        // A running timer with 10 s left, spliced into the rows below. It gives the first figure,
        // 10000 ms; the beat sent at 1 s gives the second, 1 + 15 = 16 s.
        const QByteArray active = R"("deadman_active":true,"deadman_rem_s":10)";
        QTest::newRow("tot_rem_s 1e10") << R"({"deadman_sec":15,)" + active + R"(,"tot_rem_s":1e10})"
                                        << qint64(10000) << qint64(16000);
        QTest::newRow("tot_rem_s 1e300") << R"({"deadman_sec":15,)" + active + R"(,"tot_rem_s":1e300})"
                                         << qint64(10000) << qint64(16000);
        QTest::newRow("deadman_sec 1e18 reads as 15") << R"({"deadman_sec":1e18,)" + active + "}" << qint64(10000)
                                                      << qint64(16000);
        QTest::newRow("deadman_sec -1e19 reads as 15") << R"({"deadman_sec":-1e19,)" + active + "}" << qint64(10000)
                                                       << qint64(16000);
        QTest::newRow("deadman_rem_s 1e19") << QByteArray(R"({"deadman_sec":15,"deadman_active":true,"deadman_rem_s":1e19})")
                                            << qint64(0) << qint64(0);
        // Only the time-out timer is usable here. A beat does not move it, so both figures are 7
        // s.
        QTest::newRow("time-out still counts") << QByteArray(R"({"deadman_sec":1e18,"deadman_active":true,"deadman_rem_s":1e19,"tot_rem_s":7})")
                                               << qint64(7000) << qint64(7000);
    }
    void outOfRangeFiguresStillWarn()
    {
        // Hides the safety() helper in this test, where the figures go through the JSON parser
        // instead.
        QFETCH(QByteArray, safety);
        QFETCH(qint64, cutAfterMs);
        QFETCH(qint64, cutAfterBeatMs);
        const DvbTxStatus status = DvbTxStatus::fromJson(Json::parse(R"({"on_air":true,"safety":)" + safety + "}"));
        DvbDeadmanWarning warning = makeWarning();
        const Nanos t = m_clock->now();
        warning.observe(status.safety, t);
        const auto expected = [t](qint64 ms) {
            return ms > 0 ? std::optional<Nanos>(t + std::chrono::milliseconds(ms)) : std::nullopt;
        };
        QCOMPARE(warning.deadline(), expected(cutAfterMs));
        m_clock->advance(1s);
        warning.heartbeatAccepted(t + 1s);
        QCOMPARE(warning.deadline(), expected(cutAfterBeatMs));
        m_clock->advance(60s);
        if (cutAfterBeatMs > 0) {
            const Nanos cut = t + std::chrono::milliseconds(cutAfterBeatMs);
            // No tick can come before the beat at 1 s: the earliest 5 s mark, in the 7 s row, is
            // at 2 s. So the full count of five is still due.
            QCOMPARE(m_ticks.size(), 5);
            QCOMPARE(m_ticks.constLast(), cut - 1s);
        } else {
            QVERIFY(m_ticks.isEmpty());
        }
    }

private:
    // The warning is built directly in the caller's variable, without a copy or a move. It has no
    // callback for a passed deadline.
    DvbDeadmanWarning makeWarning()
    {
        return DvbDeadmanWarning([this] { return m_clock->now(); }, [this] { m_ticks << m_clock->now(); },
                                 *m_clock);
    }
    // Makes a new heartbeat with its own warning, not yet started. The callbacks reach the board,
    // clock and lists through the test object, so these must outlast the run.
    std::shared_ptr<DvbTxHeartbeat> heartbeat()
    {
        return std::make_shared<DvbTxHeartbeat>(
            [this] { return m_board->send(); }, [this] { ++m_unauthorized; },
            [this](const std::exception &, int count) { m_failures << count; },
            std::make_unique<DvbDeadmanWarning>([this] { return m_clock->now(); },
                                                [this] { m_ticks << m_clock->now(); }, *m_clock),
            *m_clock);
    }

    // Declared before the heartbeats that refer to it, so it is destroyed after them.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<ScriptedBeats> m_board;
    DvbTxHeartbeats m_heartbeats;
    QList<Nanos> m_ticks;
    QList<int> m_failures;
    int m_unauthorized = 0;
};

QTEST_GUILESS_MAIN(TestDvbTxHeartbeat)
#include "tst_dvb_tx_heartbeat.moc"
