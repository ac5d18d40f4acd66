/*
 * Turns the live state of the station screen into values that are ready to draw: texts, colours,
 * borders, tooltips and the choice of video content. The work runs in two steps.
 * StationSnapshot::of copies what is needed out of StationScreenState, then stationView derives
 * the whole view from that copy, so its parts agree with one another. The slot helpers each build
 * one labelled cell and leave its value empty when there is nothing to report, so the label can
 * still be shown.
 */
#include "station_view_model.h"

#include "station_screen_state.h"
#include "station_theme.h"

#include "foundation/no_receive.h"
#include "foundation/number_text.h"
#include "transmit/latency_stamp.h"

#include <QPointF>

#include <algorithm>
#include <cmath>

namespace tolvex {

namespace c = station_colors;

namespace {

const QString joiner = QStringLiteral(" · ");

// The switch has no default, so a compiler that checks enum switches can warn when a state is
// added. The empty string after it is reached only by a value outside the listed states.
QString stateWord(Connection state)
{
    switch (state) {
    case Connection::idle:
        return QStringLiteral("IDLE");
    case Connection::connecting:
        return QStringLiteral("CONNECTING");
    case Connection::streaming:
        return QStringLiteral("ON AIR");
    case Connection::failed:
        return QStringLiteral("FAILED");
    }
    return {};
}

QString gradeName(DvbBerGrade grade)
{
    switch (grade) {
    case DvbBerGrade::good:
        return QStringLiteral("good");
    case DvbBerGrade::marginal:
        return QStringLiteral("marginal");
    case DvbBerGrade::poor:
        return QStringLiteral("poor");
    }
    return {};
}

QColor berColor(DvbBerGrade grade)
{
    switch (grade) {
    case DvbBerGrade::good:
        return c::green;
    case DvbBerGrade::marginal:
        return c::yellow;
    case DvbBerGrade::poor:
        return c::red;
    }
    return c::lighterWhite;
}

// Whether the board receiver's status is far enough along to describe the
// signal it hears.
SlotView namedSlot(const QString &key, const QString &label)
{
    SlotView slot;
    slot.key = key;
    slot.label = label;
    return slot;
}

// Without a lock stage the equaliser lock decides, and an absent one counts as not locked. With a
// stage, anything past gi is enough; at gi or earlier the status counts only once it carries valid
// TPS data.
bool showsSignal(const DvbRxStatus &status)
{
    if (!status.lockStage)
        return status.eqLocked.value_or(false);
    if (*status.lockStage > DvbLockStage::gi)
        return true;
    return status.tps && status.tps->valid;
}

// Builds the text in coloured runs, for example "Receiving (good) · " followed by the signal
// summary. With no receiver only the label remains.
SlotView receiveSlot(const StationSnapshot &snapshot)
{
    SlotView slot = namedSlot(QStringLiteral("receive-status"), QStringLiteral("Receive"));
    const auto &receiver = snapshot.receiver;
    if (!receiver)
        return slot;
    const QColor color = receiveColor(receiver);
    const bool failed = receiver->state == DvbReceiveState::failed;
    std::optional<QString> summary;
    bool summaryShown = false;
    // A failed receiver may still hold an earlier board status, so its signal figures are left out
    // and the failure message stands alone.
    if (!failed && receiver->boardStatus && showsSignal(*receiver->boardStatus)) {
        summaryShown = true;
        summary = receiver->boardStatus->signalSummary();
    }
    slot.dot = color;
    // "Receiving" needs both the receiver's state and a status that describes a signal. While an
    // IQ receiver runs, the snapshot carries no board status, so the receiver's own message is
    // shown instead.
    const bool receiving = receiver->state == DvbReceiveState::receiving && summaryShown;
    slot.value << TextRun{receiving ? QStringLiteral("Receiving") : receiver->message, color};
    if (receiver->berGrade)
        slot.value << TextRun{" (" + gradeName(*receiver->berGrade) + ")", berColor(*receiver->berGrade), true};
    if (summaryShown && summary)
        slot.value << TextRun{joiner + *summary, c::lighterWhite};
    // The tooltip starts with the receiver's message even when the slot says "Receiving"; signal
    // details go on the next line and do not wait for showsSignal.
    slot.tooltip = receiver->message;
    if (!failed && receiver->boardStatus) {
        if (const std::optional<QString> details = receiver->boardStatus->signalDetails())
            slot.tooltip += "\n" + *details;
    }
    return slot;
}

SlotView boardSlot(const StationSnapshot &snapshot)
{
    SlotView slot = namedSlot(QStringLiteral("board-readout"), QStringLiteral("Board"));
    slot.whole = true;
    if (const std::optional<QString> text = boardStatusText(snapshot)) {
        // Orange marks text given without a readout, such as an unreachable board.
        slot.value << TextRun{*text, snapshot.boardReadout ? c::lighterWhite : c::orange};
        slot.tooltip = *text;
    }
    return slot;
}

// A press is being worked through before the publisher connects: in DVB
// mode the board is being armed and may already be keyed.
bool starting(const StationSnapshot &snapshot)
{
    // The publisher state is then idle or failed, so a press that follows a failure shows as
    // starting rather than as the old failure.
    return snapshot.pttBusy && snapshot.ptt != Connection::connecting && snapshot.ptt != Connection::streaming;
}

// Shared by the transmit slot and the connection word so that both use the same text.
const QString startingWord = QStringLiteral("STARTING");

SlotView transmitSlot(const StationSnapshot &snapshot)
{
    // A station identification takes precedence over a start: the slot then shows the CW text in
    // the colour of the publisher's state.
    const bool startingNow = starting(snapshot) && !snapshot.identifying;
    const QColor color = startingNow ? c::amber : statusColor(snapshot.ptt);
    SlotView slot = namedSlot(QString(), QStringLiteral("Transmit"));
    slot.whole = true;
    slot.dot = color;
    slot.value << TextRun{snapshot.identifying ? "CW ID " + snapshot.cwText
                          : startingNow        ? startingWord
                                               : stateWord(snapshot.ptt),
                          color, true};
    // The border already turns red during the start, because the board may be keyed before the
    // publisher connects.
    if (startingNow || snapshot.ptt == Connection::connecting || snapshot.ptt == Connection::streaming)
        slot.border = c::red;
    return slot;
}

// A camera error counts only while the camera is on; otherwise the result is an empty string.
QString alertsText(const StationSnapshot &snapshot)
{
    QStringList parts;
    if (snapshot.cameraOn && snapshot.cameraError)
        parts << *snapshot.cameraError;
    return parts.join(joiner);
}

}  // namespace

// Joins the runs with no separator, so each run has to bring its own spaces and punctuation.
QString SlotView::text() const
{
    QString joined;
    for (const TextRun &run : value)
        joined += run.text;
    return joined;
}

QColor statusColor(Connection state)
{
    switch (state) {
    case Connection::idle:
        return c::blueGrey;
    case Connection::connecting:
        return c::amber;
    case Connection::streaming:
        return c::accent;
    case Connection::failed:
        return c::red;
    }
    return c::blueGrey;
}

// Every state other than receiving and failed is amber, as is a missing receiver.
QColor receiveColor(const std::optional<StationSnapshot::Receiver> &receiver)
{
    if (!receiver)
        return c::amber;
    switch (receiver->state) {
    case DvbReceiveState::receiving:
        return c::accent;
    case DvbReceiveState::failed:
        return c::red;
    default:
        return c::amber;
    }
}

std::optional<QString> boardStatusText(const StationSnapshot &snapshot)
{
    // The order of these checks matters: lost pairing outranks everything, and "unreachable" is
    // said only after a readout has been seen, so a board not yet asked gives no text.
    if (snapshot.pairingLost)
        return QStringLiteral("DVB board: Not paired. Pair it in Settings.");
    if (!snapshot.paired || !snapshot.boardReadoutSeen)
        return std::nullopt;
    if (!snapshot.boardReadout)
        return QStringLiteral("DVB board unreachable");
    const SdrBoardReadout &readout = *snapshot.boardReadout;
    const std::optional<DvbRxStatus> status =
        snapshot.receiver ? snapshot.receiver->boardStatus : std::optional<DvbRxStatus>();
    QStringList parts;
    parts << (status && status->deviceName ? *status->deviceName : QStringLiteral("DVB board reachable"));
    if (readout.onAir)
        parts << (*readout.onAir ? QStringLiteral("ON AIR") : QStringLiteral("off air"));
    // This plain lock word is left out when the receiver status has a lock stage, which tells the
    // same thing in finer steps.
    if (readout.receiverAvailable && readout.tsLocked && (!status || !status->lockStage))
        parts << (*readout.tsLocked ? QStringLiteral("RX locked") : QStringLiteral("RX no lock"));
    return parts.join(joiner);
}

SlotView merSlot(const StationSnapshot &snapshot)
{
    SlotView slot = namedSlot(QStringLiteral("mer-readout"), QStringLiteral("MER"));
    if (!snapshot.receiver || !snapshot.receiver->mer || !snapshot.receiver->mer->label)
        return slot;
    const auto &mer = *snapshot.receiver->mer;
    // States without a measured value show their label dimmed, with no margin, grade or curve.
    if (mer.state != DvbMerState::value) {
        slot.value << TextRun{*mer.label, c::dimWhite};
        slot.tooltip = *mer.label;
        return slot;
    }
    QStringList parts{*mer.label};
    // Only the plus sign is added here, since a negative number brings its own: a margin of 2.5
    // gives "+2.5 dB margin".
    if (mer.marginDb)
        parts << (*mer.marginDb >= 0 ? QStringLiteral("+") : QString()) + fixedText(*mer.marginDb, 1)
                     + QStringLiteral(" dB margin");
    if (mer.packetErrorRate && *mer.packetErrorRate > 0)
        parts << QStringLiteral("Packet errors");
    QColor color = c::lighterWhite;
    if (mer.grade) {
        switch (*mer.grade) {
        case DvbMerGrade::good:
            color = c::green;
            break;
        case DvbMerGrade::marginal:
            color = c::amber;
            break;
        case DvbMerGrade::poor:
            color = c::red;
            slot.border = c::red;
            break;
        }
    }
    slot.value << TextRun{parts.join(joiner), color, true};
    slot.tooltip = parts.join(joiner);
    // Two values are the least that sparklinePoints can draw a line through.
    if (mer.history.size() >= 2) {
        slot.sparkline = mer.history;
        slot.sparklineColor = color;
    }
    return slot;
}

// In DVB mode the list has two slots whether or not they have values; in other modes it is empty.
// onAir comes from stationView and includes connecting.
QList<SlotView> transmitDetails(const StationSnapshot &snapshot, bool onAir)
{
    if (!snapshot.dvbMode)
        return {};
    SlotView latency = namedSlot(QString(), QStringLiteral("Latency"));
    if (onAir && snapshot.txLatencySummary) {
        latency.value << TextRun{*snapshot.txLatencySummary, c::lighterWhite};
        latency.tooltip = *snapshot.txLatencySummary;
    }
    std::optional<DvbTxSafety> safety;
    if (onAir)
        safety = snapshot.txSafety;
    // No heartbeat accepted for more than 7 s: the board will cut the
    // carrier when the dead-man runs out.
    const bool linkLost = safety && safety->deadmanActive && safety->deadmanRemS >= 0
                          && safety->deadmanRemS < double(safety->deadmanSec) - 7.0;
    SlotView second = namedSlot(QStringLiteral("tx-tot"), QStringLiteral("TX time left"));
    second.whole = true;
    // A lost link outranks the time left. With a dead-man of 30 s and 22.4 s remaining, 22.4 is
    // below 23, so the text is "Lost: stops in 23 s", rounded up. With a dead-man of 7 s or less
    // this branch is never taken, as the remainder must also be at least 0.
    if (linkLost) {
        second.label = QStringLiteral("Board link");
        second.value << TextRun{QStringLiteral("Lost: stops in %1 s").arg(qint64(std::ceil(safety->deadmanRemS))),
                                c::red, true};
        second.border = c::red;
    } else if (safety && safety->totRemS >= 0) {
        const QString countdown = dvbTotCountdown(safety->totRemS);
        // A negative remainder has been excluded above, so the warning covers 0 to 20 s inclusive.
        if (safety->totRemS <= 20.0) {
            second.value << TextRun{countdown, c::orange, true};
            second.border = c::orange;
        } else {
            second.value << TextRun{countdown, c::lighterWhite};
        }
    }
    return {latency, second};
}

// Only one toast is shown at a time, and a message from the transmit controller hides the general
// one.
std::optional<ToastView> messageToast(const StationSnapshot &snapshot)
{
    if (snapshot.pttMessage)
        return ToastView{*snapshot.pttMessage, true, false};
    if (snapshot.message)
        return ToastView{*snapshot.message, false, true};
    return std::nullopt;
}

QList<QPointF> sparklinePoints(const QList<double> &values, double width, double height)
{
    if (values.size() < 2)
        return {};
    double low = *std::min_element(values.begin(), values.end());
    double high = *std::max_element(values.begin(), values.end());
    // A span under 1 is widened to exactly 1 around its middle. This prevents a division by zero
    // and keeps tiny changes from filling the height: equal values of 10 get the range 9.5 to 10.5
    // and draw at half height.
    if (high - low < 1.0) {
        const double middle = (high + low) / 2;
        low = middle - 0.5;
        high = middle + 0.5;
    }
    QList<QPointF> points;
    const qsizetype n = values.size();
    // The highest value lands at y 0 and the lowest at the full height. For 20, 22, 21 in a 100 by
    // 10 area the points are (0, 10), (50, 0) and (100, 5).
    for (qsizetype i = 0; i < n; ++i)
        points << QPointF(double(i) * width / double(n - 1), (1 - (values[i] - low) / (high - low)) * height);
    return points;
}

StationView stationView(const StationSnapshot &s)
{
    StationView view;
    view.onAir = s.ptt == Connection::connecting || s.ptt == Connection::streaming;
    // Wider than onAir: it also covers starting, stopping, teardown and identification, when the
    // publisher may not be connected.
    view.transmitBusy = view.onAir || s.pttControllerBusy || s.pttBusy || s.identifying;
    view.callsign = s.callsign.isEmpty() ? QStringLiteral("YOUR STATION") : s.callsign;
    view.callsignColor = view.onAir ? c::red : c::lighterWhite;
    if (s.dvbMode)
        view.receiveSlots = {receiveSlot(s), merSlot(s), boardSlot(s)};
    view.transmitSlot = transmitSlot(s);
    view.transmitDetails = transmitDetails(s, view.onAir);
    view.alerts = alertsText(s);
    view.statusColor = starting(s) ? c::amber : statusColor(s.ptt);
    view.connectionWord = starting(s) ? startingWord : stateWord(s.ptt);

    // Disabled reception wins over any playing state. A DVB receiver that is not yet playing gets
    // no progress display.
    if (s.noReceive)
        view.video = VideoContent::disabled;
    else if (!s.playing)
        view.video = s.dvbMode && s.receiver ? VideoContent::nothing : VideoContent::progress;
    else
        view.video = VideoContent::player;

    // The first match decides, so reconnecting is named even if the player still counts as
    // playing. Outside DVB mode the badge is dimmed when reception is disabled.
    if (s.dvbMode) {
        view.badgeText = QStringLiteral("DVB-T BOARD");
        view.badgeColor = receiveColor(s.receiver);
    } else if (s.reconnecting) {
        view.badgeText = QStringLiteral("RECONNECTING");
        view.badgeColor = s.noReceive ? c::dimWhite : c::amber;
    } else if (!s.playing) {
        view.badgeText = QStringLiteral("REPEATER DOWNLINK");
        view.badgeColor = s.noReceive ? c::dimWhite : c::amber;
    } else {
        view.badgeText = QStringLiteral("HLS DOWNLINK");
        view.badgeColor = s.noReceive ? c::dimWhite : c::accent;
    }
    if (s.shownLatencyMs)
        view.latencyPill = latencyReadout(*s.shownLatencyMs, s.shownBufferMs, s.dvbMode);
    view.toast = messageToast(s);
    view.channelButtons = s.dvbMode && s.boardConfigured;
    view.taskManagerButton = s.dvbMode;
    return view;
}

StationSnapshot StationSnapshot::of(const StationScreenState &state)
{
    StationSnapshot s;
    s.callsign = state.settings.callsign;
    s.dvbMode = state.dvbMode();
    // The namespace is needed: inside this member function a bare noReceive would find the
    // snapshot's own field instead of the function.
    s.noReceive = tolvex::noReceive();
    s.boardConfigured = state.dvbDevice.has_value();
    s.ptt = state.ptt.state();
    s.pttMessage = state.ptt.message();
    s.pttControllerBusy = state.ptt.busy() || state.ptt.starting() || state.ptt.stopping() || state.ptt.tearingDown();
    s.pttBusy = state.pttBusy;
    s.identifying = state.identifying;
    s.cwText = state.cwText;
    if (state.dvbReceiver) {
        const DvbReceiver &receiver = *state.dvbReceiver;
        Receiver r;
        r.state = receiver.state();
        r.message = receiver.message();
        r.berGrade = receiver.berGrade();
        // While an IQ receiver is present, the board status and the MER stay empty, which leaves
        // the MER slot with just its label.
        if (!state.iqReceiver) {
            r.boardStatus = receiver.status();
            const DvbMerMonitor &monitor = receiver.merMonitor();
            // These values are matched by position, so their order has to follow that of Mer.
            r.mer = Receiver::Mer{monitor.state(), monitor.label(), monitor.marginDb(), monitor.grade(),
                                  monitor.history(), monitor.badPacketRate()};
        }
        s.receiver = std::move(r);
    }
    s.pairingLost = state.pairingLost;
    s.paired = state.pairing.has_value();
    s.boardReadoutSeen = state.boardReadoutSeen;
    s.boardReadout = state.boardReadout;
    // pollTxStatus updates this and the latency summary. A poll that gets no status clears the
    // summary but leaves this at its last value, so the remaining seconds can be older than the
    // snapshot.
    s.txSafety = state.txSafety;
    s.txLatencySummary = state.txLatencySummary;
    s.cameraOn = state.cameraOn;
    s.cameraError = state.camera.error();
    s.playing = state.receivePlaying();
    s.reconnecting = state.reconnecting;
    s.shownLatencyMs = state.shownLatencyMs;
    s.shownBufferMs = state.shownBufferMs;
    s.message = state.message;
    return s;
}

}  // namespace tolvex
