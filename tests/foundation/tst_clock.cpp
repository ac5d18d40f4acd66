/*
 * Checks the two clocks behind the timers. VirtualClock moves only when advance() is called and
 * runs the callbacks that fall due inside that call, so its tests need no waiting. SteadyClock
 * runs on real time and needs the event loop. With both, a timer lives only as long as the handle
 * returned for it, which is why the tests keep handles they never use.
 */
#include "foundation/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <vector>

using namespace tolvex;
using namespace std::chrono_literals;

class TestClock : public QObject {
    Q_OBJECT

private slots:
    void firesDueTimersInOrderAtTheirDueTime()
    {
        // Starts at 100 ms to show that delays count from now: the timers fall due at 200, 200,
        // 400 and 1100 ms.
        VirtualClock clock(100ms);
        std::vector<std::pair<int, Nanos>> fired;
        auto late = clock.singleShot(300ms, [&] { fired.emplace_back(3, clock.now()); });
        auto early = clock.singleShot(100ms, [&] { fired.emplace_back(1, clock.now()); });
        auto sameTimeLater = clock.singleShot(100ms, [&] { fired.emplace_back(2, clock.now()); });
        auto beyond = clock.singleShot(1s, [&] { fired.emplace_back(4, clock.now()); });

        // Moves to 350 ms, yet both callbacks read 200 ms, their due time. Timers due together run
        // in the order they were started.
        clock.advance(250ms);
        QCOMPARE(fired.size(), std::size_t(2));
        // Lands on exactly 400 ms, and a timer due at that moment fires.
        clock.advance(50ms);

        const std::vector<std::pair<int, Nanos>> expected{{1, 200ms}, {2, 200ms}, {3, 400ms}};
        QVERIFY(fired == expected);
        QCOMPARE(clock.now(), Nanos(400ms));
        QVERIFY(beyond->isActive());
        QVERIFY(!early->isActive());
    }

    void periodicRepeatsAndStopsWhenCancelledFromItsCallback()
    {
        VirtualClock clock;
        std::vector<Nanos> ticks;
        std::unique_ptr<Timer> timer;
        timer = clock.periodic(1s, [&] {
            ticks.push_back(clock.now());
            // The callback cancels the timer that is running it. The remaining seven seconds of
            // the advance must then bring no more ticks.
            if (ticks.size() == 3)
                timer->cancel();
        });
        clock.advance(10s);
        QVERIFY((ticks == std::vector<Nanos>{1s, 2s, 3s}));
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void timersStartedWhileFiringRunWithinTheSameAdvance()
    {
        VirtualClock clock;
        std::vector<Nanos> fired;
        // Declared outside the callback, because a handle local to it would be destroyed on return
        // and cancel the new timer.
        std::unique_ptr<Timer> second;
        auto first = clock.singleShot(1s, [&] {
            second = clock.singleShot(500ms, [&] { fired.push_back(clock.now()); });
        });
        clock.advance(2s);
        // The second delay counts from the time inside the callback, 1 s, and not from the end of
        // the advance at 2 s.
        QVERIFY((fired == std::vector<Nanos>{1500ms}));
    }

    void destroyingATimerCancelsIt()
    {
        VirtualClock clock;
        int count = 0;
        {
            auto timer = clock.singleShot(1s, [&] { ++count; });
        }
        clock.advance(2s);
        QCOMPARE(count, 0);
        QCOMPARE(clock.pendingTimers(), 0);
    }

    void steadyClockTimerFiresOnTheEventLoop()
    {
        SteadyClock clock;
        // Read before the timer starts, so the time measured below includes the whole delay. The
        // 5000 ms limit only leaves room for a busy machine.
        const Nanos start = clock.now();
        bool fired = false;
        auto timer = clock.singleShot(20ms, [&] { fired = true; });
        QTRY_VERIFY_WITH_TIMEOUT(fired, 5000);
        QVERIFY(clock.now() - start >= 20ms);
        QVERIFY(!timer->isActive());
    }
};

QTEST_GUILESS_MAIN(TestClock)
#include "tst_clock.moc"
