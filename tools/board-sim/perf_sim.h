#pragma once

#include "sim_http_server.h"

#include <foundation/clock.h>

#include <QByteArray>
#include <QObject>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCommandLineParser;

namespace tolvex::sim {

// How the simulated board's performance API behaves; each member plays one
// edge a client must live with.
struct PerfSimOptions {
    enum class Stream { Serve, NotFound, ServerError, Refused };
    enum class Fpga { Absent, DmaOnly, Full };

    Nanos period = std::chrono::seconds(1);  // board time between two samples
    bool requireToken = true;   // a paired token is needed, as for the control API
    bool apiMissing = false;    // no performance API at all: both paths answer 404
    Stream stream = Stream::Serve;
    Nanos warmUp{};             // answers "warming up" for this long after start
    bool warmUpAsEvent = false; // ... as a stream event instead of a 503 body
    std::optional<qint64> retryMs;  // "retry:" sent at the start of each stream
    int closeAfterEvents = 0;   // above 0: the board ends a stream after this many samples
    Nanos keepAlive{};          // above 0: a comment line this often on every stream
    bool silent = false;        // the stream answers 200 and then sends nothing
    QByteArray lineEnd = "\n";  // "\n", "\r" or "\r\n"
    bool byteOrderMark = false; // each stream starts with U+FEFF
    int pieceBytes = 0;         // above 0: each event goes out in pieces this big
    bool changingLayout = false;  // cores 2 <-> 4 and a second interface come and go
    Fpga fpga = Fpga::Full;
    bool staleReceiver = false;
    bool wrongSampleRate = false;  // on air at 6.858 MHz instead of 6.857
    bool fallingCounters = false;  // the receiver's counters restart every 10 samples
    Nanos clockJumpAfter{};     // above 0: the board clock goes back by 200 s this long after start
};

// The performance API of the simulated board, served on its control port:
// "/api/perf/stream" (server-sent events, one sample each, resumed after the
// "Last-Event-ID" sent back) and "/api/perf" (the newest sample, or with
// "?history=N" the last N up to 120). Its figures move with each sample.
class PerfSim final : public QObject {
    Q_OBJECT
public:
    using Authorize = std::function<bool(const SeenRequest &)>;

    PerfSim(SimHttpServer &server, TimerSource &timers, const Clock &clock, Authorize authorize,
            QObject *parent = nullptr);
    ~PerfSim() override;

    PerfSimOptions &options() { return m_options; }
    // Applies changed options: restarts the sample and keep-alive timers and
    // the warm-up, and sets the stream's fault.
    void reconfigure();

    // The board's clock jumps back by `ms` and its history is gone, as after a restart.
    void jumpClockBack(qint64 ms);
    // Streams being served now.
    int openStreams() const;
    qint64 samplesMade() const { return m_made; }
    const std::deque<nlohmann::ordered_json> &history() const { return m_history; }

private:
    struct Follower;

    Reply streamReply(const SeenRequest &request);
    Reply pollReply(const SeenRequest &request) const;
    bool warmingUp() const;
    void tick();
    void makeSample();
    void sendEvent(Follower &follower, const nlohmann::ordered_json &sample);
    void push(Follower &follower, const QByteArray &text);
    QByteArray eventText(const nlohmann::ordered_json &sample) const;
    void keepAlive();
    void prune();

    SimHttpServer &m_server;
    TimerSource &m_timers;
    const Clock &m_clock;
    Authorize m_authorize;
    PerfSimOptions m_options;
    std::unique_ptr<Timer> m_sampleTimer;
    std::unique_ptr<Timer> m_keepAliveTimer;
    std::unique_ptr<Timer> m_clockJumpTimer;
    Nanos m_startedAt{};
    Nanos m_nextSampleAt{};
    qint64 m_made = 0;
    qint64 m_boardMs = 3600000;  // the board's clock at the next sample: up for an hour
    std::deque<nlohmann::ordered_json> m_history;
    std::vector<std::unique_ptr<Follower>> m_followers;
};

// The program's command-line knobs for the performance API.
void addPerfSimOptions(QCommandLineParser &parser);
// False with the reason in `error` when a value is unusable.
bool applyPerfSimOptions(const QCommandLineParser &parser, PerfSimOptions &options, QString *error);

}  // namespace tolvex::sim
