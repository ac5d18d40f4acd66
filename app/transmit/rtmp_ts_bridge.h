#pragma once

#include "broadcast_data_mux.h"
#include "flv_ts_muxer.h"
#include "loopback_publish.h"
#include "rtmp_chunk_stream.h"

#include "foundation/clock.h"
#include "foundation/errors.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace tolvex {

// The loopback RTMP server of a DVB transmission over the board's UDP input:
// it takes the host's publish, answers its commands as an RTMP server would,
// muxes audio and video into a transport stream and sends it to the board in
// datagrams of seven packets, with the broadcast-data carousel mixed in. One
// bridge serves one transmission.
class RtmpTsBridge : public QObject {
    Q_OBJECT

public:
    using FailureCallback = std::function<void(const MediaFailure &)>;

    static constexpr qsizetype datagramSize = 1316;  // seven transport packets
    static constexpr qint64 maxQueuedBytes = 2'097'152;
    static constexpr int maxChunkStreams = 64;
    // Local connections that may wait for their "publish" at once, and how
    // long each may take from its first byte to it.
    static constexpr int maxWaitingConnections = 8;
    static constexpr std::chrono::seconds publishLimit{5};

    // `dataFits`: the carousel fits the mux rate, so a message may be sent.
    // `rewriteTiming`: give H.264 a fixed 30000/1001 frame rate (not HEVC).
    RtmpTsBridge(FailureCallback onFailure, bool dataFits, bool rewriteTiming,
                 const Clock *clock = nullptr, TimerSource *timers = nullptr, QObject *parent = nullptr);
    ~RtmpTsBridge() override;

    // Opens the UDP socket towards the board's "udp://host:port" endpoint and
    // the loopback server; gives the URL the host publishes to. Throws the
    // MediaFailure of a bad endpoint, a board without an IPv4 address or a
    // bridge closed meanwhile, and StateError for a socket that cannot be bound.
    QCoro::Task<QUrl> start(QUrl endpoint, bool hevc, QString serviceName);
    // The broadcast message to carry from now on, or none; ignored when the
    // carousel does not fit the mux rate.
    void setMessage(std::optional<BroadcastMessage> message);
    // Final and silent: nothing is reported afterwards.
    void close();
    bool isClosed() const { return m_closed; }

    // Transport-stream bytes as datagrams: 1,316 bytes each, the last holds
    // what is left.
    static QList<QByteArray> datagrams(QByteArrayView transportStream);

private:
    enum class Phase { hello, acknowledgement, chunks };

    // What one served connection has told the bridge so far. Until it
    // publishes the handed-out name it is a stranger: whatever goes wrong on
    // it ends only that connection, quietly.
    struct Connection {
        quint64 serial = 0;
        QPointer<QTcpSocket> socket;
        Phase phase = Phase::hello;
        QByteArray handshake;
        qint64 handshakeBytes = 0;
        RtmpChunkReader reader;
        RtmpAcknowledgements acknowledgements;
        std::optional<QString> application;
        bool publishing = false;
        std::unique_ptr<Timer> publishDeadline;
    };

    void accept();
    void receive(quint64 serial);
    void handshake(Connection &connection);
    void chunks(Connection &connection);
    void message(Connection &connection, const RtmpChunk &chunk);
    void command(Connection &connection, const QByteArray &payload);
    Connection *find(quint64 serial) const;
    void refuse(quint64 serial);
    void connectionGone(quint64 serial);
    void fault(quint64 serial, std::exception_ptr error);
    void fail(std::exception_ptr error);

    void write(Connection &connection, int chunkStreamId, int typeId, std::uint32_t messageStreamId,
               const QByteArray &payload);
    void control(Connection &connection, int typeId, const QByteArray &payload);
    void emitTransportStream(const QByteArray &bytes);
    void send(QByteArray datagram);
    void drain();

    static RtmpChunkRules chunkRules();

    FailureCallback m_onFailure;
    bool m_dataFits;
    bool m_rewriteTiming;
    SteadyClock m_steady;
    const Clock &m_clock;
    TimerSource &m_timers;
    BroadcastDataMux m_carousel;
    std::optional<FlvTsMuxer> m_muxer;
    std::optional<LoopbackPublish> m_publish;

    QTcpServer *m_server = nullptr;
    QUdpSocket *m_udp = nullptr;
    QSocketNotifier *m_writable = nullptr;
    std::vector<std::unique_ptr<Connection>> m_connections;
    quint64 m_nextSerial = 1;
    QHostAddress m_board;
    quint16 m_boardPort = 0;

    std::deque<QByteArray> m_queue;
    qint64 m_queued = 0;
    Nanos m_carouselStart{};
    bool m_closed = false;
    bool m_unpublished = false;
    bool m_reported = false;
};

}  // namespace tolvex
