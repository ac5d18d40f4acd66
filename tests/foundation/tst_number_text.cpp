/*
 * Checks how doubles are turned into text and rounded to whole numbers. shortestText() and
 * realText() share one table, as they differ only in the ".0" that marks a whole number as real.
 * mhzText() and fixedText() have tables of their own, and roundHalfAway() is tested on the number
 * itself. Throughout, ties go away from zero and a result of zero carries no sign.
 */
#include "foundation/number_text.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace tolvex;

class TestNumberText : public QObject {
    Q_OBJECT

private slots:
    void shortest_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("shortest");
        QTest::addColumn<QString>("real");

        QTest::newRow("whole") << 3.0 << "3" << "3.0";
        QTest::newRow("whole four digits") << 1255.0 << "1255" << "1255.0";
        QTest::newRow("fraction") << 12.25 << "12.25" << "12.25";
        QTest::newRow("binary-inexact") << 0.1 << "0.1" << "0.1";
        // The sum is not the double nearest to 0.3, so it takes 17 digits to tell the two apart.
        QTest::newRow("sum keeps its digits") << 0.1 + 0.2 << "0.30000000000000004"
                                              << "0.30000000000000004";
        QTest::newRow("small plain") << 0.0001 << "0.0001" << "0.0001";
        // Plain notation runs from 1e-6 up to, but not including, 1e21; outside that range the
        // text has an exponent and realText() adds no ".0".
        QTest::newRow("smallest plain") << 0.000001 << "0.000001" << "0.000001";
        QTest::newRow("below plain") << 1e-7 << "1e-7" << "1e-7";
        QTest::newRow("exponent with fraction") << 1.5e-7 << "1.5e-7" << "1.5e-7";
        QTest::newRow("largest plain") << 1e20 << "100000000000000000000"
                                       << "100000000000000000000.0";
        QTest::newRow("large exponent") << 2.5e21 << "2.5e+21" << "2.5e+21";
        QTest::newRow("exactly 1e21") << 1e21 << "1e+21" << "1e+21";
        QTest::newRow("negative") << -1.7 << "-1.7" << "-1.7";
        QTest::newRow("zero") << 0.0 << "0" << "0.0";
        QTest::newRow("negative zero") << -0.0 << "0" << "0.0";
        QTest::newRow("mux rate") << 31668449.0 << "31668449" << "31668449.0";
        QTest::newRow("smallest subnormal") << 5e-324 << "5e-324" << "5e-324";
        // The 17 digits that identify the value are followed by zeros up to the decimal point, not
        // by the further digits of its exact binary value.
        QTest::newRow("plain with padding zeros") << 1.2345678901234568e20 << "123456789012345680000"
                                                  << "123456789012345680000.0";
        QTest::newRow("not a number") << std::nan("") << "NaN" << "NaN";
        QTest::newRow("infinity") << -std::numeric_limits<double>::infinity() << "-Infinity"
                                  << "-Infinity";
    }

    void shortest()
    {
        QFETCH(double, value);
        QFETCH(QString, shortest);
        QFETCH(QString, real);
        QCOMPARE(shortestText(value), shortest);
        QCOMPARE(realText(value), real);
        // Reading the text back must give the value again. NaN and the infinities are left out, as
        // NaN does not even equal itself.
        if (std::isfinite(value))
            QCOMPARE(shortestText(value).toDouble(), value);
    }

    void mhz_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 40.0 << "40";
        QTest::newRow("half") << 12.5 << "12.5";
        QTest::newRow("narrow band") << 1.7 << "1.7";
        QTest::newRow("band plan") << 1255.0 << "1255";
        // The digits after the point are not cut to a fixed number, so a step of 125 Hz stays
        // visible.
        QTest::newRow("fine tuning") << 437.000125 << "437.000125";
        QTest::newRow("negative zero") << -0.0 << "0";
    }

    void mhz()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(mhzText(value), text);
    }

    void fixed_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");

        // 0.125 is exact in binary and so a true tie, which goes up to 0.13.
        QTest::newRow("exact tie rounds up") << 0.125 << 2 << "0.13";
        QTest::newRow("tie to whole") << 2.5 << 0 << "3";
        QTest::newRow("printf would give even") << 0.5 << 0 << "1";
        QTest::newRow("negative tie away from zero") << -2.5 << 0 << "-3";
        // 1.005 is stored as about 1.00499999999999990, below the tie, so it goes down. The stored
        // value decides, not the decimal as written.
        QTest::newRow("binary below tie") << 1.005 << 2 << "1.00";
        // Scaling first would go wrong here: 0.15 * 10 gives exactly 1.5 in double and would round
        // to 0.2, though the stored 0.15 lies just under the tie.
        QTest::newRow("binary above tie") << 0.15 << 1 << "0.1";
        QTest::newRow("carry through nines") << 9.995 << 2 << "9.99";
        QTest::newRow("carry into new digit") << 99.96 << 1 << "100.0";
        QTest::newRow("pads decimals") << 437.0 << 3 << "437.000";
        QTest::newRow("three decimals seek") << 1.2345 << 3 << "1.234";
        // The sign is dropped only when all the digits left are zero; -0.0006 still rounds to
        // -0.001.
        QTest::newRow("no negative zero") << -0.0004 << 3 << "0.000";
        QTest::newRow("negative zero input") << -0.0 << 1 << "0.0";
        QTest::newRow("negative keeps sign") << -0.0006 << 3 << "-0.001";
        QTest::newRow("large") << 31668449.0 << 0 << "31668449";
    }

    void fixed()
    {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QString, text);
        QCOMPARE(fixedText(value, decimals), text);
    }

    void roundsWholeHalfAway_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("rounded");
        QTest::newRow("tie up") << 59269.5 << 59270.0;
        QTest::newRow("negative tie") << -0.5 << -1.0;
        // Adding 0.5 and taking the floor would fail here, as the sum rounds to 1.0 in double and
        // the result would be 1.
        QTest::newRow("below tie") << 0.49999999999999994 << 0.0;
        QTest::newRow("negative small") << -0.2 << 0.0;
    }

    void roundsWholeHalfAway()
    {
        QFETCH(double, value);
        QFETCH(double, rounded);
        const double result = roundHalfAway(value);
        QCOMPARE(result, rounded);
        // QCOMPARE takes -0.0 and 0.0 as equal, so the sign of a zero needs its own check; -0.2
        // must give a plain 0.
        QVERIFY(!std::signbit(result) || result != 0);
    }
};

QTEST_GUILESS_MAIN(TestNumberText)
#include "tst_number_text.moc"
