#pragma once

#include "board_json.h"

#include <QString>

#include <optional>

namespace tolvex {

// The report of a transmission, as the board's transmitter status carries it.
struct DvbTxSession {
    double endedAgoS = -1;
    bool valid = false;
    bool active = false;
    double durationS = 0;
    QString unkeyReason;
    QString modulation;
    QString fecRate;
    QString giStr;
    double freqMhz = 0;
    double attenDb = 0;
    double iqGainDb = 0;
    double payloadAvgPct = -1;
    double payloadMaxPct = -1;
    double backlogMaxMs = 0;
    qint64 underruns = 0;
    qint64 ringDrops = 0;
    double clipsPerS = 0;
    double keyupMs = -1;

    // Never fails: a missing or mistyped member keeps its default.
    static DvbTxSession fromJson(const Json &json);
};

// The transmitter's safety figures; -1 where the board reported none.
struct DvbTxSafety {
    qint64 deadmanSec = 15;
    bool deadmanActive = false;
    double deadmanRemS = -1;
    qint64 maxTxSec = 0;
    double totRemS = -1;
    double onAirSec = 0;
    qint64 tripped = 0;  // 1: the dead-man timer cut the carrier, 2: the time-out timer did

    static DvbTxSafety fromJson(const Json &json);
};

// The board's transmitter status. Parsing never fails.
struct DvbTxStatus {
    std::optional<DvbTxSession> session;
    std::optional<bool> armed;
    QString unkeyReason;
    std::optional<DvbTxSafety> safety;
    bool fpgaV5 = false;
    bool rfPortSelect = false;
    bool inhibit = false;
    QString summary;
    double maxAttenDb = 0;
    bool onAir = false;
    std::optional<double> ingestBacklogMs;
    std::optional<double> payloadPct;
    std::optional<double> keyupMs;
    std::optional<double> lastUnkeyMs;

    static DvbTxStatus fromJson(const Json &json);
};

// Why the board left the air, for the operator; none for the operator's own
// stop or a reason the station does not know. No full stop at the end.
std::optional<QString> dvbTxStopMessage(const DvbTxStatus &status);
// The sentence of a cut by the board's dead-man after `deadmanSec` seconds
// without a heartbeat.
QString dvbDeadmanStopMessage(qint64 deadmanSec);

// A time-out timer length: "off", "10 min" or "90 s".
QString dvbTimeoutLength(qint64 seconds);

// The time-out timer's remaining time as minutes and seconds ("1:05").
QString dvbTotCountdown(double seconds);

// The board's latency figures in one line, or none when it gave none.
std::optional<QString> latencySummary(const DvbTxStatus &status);

}  // namespace tolvex
