#pragma once

#include "avc_frame_timing.h"
#include "loopback_publish.h"
#include "rtmp_chunk_stream.h"

#include "foundation/clock.h"
#include "foundation/errors.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace tolvex {

// The send schedule towards the board: pieces of at most 4,096 bytes at a rate
// of twice the transmission's bit rates plus 2 %, so that an idle stream may
// send at most one piece ahead and the long-run rate never exceeds it.
class DvbPacer {
public:
    static constexpr qsizetype pieceSize = 4096;

    // R = 2 x ceil(1.02 x (video + audio)) bit/s.
    static std::int64_t rate(std::int64_t videoBitrate, std::int64_t audioBitrate);

    explicit DvbPacer(std::int64_t rate);
    std::int64_t rate() const { return m_rate; }
    // Microseconds one full piece takes at the rate.
    std::int64_t burstUs() const { return m_burstUs; }
    // When the next piece may go, on the pacing clock.
    std::int64_t nextSendUs() const { return m_nextSendUs; }
    // A piece of `length` bytes went out at `nowUs`.
    void sent(qsizetype length, std::int64_t nowUs);

private:
    std::int64_t m_rate;
    std::int64_t m_burstUs;
    std::int64_t m_nextSendUs = 0;
};

// How late media frames may leave against the clock that starts at the first
// keyframe: more than 300 ms late for over 2 s, or more than 1 s late at any
// time, stops the transmission.
class DvbLateness {
public:
    // Throws the MediaFailure "DVB output fell more than 300 ms behind;
    // transmission stopped." when a frame due at `dueUs` leaves at `nowUs`
    // beyond the allowance.
    void check(std::int64_t dueUs, std::int64_t nowUs);
    bool isLate() const { return m_lagStartUs.has_value(); }

private:
    std::optional<std::int64_t> m_lagStartUs;
};

// Microseconds after the first keyframe at which a frame stamped
// `timestampMs` is due; none when the two are too far apart to count so.
std::optional<std::int64_t> mediaDueUs(std::int64_t timestampMs, std::int64_t firstKeyframeMs);

// The loopback RTMP endpoint of a DVB transmission over the board's RTMP
// ingest. Local connections are served by the proxy itself (handshake and
// the commands before "publish"); only the one that publishes the handed-out
// name gets a connection to the board, which then hears the same handshake
// and commands from the proxy. That publisher's connection is relayed, with H.264
// sequence parameter sets given a fixed 30000/1001 frame rate, media frames
// held to their timestamps and all bytes paced to what the board can take.
class DvbRtmpSocketProxy : public QObject {
    Q_OBJECT

public:
    using FailureCallback = std::function<void(const MediaFailure &)>;

    static constexpr qint64 maxMessageLength = 4'194'304;
    // Local connections that may wait for their "publish" at once, and how
    // long each may take from its first byte to it.
    static constexpr int maxWaitingConnections = 8;
    static constexpr std::chrono::seconds publishLimit{5};

    // What the transmission tells the proxy.
    struct Transmission {
        QUrl endpoint;                 // the board's "rtmp" or "rtmps" ingest
        std::int64_t videoBitrate = 0; // bit/s
        std::int64_t audioBitrate = 96'000;
        bool hevc = false;
    };

    // `rewriteTiming`: normalise H.264 timing (transmissions that are not HEVC).
    DvbRtmpSocketProxy(FailureCallback onFailure, bool rewriteTiming, const Clock *clock = nullptr,
                       TimerSource *timers = nullptr, QObject *parent = nullptr);
    ~DvbRtmpSocketProxy() override;

    // Listens on loopback and gives the URL the host publishes to: the board's
    // URL with scheme "rtmp", host 127.0.0.1, the proxy's port and a random
    // stream name in place of the board's, which the proxy puts back on the
    // way. Throws the MediaFailure "RTMP transport is closed." after close, and
    // StateError when the server cannot be bound.
    QUrl start(const Transmission &transmission);
    // Final and silent: nothing is reported afterwards.
    void close();
    bool isClosed() const { return m_closed; }

private:
    struct Connection;
    enum class Step { waiting, done };

    void accept();
    void greet(quint64 serial);
    void introduce(Connection &connection, const RtmpChunk &chunk);
    void drop(quint64 serial);
    void admit(quint64 serial);
    void connectUpstream();
    void upstreamReady();
    void fromBoard();
    void pump();
    Step sendCurrent();
    bool prepare(RtmpChunk chunk);
    std::optional<QByteArray> command(Connection &connection, const RtmpChunk &chunk);
    void refuse();
    void endOfPublisher();
    void wakeAt(std::chrono::microseconds delay);
    Step flushUpstream(std::chrono::milliseconds limit);
    void fail(std::exception_ptr error);

    std::int64_t pacingUs() const;
    std::int64_t mediaUs() const;

    FailureCallback m_onFailure;
    std::optional<AvcFrameTiming> m_timing;
    SteadyClock m_steady;
    const Clock &m_clock;
    TimerSource &m_timers;

    Transmission m_transmission;
    std::optional<LoopbackPublish> m_publish;
    QString m_boardStreamPath;  // the board's path after the application
    QTcpServer *m_server = nullptr;
    std::vector<std::unique_ptr<Connection>> m_waiting;  // before their publish
    std::unique_ptr<Connection> m_connection;            // the publisher's
    quint64 m_nextSerial = 1;

    std::optional<DvbPacer> m_pacer;
    DvbLateness m_lateness;
    std::optional<Nanos> m_pacingStart;
    std::optional<Nanos> m_mediaStart;
    std::optional<std::int64_t> m_firstKeyframeMs;

    bool m_closed = false;
    bool m_reported = false;
};

}  // namespace tolvex
