/*
 * Checks the perf chart from its arithmetic up to its pixels. The helper functions are tested one
 * by one: they turn a PerfChartData into a top value, coordinates, runs of drawable samples, the
 * sample nearest the pointer and the readout text. Ages and series values are separate lists
 * paired by index, and they may differ in length, which many of the cases here are about. The last
 * two tests put the pieces together, one with a shown widget under a moving pointer and one by
 * painting into an image and reading colours back.
 */
#include <taskmanager/perf_chart.h>

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <limits>

using namespace tolvex;

Q_DECLARE_METATYPE(QList<OptReal>)

namespace {

// The colour is fixed to red so that the painting test can find the series in the image.
ChartSeries line(QList<OptReal> values, bool stacked = false)
{
    ChartSeries s;
    s.label = QStringLiteral("s");
    s.color = Qt::red;
    s.values = std::move(values);
    s.stacked = stacked;
    return s;
}

PerfChartData chartOf(QList<double> ages, QList<ChartSeries> series)
{
    PerfChartData chart;
    chart.ages = std::move(ages);
    chart.series = std::move(series);
    return chart;
}

}  // namespace

class TestPerfChart : public QObject {
    Q_OBJECT

private slots:
    void top_data()
    {
        QTest::addColumn<QList<OptReal>>("values");
        QTest::addColumn<double>("minTop");  // 0: none
        QTest::addColumn<double>("top");
        QTest::newRow("all zero") << QList<OptReal>{0.0, 0.0} << 0.0 << 1.0;
        QTest::newRow("all absent") << QList<OptReal>{std::nullopt} << 0.0 << 1.0;
        // The top is a round figure of 1, 2 or 5 times a power of ten: 4.5 goes to 5 and 90 to
        // 100.
        QTest::newRow("4.5") << QList<OptReal>{1.0, 4.5} << 0.0 << 5.0;
        QTest::newRow("90") << QList<OptReal>{90.0} << 0.0 << 100.0;
        // A maximum that is itself a round figure goes on to the next one, so the curve stays
        // below the upper edge.
        QTest::newRow("100") << QList<OptReal>{100.0} << 0.0 << 200.0;
        QTest::newRow("minTop 100, up to 80") << QList<OptReal>{80.0} << 100.0 << 200.0;
        // The minimum is treated like a data value: 100 goes on to 200, however small the real
        // values are.
        QTest::newRow("minTop 100, up to 40") << QList<OptReal>{40.0} << 100.0 << 200.0;
        QTest::newRow("small") << QList<OptReal>{0.0012} << 0.0 << 0.002;
    }
    void top()
    {
        QFETCH(QList<OptReal>, values);
        QFETCH(double, minTop);
        QFETCH(double, top);
        // One age for each value, because a value without an age would be left out of the maximum.
        PerfChartData chart = chartOf(QList<double>(values.size(), 0.0), {line(values)});
        if (minTop > 0)
            chart.minTop = minTop;
        QVERIFY2(qFuzzyCompare(_top(chart), top), qPrintable(QString::number(_top(chart))));
    }

    // Near the largest double the rounded-up top stays a finite number, so
    // the scale reads a figure, never "Infinity".
    void topNearTheLargestReal_data()
    {
        QTest::addColumn<QList<OptReal>>("values");
        QTest::addColumn<bool>("stacked");
        const double largest = std::numeric_limits<double>::max();
        QTest::newRow("largest") << QList<OptReal>{largest} << false;
        QTest::newRow("a tenth of the largest") << QList<OptReal>{largest / 10} << false;
        QTest::newRow("stacked to the largest") << QList<OptReal>{largest / 2} << true;
    }
    void topNearTheLargestReal()
    {
        QFETCH(QList<OptReal>, values);
        QFETCH(bool, stacked);
        PerfChartData chart = chartOf({0}, {line(values, stacked)});
        // Two halves add up to the largest double, about 1.8e308. The next round figure, 2e308, is
        // beyond what a double holds, so plain rounding up would give infinity.
        if (stacked)
            chart.series.append(line(values, true));
        chart.unit = QStringLiteral("dB");
        const double top = _top(chart);
        QVERIFY2(std::isfinite(top), qPrintable(QString::number(top)));
        QVERIFY(top >= *values[0]);
        const QString label = _value(chart, top);
        QVERIFY2(!label.contains(QStringLiteral("Infinity")) && label.endsWith(QStringLiteral(" dB")), qPrintable(label));
        // A leading digit also rules out texts such as "inf" or "nan".
        QVERIFY(label.front().isDigit());
    }

    void topAddsStackedSeriesAndIgnoresValuesBeyondTheAges()
    {
        // 30 + 40 stacked is 70; the third value has no age and counts nowhere.
        const PerfChartData chart = chartOf({1, 0}, {line({30.0, 10.0, 500.0}, true), line({40.0, std::nullopt}, true)});
        // 70 goes up to 100. If the 500 counted, the top would have to be at least 500.
        QCOMPARE(_top(chart), 100.0);
        PerfChartData fixed = chart;
        fixed.top = 50;
        // A fixed top is taken as it is, even though the stacked data reach 70 and run past it.
        QCOMPARE(_top(fixed), 50.0);
    }

    void scaleLabel_data()
    {
        QTest::addColumn<double>("top");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("label");
        // Three significant digits whatever the size: two decimals for 5, one for 50 and none for
        // 200.
        QTest::newRow("5 %") << 5.0 << "%" << "5.00 %";
        QTest::newRow("50 %") << 50.0 << "%" << "50.0 %";
        QTest::newRow("200 %") << 200.0 << "%" << "200 %";
        QTest::newRow("no unit") << 1.0 << "" << "1.00";
    }
    void scaleLabel()
    {
        QFETCH(double, top);
        QFETCH(QString, unit);
        QFETCH(QString, label);
        PerfChartData chart;
        chart.unit = unit;
        QCOMPARE(_value(chart, top), label);
        chart.format = [](double) { return QStringLiteral("formatted"); };
        // A formatter supplies the whole label, so the unit is not added after its text.
        QCOMPARE(_value(chart, top), QStringLiteral("formatted"));
    }

    void coordinates_data()
    {
        QTest::addColumn<bool>("log");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("y");
        // Linear 0..100 over 110 pixels; log 1e-6..0.1 over 100 pixels.
        QTest::newRow("linear middle") << false << 50.0 << 55.0;
        QTest::newRow("linear above top") << false << 150.0 << 0.0;
        QTest::newRow("linear below floor") << false << -5.0 << 110.0;
        // Zero has no logarithm, so it is drawn at the floor.
        QTest::newRow("log zero at bottom") << true << 0.0 << 100.0;
        // From 1e-6 to 0.1 are five decades of 20 pixels each. 0.001 lies three decades up, and
        // 100 - 60 = 40.
        QTest::newRow("log 0.001 three fifths up") << true << 0.001 << 40.0;
        QTest::newRow("log top") << true << 0.1 << 0.0;
    }
    void coordinates()
    {
        QFETCH(bool, log);
        QFETCH(double, value);
        QFETCH(double, y);
        PerfChartData chart;
        double height = 110;
        double top = 100;
        if (log) {
            chart.logScale = true;
            chart.floor = 0.000001;
            height = 100;
            top = 0.1;
        }
        // Compared with an absolute tolerance, since the logarithm is inexact and some expected
        // values are 0.
        QVERIFY(std::fabs(_chartY(chart, value, top, height) - y) < 1e-9);
        // Age 0 is at the right edge and age 120 at the left, so age 30 lies 30 / 120 * 600 = 150
        // pixels in from the right, at 450.
        QCOMPARE(_chartX(0, 600), 600.0);
        QCOMPARE(_chartX(120, 600), 0.0);
        QCOMPARE(_chartX(30, 600), 450.0);
    }

    void runs()
    {
        const QList<double> ages{130, 100, 80, 60, 40, 20, 0};
        // The first is outside the window; a gap splits the rest; the list ends early.
        const QList<OptReal> values{1.0, 2.0, 3.0, std::nullopt, 5.0, std::nullopt};
        // Runs hold indexes, not values. Index 0 is older than 120, 3 and 5 are absent, and 6 has
        // an age but no value. A single sample such as 4 is still a run.
        const QList<QList<int>> expected{{1, 2}, {4}};
        QCOMPARE(_runs(ages, values), expected);
        QVERIFY(_runs(ages, {std::nullopt, std::nullopt}).isEmpty());
    }

    void nearestSample_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<int>("index");  // -1: none
        // Ages 60 and 30 on a 120-wide area: x 60 and 90.
        QTest::newRow("on the older") << 60.0 << 0;
        QTest::newRow("on the newer") << 90.0 << 1;
        QTest::newRow("halfway takes the older") << 75.0 << 0;
        QTest::newRow("just past halfway") << 75.5 << 1;
        QTest::newRow("far left") << 0.0 << 0;
        QTest::newRow("far right") << 120.0 << 1;
    }
    void nearestSample()
    {
        QFETCH(double, x);
        QFETCH(int, index);
        QCOMPARE(_nearestSample({60, 30}, x, 120), std::optional<int>(index));
        // Without samples, or with an area of no width, there is nothing to point at.
        QCOMPARE(_nearestSample({}, x, 120), std::nullopt);
        QCOMPARE(_nearestSample({60, 30}, x, 0), std::nullopt);
    }

    void readoutLeft_data()
    {
        QTest::addColumn<double>("sampleX");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("left");
        // The readout starts 10 to the right of the sample, but no nearer than 170 to the right
        // edge: 600 - 170 = 430. For a width of 150 that would be -20, so 0 is the lower limit.
        QTest::newRow("right of the sample") << 100.0 << 600.0 << 110.0;
        QTest::newRow("pushed in at the right") << 590.0 << 600.0 << 430.0;
        QTest::newRow("narrow area") << 100.0 << 150.0 << 0.0;
    }
    void readoutLeft()
    {
        QFETCH(double, sampleX);
        QFETCH(double, width);
        QFETCH(double, left);
        QCOMPARE(_readoutLeft(sampleX, width), left);
    }

    void readoutLines()
    {
        PerfChartData chart = chartOf({2.5, 0}, {line({12.5, 3.0}), line({std::nullopt}), line({})});
        chart.series[0].label = QStringLiteral("load");
        chart.series[1].label = QStringLiteral("gap");
        chart.unit = QStringLiteral("%");
        // The readout has its own one-decimal form and must not use the chart's formatter, which
        // would put "unused" into the lines.
        chart.format = [](double) { return QStringLiteral("unused"); };
        // An age of 2.5 is rounded up to 3. The absent value still gets a line, with a dash, while
        // the empty series gets none.
        QCOMPARE(_readoutLines(chart, 0),
                 (QStringList{QStringLiteral("3 s ago"), QStringLiteral("load: 12.5 %"), QStringLiteral("gap: \u2013")}));
        // The second series ends before index 1, so it has no line here: a missing entry differs
        // from an absent value.
        QCOMPARE(_readoutLines(chart, 1), (QStringList{QStringLiteral("0 s ago"), QStringLiteral("load: 3.0 %")}));
    }

    void pointerHoversAndLeaves()
    {
        PerfChartData chart = chartOf({60, 30}, {line({1.0, 2.0})});
        PerfChart widget(chart);
        widget.resize(240, 200);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QWidget *area = widget.drawingArea();
        // Positions are fractions of the drawing area, whose width need not be the widget's. The
        // middle is age 60, and three quarters across is age 30.
        QTest::mouseMove(area, QPoint(area->width() / 2, 50));
        QTRY_COMPARE(widget.hoverIndex(), std::optional<int>(0));
        QVERIFY(widget.readoutText().startsWith(QStringLiteral("60 s ago")));
        QTest::mouseMove(area, QPoint(area->width() * 3 / 4, 50));
        QTRY_COMPARE(widget.hoverIndex(), std::optional<int>(1));
        // New data keeps the hover; data too short for it leaves none shown.
        widget.setChartData(chartOf({61, 31}, {line({1.0, 2.0})}));
        // The hover is held as an index and not as an age, so it stays on 1 although the ages have
        // moved.
        QCOMPARE(widget.hoverIndex(), std::optional<int>(1));
        widget.setChartData(chartOf({0}, {line({1.0})}));
        QCOMPARE(widget.hoverIndex(), std::nullopt);
        QCOMPARE(widget.readoutText(), QString());
        // The two samples go back in first: with only one, the hover would be empty whether or not
        // the leave event worked.
        widget.setChartData(chart);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(area, &leave);
        QCOMPARE(widget.hoverIndex(), std::nullopt);
    }

    void isolatedValueIsADotAndThresholdsAboveTheTopAreNotDrawn()
    {
        PerfChartData chart = chartOf({120, 60, 0}, {line({std::nullopt, 50.0, std::nullopt})});
        // With the top fixed, the value 50 lies at y = 110 / 2 = 55, and its age of 60 at x = 240
        // / 2 = 120.
        chart.top = 100;
        chart.thresholds = {{150, Qt::blue}, {25, Qt::green}};
        QImage image(240, 110, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        _paintChart(painter, chart, 240, 110, std::nullopt, QColor(40, 40, 40), QColor(90, 90, 90));
        // Painting has to be finished before the pixels are read.
        painter.end();
        // A run of one sample has no line to draw, so without a dot this pixel would stay
        // background.
        QCOMPARE(QColor(image.pixel(120, 55)), QColor(Qt::red));
        // The 25 line is dashed: 4 on, 4 off from x = 0.
        const int y25 = int(_chartY(chart, 25, 100, 110));
        QVERIFY(QColor(image.pixel(2, y25)).green() > 150);
        QVERIFY(QColor(image.pixel(6, y25)).green() < 100);
        // Values above the top are placed at y = 0, so a threshold of 150 drawn in the same way
        // would colour this row blue. The grey frame colours stay below the limit.
        for (int x = 0; x < 240; ++x)
            QVERIFY(QColor(image.pixel(x, 0)).blue() < 150);
    }
};

QTEST_MAIN(TestPerfChart)
#include "tst_perf_chart.moc"
