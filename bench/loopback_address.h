#pragma once

// A loopback address of its own for each run of a benchmark. The board binds
// fixed ports (8087, 8088, UDP 5000), so two runs on one address, or a run
// beside a test, would take each other's ports.

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUdpSocket>

#include <initializer_list>
#include <optional>

namespace tolvex::bench {

// Somewhere in 127.0.0.0/8, away from 127.0.0.x where most programs listen
// and from the tests' 127.0.x.y.
inline QHostAddress randomLoopbackAddress()
{
    QRandomGenerator &random = *QRandomGenerator::global();
    const quint32 second = random.bounded(1u, 255u);
    const quint32 third = random.bounded(0u, 256u);
    const quint32 fourth = random.bounded(1u, 255u);
    return QHostAddress((127u << 24) | (second << 16) | (third << 8) | fourth);
}

// Whether nothing holds these ports on the address right now.
inline bool portsFree(const QHostAddress &address, std::initializer_list<quint16> tcp,
                      std::initializer_list<quint16> udp = {})
{
    for (const quint16 port : tcp) {
        QTcpServer probe;
        if (!probe.listen(address, port))
            return false;
    }
    for (const quint16 port : udp) {
        QUdpSocket probe;
        if (!probe.bind(address, port))
            return false;
    }
    return true;
}

// A random loopback address whose ports are free, or none after a few tries.
inline std::optional<QHostAddress> freeLoopbackAddress(std::initializer_list<quint16> tcp,
                                                       std::initializer_list<quint16> udp = {})
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const QHostAddress address = randomLoopbackAddress();
        if (portsFree(address, tcp, udp))
            return address;
    }
    return std::nullopt;
}

}  // namespace tolvex::bench
