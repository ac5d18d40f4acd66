// A datagram that answers the board search, as any host on the network may
// send it, and the sender address it came from (bytes after a NUL choose it).
// A description address is taken only from the board itself: the host as
// written must be the sender's address.

#include "fuzz_support.h"

#include "board/dvb_discovery.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz::TextAndChoices input(data, size);
    QHostAddress sender(QStringLiteral("127.0.0.93"));  // the simulator of the seeds
    if (input.hasChoices())
        sender = QHostAddress(input.choices.ConsumeIntegral<quint32>());

    const SsdpReply reply = _parseSsdpHeaders(input.text);
    const std::optional<QUrl> url = _ssdpDescriptionUrl(reply, sender);
    if (!url)
        return 0;
    const QString written = reply.headers.value(QStringLiteral("X-DVBT-DEVICE-JSON"),
                                                 reply.headers.value(QStringLiteral("LOCATION")));
    // The host as the reply writes it: between "//" and the port, with no
    // user part; the port may be written as the board likes.
    const qsizetype start = written.indexOf(QStringLiteral("//"));
    const QString authority = written.mid(start + 2).section(QLatin1Char('/'), 0, 0);
    const QString host = authority.left(authority.lastIndexOf(QLatin1Char(':')));
    if (start < 0 || host.compare(sender.toString(), Qt::CaseInsensitive) != 0)
        __builtin_trap();
    return 0;
}
