#pragma once

// Strangers on loopback that flood a local RTMP server (the proxy's or the
// bridge's) from threads of their own, so that they go on sending while the
// server's event loop is busy. Each shakes hands and then sends what a
// publisher never would; when the server drops it, it comes back.

#include "transmit/rtmp_chunk_stream.h"

#include <loop_and_memory.h>

#include <QByteArray>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvex::test {

class RtmpStrangers {
public:
    enum class Flood {
        // Command messages announced at 4,000,000 bytes on 60 chunk streams,
        // never completed.
        incompleteCommands,
        // The same as stream metadata, which a server does not read.
        dataMessages,
        // A chunk size of 1, then a message sent one byte a chunk.
        tinyChunks,
    };

    RtmpStrangers(quint16 port, int count, Flood flood) : m_port(port)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, flood] { run(flood); });
    }
    ~RtmpStrangers() { stop(); }

    // The strangers leave; the event loop runs meanwhile, so that waiting
    // for them is no stall of the server's.
    void stop()
    {
        m_stop = true;
        QTest::qWaitFor([this] { return m_finished == int(m_threads.size()); }, 5000);
        for (std::thread &thread : m_threads)
            thread.join();
        m_threads.clear();
    }
    qint64 bytesSent() const { return m_sent; }
    int connections() const { return m_connections; }

private:
    static QByteArray header(int format, int chunkStream, int length, int type)
    {
        QByteArray out;
        rtmp::appendBasicHeader(out, format, chunkStream);
        if (format == 0) {
            out += QByteArray(3, '\0');
            out += char(length >> 16);
            out += char(length >> 8);
            out += char(length);
            out += char(type);
            out += QByteArray(4, '\0');
        }
        return out;
    }

    // What a stranger sends once after its handshake, then over and over.
    static std::pair<QByteArray, QByteArray> pattern(Flood flood)
    {
        QByteArray first;
        QByteArray again;
        if (flood == Flood::tinyChunks) {
            first = header(0, 2, 4, rtmp::type::setChunkSize) + QByteArray::fromHex("00000001");
            first += header(0, 3, 4'000'000, rtmp::type::amf0Data) + 'x';
            for (int i = 0; i < 4096; ++i)
                again += header(3, 3, 0, 0) + 'x';
            return {first, again};
        }
        const int type = flood == Flood::incompleteCommands ? rtmp::type::amf0Command : rtmp::type::amf0Data;
        const QByteArray payload(rtmp::defaultChunkSize, 'x');
        for (int id = 3; id < 63; ++id) {
            first += header(0, id, 4'000'000, type) + payload;
            again += header(3, id, 0, 0) + payload;
        }
        return {first, again};
    }

    bool send(int socket, const QByteArray &bytes)
    {
        for (qsizetype at = 0; at < bytes.size() && !m_stop;) {
            const ssize_t sent = ::send(socket, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    continue;
                return false;
            }
            at += sent;
            m_sent += sent;
        }
        return !m_stop;
    }

    void run(Flood flood)
    {
        // Strangers flood, but yield the processor to the server under test,
        // whose loop the test times.
        ::setpriority(PRIO_PROCESS, pid_t(::gettid()), 19);
        const auto [first, again] = pattern(flood);
        const QByteArray hello = rtmp::clientHello();
        const QByteArray acknowledgement(rtmp::handshakeSize, '\0');
        while (!m_stop) {
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            // Sends give up now and then, so that a stop is heard.
            const timeval limit{0, 100'000};
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(m_port);
            server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(socket, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0) {
                ++m_connections;
                if (send(socket, hello) && send(socket, acknowledgement) && send(socket, first)) {
                    while (send(socket, again)) {
                    }
                }
            }
            ::close(socket);
            if (!m_stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ++m_finished;
    }

    quint16 m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_finished{0};
    std::vector<std::thread> m_threads;
};

// The rows of a flood drill, one for each kind of flood.
inline void addFloodRows()
{
    QTest::addColumn<RtmpStrangers::Flood>("flood");
    QTest::newRow("incomplete commands") << RtmpStrangers::Flood::incompleteCommands;
    QTest::newRow("data messages") << RtmpStrangers::Flood::dataMessages;
    QTest::newRow("one-byte chunks") << RtmpStrangers::Flood::tinyChunks;
}

// Eight strangers flood the server at port for three seconds, each coming
// back whenever it is dropped: the server's memory stays within 64 MiB of
// what it held before and its loop never stalls for 200 ms. The caller checks
// QTest::currentTestFailed() and then that a publisher still gets in.
inline void floodAndCheckBounds(quint16 port, RtmpStrangers::Flood flood)
{
    QTest::qWait(50);
    testing::resetPeakResident();
    const qint64 idleKb = testing::residentKb("VmRSS:");
    testing::StallMeter meter;
    qint64 sent = 0;
    {
        RtmpStrangers strangers(port, 8, flood);
        QTest::qWait(3000);
        strangers.stop();
        sent = strangers.bytesSent();
    }
    QTest::qWait(100);
    const qint64 peakKb = testing::residentKb();
    qInfo("%lld MiB sent; peak %lld kB over idle, longest stall %lld ms", sent >> 20, peakKb - idleKb,
          meter.longestMs());
    QVERIFY2(sent > 8 << 20, qPrintable(QString::number(sent)));
    if (testing::boundsAreMeasurable) {
        QVERIFY2(peakKb - idleKb < 64 * 1024, qPrintable(QStringLiteral("%1 kB").arg(peakKb - idleKb)));
        QVERIFY2(meter.longestMs() < 200, qPrintable(QStringLiteral("%1 ms").arg(meter.longestMs())));
    }
}

}  // namespace tolvex::test
