/*
 * Checks two timing helpers with made-up inputs, so no test waits for real time to pass. The retry
 * half feeds attempt numbers into a default RetryPolicy and compares the returned delays. The
 * stall half passes its own clock readings to StallWatchdog::sample, which remembers a value and
 * the moment it was noted, so each test samples in rising time order.
 */
#include "foundation/errors.h"
#include "foundation/retry_policy.h"
#include "foundation/stall_watchdog.h"

#include <QTest>

#include <vector>

using namespace tolvex;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::chrono::seconds)

class TestRetryAndStall : public QObject {
    Q_OBJECT

private slots:
    // The delay is 2^attempt seconds until it reaches 16 s at attempt 4. The last three rows pin
    // that cap, including an attempt number for which plain doubling would overflow.
    void retryDelay_data()
    {
        QTest::addColumn<qint64>("attempt");
        QTest::addColumn<std::chrono::seconds>("delay");

        QTest::newRow("first") << qint64(0) << 1s;
        QTest::newRow("second") << qint64(1) << 2s;
        QTest::newRow("third") << qint64(2) << 4s;
        QTest::newRow("fourth") << qint64(3) << 8s;
        QTest::newRow("fifth") << qint64(4) << 16s;
        QTest::newRow("sixth stays") << qint64(5) << 16s;
        QTest::newRow("hundredth") << qint64(100) << 16s;
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << 16s;
    }

    void retryDelay()
    {
        QFETCH(qint64, attempt);
        QFETCH(std::chrono::seconds, delay);
        QVERIFY(RetryPolicy().delay(attempt) == delay);
    }

    void retryRefusesNegativeAttempt()
    {
        try {
            RetryPolicy().delay(-1);
            QFAIL("no error");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.argumentName(), QStringLiteral("attempt"));
        }
    }

    // Samples once a second from t = 0 and returns the seconds at which a
    // stall was reported.
    static std::vector<int> reports(StallWatchdog &watchdog, int seconds,
                                    const std::function<QVariant(int)> &valueAt)
    {
        std::vector<int> reported;
        // Both ends are included, so 40 seconds means 41 samples.
        for (int t = 0; t <= seconds; ++t) {
            if (watchdog.sample(std::chrono::seconds(t), true, valueAt(t)))
                reported.push_back(t);
        }
        return reported;
    }

    void changingValueNeverReports()
    {
        StallWatchdog watchdog;
        QVERIFY(reports(watchdog, 60, [](int t) { return QVariant(t * 0.25); }).empty());
    }

    void unchangedValueReportsEveryTenSecondsAfterMore()
    {
        StallWatchdog watchdog;
        // Noted at 0; reported at 11 (more than 10 s), then 22, 33, ...
        const auto reported = reports(watchdog, 40, [](int) { return QVariant(12.5); });
        QVERIFY(reported == std::vector<int>({11, 22, 33}));
    }

    void exactlyTenSecondsIsNotAStall()
    {
        StallWatchdog watchdog;
        QVERIFY(!watchdog.sample(100s, true, 7));
        QVERIFY(!watchdog.sample(110s, true, 7));
        // At 10.5 s after the value was noted this is a stall. The report restarts the count, so
        // the sample at 111 s is only 0.5 s on.
        QVERIFY(watchdog.sample(110'500ms, true, 7));
        QVERIFY(!watchdog.sample(111s, true, 7));
    }

    void inactiveSampleForgets()
    {
        StallWatchdog watchdog;
        QVERIFY(!watchdog.sample(0s, true, "frame"));
        QVERIFY(!watchdog.sample(5s, false, "frame"));
        QVERIFY(!watchdog.value().isValid());
        QVERIFY(!watchdog.since());
        // Watching starts afresh at 6 s, so 15.5 s is not yet a stall.
        QVERIFY(!watchdog.sample(6s, true, "frame"));
        // This is 9.5 s after the restart at 6 s. Counted from 0 s or 5 s it would be 15.5 s or
        // 10.5 s and would report.
        QVERIFY(!watchdog.sample(15'500ms, true, "frame"));
        QVERIFY(watchdog.sample(16'500ms, true, "frame"));
    }

    void noValueIsWatchedLikeAnyOther()
    {
        StallWatchdog watchdog;
        QVERIFY(!watchdog.sample(0s, true, QVariant()));
        // An invalid QVariant is a legal value here, so since(), not value(), shows whether
        // watching has begun.
        QVERIFY(watchdog.since() == Nanos(0s));
        QVERIFY(watchdog.sample(11s, true, QVariant()));
        watchdog.reset();
        QVERIFY(!watchdog.since());
    }
};

QTEST_GUILESS_MAIN(TestRetryAndStall)
#include "tst_retry_and_stall.moc"
