/*
 * Checks the round trip of a latency stamp: a time in milliseconds is drawn as a row of cells into
 * a 1280 x 720 picture, read back from raw BGRA bytes, and turned into the delay between drawing
 * and reading. The stamp counts steps of 10 ms and wraps after 16,384 of them, so a value comes
 * round again every 163.84 s. Further tests cover the median over the latest readings, the length
 * of the player's buffer and the texts built from these figures. Times are passed in as arguments;
 * a virtual clock serves the test of how long the meter remembers.
 */
#include "foundation/clock.h"
#include "latency_stamp_drawing.h"
#include "transmit/latency_stamp.h"
#include "transmit/latency_stamp_code.h"

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// A programme frame with something besides the stamp in its top-right corner.
QImage programmeFrame()
{
    // Format_ARGB32 keeps a pixel as one 32-bit word, which on a little-endian machine lies in
    // memory as B, G, R, A.
    QImage frame(1280, 720, QImage::Format_ARGB32);
    frame.fill(QColor(40, 90, 160));
    QPainter painter(&frame);
    // Both blocks share columns with the stamp but not rows: they cover y 20 to 79 and 120 to 159,
    // while the stamp lies at 89 to 105.
    painter.fillRect(900, 20, 300, 60, QColor(230, 230, 230));
    painter.fillRect(1000, 120, 200, 40, QColor(120, 200, 200));  // pale teal: too much red for the marker
    return frame;
}

QByteArray stampedFrame(std::int64_t epochMs)
{
    QImage frame = programmeFrame();
    drawLatencyStamp(frame, epochMs);
    return bgraBytes(frame);
}

}  // namespace

class TestLatencyStamp : public QObject {
    Q_OBJECT

private slots:
    void nativeConfigPlacesTheStampBelowTheCallsign()
    {
        // The cells run from 1086 to 1086 + 184 = 1270, and a 10 pixel margin on either side makes
        // the whole stamp 1076 to 1280, flush with the right edge of the picture.
        const LatencyStampGeometry g = LatencyStampGeometry::forSize();
        QCOMPARE(g.height, 17);
        QCOMPARE(g.cellWidth, 10);
        QCOMPARE(g.cellsSpan, 184);
        QCOMPARE(g.top, 89);
        QCOMPARE(g.cellsLeft, 1086);
        QCOMPARE(g.left, 1076);

        const QVariantMap config = latencyStampNativeConfig();
        QCOMPARE(config.value("x"), QVariant(1076));
        QCOMPARE(config.value("y"), QVariant(89));
        QCOMPARE(config.value("width"), QVariant(204));
        QCOMPARE(config.value("height"), QVariant(17));
        QCOMPARE(config.value("cellWidth"), QVariant(10));
        QVariantList cells;
        // Offsets from the stamp's left edge: 19 edges bound 18 cells. 184 / 18 is not whole, so
        // the cells are 10 or 11 pixels wide; the third runs from 30 to 41. Stepping by cellWidth
        // alone would drift 4 pixels by the last edge.
        for (int edge : {10, 20, 30, 41, 51, 61, 71, 82, 92, 102, 112, 122, 133, 143, 153, 163, 174, 184, 194})
            cells << edge;
        QCOMPARE(config.value("cells").toList(), cells);
        // The exact count makes a key added to the config fail here until it gets a check of its
        // own.
        QCOMPARE(config.size(), 6);
    }

    void readsTheDrawnValue_data()
    {
        QTest::addColumn<qint64>("epochMs");
        // 12,345,670 ms is step 1,234,567; taking off 75 wraps of 16,384 leaves the value 5767.
        QTest::newRow("example") << qint64(12'345'670);
        QTest::newRow("all cells dark but the check") << qint64(0);
        // 163,839 ms is the last millisecond of step 16,383. One millisecond more would wrap to 0.
        QTest::newRow("largest value") << qint64(16'383 * 10 + 9);
        QTest::newRow("today") << qint64(1'781'000'123'456);
    }
    void readsTheDrawnValue()
    {
        QFETCH(qint64, epochMs);
        QCOMPARE(readLatencyStamp(stampedFrame(epochMs), 1280, 720),
                 std::optional<int>(int(latency_stamp::valueAt(epochMs))));
    }

    void readsTheLatencyInTenMillisecondSteps_data()
    {
        QTest::addColumn<qint64>("drawnAt");
        QTest::addColumn<qint64>("readAfter");
        QTest::addColumn<std::optional<std::int64_t>>("latency");
        // Both ends are cut to whole steps before subtracting. Here the reading falls at
        // 12,346,904 ms, step 1,234,690, which is 123 steps after the stamp.
        QTest::newRow("step boundary") << qint64(12'345'670) << qint64(1234) << std::optional<std::int64_t>(1230);
        // Same stamp value, but the reading at 12,346,911 ms is already in the next step, so the
        // difference is 124 steps.
        QTest::newRow("late in a step") << qint64(12'345'677) << qint64(1234) << std::optional<std::int64_t>(1240);
        // A full wrap cannot be seen in the value, so 164,840 ms reads as the 1000 ms left over.
        QTest::newRow("older than one wrap reads short")
            << qint64(12'345'670) << qint64(163'840 + 1000) << std::optional<std::int64_t>(1000);
        // The accepted range is 50 ms to 60 s with both ends included, as the next rows pin down.
        QTest::newRow("below 50 ms dropped") << qint64(12'345'670) << qint64(40) << std::optional<std::int64_t>();
        QTest::newRow("50 ms kept") << qint64(12'345'670) << qint64(50) << std::optional<std::int64_t>(50);
        QTest::newRow("60 s kept") << qint64(12'345'670) << qint64(60'000) << std::optional<std::int64_t>(60'000);
        QTest::newRow("above 60 s dropped") << qint64(12'345'670) << qint64(60'010) << std::optional<std::int64_t>();
    }
    void readsTheLatencyInTenMillisecondSteps()
    {
        QFETCH(qint64, drawnAt);
        QFETCH(qint64, readAfter);
        QFETCH(std::optional<std::int64_t>, latency);
        QCOMPARE(decodeLatencyStamp(stampedFrame(drawnAt), 1280, 720, drawnAt + readAfter), latency);
    }

    void deltaIsNeverNegative()
    {
        // The first argument is a stamp value, the second a time in ms. The difference is taken
        // modulo 16,384, so from the last step to step 0 is one step forward.
        QCOMPARE(latencyDeltaMs(16'383, 0), std::int64_t(10));
        QCOMPARE(latencyDeltaMs(0, 163'840), std::int64_t(0));
        // 49 ms is step 4, one behind the stamp's 5. That -1 becomes 16,383 steps, a huge delay
        // instead of a negative one; decodeLatencyStamp then drops it as above 60 s.
        QCOMPARE(latencyDeltaMs(5, 49), std::int64_t(163'830));
        QCOMPARE(latencyDeltaMs(0, 1'781'000'123'456), std::int64_t((178'100'012'345 % 16'384) * 10));
    }

    void framesWithoutAReadableStampGiveNone_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QImage black(1280, 720, QImage::Format_ARGB32);
        black.fill(Qt::black);
        QTest::newRow("all black") << bgraBytes(black) << 1280 << 720;
        QImage tiny(7, 7, QImage::Format_ARGB32);
        tiny.fill(Qt::cyan);
        QTest::newRow("7 x 7") << bgraBytes(tiny) << 7 << 7;
        // Four bytes short is one missing pixel, at the far end from the stamp. The size check has
        // to reject the buffer even though the stamp's own bytes are there.
        QTest::newRow("short buffer") << stampedFrame(12'345'670).chopped(4) << 1280 << 720;
        QTest::newRow("no stamp") << bgraBytes(programmeFrame()) << 1280 << 720;

        // Every cell flipped on its own: the check bits catch each one.
        for (int cell = 0; cell < latency_stamp::cellCount; ++cell) {
            // A fresh frame for each row, so that exactly one cell is wrong.
            QImage frame = programmeFrame();
            drawLatencyStamp(frame, 12'345'670);
            const QVariantMap config = latencyStampNativeConfig();
            const QVariantList edges = config.value("cells").toList();
            // The edges count from the stamp's left, hence the added x. Reading edges[cell + 1]
            // relies on the list having one entry more than there are cells.
            const int x = config.value("x").toInt() + edges[cell].toInt();
            const int width = edges[cell + 1].toInt() - edges[cell].toInt();
            // 5767 is the value of the 12,345,670 ms drawn above; the two have to change together,
            // or the repaint may leave a cell as it was.
            const bool lit = latency_stamp::cellLit(latency_stamp::codeFor(5767), cell);
            QPainter(&frame).fillRect(x, config.value("y").toInt(), width, config.value("height").toInt(),
                                      lit ? Qt::black : Qt::white);
            QTest::addRow("cell %d flipped", cell) << bgraBytes(frame) << 1280 << 720;
        }
    }
    void framesWithoutAReadableStampGiveNone()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, width);
        QFETCH(int, height);
        QCOMPARE(readLatencyStamp(frame, width, height), std::optional<int>());
    }

    void meterKeepsTheUpperMedianOfFive()
    {
        LatencyMeter meter;
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>());
        meter.add(300, 0);
        meter.add(100, 350);
        meter.add(200, 700);
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(200));
        // With an even count the upper of the two middle readings wins: 100, 200, 300, 400 gives
        // 300.
        meter.add(400, 1050);
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(300));
        meter.add(500, 1400);
        meter.add(600, 1750);  // drops the first 300
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(400));
        // Readings leave in order of arrival, not by size. Sorted, the five are 50, 200, 400, 500,
        // 600.
        meter.add(50, 2100);  // drops 100: 200, 400, 500, 600, 50
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(400));
        meter.reset();
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>());
    }

    // The station scans every 350 ms on its own clock; misses keep the old
    // median for 5 s after the last reading, then empty the meter.
    void meterForgetsReadingsFiveSecondsAfterTheLast()
    {
        VirtualClock clock(std::chrono::milliseconds(1'781'000'000'000));
        const auto nowMs = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count(); };
        LatencyMeter meter;
        meter.add(800, nowMs());
        const std::int64_t lastAt = nowMs();
        auto scan = clock.periodic(350ms, [&] { meter.add(std::nullopt, nowMs()); });
        // 14 scans of 350 ms fit exactly into 4900 ms, and the next one is due at 5250. The checks
        // at 5000 and 5001 ms therefore add their misses by hand.
        clock.advance(4900ms);
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(800));
        clock.advance(100ms);  // exactly 5 s: still kept
        QCOMPARE(nowMs() - lastAt, std::int64_t(5000));
        meter.add(std::nullopt, nowMs());
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(800));
        // The limit is exclusive: at 5001 ms a miss empties the meter.
        clock.advance(1ms);
        meter.add(std::nullopt, nowMs());
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>());
        // A new reading starts afresh.
        clock.advance(350ms);
        meter.add(900, nowMs());
        QCOMPARE(meter.medianMs(), std::optional<std::int64_t>(900));
    }

    void bufferIsTheSpanAheadOfThePosition()
    {
        QCOMPARE(latencyBufferMs(10s, 9500ms), std::optional<std::int64_t>(500));
        // With nothing buffered and no progress there is no figure at all, which differs from the
        // 0 given when the position has passed the buffer's end.
        QCOMPARE(latencyBufferMs(0s, 0s), std::optional<std::int64_t>());
        QCOMPARE(latencyBufferMs(10s, -1us), std::optional<std::int64_t>());
        QCOMPARE(latencyBufferMs(10s, 11s), std::optional<std::int64_t>(0));
        // Whole milliseconds, cut off and not rounded: 999 µs count as 0.
        QCOMPARE(latencyBufferMs(10'000'999us, 10s), std::optional<std::int64_t>(0));
    }

    void texts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("label") << latencyLabel(1234) << QStringLiteral("Δ 1.23s");
        QTest::newRow("label rounds half away") << latencyLabel(1235) << QStringLiteral("Δ 1.24s");
        QTest::newRow("label whole") << latencyLabel(60'000) << QStringLiteral("Δ 60.00s");
        // 1.25 is an exact tie, so this row tells rounding away from zero (1.3) from rounding to
        // even (1.2).
        QTest::newRow("video label") << latencyVideoLabel(1250) << QStringLiteral("RX latency 1.3s");
        QTest::newRow("video label small") << latencyVideoLabel(50) << QStringLiteral("RX latency 0.1s");
        QTest::newRow("readout alone") << latencyReadout(1500, std::nullopt, true) << QStringLiteral("Δ 1.50s");
        QTest::newRow("readout over the board")
            << latencyReadout(1500, 400, true) << QStringLiteral("Δ 1.50s · RF+Rpt 1.10s · Buf 0.40s");
        // The middle part is the delay less the buffer, held at zero: 1500 - 2000 shows as 0.00.
        // The flag picks its name.
        QTest::newRow("readout over the repeater")
            << latencyReadout(1500, 2000, false) << QStringLiteral("Δ 1.50s · Chain 0.00s · Buf 2.00s");
        // The buffer comes first here, while latencyReadout takes the delay first. The expected
        // platform=linux ties these rows to a Linux build.
        QTest::newRow("log line")
            << latencyLogLine(400, 1500, "dvbt", "dvbt-low-latency")
            << QStringLiteral("path=dvbt platform=linux profile=dvbt-low-latency delta_ms=1500 buf_ms=400 chain_ms=1100");
        QTest::newRow("log line without buffer")
            << latencyLogLine(std::nullopt, 900, "repeater-hls", "repeater-low-latency")
            << QStringLiteral("path=repeater-hls platform=linux profile=repeater-low-latency delta_ms=900 buf_ms=n/a chain_ms=n/a");
        QTest::newRow("log line, buffer beyond the delta")
            << latencyLogLine(2000, 1500, "dvbt-iq", "dvbt-normal")
            << QStringLiteral("path=dvbt-iq platform=linux profile=dvbt-normal delta_ms=1500 buf_ms=2000 chain_ms=0");
    }
    void texts()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }
};

// The tests fill images and draw no text, so a QCoreApplication is enough. The .moc include is
// needed because a Q_OBJECT class defined in a .cpp file gets its meta-object code that way.
QTEST_GUILESS_MAIN(TestLatencyStamp)
#include "tst_latency_stamp.moc"
