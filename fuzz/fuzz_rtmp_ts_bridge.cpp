// The UDP bridge's handling of a publisher's messages over a real loopback
// connection: after the handshake (and, unless the flags byte says otherwise,
// the host's connect and publish), the fuzzer's bytes arrive as the chunk
// stream. The bridge may end the session only by refusing it or reporting a
// MediaFailure; its datagrams to the board must be whole transport packets.

#include "fuzz_support.h"

#include "transmit/rtmp_ts_bridge.h"

#include <QTcpSocket>
#include <QUdpSocket>

using namespace tolvex;

namespace {

// Bounded waits, in milliseconds of real time.
constexpr int handshakeWait = 2'000;
constexpr int sessionWait = 5'000;

QUdpSocket &board()
{
    static QUdpSocket socket;
    if (socket.state() != QAbstractSocket::BoundState && !socket.bind(QHostAddress::LocalHost, 0))
        abort();
    return socket;
}

void drainBoard()
{
    while (board().hasPendingDatagrams()) {
        const qint64 size = board().pendingDatagramSize();
        QByteArray datagram(qMax<qint64>(size, 0), Qt::Uninitialized);
        board().readDatagram(datagram.data(), datagram.size());
        if (datagram.size() % 188 != 0 || datagram.size() > RtmpTsBridge::datagramSize)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::ensureApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t flags = data[0];
    const QByteArray chunks = fuzz::bytes(data + 1, size - 1);

    bool failed = false;
    RtmpTsBridge bridge([&](const MediaFailure &) { failed = true; }, flags & fuzz::session::dataFits,
                        !(flags & fuzz::session::keepTiming));
    auto started = std::make_shared<bool>(false);
    QUrl url;
    fuzz::runToEnd(
        [&]() -> QCoro::Task<> {
            url = co_await bridge.start(QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(board().localPort())),
                                        flags & fuzz::session::hevc, QStringLiteral("DL0TV"));
        },
        started);
    if (!fuzz::spinUntil([&] { return *started; }, handshakeWait))
        __builtin_trap();
    if (flags & fuzz::session::dataFits)
        bridge.setMessage(BroadcastMessage(QStringLiteral("CQ DL0TV"), std::nullopt));

    QTcpSocket publisher;
    publisher.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
    publisher.write(rtmp::clientHello());
    QByteArray hello;
    const bool answered = fuzz::spinUntil([&] {
        hello += publisher.read(3073 - hello.size());
        return hello.size() == 3073;
    }, handshakeWait);
    if (!answered)
        __builtin_trap();
    publisher.write(rtmp::clientAcknowledgement(hello));
    if (!(flags & fuzz::session::noPublish))
        publisher.write(fuzz::publishCommands(url));
    publisher.write(chunks);
    fuzz::finishWriting(publisher, sessionWait);

    // The session ends with the bridge's report that the publisher left, once
    // it has read every byte, or with the bridge dropping the connection.
    fuzz::spinUntil([&] {
        publisher.readAll();
        drainBoard();
        return failed || bridge.isClosed() || publisher.state() == QAbstractSocket::UnconnectedState;
    }, sessionWait);
    bridge.close();
    drainBoard();
    return 0;
}
