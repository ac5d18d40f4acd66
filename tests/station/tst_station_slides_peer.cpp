// Twenty camera-sized pictures become slides while a board transmission's
// heartbeat runs on the real clock: the pictures are prepared off the event
// loop, so every heartbeat still leaves about 3 s after the one before.

#include "messages_station.h"

#include "board/dvb_tx_heartbeat.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// A 6000 x 4000 photograph stand-in: a gradient with detail, as JPEG.
QByteArray largeJpeg()
{
    QImage image(6000, 4000, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 6000, 4000);
    gradient.setColorAt(0, QColor(0x20, 0x40, 0x90));
    gradient.setColorAt(1, QColor(0xd0, 0x80, 0x20));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QPen(Qt::white, 3));
    for (int x = 0; x < 6000; x += 37)
        painter.drawLine(x, 0, 6000 - x, 4000);
    painter.end();
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    return jpeg;
}

}  // namespace

class StationSlidesPeerTest : public QObject {
    Q_OBJECT
private slots:
    void heartbeatKeepsItsPeriodWhileSlidesLoad();
};

void StationSlidesPeerTest::heartbeatKeepsItsPeriodWhileSlidesLoad()
{
    MessagesStation station;
    station.start();
    const QByteArray photo = largeJpeg();
    QList<PickedFile> files;
    for (int i = 0; i < StationScreenState::slideLimit; ++i)
        files << PickedFile{QStringLiteral("photo%1.jpg").arg(i), photo};
    station.slides = files;

    SteadyClock steady;
    QList<qint64> beatsMs;
    QElapsedTimer elapsed;
    elapsed.start();
    auto heartbeat = std::make_shared<DvbTxHeartbeat>(
        [&]() -> QCoro::Task<> {
            beatsMs << elapsed.elapsed();
            co_return;
        },
        [] {}, [](const std::exception &, int) {},
        std::make_unique<DvbDeadmanWarning>([&] { return steady.now(); }, [] {}, steady), steady);
    heartbeat->start();

    auto loading = launch(station.state->pickSlides());
    QTRY_VERIFY_WITH_TIMEOUT(loading->done, 240000);
    // One more beat after the load, so its gap is measured too.
    const qsizetype beatsAtLoad = beatsMs.size();
    QTRY_VERIFY_WITH_TIMEOUT(beatsMs.size() > beatsAtLoad, 10000);
    heartbeat->stop();

    QVERIFY(!loading->error);
    QCOMPARE(station.state->media->slides().size(), StationScreenState::slideLimit);
    QCOMPARE(station.state->message.value_or(QString()), QString());
    QVERIFY2(beatsMs.size() >= 2, qPrintable(QStringLiteral("%1 beats").arg(beatsMs.size())));
    for (qsizetype i = 1; i < beatsMs.size(); ++i) {
        const qint64 gap = beatsMs[i] - beatsMs[i - 1];
        // A picture decoded on the event loop holds a beat back by a quarter
        // of a second or more; the margin leaves room for a busy machine.
        QVERIFY2(gap >= 2750 && gap <= 3250, qPrintable(QStringLiteral("beat %1 came %2 ms after the one before")
                                                            .arg(i)
                                                            .arg(gap)));
    }
}

QTEST_MAIN(StationSlidesPeerTest)
#include "tst_station_slides_peer.moc"
