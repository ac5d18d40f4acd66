// The last-transmission panel: what it shows of a session, with the figures
// that point to a stream too large for the channel in amber, and its close,
// by the button or after 30 s on virtual time, running once.

#include "station/last_transmission_panel.h"

#include <QtTest>

#include <QLabel>
#include <QToolButton>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

// Checks the row texts and colours apart from the widget that closes itself. The table and
// whole-session tests pass a DvbTxSession through lastTransmissionView() and read the rows back by
// label or position, while the close test builds a LastTransmissionPanel on a VirtualClock and
// counts its close callback. They all start from the session built here and change only the
// members under test.
DvbTxSession session()
{
    DvbTxSession s;
    s.valid = true;
    s.durationS = 12.34;
    s.unkeyReason = QStringLiteral("stop");
    s.modulation = QStringLiteral("QPSK");
    s.fecRate = QStringLiteral("1/2");
    s.giStr = QStringLiteral("1/32");
    s.freqMhz = 1255.25;
    s.attenDb = -20;
    s.iqGainDb = 1.25;
    s.payloadAvgPct = 80.4;
    s.payloadMaxPct = 97;
    s.backlogMaxMs = 120;
    s.clipsPerS = 0;
    s.keyupMs = 250;
    return s;
}

QString valueOf(const LastTransmissionView &view, const QString &label)
{
    for (const LastTransmissionRow &row : view.rows)
        if (row.label == label)
            return row.value;
    return QStringLiteral("(no row)");
}

// A missing row gives false just like an uncoloured one, so false alone does not prove that the
// row is there; figures() compares the text first, which does.
bool amber(const LastTransmissionView &view, const QString &label)
{
    for (const LastTransmissionRow &row : view.rows)
        if (row.label == label)
            return row.color == lastTransmissionAmber;
    return false;
}

}  // namespace

class LastTransmissionPanelTest : public QObject {
    Q_OBJECT
private slots:
    void figures_data();
    void figures();
    void wholeSession();
    void closesOnce_data();
    void closesOnce();
};

void LastTransmissionPanelTest::figures_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("isAmber");
    QTest::addColumn<bool>("warning");

    // A negative peak removes the row altogether; figures() makes the average negative as well for
    // this case.
    QTest::newRow("no payload figures") << "payload" << -1.0 << "Payload" << "(no row)" << false << false;
    QTest::newRow("payload peak 100") << "payload" << 100.0 << "Payload" << "80 % avg / 100 % max" << false << false;
    // The limit is strict: exactly 100 stays plain and 100.5 turns amber, though it is shown
    // rounded up to 101.
    QTest::newRow("payload peak 100.5") << "payload" << 100.5 << "Payload" << "80 % avg / 101 % max" << true << true;
    QTest::newRow("queue 300") << "queue" << 300.0 << "Queue peak" << "300 ms" << false << false;
    QTest::newRow("queue 301") << "queue" << 301.0 << "Queue peak" << "301 ms" << true << true;
    // The format follows the unrounded value: 9.96 is below 10 and keeps a decimal, which rounds
    // to "10.0", while 10 itself is shown without one.
    QTest::newRow("clips 9.96") << "clips" << 9.96 << "Clips" << "10.0 per second" << false << false;
    QTest::newRow("clips 10") << "clips" << 10.0 << "Clips" << "10 per second" << false << false;
    // An unknown key-up time keeps its row with a dash, unlike the payload row, and 0 counts as a
    // real measurement.
    QTest::newRow("key-up -1") << "keyup" << -1.0 << "Key-up" << "-" << false << false;
    QTest::newRow("key-up 0") << "keyup" << 0.0 << "Key-up" << "0 ms" << false << false;
}

void LastTransmissionPanelTest::figures()
{
    QFETCH(QString, member);
    QFETCH(double, value);
    QFETCH(QString, label);
    QFETCH(QString, shown);
    QFETCH(bool, isAmber);
    QFETCH(bool, warning);
    DvbTxSession s = session();
    if (member == "payload") {
        s.payloadMaxPct = value;
        if (value < 0)
            s.payloadAvgPct = -1;
    } else if (member == "queue") {
        s.backlogMaxMs = value;
    } else if (member == "clips") {
        s.clipsPerS = value;
    } else {
        s.keyupMs = value;
    }
    const LastTransmissionView view = lastTransmissionView(s);
    QCOMPARE(valueOf(view, label), shown);
    QCOMPARE(amber(view, label), isAmber);
    QCOMPARE(view.tooHigh, warning);
}

void LastTransmissionPanelTest::wholeSession()
{
    DvbTxSession s = session();
    s.unkeyReason.clear();
    s.underruns = 2;
    const LastTransmissionView view = lastTransmissionView(s);
    QStringList lines;
    for (const LastTransmissionRow &row : view.rows)
        lines << row.label + ": " + row.value;
    // Comparing the whole list fixes the order of the rows too, which the indexes below depend on.
    // The cleared reason has to read "unknown".
    QCOMPARE(lines, (QStringList{"Duration: 12.3 s, ended by: unknown", "Mode: QPSK 1/2, GI 1/32, 1255.250 MHz",
                                 "Drive: -20.0 dB atten, IQ gain 1.3 dB", "Payload: 80 % avg / 97 % max",
                                 "Queue peak: 120 ms", "Underruns: 2", "Queue drops: 0", "Clips: 0.0 per second",
                                 "Key-up: 250 ms"}));
    // Row 5 is "Underruns: 2" and row 6 is "Queue drops: 0": the count above zero is coloured, the
    // zero is not.
    QVERIFY(view.rows[5].color.has_value());
    QVERIFY(!view.rows[6].color.has_value());
}

void LastTransmissionPanelTest::closesOnce_data()
{
    QTest::addColumn<bool>("byButton");
    QTest::newRow("close button") << true;
    QTest::newRow("after 30 s") << false;
}

void LastTransmissionPanelTest::closesOnce()
{
    QFETCH(bool, byButton);
    // The clock and the counter are declared before the panel, so they outlive it.
    VirtualClock clock;
    int closes = 0;
    LastTransmissionPanel panel(session(), [&closes] { ++closes; }, clock);
    clock.advance(60s);
    QCOMPARE(closes, 0);  // the timer starts when the panel is first shown
    panel.show();
    QVERIFY(panel.timerRunning());
    if (byButton) {
        auto *close = panel.findChild<QToolButton *>(QStringLiteral("last-transmission-close"));
        QVERIFY(close);
        QCOMPARE(close->toolTip(), QStringLiteral("Close"));
        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(closes, 1);
        QVERIFY(!panel.timerRunning());
    } else {
        // 29 s and then 1 s pin the close to the full 30 s after show().
        clock.advance(29s);
        QCOMPARE(closes, 0);
        clock.advance(1s);
        QCOMPARE(closes, 1);
    }
    // Neither a further minute nor a direct closePanel() may run the callback a second time,
    // whichever way the panel was closed.
    clock.advance(60s);
    panel.closePanel();
    QCOMPARE(closes, 1);
}

QTEST_MAIN(LastTransmissionPanelTest)
#include "tst_station_transmit_panel.moc"
