// A board description ("/device.json") as a board on the network serves it,
// checked against the host the station reached. Only a FormatError may
// refuse it; an accepted board's host holds no white space, and its service
// addresses stay on that host.

#include "fuzz_support.h"

#include "board/dvb_device.h"
#include "foundation/errors.h"

#include <QHostAddress>

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::TextAndChoices input(data, size);
    const Json description = Json::parse(input.text.cbegin(), input.text.cend(), nullptr, false);
    if (description.is_discarded())
        return 0;
    static const char *const hosts[] = {"127.0.0.93", "127.0.0.1", "192.168.1.50", "board.local", "::1", "10.0.0.7"};
    const QString reached = input.hasChoices()
        ? QString::fromLatin1(hosts[input.choices.ConsumeIntegralInRange<std::size_t>(0, std::size(hosts) - 1)])
        : QStringLiteral("127.0.0.93");  // the simulator of the seeds
    try {
        const DvbDevice device = DvbDevice::fromJson(description, reached);
        // A host with white space of any kind in it names no machine.
        for (const QChar c : device.host()) {
            if (c.isSpace())
                __builtin_trap();
        }
        for (const QUrl &url : {device.rxStatus(), device.rxStream(), device.txStatus(), device.txApiBase(),
                                device.rtmpIngest()}) {
            if (!url.isEmpty() && url.host().compare(device.host(), Qt::CaseInsensitive) != 0
                && QHostAddress(url.host()) != QHostAddress(device.host()))
                __builtin_trap();
        }
        device.rtmpEndpoint();
        device.udpEndpoint();
        device.isPluto();
    } catch (const FormatError &) {
    }
    return 0;
}
