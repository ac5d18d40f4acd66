/*
 * Checks number formatters against fixed texts, without any window or board. Qt Test first calls
 * formats_data, which runs every formatter while it fills the table, so a row already holds the
 * finished text beside the expected one. It then calls formats once per row to compare the two
 * strings.
 */
#include <taskmanager/task_manager_format.h>

#include <QTest>

using namespace tolvex;

class TestTaskManagerFormat : public QObject {
    Q_OBJECT

private slots:
    void formats_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const OptReal none;
        QTest::newRow("fmt default digits") << _fmt(12.345) << "12.3";
        QTest::newRow("fmt 100 and up loses decimals") << _fmt(435.25, 3, "MHz") << "435 MHz";
        // Whether decimals are dropped is settled before rounding: 99.96 is still below 100 and
        // keeps its decimal, whereas 100.4 further down loses it.
        QTest::newRow("fmt rounds up to 100.0") << _fmt(99.96) << "100.0";
        QTest::newRow("fmt negative with unit") << _fmt(-0.5, 1, "dB") << "-0.5 dB";
        QTest::newRow("fmt half away from zero") << _fmt(0.125, 2) << "0.13";
        QTest::newRow("fmt no minus zero") << _fmt(-0.04) << "0.0";
        QTest::newRow("fmt 100.4 percent") << _fmt(100.4, 1, "%") << "100 %";
        QTest::newRow("fmt 99.94 percent") << _fmt(99.94, 1, "%") << "99.9 %";
        QTest::newRow("fmt missing") << _fmt(none, 1, "%") << "\u2013";
        QTest::newRow("ber") << _ber(0.000123) << "1.2e-4";
        QTest::newRow("ber tenth") << _ber(0.1) << "1.0e-1";
        // To one decimal 9.96e-5 would read 10.0e-5, so the mantissa has to carry into the
        // exponent.
        QTest::newRow("ber carries") << _ber(0.0000996) << "1.0e-4";
        QTest::newRow("ber missing") << _ber(none) << "\u2013";
        QTest::newRow("count") << _count(53200) << "53,200";
        QTest::newRow("count million rounded") << _count(1234567.5) << "1,234,568";
        QTest::newRow("count small") << _count(999) << "999";
        QTest::newRow("count negative") << _count(-1234) << "-1,234";
        QTest::newRow("mb") << _mb(524288) << "512 MB";
        QTest::newRow("mb missing") << _mb(none) << "\u2013";
        QTest::newRow("uptime under a minute") << _uptime(59) << "0:00:59";
        QTest::newRow("uptime a day and more") << _uptime(93784) << "1d 2:03:04";
        // Rounding comes before the split into fields: 3599.5 becomes 3600 and gives a full hour,
        // not 0:59:60.
        QTest::newRow("uptime rounds") << _uptime(3599.5) << "1:00:00";
        QTest::newRow("uptime missing") << _uptime(none) << "\u2013";
    }
    void formats()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }
};

QTEST_MAIN(TestTaskManagerFormat)
#include "tst_task_manager_format.moc"
