// The local stream relay's request line and head, as any local program may
// send them, over loopback. The request runs to the first NUL; the bytes
// after it cut it into the pieces it is sent in (without them, one piece).
// The relay answers "404", "503" or the stream, whose first bytes are the
// null packet and which then carries a datagram sent to the relay; a
// connection that never finishes its request is let go once its time is up.
// However it went, the relay holds no connection afterwards.

#include "fuzz_support.h"

#include "board/ts_relay.h"

#include <QUdpSocket>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

struct Setup {
    VirtualClock clock;
    TsRelay relay{&clock, &clock};
    QUdpSocket sender;

    Setup()
    {
        relay.bind();
        if (!sender.bind(QHostAddress::LocalHost, 0))
            abort();
    }
};

QByteArray packets()
{
    QByteArray out(7 * 188, char(0x5A));
    for (int i = 0; i < 7; ++i)
        out[i * 188] = char(0x47);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Setup setup;
    fuzz::TextAndChoices input(data, size);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(setup.relay.streamUri().port()));
    if (!client.waitForConnected(5000))
        __builtin_trap();
    for (qsizetype at = 0; at < input.text.size();) {
        const qsizetype length = input.hasChoices()
            ? input.choices.ConsumeIntegralInRange<qsizetype>(1, input.text.size() - at)
            : input.text.size() - at;
        client.write(input.text.sliced(at, length));
        at += length;
        fuzz::spinUntil([&] { return client.bytesToWrite() == 0; }, 5000);
        fuzz::spinUntil([] { return false; }, 1);
    }

    QByteArray reply;
    const auto answered = [&] {
        reply += client.readAll();
        return reply.contains("\r\n\r\n") || client.state() != QAbstractSocket::ConnectedState;
    };
    if (!fuzz::spinUntil(answered, 20)) {
        // An unfinished request, or one not yet answered: once its time is
        // up the relay answers it or lets it go.
        setup.clock.advance(TsRelay::requestLimit);
        if (!fuzz::spinUntil(answered, 5000))
            __builtin_trap();
    }
    if (reply.startsWith("HTTP/1.1 200 ")) {
        const QByteArray datagram = packets();
        setup.sender.writeDatagram(datagram, QHostAddress::LocalHost, setup.relay.udpPort());
        const qsizetype head = reply.indexOf("\r\n\r\n") + 4;
        if (!fuzz::spinUntil([&] { return (reply += client.readAll()).size() >= head + 188 + datagram.size(); }, 5000))
            __builtin_trap();
        const QByteArray body = reply.mid(head);
        if (body.left(4) != QByteArray::fromHex("471fff10") || !body.mid(188).startsWith(datagram))
            __builtin_trap();
    } else if (!reply.isEmpty() && !reply.startsWith("HTTP/1.1 404 ") && !reply.startsWith("HTTP/1.1 503 ")) {
        __builtin_trap();
    }
    client.abort();
    if (!fuzz::spinUntil([] { return setup.relay.clientCount() == 0; }, 5000))
        __builtin_trap();
    return 0;
}
