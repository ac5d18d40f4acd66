// The task manager against boards gone hostile, each played by a loopback
// peer of its own (tests/support/hostile-board): whatever the board sends, the
// view stays under 150 MB resident and its event loop never stalls for more
// than 200 ms.

#include <taskmanager/board_task_manager.h>
#include <taskmanager/task_manager_views.h>

#include <fake_secure_store.h>
#include <loop_and_memory.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTest>

#include <optional>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QString peerAddress = QStringLiteral("127.0.31.7");
constexpr int runMs = 8000;
constexpr qint64 residentLimitKb = 150 * 1024;
constexpr qint64 stallLimitMs = 200;

}  // namespace

class TestTaskManagerHostile : public QObject {
    Q_OBJECT

private slots:
    void staysSmallAndResponsive_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("samples");  // the board's samples reach the view
        QTest::newRow("nested replies") << QStringLiteral("nested") << false;
        QTest::newRow("interim reply flood") << QStringLiteral("continue-flood") << false;
        QTest::newRow("endless reply body") << QStringLiteral("body-flood") << false;
        QTest::newRow("2,000 interfaces") << QStringLiteral("many-interfaces") << true;
        QTest::newRow("50 new names a sample") << QStringLiteral("new-names") << true;
        QTest::newRow("10,000 samples a second") << QStringLiteral("fast-samples") << true;
    }
    void staysSmallAndResponsive()
    {
        QFETCH(QString, mode);
        QFETCH(bool, samples);
        QProcess peer;
        const auto stop = qScopeGuard([&peer] {
            peer.kill();
            peer.waitForFinished(5000);
        });
        peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer.start(QStringLiteral(HOSTILE_BOARD), {peerAddress, QStringLiteral("0"), mode});
        QVERIFY(QTest::qWaitFor([&peer] { return peer.canReadLine() || peer.state() == QProcess::NotRunning; }, 20000));
        const QList<QByteArray> ready = peer.readLine().trimmed().split(' ');
        QCOMPARE(ready.value(0), QByteArray("ready"));
        const QString port = QString::fromLatin1(ready.value(1));

        SteadyClock clock;
        FakeSecureStore secrets;
        BoardTaskManagerServices services;
        services.timers = &clock;
        services.secrets = &secrets;
        const DvbDevice device = DvbDevice::forTaskManager(
            QStringLiteral("hostile"), QStringLiteral("Hostile"), peerAddress,
            QUrl(QStringLiteral("http://%1:%2/api/tx/").arg(peerAddress, port)));
        std::optional<StallMeter> meter;
        qint64 peakKb = -1;
        qsizetype held = 0;
        int status = -1;
        {
            BoardTaskManager view(device, [] {}, BoardTaskManager::Move(), services);
            view.resize(1200, 900);
            view.show();
            QVERIFY(QTest::qWaitForWindowExposed(&view));
            QTest::qWait(200);
            resetPeakResident();
            meter.emplace();
            auto *tabs = view.findChild<QTabWidget *>();
            QElapsedTimer running;
            running.start();
            // Each tab is drawn in turn while the board does its worst.
            while (running.elapsed() < runMs) {
                tabs->setCurrentIndex(int(running.elapsed() / 1000) % tabs->count());
                QTest::qWait(50);
            }
            peakKb = residentKb();
            // What the operator sees while the board keeps it up: the
            // processes under their tiles, nothing drawn over anything.
            tabs->setCurrentIndex(2);
            QTest::qWait(100);
            QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
            QVERIFY(view.grab().save(QStringLiteral(SCREENSHOT_DIR "/taskmanager-hostile-%1.png").arg(mode)));
            held = view.feed().value().samples().size();
            status = int(view.feed().value().status());
        }
        // Letting go of the board, too, happens without a stall.
        QTest::qWait(300);
        qInfo("%s: peak %lld kB resident, longest stall %lld ms", qPrintable(mode), peakKb, meter->longestMs());
        if (testing::boundsAreMeasurable) {
            QVERIFY2(peakKb > 0 && peakKb < residentLimitKb, qPrintable(QStringLiteral("%1 kB").arg(peakKb)));
            QVERIFY2(meter->longestMs() < stallLimitMs, qPrintable(QStringLiteral("%1 ms").arg(meter->longestMs())));
        }
        QVERIFY2((held > 0) == samples, qPrintable(QStringLiteral("%1 samples, status %2").arg(held).arg(status)));
    }
};

QTEST_MAIN(TestTaskManagerHostile)
#include "tst_task_manager_hostile.moc"
