// The transmitter status a board reports, read as the station reads it while
// on air: its texts for the operator, and its safety figures driving the
// dead-man warning on virtual time with heartbeats accepted in between. A
// top-level array is a run of status reads 3 s apart. The warning must never
// place a deadline before the read that reported it, or the operator would get
// no warning before the carrier is cut.

#include "fuzz_support.h"

#include "board/dvb_tx_heartbeat.h"
#include "board/dvb_tx_status.h"

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

void read(const Json &report, DvbDeadmanWarning &warning, VirtualClock &clock)
{
    const DvbTxStatus status = DvbTxStatus::fromJson(report);
    dvbTxStopMessage(status);
    latencySummary(status);
    if (status.safety) {
        dvbTimeoutLength(status.safety->maxTxSec);
        dvbTotCountdown(status.safety->totRemS);
    }
    if (status.session)
        DvbTxSession::fromJson(report);

    const Nanos readAt = clock.now();
    warning.observe(status.onAir ? status.safety : std::nullopt, readAt);
    if (warning.deadline() && *warning.deadline() < readAt - DvbTxHeartbeat::period)
        __builtin_trap();
    clock.advance(1s);
    warning.heartbeatAccepted(clock.now() - 500ms);
    clock.advance(2s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text = fuzz::bytes(data, size);
    const Json report = Json::parse(text.cbegin(), text.cend(), nullptr, false);
    if (report.is_discarded())
        return 0;

    VirtualClock clock(std::chrono::hours(1));
    int ticks = 0;
    DvbDeadmanWarning warning([&] { return clock.now(); }, [&] { ++ticks; }, clock);
    if (report.is_array()) {
        for (const Json &each : report)
            read(each, warning, clock);
    } else {
        read(report, warning, clock);
    }
    // Let every warning that was set fall due.
    clock.advance(30s);
    if (ticks > 10 * (report.is_array() ? int(report.size()) + 1 : 2))
        __builtin_trap();
    return 0;
}
