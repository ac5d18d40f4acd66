/*
 * Checks conversions and sums that give an empty optional when the result does not fit the target
 * type, instead of overflowing. The cases sit on both sides of each limit, where a double can no
 * longer hold every integer. The duration tests do the same for seconds turned into finer units.
 */
#include "foundation/checked_number.h"

#include <QTest>

#include <limits>

using namespace tolvex;

// Lets QTest carry this type in a data column; it must come before the first use there.
Q_DECLARE_METATYPE(std::optional<qint64>)

class TestCheckedNumber : public QObject {
    Q_OBJECT

private slots:
    void roundedInt64_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<std::optional<qint64>>("expected");
        const double inf = std::numeric_limits<double>::infinity();
        // Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3.
        QTest::newRow("half away up") << 2.5 << std::optional<qint64>(3);
        QTest::newRow("half away down") << -2.5 << std::optional<qint64>(-3);
        QTest::newRow("gain 1e19") << 1e19 << std::optional<qint64>();
        // The largest qint64 is 2^63 - 1, which no double can hold; converted to double it becomes
        // 2^63. A check for "not above the maximum" would therefore let this value through.
        QTest::newRow("2^63 exactly") << 9223372036854775808.0 << std::optional<qint64>();
        QTest::newRow("-2^63 fits") << -9223372036854775808.0
                                    << std::optional<qint64>(std::numeric_limits<qint64>::min());
        // Just below 2^63 doubles are 1024 apart, so this is 2^63 - 1024.
        QTest::newRow("largest double below 2^63") << 9223372036854774784.0
                                                   << std::optional<qint64>(9223372036854774784LL);
        QTest::newRow("nan") << std::nan("") << std::optional<qint64>();
        QTest::newRow("infinity") << inf << std::optional<qint64>();
        QTest::newRow("-infinity") << -inf << std::optional<qint64>();
    }

    void roundedInt64()
    {
        QFETCH(double, value);
        QFETCH(std::optional<qint64>, expected);
        QCOMPARE(roundedInteger<qint64>(value), expected);
    }

    void smallerTypesKeepTheirOwnRange()
    {
        // The range is judged after rounding: 2147483647.4 rounds down and fits, while .5 rounds
        // up to 2147483648 and does not. In the same way -0.4 becomes 0 for quint16, but -0.5
        // becomes -1.
        QCOMPARE(roundedInteger<int>(2147483647.4), std::optional<int>(2147483647));
        QCOMPARE(roundedInteger<int>(2147483647.5), std::optional<int>());
        QCOMPARE(roundedInteger<quint16>(-0.4), std::optional<quint16>(0));
        QCOMPARE(roundedInteger<quint16>(-0.5), std::optional<quint16>());
        // Truncation goes towards zero; rounding would give -8.
        QCOMPARE(truncatedInteger<int>(-7.9), std::optional<int>(-7));
    }

    void durationsFromOutsideSeconds()
    {
        using std::chrono::milliseconds;
        using std::chrono::nanoseconds;
        // 1234.5 ms, rounded away from zero.
        QCOMPARE(durationFromSeconds<milliseconds>(1.2345), std::optional<milliseconds>(1235));
        QCOMPARE(durationFromSeconds<nanoseconds>(-2.0), std::optional<nanoseconds>(-2'000'000'000));
        // A board "tot_rem_s" of 1e10 or a "deadman_sec" of 1e18 is no real
        // time: absent, so no deadline lands in the past.
        QCOMPARE(durationFromSeconds<nanoseconds>(1e10), std::optional<nanoseconds>());
        QCOMPARE(durationFromSeconds<nanoseconds>(1e18), std::optional<nanoseconds>());
        // Already about 2^63 in seconds, so it cannot fit once multiplied by 1000.
        QCOMPARE(durationFromSeconds<milliseconds>(9223372036854775807.0),
                 std::optional<milliseconds>());
        QCOMPARE(durationFromSeconds<nanoseconds>(std::nan("")), std::optional<nanoseconds>());
        // The limit itself must still fit into nanoseconds, the finest unit used here.
        QVERIFY(durationFromSeconds<nanoseconds>(maxOutsideSeconds).has_value());
    }

    void integerArithmetic()
    {
        const qint64 max = std::numeric_limits<qint64>::max();
        QCOMPARE(checkedAdd(max - 1, 1), std::optional<std::int64_t>(max));
        QCOMPARE(checkedAdd(max, 1), std::optional<std::int64_t>());
        // The smallest factor that overflows: max / 90 drops the remainder, and one more 90 goes
        // past max.
        QCOMPARE(checkedMultiply(max / 90 + 1, 90), std::optional<std::int64_t>());
        QCOMPARE(checkedMultiply(-1000, 90), std::optional<std::int64_t>(-90000));
    }
};

QTEST_GUILESS_MAIN(TestCheckedNumber)
#include "tst_checked_number.moc"
