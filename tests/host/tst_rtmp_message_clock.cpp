#include "rtmp_publish_session.h"

#include <QtTest>

using namespace tolvex;

// Encoder times (ms) in the order the session sends them; -1 in the stamps
// marks a message that goes unsent.
class RtmpMessageClockTest : public QObject {
    Q_OBJECT
private slots:
    void stampsNeverRepeatOrGoBack_data()
    {
        QTest::addColumn<QList<qint64>>("times");
        QTest::addColumn<QList<qint64>>("stamps");
        // The picture of the first mixer frame leaves first; the AAC
        // encoder's priming frame is stamped a frame of samples before it.
        QTest::newRow("picture first") << QList<qint64>{5000, 4979, 5000, 5021, 5033}
                                       << QList<qint64>{0, -1, 0, 21, 33};
        QTest::newRow("priming only a millisecond off") << QList<qint64>{5000, 4980, 5001, 5022}
                                                        << QList<qint64>{0, -1, 1, 22};
        QTest::newRow("sound first") << QList<qint64>{4979, 5000, 5000, 5021, 5033}
                                     << QList<qint64>{0, 21, 21, 42, 54};
    }

    void stampsNeverRepeatOrGoBack()
    {
        QFETCH(QList<qint64>, times);
        QFETCH(QList<qint64>, stamps);
        RtmpMessageClock clock;
        QList<qint64> seen;
        for (const qint64 time : times)
            seen << clock.stamp(time).value_or(-1);
        QCOMPARE(seen, stamps);
    }
};

QTEST_APPLESS_MAIN(RtmpMessageClockTest)
#include "tst_rtmp_message_clock.moc"
