// The last-transmission panel on a real display, as the operator sees it
// after a transmission whose stream did not fit the channel.

#include "app_entry.h"
#include "station/last_transmission_panel.h"

#include <QtTest>

#include <QDir>

using namespace tolvex;

class LastTransmissionPanelX11Test : public QObject {
    Q_OBJECT
private slots:
    // The program's own theme, as its entry applies it to the application.
    void initTestCase() { applyStationThemeToApplication(); }
    void screenshot();
};

void LastTransmissionPanelX11Test::screenshot()
{
    DvbTxSession s;
    s.valid = true;
    s.durationS = 47.8;
    s.unkeyReason = QStringLiteral("stop");
    s.modulation = QStringLiteral("QPSK");
    s.fecRate = QStringLiteral("2/3");
    s.giStr = QStringLiteral("1/8");
    s.freqMhz = 1255;
    s.attenDb = -12;
    s.iqGainDb = 0;
    s.payloadAvgPct = 96.2;
    s.payloadMaxPct = 112.6;
    s.backlogMaxMs = 420;
    s.underruns = 3;
    s.ringDrops = 0;
    s.clipsPerS = 9.96;
    s.keyupMs = 185;
    VirtualClock clock;
    LastTransmissionPanel panel(s, [] {}, clock);
    panel.adjustSize();
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QVERIFY(panel.width() <= 340);
    QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
    QVERIFY(panel.grab().save(QDir(QStringLiteral(SCREENSHOT_DIR)).filePath("last-transmission-panel.png")));
    QVERIFY(panel.findChild<QWidget *>(QStringLiteral("last-transmission-warning")));
}

QTEST_MAIN(LastTransmissionPanelX11Test)
#include "tst_station_transmit_panel_x11.moc"
