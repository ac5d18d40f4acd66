/*
 * Turns the board's transmitter status from JSON into plain structs, and those structs into short
 * texts for the operator. DvbTxStatus::fromJson builds the nested session and safety parts, puts a
 * fallback in place of what is absent and settles on one unkey reason. The text functions then
 * work from the parsed values alone, so how missing or odd figures read is mostly decided while
 * parsing. Nothing here keeps state between calls.
 */
#include "dvb_tx_status.h"

#include <foundation/checked_number.h>
#include <foundation/number_text.h>

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tolvex {

using namespace boardjson;

namespace {

// Whole seconds that the station turns into a deadline or shows as a length;
// a count no timer could hold reads as absent.
std::optional<qint64> boardSeconds(const Json &json, const char *name)
{
    // Signed 64-bit nanoseconds reach about 9.2 billion seconds, so a count of 10 billion is
    // dropped here and the caller's default takes its place.
    const auto seconds = wholeNumber(json, name);
    if (!seconds || !durationFromSeconds<std::chrono::nanoseconds>(double(*seconds)))
        return std::nullopt;
    return seconds;
}

}  // namespace

DvbTxSession DvbTxSession::fromJson(const Json &json)
{
    // The fallbacks repeat the initialisers in the struct, so change both together. Where 0 could
    // be a real reading, as with a payload percentage, -1 stands for no report.
    DvbTxSession s;
    s.endedAgoS = number(json, "ended_ago_s").value_or(-1);
    s.valid = isTrue(json, "valid");
    s.active = isTrue(json, "active");
    s.durationS = number(json, "duration_s").value_or(0);
    s.unkeyReason = text(json, "unkey_reason").value_or(QString());
    s.modulation = text(json, "modulation").value_or(QString());
    s.fecRate = text(json, "fec_rate").value_or(QString());
    s.giStr = text(json, "gi_str").value_or(QString());
    s.freqMhz = number(json, "freq_mhz").value_or(0);
    s.attenDb = number(json, "atten_db").value_or(0);
    s.iqGainDb = number(json, "iq_gain_db").value_or(0);
    s.payloadAvgPct = number(json, "payload_avg_pct").value_or(-1);
    s.payloadMaxPct = number(json, "payload_max_pct").value_or(-1);
    s.backlogMaxMs = number(json, "backlog_max_ms").value_or(0);
    s.underruns = wholeNumber(json, "underruns").value_or(0);
    s.ringDrops = wholeNumber(json, "ring_drops").value_or(0);
    s.clipsPerS = number(json, "clips_per_s").value_or(0);
    s.keyupMs = number(json, "keyup_ms").value_or(-1);
    return s;
}

DvbTxSafety DvbTxSafety::fromJson(const Json &json)
{
    DvbTxSafety s;
    // The 15 here matches the one dvbTxStopMessage uses when there is no safety object at all. A
    // max_tx_sec of 0 counts as no time-out length.
    s.deadmanSec = boardSeconds(json, "deadman_sec").value_or(15);
    s.deadmanActive = isTrue(json, "deadman_active");
    s.deadmanRemS = number(json, "deadman_rem_s").value_or(-1);
    s.maxTxSec = boardSeconds(json, "max_tx_sec").value_or(0);
    s.totRemS = number(json, "tot_rem_s").value_or(-1);
    s.onAirSec = number(json, "on_air_sec").value_or(0);
    s.tripped = wholeNumber(json, "tripped").value_or(0);
    return s;
}

DvbTxStatus DvbTxStatus::fromJson(const Json &json)
{
    DvbTxStatus s;
    // Parsed before the unkey reason below, which may have to be taken from the session.
    if (member(json, "session").is_object())
        s.session = DvbTxSession::fromJson(member(json, "session"));
    s.armed = boolean(json, "armed");
    const QString reason = text(json, "unkey_reason").value_or(QString());
    // The top-level reason wins unless it is empty: "" with a session reason of "tot" gives "tot".
    s.unkeyReason = !reason.isEmpty() ? reason : s.session ? s.session->unkeyReason : QString();
    if (member(json, "safety").is_object())
        s.safety = DvbTxSafety::fromJson(member(json, "safety"));
    s.fpgaV5 = isTrue(member(json, "fpga"), "v5");
    s.rfPortSelect = isTrue(json, "rf_port_select");
    s.inhibit = isTrue(json, "inhibit");
    s.summary = text(json, "summary").value_or(QString());
    // An attenuation is at most 0 dB: 3 becomes 0 and -120 becomes -89.
    s.maxAttenDb = std::clamp(number(json, "max_atten_db").value_or(0), -89.0, 0.0);
    s.onAir = isTrue(json, "on_air");
    const Json &latency = member(json, "latency");
    // A negative figure counts as not measured and is left out, while 0 is kept and later shown.
    const auto figure = [&latency](const char *name) -> std::optional<double> {
        const auto value = number(latency, name);
        return value && *value >= 0 ? value : std::nullopt;
    };
    s.ingestBacklogMs = figure("ingest_backlog_ms");
    s.payloadPct = figure("payload_pct");
    s.keyupMs = figure("keyup_ms");
    s.lastUnkeyMs = figure("last_unkey_ms");
    return s;
}

QString dvbDeadmanStopMessage(qint64 deadmanSec)
{
    return QStringLiteral("Transmit stopped: link to the board was lost for more than %1 s").arg(deadmanSec);
}

std::optional<QString> dvbTxStopMessage(const DvbTxStatus &status)
{
    // Both texts are made ready first because a reason word and a trip code can each lead to them.
    const QString deadman = dvbDeadmanStopMessage(status.safety ? status.safety->deadmanSec : 15);
    QString timeout = QStringLiteral("Transmit stopped: the time-out timer was reached");
    // 600 adds " (10 min)"; without a length the bracket is left off, as it would read "(off)".
    if (status.safety && status.safety->maxTxSec >= 1)
        timeout += QStringLiteral(" (%1)").arg(dvbTimeoutLength(status.safety->maxTxSec));

    const QString &reason = status.unkeyReason;
    if (reason == QLatin1String("deadman"))
        return deadman;
    if (reason == QLatin1String("tot"))
        return timeout;
    if (reason == QLatin1String("inhibit"))
        return QStringLiteral("Transmit inhibited on the board");
    // Ends the search before the trip code is looked at, so the operator's own stop stays silent
    // even if tripped is 1 or 2.
    if (reason == QLatin1String("stop"))
        return std::nullopt;
    // The trip code ranks above the reasons below it: "restart" with tripped 2 gives the time-out
    // text.
    const qint64 tripped = status.safety ? status.safety->tripped : 0;
    if (tripped == 1)
        return deadman;
    if (tripped == 2)
        return timeout;
    if (reason == QLatin1String("dma_error"))
        return QStringLiteral("Transmit stopped: the board reported a DMA error");
    if (reason == QLatin1String("restart"))
        return QStringLiteral("Transmit stopped: the board restarted its transmitter");
    if (reason == QLatin1String("disarm"))
        return QStringLiteral("Transmit stopped: the board disarmed its transmitter");
    return std::nullopt;
}

QString dvbTimeoutLength(qint64 seconds)
{
    if (seconds < 1)
        return QStringLiteral("off");
    // Only whole minutes are shown as minutes, and there are no hours: 3600 gives "60 min", 150
    // gives "150 s".
    if (seconds % 60 == 0)
        return QStringLiteral("%1 min").arg(seconds / 60);
    return QStringLiteral("%1 s").arg(seconds);
}

QString dvbTotCountdown(double seconds)
{
    // Rounding up keeps 0:01 on show until the time is really over; 64.2 becomes 65, "1:05". NaN
    // has to go first because clamp lets it through, and turning NaN or a huge value into an
    // integer is undefined. The upper limit shows as 5999:59, and the -1 of a missing report as
    // 0:00.
    const double whole = std::isnan(seconds) ? 0 : std::clamp(std::ceil(seconds), 0.0, 359999.0);
    const qint64 total = qint64(whole);
    return QStringLiteral("%1:%2").arg(total / 60).arg(total % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QString> latencySummary(const DvbTxStatus &status)
{
    QStringList parts;
    const auto add = [&parts](const std::optional<double> &value, const char *label, const char *unit) {
        if (value)
            parts << QLatin1String(label) + fixedText(*value, 0) + QLatin1String(unit);
    };
    add(status.ingestBacklogMs, "Backlog ", " ms");
    add(status.payloadPct, "Payload ", "%");
    add(status.keyupMs, "Key-up ", " ms");
    add(status.lastUnkeyMs, "Unkey ", " ms");
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral(" \u2022 "));
}

}  // namespace tolvex
