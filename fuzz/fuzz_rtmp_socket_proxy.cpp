// The RTMP proxy's handling of a publisher's messages over real loopback
// connections, relayed to a loopback "board" that takes everything: after the
// handshake (and, unless the flags byte says otherwise, the host's connect and
// publish), the fuzzer's bytes arrive as the chunk stream. Media frames wait
// for their due time on virtual time, which moves on while anything waits.

#include "fuzz_support.h"

#include "transmit/dvb_rtmp_socket_proxy.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>

using namespace tolvex;
using namespace std::chrono_literals;

namespace {

constexpr int sessionWait = 5'000;  // real milliseconds
constexpr int maxSteps = 1'000;  // 50 s of virtual time
constexpr Nanos virtualStep = 50ms;

// The board's RTMP ingest.
struct BoardIngest {
    QTcpServer server;
    std::vector<QTcpSocket *> sockets;

    BoardIngest()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            abort();
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                // Answers the proxy's handshake as an RTMP server, then takes
                // whatever comes.
                auto hello = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, hello] {
                    if (hello->size() > 1 + rtmp::handshakeSize) {
                        socket->readAll();
                        return;
                    }
                    *hello += socket->readAll();
                    if (hello->size() >= 1 + rtmp::handshakeSize) {
                        socket->write(rtmp::serverHandshake(QByteArrayView(*hello).first(1 + rtmp::handshakeSize)));
                        hello->append('\0');  // answered
                    }
                });
                sockets.push_back(socket);
            }
        });
    }
    // The proxy closed the connection it opened for the session.
    bool released() const
    {
        return !sockets.empty() && sockets.back()->state() == QAbstractSocket::UnconnectedState;
    }
    void reset()
    {
        for (QTcpSocket *socket : sockets) {
            socket->abort();
            socket->deleteLater();
        }
        sockets.clear();
    }
};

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
    static BoardIngest board;
    const std::uint8_t flags = data[0];
    const QByteArray chunks = fuzz::bytes(data + 1, size - 1);

    VirtualClock clock;
    bool failed = false;
    {
        DvbRtmpSocketProxy proxy([&](const MediaFailure &) { failed = true; },
                                 !(flags & fuzz::session::keepTiming), &clock, &clock);
        DvbRtmpSocketProxy::Transmission transmission;
        transmission.endpoint = QUrl(QStringLiteral("rtmp://127.0.0.1:%1/live/obs").arg(board.server.serverPort()));
        transmission.videoBitrate = 2'000'000;
        transmission.hevc = flags & fuzz::session::hevc;
        const QUrl url = proxy.start(transmission);

        QTcpSocket publisher;
        publisher.connectToHost(QHostAddress::LocalHost, quint16(url.port()));
        // The proxy does not check C2, so the publisher need not wait for S0 to S2.
        publisher.write(rtmp::clientHello());
        publisher.write(QByteArray(rtmp::handshakeSize, '\0'));
        if (!(flags & fuzz::session::noPublish))
            publisher.write(fuzz::publishCommands(url));
        publisher.write(chunks);

        // Virtual time moves only while the proxy waits on a timer, and only
        // so far: a frame due hours ahead ends the session unsent.
        int steps = 0;
        const auto step = [&] {
            publisher.readAll();
            if (clock.pendingTimers() > 0 && steps < maxSteps) {
                clock.advance(virtualStep);
                ++steps;
            }
        };
        fuzz::spinUntil([&] {
            step();
            return publisher.bytesToWrite() == 0 || failed || proxy.isClosed();
        }, sessionWait);
        if (publisher.state() == QAbstractSocket::ConnectedState)
            ::shutdown(int(publisher.socketDescriptor()), SHUT_WR);
        // The publisher's socket closes as soon as the proxy read its end, but
        // the proxy goes on sending; its connection to the board shows when
        // it let go of the session. Without a publish there is none, and the
        // publisher's socket is all there is to watch.
        fuzz::spinUntil([&] {
            step();
            return failed || proxy.isClosed() || board.released()
                || (board.sockets.empty() && publisher.state() == QAbstractSocket::UnconnectedState)
                || (steps == maxSteps && clock.pendingTimers() > 0);
        }, sessionWait);
        proxy.close();
    }
    board.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
