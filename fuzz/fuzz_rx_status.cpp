// The receiver status a board reports: read for the operator's texts, and
// turned into the retune body the station posts back, for a port and a
// channel the operator picks (bytes after a NUL choose them).

#include "fuzz_support.h"

#include "board/dvb_rx_status.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::TextAndChoices input(data, size);
    const Json report = Json::parse(input.text.cbegin(), input.text.cend(), nullptr, false);
    if (report.is_discarded())
        return 0;

    try {
        const DvbRxStatus status = DvbRxStatus::fromJson(report);
        status.signalDetails();
        status.signalSummary();
        status.signalQuality();
    } catch (const FormatError &) {
    }

    static const double bandwidths[] = {0, 1.7, 2, 5, 8};
    std::optional<int> port;
    std::optional<double> frequency;
    std::optional<double> bandwidth;
    if (input.hasChoices()) {
        if (const int p = input.choices.ConsumeIntegralInRange(0, 2))
            port = p;
        if (input.choices.ConsumeBool())
            frequency = input.choices.ConsumeFloatingPointInRange(50.0, 6000.0);
        if (const double b = bandwidths[input.choices.ConsumeIntegralInRange<std::size_t>(0, 4)])
            bandwidth = b;
    }
    dvbRxTunedTo(report, bandwidth.value_or(2), frequency.value_or(437));
    try {
        // The body as it goes on the wire.
        const std::string body = dvbRxConfig(report, port, frequency, bandwidth).dump();
        if (body.empty())
            __builtin_trap();
    } catch (const FormatError &) {
    }
    return 0;
}
