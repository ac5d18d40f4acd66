/*
 * Checks when and how far playback should jump forward to catch up with a live stream, and which
 * player settings go with each buffer policy. Each row feeds a policy, a JSON cache state and a
 * position as text to liveChaseSkip and compares the optional skip. A second test pins the
 * policies' own numbers, on which the rows rest.
 */
#include <board/receive_buffer.h>

#include <QTest>

using namespace tolvex;

class TestReceiveBuffer : public QObject {
    Q_OBJECT

private slots:
    void chasesTheLiveEdge_data()
    {
        QTest::addColumn<QString>("buffer");  // "low", "normal", "repeater"
        QTest::addColumn<QString>("cacheState");
        QTest::addColumn<QString>("position");
        QTest::addColumn<double>("skip");  // -1 none
        const QString range = QStringLiteral(R"({"cache-duration": %1, "seekable-ranges": [{"start": 10.0, "end": 10.6}]})");
        // The low policy aims for 0.1 s of cache, so 0.5 held gives a skip of 0.4, which fits in
        // the 0.5 between 10.1 and the range's end.
        QTest::newRow("low: wanted skip") << "low" << range.arg(0.5) << "10.1" << 0.4;
        QTest::newRow("low: too little room") << "low" << range.arg(0.5) << "10.55" << -1.0;
        // The wanted skip is 1.5 - 0.1 = 1.4, but just 0.5 is left in the range; the skip stops
        // 0.02 short of its end.
        QTest::newRow("low: room limits") << "low" << range.arg(1.5) << "10.1" << 0.48;
        // A cache equal to the threshold of 0.35 is still within bounds; the skip needs more than
        // that.
        QTest::newRow("low: within bounds") << "low" << range.arg(0.35) << "10.1" << -1.0;
        QTest::newRow("normal: 0.9 within") << "normal" << range.arg(0.9) << "10.0" << -1.0;
        QTest::newRow("normal: 1.0 wants 0.75")
            << "normal" << QStringLiteral(R"({"cache-duration": 1.0, "seekable-ranges": [{"start": 0, "end": 9}]})")
            << "5" << 0.75;
        QTest::newRow("repeater: 5 within")
            << "repeater" << QStringLiteral(R"({"cache-duration": 5, "seekable-ranges": [{"start": 0, "end": 60}]})")
            << "1" << -1.0;
        // Above 5 s the repeater drops to 2.5 s rather than to the threshold: 6 - 2.5 = 3.5.
        QTest::newRow("repeater: back to 2.5")
            << "repeater" << QStringLiteral(R"({"cache-duration": 6, "seekable-ranges": [{"start": 0, "end": 60}]})")
            << "1" << 3.5;
        QTest::newRow("no ranges") << "low" << QStringLiteral(R"({"cache-duration": 2})") << "1" << -1.0;
        QTest::newRow("position not a number") << "low" << range.arg(0.5) << "n/a" << -1.0;
        QTest::newRow("not json") << "low" << QStringLiteral("{cache") << "10.1" << -1.0;
        QTest::newRow("not an object") << "low" << QStringLiteral("[1]") << "10.1" << -1.0;
        QTest::newRow("duration as text")
            << "low" << QStringLiteral(R"({"cache-duration": "2", "seekable-ranges": []})") << "10.1" << -1.0;
        // Unusable entries are passed over one by one, so the last range still counts.
        QTest::newRow("text range passed over")
            << "low"
            << QStringLiteral(R"({"cache-duration": 0.5, "seekable-ranges": [{"start": "10", "end": 11},
                                  7, {"start": 10.0, "end": 10.6}]})")
            << "10.1" << 0.4;
        QTest::newRow("position outside every range") << "low" << range.arg(0.5) << "11" << -1.0;
    }
    void chasesTheLiveEdge()
    {
        QFETCH(QString, buffer);
        QFETCH(QString, cacheState);
        QFETCH(QString, position);
        QFETCH(double, skip);
        const RepeaterReceiveBuffer repeater;
        // The cast gives both arms of the conditional one base type.
        const LiveReceiveBuffer &policy = buffer == QLatin1String("repeater") ? static_cast<const LiveReceiveBuffer &>(repeater)
            : DvbReceiveBuffer::forLowLatency(buffer == QLatin1String("low"));
        const auto result = liveChaseSkip(policy, cacheState, position);
        if (skip < 0) {
            QVERIFY2(!result, qPrintable(QString::number(result.value_or(0))));
        } else {
            QVERIFY(result);
            // Differences such as 10.6 - 10.1 are not exact in binary, hence the tolerance.
            QVERIFY2(qAbs(*result - skip) < 1e-9, qPrintable(QString::number(*result, 'g', 17)));
        }
    }

    void tellsThePlayer()
    {
        using Options = QList<std::pair<QString, QString>>;
        const auto options = [](const QString &wait) {
            return Options{{"cache-pause-initial", "no"}, {"cache-pause-wait", wait}};
        };
        QCOMPARE(DvbReceiveBuffer::forLowLatency(true).mpvOptions(), options("0.1"));
        QCOMPARE(DvbReceiveBuffer::forLowLatency(false).mpvOptions(), options("0.25"));
        QCOMPARE(RepeaterReceiveBuffer().mpvOptions(), options("0.5"));
        QCOMPARE(DvbReceiveBuffer::forLowLatency(true).hlsLiveStartIndex(), -3);
        QCOMPARE(RepeaterReceiveBuffer().hlsLiveStartIndex(), -1);
        QCOMPARE(DvbReceiveBuffer::forLowLatency(true).threshold(), 0.35);
        QCOMPARE(DvbReceiveBuffer::forLowLatency(false).target(), 0.25);
    }
};

QTEST_GUILESS_MAIN(TestReceiveBuffer)
#include "tst_receive_buffer.moc"
