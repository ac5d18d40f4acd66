#pragma once

#include "board/dvb_receiver.h"
#include "board/dvb_rx_status.h"
#include "board/dvb_tx_status.h"
#include "board/sdr_board.h"
#include "foundation/profiles.h"

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

namespace tolvex {

class StationScreenState;

// What the view reads of the screen's state, taken at one moment.
struct StationSnapshot {
    QString callsign;
    bool dvbMode = false;
    bool noReceive = false;
    bool boardConfigured = false;

    Connection ptt = Connection::idle;
    std::optional<QString> pttMessage;
    bool pttControllerBusy = false;  // busy, starting, stopping or tearing down
    bool pttBusy = false;
    bool identifying = false;
    QString cwText;

    struct Receiver {
        DvbReceiveState state = DvbReceiveState::checking;
        QString message;
        std::optional<DvbBerGrade> berGrade;
        // The board receiver's last status; none with IQ reception.
        std::optional<DvbRxStatus> boardStatus;
        // The MER monitor; none with IQ reception.
        struct Mer {
            std::optional<DvbMerState> state;
            std::optional<QString> label;
            std::optional<double> marginDb;
            std::optional<DvbMerGrade> grade;
            QList<double> history;
            std::optional<double> packetErrorRate;
        };
        std::optional<Mer> mer;
    };
    std::optional<Receiver> receiver;

    bool pairingLost = false;
    bool paired = false;
    bool boardReadoutSeen = false;
    std::optional<SdrBoardReadout> boardReadout;

    std::optional<DvbTxSafety> txSafety;
    std::optional<QString> txLatencySummary;

    bool cameraOn = true;
    std::optional<QString> cameraError;

    bool playing = false;  // something is being played (a receive URL is set)
    bool reconnecting = false;
    std::optional<qint64> shownLatencyMs;
    std::optional<qint64> shownBufferMs;
    std::optional<QString> message;

    static StationSnapshot of(const StationScreenState &state);
};

struct TextRun {
    QString text;
    QColor color;
    bool bold = false;
    bool operator==(const TextRun &) const = default;
};

struct SlotView {
    QString key;  // empty when the slot has none
    QString label;
    // No runs: the slot shows its dimmed dash.
    QList<TextRun> value;
    std::optional<QColor> dot;
    std::optional<QColor> border;
    QString tooltip;
    QList<double> sparkline;
    QColor sparklineColor;
    // A safety text: shown whole, in a smaller face or over two lines where
    // the slot is narrow, never cut.
    bool whole = false;

    QString text() const;
};

enum class VideoContent { disabled, nothing, progress, player };

struct ToastView {
    QString text;
    bool error = false;        // the controller's message, not dismissable
    bool dismissable = false;  // the screen's message
};

// The whole screen as texts, colours and flags, from one snapshot.
struct StationView {
    QString callsign;
    QColor callsignColor;
    bool onAir = false;
    bool transmitBusy = false;
    QList<SlotView> receiveSlots;
    SlotView transmitSlot;
    QList<SlotView> transmitDetails;
    QString alerts;
    QString connectionWord;
    QColor statusColor;
    VideoContent video = VideoContent::progress;
    QString badgeText;
    QColor badgeColor;
    std::optional<QString> latencyPill;
    std::optional<ToastView> toast;
    bool channelButtons = false;
    bool taskManagerButton = false;
};

StationView stationView(const StationSnapshot &snapshot);

// The pieces, each on its own for the tests of its rules.
QColor statusColor(Connection state);
QColor receiveColor(const std::optional<StationSnapshot::Receiver> &receiver);
std::optional<QString> boardStatusText(const StationSnapshot &snapshot);
SlotView merSlot(const StationSnapshot &snapshot);
QList<SlotView> transmitDetails(const StationSnapshot &snapshot, bool onAir);
std::optional<ToastView> messageToast(const StationSnapshot &snapshot);

// The sparkline's points in a box of `width` by `height`: none for fewer
// than two values; a range under 1 dB is widened to 1 dB about its middle.
QList<QPointF> sparklinePoints(const QList<double> &values, double width, double height);

}  // namespace tolvex
