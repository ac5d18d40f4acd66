// The station screen's view model and layout as tables: texts, colours and
// borders from a snapshot of the state, and the arrangement from a size;
// and the safety texts in the slots the arrangement gives them.

#include "station/station_layout.h"
#include "station/station_theme.h"
#include "station/station_view_model.h"
#include "station/station_widgets.h"

#include <QtTest>

using namespace tolvex;
namespace c = tolvex::station_colors;

// Feeds hand-built StationSnapshot values to stationView(), transmitDetails() and merSlot(), and
// window sizes to planLayout() and its helpers, then compares the texts, colours and rectangles
// that come back. The two halves meet in safetyTextsFitTheirSlots(), which puts the view's texts
// into the plan's rectangles by way of a StatusSlot widget. The tests share no state: each builds
// its own input, and a method whose name ends in _data fills the table for the method it is named
// after. The declarations here let the two types travel as table columns.
Q_DECLARE_METATYPE(StationLayoutMode)
Q_DECLARE_METATYPE(std::optional<QSize>)

namespace {

// A DVB station that is streaming with the given safety figures; everything else keeps the
// snapshot's defaults.
StationSnapshot dvbOnAir(DvbTxSafety safety)
{
    StationSnapshot s;
    s.dvbMode = true;
    s.ptt = Connection::streaming;
    s.txSafety = safety;
    return s;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared and calls the matching _data slot
// before each test, so a test and its table have to be renamed together.
class StationViewTest : public QObject {
    Q_OBJECT
private slots:
    void boardLinkAndTimeLeft_data();
    void boardLinkAndTimeLeft();
    void merMargin_data();
    void merMargin();
    void flatSparklineRunsAcrossTheMiddle();
    void iqReceptionShowsNoSignalSummary();
    void toastPrecedence_data();
    void toastPrecedence();
    void badgeAndTransmitWord_data();
    void badgeAndTransmitWord();
    void repeaterShowsOnlyTheTransmitSlot();
    void startingUntilThePublisherConnects_data();
    void startingUntilThePublisherConnects();
    void sideBySideSlotsStandTwoToARow();
    void safetyTextsFitTheirSlots_data();
    void safetyTextsFitTheirSlots();
    void openingSize_data();
    void openingSize();

    void layoutMode_data();
    void layoutMode();
    void stripWithoutDetailsCentresTheTransmitSlot();
    void stackedScrollsBelowItsMinimumHeight();
    void piecesStayInsideTheContent_data();
    void piecesStayInsideTheContent();
    void pipSize_data();
    void pipSize();
    void columns_data();
    void columns();
};

void StationViewTest::boardLinkAndTimeLeft_data()
{
    QTest::addColumn<double>("deadmanRem");
    QTest::addColumn<double>("totRem");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("border");

    // Remaining seconds are rounded up, so 7.2 s reads as 8 s. A lost link takes over the slot
    // that otherwise shows the time left, even though 100 s of that are still to run.
    QTest::newRow("link lost at 7.2 s") << 7.2 << 100.0 << "Board link" << "Lost: stops in 8 s" << c::red << true
                                        << true;
    QTest::newRow("8.0 s is not lost") << 8.0 << 100.0 << "TX time left" << "1:40" << c::lighterWhite << false
                                       << false;
    QTest::newRow("countdown at 20.0 s") << 15.0 << 20.0 << "TX time left" << "0:20" << c::orange << true << true;
    // The colour is chosen from the unrounded value: 20.0 s is already orange and bold, while 20.5
    // s is not and rounds up to 0:21.
    QTest::newRow("countdown at 20.5 s") << 15.0 << 20.5 << "TX time left" << "0:21" << c::lighterWhite << false
                                         << false;
    // A negative time left stands for no time-out: the slot and its label stay, but the value is
    // empty. The colour in this row is never compared.
    QTest::newRow("no time-out") << 15.0 << -1.0 << "TX time left" << "" << QColor() << false << false;
}

void StationViewTest::boardLinkAndTimeLeft()
{
    QFETCH(double, deadmanRem);
    QFETCH(double, totRem);
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(QColor, color);
    QFETCH(bool, bold);
    QFETCH(bool, border);

    DvbTxSafety safety;
    safety.deadmanSec = 15;
    safety.deadmanActive = true;
    safety.deadmanRemS = deadmanRem;
    safety.totRemS = totRem;
    const QList<SlotView> details = transmitDetails(dvbOnAir(safety), true);
    QCOMPARE(details.size(), 2);
    // The second detail slot keeps the key "tx-tot" whether it shows the board link or the time
    // left; only the label and the value change.
    const SlotView &slot = details[1];
    QCOMPARE(slot.key, QString("tx-tot"));
    QCOMPARE(slot.label, label);
    QCOMPARE(slot.text(), text);
    // An empty text comes with an empty value list, on which first() must not be called.
    if (!text.isEmpty()) {
        QCOMPARE(slot.value.first().color, color);
        QCOMPARE(slot.value.first().bold, bold);
    }
    QCOMPARE(slot.border.has_value(), border);

    // Off the air the figures do not count.
    const QList<SlotView> off = transmitDetails(dvbOnAir(safety), false);
    // The snapshot is the same and only the second argument differs. Even the row with the lost
    // link falls back to the "TX time left" label with no value.
    QCOMPARE(off[0].label, QString("Latency"));
    QVERIFY(off[0].value.isEmpty() && off[1].value.isEmpty());
    QCOMPARE(off[1].label, QString("TX time left"));
}

void StationViewTest::merMargin_data()
{
    QTest::addColumn<double>("margin");
    QTest::addColumn<QString>("text");
    QTest::newRow("below") << -1.5 << "12.0 dB · -1.5 dB margin";
    QTest::newRow("zero") << 0.0 << "12.0 dB · +0.0 dB margin";
    // The margin carries its sign even at zero and is rounded to one decimal, so 3.25 reads as
    // +3.3.
    QTest::newRow("above") << 3.25 << "12.0 dB · +3.3 dB margin";
}

void StationViewTest::merMargin()
{
    QFETCH(double, margin);
    QFETCH(QString, text);
    StationSnapshot s;
    s.dvbMode = true;
    StationSnapshot::Receiver receiver;
    // The grade is marginal in every row whatever the margin, so the amber expected below comes
    // from the grade and not from the sign of the margin.
    receiver.mer = StationSnapshot::Receiver::Mer{DvbMerState::value, QString("12.0 dB"), margin,
                                                  DvbMerGrade::marginal, {12.0}, 0.0};
    s.receiver = receiver;
    const SlotView slot = merSlot(s);
    QCOMPARE(slot.key, QString("mer-readout"));
    QCOMPARE(slot.text(), text);
    QCOMPARE(slot.value.first().color, c::amber);
    QVERIFY(slot.sparkline.isEmpty());  // one value draws no line
    QVERIFY(!slot.border);
}

void StationViewTest::flatSparklineRunsAcrossTheMiddle()
{
    // Equal readings have a spread of zero, which leaves nothing to scale by. The line is expected
    // at half the height, 14 / 2 = 7, and still runs over the full width from 0 to 48.
    const QList<QPointF> points = sparklinePoints({12, 12, 12, 12}, 48, 14);
    QCOMPARE(points.size(), 4);
    for (const QPointF &p : points)
        QCOMPARE(p.y(), 7.0);
    QCOMPARE(points.first().x(), 0.0);
    QCOMPARE(points.last().x(), 48.0);
    QVERIFY(sparklinePoints({12}, 48, 14).isEmpty());
}

void StationViewTest::iqReceptionShowsNoSignalSummary()
{
    StationSnapshot s;
    s.dvbMode = true;
    s.paired = true;
    s.boardReadoutSeen = true;
    s.boardReadout = SdrBoardReadout{false, true, true};
    StationSnapshot::Receiver receiver;  // IQ: no board status, no MER monitor
    receiver.state = DvbReceiveState::receiving;
    receiver.message = "Receiving DVB stream";
    s.receiver = receiver;
    const StationView view = stationView(s);
    // The signal summary in the middle is empty but keeps its place, so the board's slot stays at
    // index 2.
    QCOMPARE(view.receiveSlots.size(), 3);
    QCOMPARE(view.receiveSlots[0].text(), QString("Receiving DVB stream"));
    QCOMPARE(view.receiveSlots[0].tooltip, QString("Receiving DVB stream"));
    QCOMPARE(view.receiveSlots[0].value.first().color, c::accent);
    QVERIFY(view.receiveSlots[1].value.isEmpty());
    QCOMPARE(view.receiveSlots[2].text(), QString("DVB board reachable · off air · RX locked"));
    QCOMPARE(view.receiveSlots[2].value.first().color, c::lighterWhite);
    QCOMPARE(view.badgeText, QString("DVB-T BOARD"));

    // The readout from the board is still in the snapshot here, so this shows that the lost
    // pairing takes precedence over it.
    s.pairingLost = true;
    const StationView lost = stationView(s);
    QCOMPARE(lost.receiveSlots[2].text(), QString("DVB board: Not paired. Pair it in Settings."));
    s.pairingLost = false;
    // The seen flag stays true while the readout itself is gone; this combination is what reads as
    // unreachable.
    s.boardReadout.reset();
    const StationView unreachable = stationView(s);
    QCOMPARE(unreachable.receiveSlots[2].text(), QString("DVB board unreachable"));
    QCOMPARE(unreachable.receiveSlots[2].value.first().color, c::orange);
}

void StationViewTest::toastPrecedence_data()
{
    QTest::addColumn<QString>("controller");
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("dismissable");
    // An empty string in the first two columns stands for no message at all: the test then leaves
    // the optional unset.
    QTest::newRow("neither") << "" << "" << "" << false;
    QTest::newRow("screen") << "" << "Saved." << "Saved." << true;
    // The controller's message hides the screen's own and cannot be dismissed, while a message of
    // the screen's can.
    QTest::newRow("controller wins") << "Publish failed." << "Saved." << "Publish failed." << false;
    QTest::newRow("controller alone") << "Publish failed." << "" << "Publish failed." << false;
}

void StationViewTest::toastPrecedence()
{
    QFETCH(QString, controller);
    QFETCH(QString, screen);
    QFETCH(QString, shown);
    QFETCH(bool, dismissable);
    StationSnapshot s;
    if (!controller.isEmpty())
        s.pttMessage = controller;
    if (!screen.isEmpty())
        s.message = screen;
    const std::optional<ToastView> toast = stationView(s).toast;
    QCOMPARE(toast.has_value(), !shown.isEmpty());
    if (toast) {
        QCOMPARE(toast->text, shown);
        QCOMPARE(toast->dismissable, dismissable);
        // A toast is either an error or dismissable, never both: the controller's messages are the
        // errors.
        QCOMPARE(toast->error, !dismissable);
    }
}

void StationViewTest::badgeAndTransmitWord_data()
{
    QTest::addColumn<bool>("reconnecting");
    QTest::addColumn<bool>("playing");
    QTest::addColumn<bool>("noReceive");
    QTest::addColumn<int>("ptt");
    QTest::addColumn<bool>("identifying");
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QColor>("badgeColor");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QColor>("wordColor");
    QTest::newRow("waiting") << false << false << false << int(Connection::idle) << false << "REPEATER DOWNLINK"
                             << c::amber << "IDLE" << c::blueGrey;
    QTest::newRow("playing") << false << true << false << int(Connection::connecting) << false << "HLS DOWNLINK"
                             << c::accent << "CONNECTING" << c::amber;
    // Reconnecting takes precedence over playing in the badge, although the video below still
    // shows the player.
    QTest::newRow("reconnecting") << true << true << false << int(Connection::streaming) << false << "RECONNECTING"
                                  << c::amber << "ON AIR" << c::accent;
    QTest::newRow("reception off") << false << false << true << int(Connection::failed) << false
                                   << "REPEATER DOWNLINK" << c::dimWhite << "FAILED" << c::red;
    // The identification replaces the transmit word but keeps the colour of the connection state,
    // here the blue-grey of idle.
    QTest::newRow("cw id") << false << true << false << int(Connection::idle) << true << "HLS DOWNLINK" << c::accent
                           << "CW ID K1" << c::blueGrey;
}

void StationViewTest::badgeAndTransmitWord()
{
    QFETCH(bool, reconnecting);
    QFETCH(bool, playing);
    QFETCH(bool, noReceive);
    QFETCH(int, ptt);
    QFETCH(bool, identifying);
    QFETCH(QString, badge);
    QFETCH(QColor, badgeColor);
    QFETCH(QString, word);
    QFETCH(QColor, wordColor);
    StationSnapshot s;
    s.reconnecting = reconnecting;
    s.playing = playing;
    s.noReceive = noReceive;
    // The table holds the connection state as an int, so it is cast back to the enum here.
    s.ptt = Connection::Value(ptt);
    s.identifying = identifying;
    s.cwText = "K1";
    const StationView view = stationView(s);
    QCOMPARE(view.badgeText, badge);
    QCOMPARE(view.badgeColor, badgeColor);
    QCOMPARE(view.transmitSlot.text(), word);
    QCOMPARE(view.transmitSlot.value.first().color, wordColor);
    QCOMPARE(view.transmitSlot.border.has_value(), view.onAir);
    // The connection word ignores the identification: the slot reads "CW ID K1" while this word
    // still gives the state beneath it, which is idle in the one identifying row.
    QCOMPARE(view.connectionWord, identifying ? QString("IDLE") : word);
    // Identifying counts as busy even when the station is not on the air.
    QCOMPARE(view.transmitBusy, view.onAir || identifying);
    QCOMPARE(view.callsignColor, view.onAir ? c::red : c::lighterWhite);
    // Switched-off reception wins over playing, and without either the picture area shows
    // progress.
    QCOMPARE(view.video, noReceive ? VideoContent::disabled : playing ? VideoContent::player : VideoContent::progress);
}

void StationViewTest::startingUntilThePublisherConnects_data()
{
    QTest::addColumn<bool>("pttBusy");
    QTest::addColumn<int>("ptt");
    QTest::addColumn<bool>("identifying");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<bool>("border");
    QTest::newRow("idle") << false << int(Connection::idle) << false << "IDLE" << c::blueGrey << false;
    // A press being worked through shows as starting as long as the publisher has not begun to
    // connect, and the slot already has its border.
    QTest::newRow("press worked through") << true << int(Connection::idle) << false << "STARTING" << c::amber << true;
    // The new press hides the failure left from the one before, so the operator does not read
    // FAILED while a start is under way.
    QTest::newRow("again after a failure") << true << int(Connection::failed) << false << "STARTING" << c::amber
                                           << true;
    // Once the publisher reports a state of its own, that state is shown although the press is
    // still busy.
    QTest::newRow("publisher connecting") << true << int(Connection::connecting) << false << "CONNECTING"
                                          << c::amber << true;
    QTest::newRow("identifying") << true << int(Connection::streaming) << true << "CW ID K1" << c::accent << true;
}

void StationViewTest::startingUntilThePublisherConnects()
{
    QFETCH(bool, pttBusy);
    QFETCH(int, ptt);
    QFETCH(bool, identifying);
    QFETCH(QString, word);
    QFETCH(QColor, color);
    QFETCH(bool, border);
    StationSnapshot s;
    s.dvbMode = true;
    s.pttBusy = pttBusy;
    s.ptt = Connection::Value(ptt);
    s.identifying = identifying;
    s.cwText = "K1";
    const StationView view = stationView(s);
    QCOMPARE(view.transmitSlot.text(), word);
    QCOMPARE(view.transmitSlot.value.first().color, color);
    QCOMPARE(view.transmitSlot.border.has_value(), border);
    QCOMPARE(view.connectionWord, identifying ? QString("ON AIR") : word);
    QVERIFY(view.transmitSlot.whole);
}

// In the 220-wide column three slots to a row would leave each about 70
// pixels: they stand two to a row, an odd last one across the column.
void StationViewTest::sideBySideSlotsStandTwoToARow()
{
    StationLayoutCounts dvb;
    dvb.receiveSlots = 3;
    dvb.transmitDetails = 2;
    // A height of 600 is below the 620 at which a window this wide changes to stacked, so this
    // plan is side by side.
    const StationLayoutPlan plan = planLayout(QSize(1280, 600), dvb);
    QCOMPARE(plan.mode, StationLayoutMode::sideBySide);
    QCOMPARE(plan.receiveSlots.size(), 3);
    QCOMPARE(plan.receiveSlots[0].top(), plan.receiveSlots[1].top());
    QCOMPARE(plan.receiveSlots[0].width(), plan.receiveSlots[1].width());
    QVERIFY(plan.receiveSlots[2].top() > plan.receiveSlots[0].bottom());
    QCOMPARE(plan.receiveSlots[2].left(), plan.receiveSlots[0].left());
    // The third slot starts at the left edge of the first and ends at the right edge of the
    // second, so it spans both columns.
    QCOMPARE(plan.receiveSlots[2].right(), plan.receiveSlots[1].right());
    QCOMPARE(plan.transmitDetails.size(), 2);
    QCOMPARE(plan.transmitSlot.top(), plan.transmitDetails[0].top());
    QVERIFY(plan.transmitSlot.top() > plan.receiveSlots[2].bottom());
    // The transmit slot and the first detail share a row, which leaves the second detail as the
    // odd one, as wide as the third receive slot.
    QCOMPARE(plan.transmitDetails[1].width(), plan.receiveSlots[2].width());
    QVERIFY(plan.transmitSlot.width() >= 100);
    // Stacked, the rows stay as they are.
    const StationLayoutPlan stacked = planLayout(QSize(1100, 800), dvb);
    QCOMPARE(stacked.receiveSlots[2].top(), stacked.receiveSlots[0].top());
    QCOMPARE(stacked.transmitDetails[1].top(), stacked.transmitSlot.top());
}

void StationViewTest::safetyTextsFitTheirSlots_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<int>("mediaButtons");
    // The smallest window, with and without the switch-camera button, the
    // lowest side-by-side, the opening size, a narrow stacked and portrait.
    QTest::newRow("800x600, 9 buttons") << QSize(800, 600) << 9;
    QTest::newRow("800x600, 8 buttons") << QSize(800, 600) << 8;
    QTest::newRow("1400x619") << QSize(1400, 619) << 9;
    QTest::newRow("1100x800") << QSize(1100, 800) << 9;
    QTest::newRow("800x900") << QSize(800, 900) << 9;
    QTest::newRow("480x900") << QSize(480, 900) << 9;
}

// Every safety text the screen can show, in the slot the arrangement gives
// it, reads whole: the transmit state, the board link's countdown, the time
// left and the board (unpaired, or with a board's own long name).
void StationViewTest::safetyTextsFitTheirSlots()
{
    QFETCH(QSize, window);
    QFETCH(int, mediaButtons);
    StationLayoutCounts counts;
    counts.receiveSlots = 3;
    counts.transmitDetails = 2;
    // The media buttons are 44 pixels square and are followed by a 176-pixel one and one more
    // square, so 9 media buttons make a list of 11.
    counts.rowButtonSizes = QList<QSize>(mediaButtons, QSize(44, 44)) << QSize(176, 44) << QSize(44, 44);
    // The count is taken from the list so that the two cannot disagree.
    counts.rowButtons = int(counts.rowButtonSizes.size());
    const StationLayoutPlan plan = planLayout(window, counts);

    QList<StationSnapshot> states;
    // The order matters: the streaming snapshot lands at index 1, and the identifying and named
    // states below are copied from there.
    for (const Connection::Value ptt : {Connection::connecting, Connection::streaming, Connection::failed}) {
        StationSnapshot s;
        s.dvbMode = true;
        s.ptt = ptt;
        states << s;
    }
    StationSnapshot starting;
    starting.dvbMode = true;
    starting.pttBusy = true;
    states << starting;
    StationSnapshot identifying = states[1];
    identifying.identifying = true;
    identifying.cwText = "DL0ABC/P";
    states << identifying;
    DvbTxSafety lost;
    lost.deadmanActive = true;
    lost.deadmanSec = 15;
    lost.deadmanRemS = 7.2;
    // 3599 s is one second short of an hour, 59:59. With 7.2 s left on the dead-man this state
    // shows the link warning instead, so the copy below raises that figure to 14 to bring the time
    // into the slot.
    lost.totRemS = 3599;
    states << dvbOnAir(lost);
    DvbTxSafety timeLeft = lost;
    timeLeft.deadmanRemS = 14;
    states << dvbOnAir(timeLeft);
    StationSnapshot unpaired;
    unpaired.dvbMode = true;
    unpaired.pairingLost = true;
    states << unpaired;
    StationSnapshot named = states[1];
    named.paired = true;
    named.boardReadoutSeen = true;
    SdrBoardReadout readout;
    readout.onAir = true;
    readout.receiverAvailable = true;
    readout.tsLocked = false;
    named.boardReadout = readout;
    states << named;

    // One widget serves all the states in turn, so each text is also checked after another one was
    // shown in the same slot.
    StatusSlot slot;
    for (const StationSnapshot &state : states) {
        const StationView view = stationView(state);
        // Each text is paired with the rectangle planned for it. Detail 1 is the board link or the
        // time left and receive slot 2 is the board, the same positions the tests above rely on.
        const QList<std::pair<SlotView, QRect>> shown{{view.transmitSlot, plan.transmitSlot},
                                                      {view.transmitDetails[1], plan.transmitDetails[1]},
                                                      {view.receiveSlots[2], plan.receiveSlots[2]}};
        for (const auto &[slotView, rect] : shown) {
            QVERIFY(slotView.whole);
            // Both the text and the size have to be set before asking whether the value is shown
            // whole, since the answer depends on the two together.
            slot.setView(slotView);
            slot.resize(rect.size());
            QVERIFY2(slot.showsValueWhole(), qPrintable(QStringLiteral("%1 \"%2\" in %3x%4")
                                                            .arg(slotView.label, slotView.text())
                                                            .arg(rect.width())
                                                            .arg(rect.height())));
        }
    }
}

void StationViewTest::openingSize_data()
{
    QTest::addColumn<std::optional<QSize>>("remembered");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("opens");
    QTest::newRow("first start") << std::optional<QSize>() << QSize(1920, 1050) << QSize(1100, 800);
    // Each side is limited on its own: the default width of 1100 fits the 1366 of the screen,
    // while the height of 800 is cut to 740.
    QTest::newRow("small screen") << std::optional<QSize>() << QSize(1366, 740) << QSize(1100, 740);
    QTest::newRow("left larger") << std::optional<QSize>(QSize(1500, 900)) << QSize(1920, 1050) << QSize(1500, 900);
    QTest::newRow("left smaller") << std::optional<QSize>(QSize(820, 610)) << QSize(1920, 1050) << QSize(820, 610);
    // A remembered size is limited to the present screen as well, so a window left at 1500x900
    // opens at 1280x700.
    QTest::newRow("screen since smaller") << std::optional<QSize>(QSize(1500, 900)) << QSize(1280, 700)
                                          << QSize(1280, 700);
    // The minimum is applied over the screen limit: on a 640x480 screen the window still opens at
    // 800x600, larger than the screen.
    QTest::newRow("never under the minimum") << std::optional<QSize>() << QSize(640, 480) << QSize(800, 600);
    // A default QSize is invalid and stands for an unknown screen, which must not shrink the
    // window.
    QTest::newRow("no screen known") << std::optional<QSize>() << QSize() << QSize(1100, 800);
}

void StationViewTest::openingSize()
{
    QFETCH(std::optional<QSize>, remembered);
    QFETCH(QSize, screen);
    QFETCH(QSize, opens);
    QCOMPARE(stationOpeningSize(remembered, screen, QSize(800, 600)), opens);
}

void StationViewTest::repeaterShowsOnlyTheTransmitSlot()
{
    StationSnapshot s;
    const StationView view = stationView(s);
    QVERIFY(view.receiveSlots.isEmpty());
    QVERIFY(view.transmitDetails.isEmpty());
    QCOMPARE(view.callsign, QString("YOUR STATION"));
    QCOMPARE(view.alerts, QString());
    s.cameraError = "Camera permission or capture unavailable.";
    QCOMPARE(stationView(s).alerts, *s.cameraError);
    // The error is still in the snapshot, but with the camera off it is no longer an alert. The
    // check before this one relies on the camera being on by default.
    s.cameraOn = false;
    QCOMPARE(stationView(s).alerts, QString());
}

void StationViewTest::layoutMode_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<StationLayoutMode>("mode");
    // One pixel of height separates the two modes: 619 is side by side and 620 is stacked.
    QTest::newRow("1000x619") << QSize(1000, 619) << StationLayoutMode::sideBySide;
    QTest::newRow("1000x620") << QSize(1000, 620) << StationLayoutMode::stacked;
    // A low square window counts as portrait, and a single pixel more width than height, as in the
    // next row, makes it side by side.
    QTest::newRow("599x599") << QSize(599, 599) << StationLayoutMode::portrait;
    QTest::newRow("599x598") << QSize(599, 598) << StationLayoutMode::sideBySide;
    // Being taller than wide is not enough for portrait: at a width of 800 the window stays
    // stacked, while 599 at the same height is portrait.
    QTest::newRow("800x900") << QSize(800, 900) << StationLayoutMode::stacked;
    QTest::newRow("599x900") << QSize(599, 900) << StationLayoutMode::portrait;
    QTest::newRow("1400x700") << QSize(1400, 700) << StationLayoutMode::stacked;
    QTest::newRow("1400x600") << QSize(1400, 600) << StationLayoutMode::sideBySide;
}

void StationViewTest::layoutMode()
{
    QFETCH(QSize, window);
    QFETCH(StationLayoutMode, mode);
    const StationLayoutPlan plan = planLayout(window, {});
    QCOMPARE(plan.mode, mode);
    // Never wider than 1,100, centred.
    const QRect all = plan.headerRect.united(plan.media).united(plan.ptt);
    QVERIFY(all.width() <= 1100);
    // QRect::right() is the last pixel inside the rectangle, hence the extra 1. A rectangle from
    // 150 to a right() of 1249 in a window 1400 wide leaves 150 on both sides.
    QCOMPARE(all.left() - 0, window.width() - all.right() - 1);
}

void StationViewTest::stripWithoutDetailsCentresTheTransmitSlot()
{
    const StationLayoutPlan plan = planLayout(QSize(1000, 800), {});
    QCOMPARE(plan.transmitSlot.width(), 280);
    QCOMPARE(plan.transmitSlot.center().x(), plan.media.center().x());
    QCOMPARE(plan.alerts.height(), 18);
    QVERIFY(plan.receiveSlots.isEmpty());

    StationLayoutCounts dvb;
    dvb.receiveSlots = 3;
    dvb.transmitDetails = 2;
    const StationLayoutPlan both = planLayout(QSize(1000, 800), dvb);
    QCOMPARE(both.receiveSlots.size(), 3);
    QCOMPARE(both.transmitDetails.size(), 2);
    QCOMPARE(both.receiveSlots[1].width(), both.receiveSlots[0].width());
    QCOMPARE(both.transmitDetails[0].top(), both.transmitSlot.top());
    // As right() is the last pixel inside, adding 9 to reach the next slot means a gap of 8 pixels
    // between them.
    QCOMPARE(both.receiveSlots[0].right() + 9, both.receiveSlots[1].left());
    QCOMPARE(both.transmitDetails[1].width(), both.transmitSlot.width());
}

void StationViewTest::stackedScrollsBelowItsMinimumHeight()
{
    const StationLayoutPlan stacked = planLayout(QSize(1000, 620), {});
    QCOMPARE(stacked.mode, StationLayoutMode::stacked);
    // At 620, the lowest height that is still stacked, the content is exactly as large as the
    // window, so nothing has to scroll.
    QCOMPARE(stacked.content, QSize(1000, 620));
    QVERIFY(stacked.media.height() > 250);
    // A short portrait window scrolls over its 16:9 picture and controls.
    StationLayoutCounts dvb;
    dvb.receiveSlots = 3;
    dvb.transmitDetails = 2;
    dvb.rowButtons = 5;
    const StationLayoutPlan portrait = planLayout(QSize(420, 500), dvb);
    QCOMPARE(portrait.mode, StationLayoutMode::portrait);
    // Content taller than the 500 of the window is what makes it scroll, instead of the picture
    // being squeezed out of its proportions.
    QVERIFY(portrait.content.height() > 500);
    QCOMPARE(portrait.media.height(), qRound(portrait.media.width() * 9 / 16.0));
}

void StationViewTest::piecesStayInsideTheContent_data()
{
    QTest::addColumn<QSize>("window");
    QTest::newRow("side by side") << QSize(1280, 560);
    QTest::newRow("low side by side") << QSize(900, 360);
    QTest::newRow("stacked") << QSize(1000, 800);
    QTest::newRow("portrait") << QSize(420, 820);
}

void StationViewTest::piecesStayInsideTheContent()
{
    QFETCH(QSize, window);
    StationLayoutCounts counts;
    counts.receiveSlots = 3;
    counts.transmitDetails = 2;
    counts.rowButtons = 4;
    counts.alerts = true;
    const StationLayoutPlan plan = planLayout(window, counts);
    QList<QRect> pieces{plan.headerRect, plan.media, plan.transmitSlot, plan.ptt, plan.settings, plan.version};
    pieces << plan.receiveSlots << plan.transmitDetails << plan.rowButtons;
    // The pieces are held against the content and not the window, because in a low window the
    // content may be the taller of the two.
    const QRect content(QPoint(0, 0), plan.content);
    for (const QRect &piece : pieces)
        QVERIFY2(content.contains(piece), qPrintable(QString("%1,%2 %3x%4").arg(piece.x()).arg(piece.y())
                                                         .arg(piece.width()).arg(piece.height())));
    // Nothing overlaps the media viewport or the push-to-talk button.
    for (const QRect &piece : pieces) {
        // A rectangle intersects itself, so the media viewport, and below it the push-to-talk
        // button, are left out of their own comparison.
        if (piece != plan.media)
            QVERIFY(!piece.intersects(plan.media));
        if (piece != plan.ptt)
            QVERIFY(!piece.intersects(plan.ptt));
    }
}

void StationViewTest::pipSize_data()
{
    QTest::addColumn<QSizeF>("viewport");
    QTest::addColumn<bool>("portrait");
    QTest::addColumn<bool>("enlarged");
    QTest::addColumn<bool>("narrow");
    QTest::addColumn<QSizeF>("camera");
    QTest::addColumn<QSizeF>("expected");
    QTest::newRow("landscape camera") << QSizeF(1000, 600) << false << false << false << QSizeF(1280, 720)
                                      << QSizeF(160, 90);
    // The full size of 480x360 does not fit into 400x300 with 14 pixels kept free on each side.
    // The height allows 300 - 28 = 272 and the width 372; 272 / 360 is the smaller factor, so the
    // result is about 362.7x272.
    QTest::newRow("enlarged, scaled") << QSizeF(400, 300) << false << true << false << QSizeF()
                                      << QSizeF(480 * 272.0 / 360, 272);
    // The picture turns with the camera: the 160x90 of the landscape camera becomes 90x160.
    QTest::newRow("portrait camera") << QSizeF(1000, 600) << false << false << false << QSizeF(720, 1280)
                                     << QSizeF(90, 160);
    QTest::newRow("narrow, no camera") << QSizeF(1000, 600) << false << false << true << QSizeF()
                                       << QSizeF(120, 160);
    QTest::newRow("portrait mode") << QSizeF(1000, 600) << true << false << false << QSizeF() << QSizeF(96, 72);
}

void StationViewTest::pipSize()
{
    QFETCH(QSizeF, viewport);
    QFETCH(bool, portrait);
    QFETCH(bool, enlarged);
    QFETCH(bool, narrow);
    QFETCH(QSizeF, camera);
    QFETCH(QSizeF, expected);
    // A default QSizeF is invalid, and the table uses it for a camera whose size is not known.
    const QSizeF size = cameraPipSize(viewport, portrait, enlarged, narrow,
                                      camera.isValid() ? std::optional<QSizeF>(camera) : std::nullopt);
    QVERIFY2(qAbs(size.width() - expected.width()) < 0.01 && qAbs(size.height() - expected.height()) < 0.01,
             qPrintable(QString("%1x%2").arg(size.width()).arg(size.height())));
    const QRectF placed = cameraPreviewPlacement(viewport, size);
    // QRectF::right() is the true edge, with no pixel to add as with QRect, so the preview ends
    // exactly 14 from the right and the bottom.
    QCOMPARE(placed.right(), viewport.width() - 14);
    QCOMPARE(placed.bottom(), viewport.height() - 14);
}

void StationViewTest::columns_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("width");
    QTest::addColumn<int>("columns");
    // Without any slots the answer is still one column and not zero.
    QTest::newRow("none") << 0 << 500.0 << 1;
    QTest::newRow("300") << 3 << 300.0 << 1;
    QTest::newRow("316") << 3 << 316.0 << 2;
    QTest::newRow("1000") << 3 << 1000.0 << 3;
}

void StationViewTest::columns()
{
    QFETCH(int, count);
    QFETCH(double, width);
    QFETCH(int, columns);
    QCOMPARE(columnsFor(count, width), columns);
    if (columns == 2) {
        const QList<QList<int>> rows = slotRows(count, columns);
        // Three slots in two columns leave one place over, and -1 marks it as holding no slot.
        QCOMPARE(rows, (QList<QList<int>>{{0, 1}, {2, -1}}));
    }
}

// StatusSlot is a widget, so the test needs the application object that this macro creates before
// the tests run.
QTEST_MAIN(StationViewTest)
#include "tst_station_view.moc"
