/*
 * Plays a board's performance API with made-up figures, served both as polled JSON and as a
 * server-sent event stream. A periodic timer makes samples, each of which goes into a short
 * history and then to the open streams; polls and reconnecting clients read that same history.
 * Every figure comes from the sample number and the options, so a run can be repeated. Options are
 * changed in place and take full effect only after reconfigure(), which restarts the timers and
 * the warm-up.
 */
#include "perf_sim.h"

#include <QCommandLineParser>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace tolvex::sim {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Bounds both the memory used and the longest answer to a history query. At a period of one second
// it covers two minutes.
constexpr std::size_t historyKept = 120;
// A timer that fires late makes up the samples it owes, up to this many at once.
constexpr int catchUpLimit = 5000;

QByteArray dump(const json &value)
{
    return QByteArray::fromStdString(value.dump());
}

Reply notFound()
{
    return Reply::json(404, R"({"ok":false,"error":"not found"})");
}

Reply warmingUpReply()
{
    return Reply::json(503, R"({"ok":false,"error":"warming up"})");
}

Reply unauthorizedReply()
{
    return Reply::json(401, R"({"ok":false,"auth_required":true})");
}

// A figure that wanders smoothly between `low` and `high` as samples go by.
double wave(qint64 n, double low, double high, double period, double phase = 0)
{
    // The sine is moved into 0 to 1 and then stretched over the range, so the result stays within
    // the bounds, rounded to two decimals. With n = 0 and no phase, x is 0.5, so a range of 5 to
    // 95 gives 50.
    const double x = 0.5 + 0.5 * std::sin(2 * M_PI * (double(n) / period) + phase);
    return std::round((low + (high - low) * x) * 100) / 100;
}

}  // namespace

// State of one accepted stream request, kept from the reply until prune() finds that its client is
// gone.
struct PerfSim::Follower {
    // Shared with the reply, so the server and this record can let go of it in either order.
    std::shared_ptr<SimStream> stream;
    // Counts samples only, replayed ones included. Keep-alive lines and the warm-up event leave it
    // alone.
    int sent = 0;
    // Set by the first push, which happens only while a client is attached. It lets prune() tell a
    // client that left from one that has not attached yet.
    bool followed = false;
    bool ended = false;
    Nanos openedAt{};
};

// The handlers capture this object, so it must outlive their use by the server. The closing
// reconfigure() makes a first sample, so a poll has data before the first timer tick.
PerfSim::PerfSim(SimHttpServer &server, TimerSource &timers, const Clock &clock, Authorize authorize,
                 QObject *parent)
    : QObject(parent), m_server(server), m_timers(timers), m_clock(clock), m_authorize(std::move(authorize))
{
    m_server.route("GET", QStringLiteral("/api/perf/stream"),
                   [this](const SeenRequest &request) { return streamReply(request); });
    m_server.route("GET", QStringLiteral("/api/perf"),
                   [this](const SeenRequest &request) { return pollReply(request); });
    reconfigure();
}

// Defined here, where Follower is a complete type, because destroying the unique_ptr elements of
// m_followers needs its definition.
PerfSim::~PerfSim() = default;

// Call this after changing the options. It restarts the warm-up and the timers but keeps open
// streams, and it keeps the history once more than one sample has been made.
void PerfSim::reconfigure()
{
    // Set before makeSample() below, which asks warmingUp() whether it may send to the streams.
    m_startedAt = m_clock.now();
    // A zero period would keep the loop in tick() from moving forward, so both places use at least
    // 1 ms.
    const Nanos period = std::max(m_options.period, Nanos(1ms));
    // The board's first sample follows the options it runs with.
    if (m_made <= 1) {
        // At this point there is at most the sample made by the constructor with default options,
        // so it is thrown away and made anew.
        m_history.clear();
        m_made = 0;
        // The board clock starts at one hour, which leaves room for the jump of 200000 ms: even
        // right after the start the time stays positive, at 3400000 or more.
        m_boardMs = 3600000;
        makeSample();
    }
    m_nextSampleAt = m_clock.now() + period;
    m_sampleTimer = m_timers.periodic(period, [this] { tick(); });
    // The old timer is dropped first, so setting the interval back to zero really turns
    // keep-alives off. The clock jump below works the same way.
    m_keepAliveTimer.reset();
    if (m_options.keepAlive > Nanos::zero())
        m_keepAliveTimer = m_timers.periodic(m_options.keepAlive, [this] { keepAlive(); });
    m_clockJumpTimer.reset();
    if (m_options.clockJumpAfter > Nanos::zero())
        m_clockJumpTimer = m_timers.singleShot(m_options.clockJumpAfter, [this] { jumpClockBack(200000); });
    // The fault is passed on in every mode, plain unless the stream is refused, so that leaving
    // the refused mode reaches the server too.
    Fault fault;
    if (m_options.stream == PerfSimOptions::Stream::Refused)
        fault.drop = Fault::Drop::OnRequest;
    m_server.setFault(QStringLiteral("/api/perf/stream"), fault);
}

// Moves only the time reported in samples; the sample number and the timer schedule go on. If the
// next sample was due at 3660000, it now carries 3460000. Clearing the history keeps old, higher
// times from being mixed with the new ones.
void PerfSim::jumpClockBack(qint64 ms)
{
    // A board that restarted has forgotten what it measured before.
    m_boardMs -= ms;
    m_history.clear();
}

// Adds up attached clients rather than records, so a record waiting to be pruned adds nothing.
int PerfSim::openStreams() const
{
    int open = 0;
    for (const auto &follower : m_followers)
        open += follower->stream->followers();
    return open;
}

// The comparison is strict, so a warm-up of zero is over at once.
bool PerfSim::warmingUp() const
{
    return m_clock.now() - m_startedAt < m_options.warmUp;
}

// The checks run in a fixed order: the token comes first, so an unpaired client gets 401 even
// where the API is missing, and warm-up comes last. A request that passes them leaves a follower
// behind, which makeSample() then feeds.
Reply PerfSim::streamReply(const SeenRequest &request)
{
    if (m_options.requireToken && !m_authorize(request))
        return unauthorizedReply();
    if (m_options.apiMissing || m_options.stream == PerfSimOptions::Stream::NotFound)
        return notFound();
    if (m_options.stream == PerfSimOptions::Stream::ServerError)
        return Reply::json(500, R"({"ok":false,"error":"perf collector failed"})");
    if (m_options.stream == PerfSimOptions::Stream::Refused)
        return Reply::json(500, {});  // never sent: the connection is reset first
    // With warmUpAsEvent the request goes on instead, and the same message is sent inside an open
    // stream further down.
    if (warmingUp() && !m_options.warmUpAsEvent)
        return warmingUpReply();

    auto follower = std::make_unique<Follower>();
    follower->stream = std::make_shared<SimStream>();
    follower->openedAt = m_clock.now();
    Reply reply{200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, {},
                follower->stream};
    // A byte-order mark counts as one only at the very start of the stream, so it goes in ahead of
    // everything else.
    if (m_options.byteOrderMark)
        reply.body += "\xEF\xBB\xBF";
    // Tests whether a value is present, not whether it is nonzero, so a retry time of 0 is sent as
    // well.
    if (m_options.retryMs)
        reply.body += "retry: " + QByteArray::number(*m_options.retryMs) + m_options.lineEnd;
    if (m_options.silent) {
        m_followers.push_back(std::move(follower));
        return reply;
    }
    // The event has no id and is not counted as a sample. The follower is still registered, so
    // live samples reach this stream once the warm-up is over.
    if (warmingUp()) {
        reply.body += "event: perf" + m_options.lineEnd + R"(data: {"ok":false,"error":"warming up"})"
            + m_options.lineEnd + m_options.lineEnd;
        m_followers.push_back(std::move(follower));
        return reply;
    }
    // A client coming back with the id of its last sample first gets the
    // ones it missed, as far as the history reaches.
    if (const auto last = request.header("last-event-id")) {
        // An id that is not a number is ignored, and the client simply waits for the next live
        // sample.
        bool ok = false;
        const qint64 lastMs = last->trimmed().toLongLong(&ok);
        if (ok) {
            for (const json &sample : m_history) {
                // Strictly greater, so the sample the client already has is not repeated. With
                // 3600000, 3601000 and 3602000 in the history and a last id of 3601000, only the
                // last one is sent.
                if (sample["t_ms"].get<qint64>() > lastMs) {
                    reply.body += eventText(sample);
                    // Replayed samples count towards the limit that sendEvent() checks.
                    ++follower->sent;
                }
            }
        }
    }
    m_followers.push_back(std::move(follower));
    return reply;
}

// Unlike the stream, a poll during warm-up gets a 503 whichever way warmUpAsEvent is set.
Reply PerfSim::pollReply(const SeenRequest &request) const
{
    if (m_options.requireToken && !m_authorize(request))
        return unauthorizedReply();
    if (m_options.apiMissing)
        return notFound();
    if (warmingUp())
        return warmingUpReply();
    const qsizetype queryAt = request.target.indexOf('?');
    const QUrlQuery query(queryAt < 0 ? QString() : QString::fromUtf8(request.target.mid(queryAt + 1)));
    if (query.hasQueryItem(QStringLiteral("history"))) {
        // Text that is no number becomes 0 and gives an empty list; a negative or too large count
        // is clamped.
        const int asked = std::clamp(query.queryItemValue(QStringLiteral("history")).toInt(), 0, int(historyKept));
        json samples = json::array();
        // Taking the smaller of the two counts keeps the unsigned subtraction from wrapping.
        // Asking for 10 of 120 starts at index 110; asking for 10 of 4 starts at 0. Samples go out
        // oldest first.
        const std::size_t from = m_history.size() - std::min<std::size_t>(asked, m_history.size());
        for (std::size_t i = from; i < m_history.size(); ++i)
            samples.push_back(m_history[i]);
        return Reply::json(200, dump(json{{"ok", true}, {"samples", samples}}));
    }
    // Right after a clock jump the history is empty, and the answer is then a bare ok.
    json latest = {{"ok", true}};
    if (!m_history.empty())
        latest.update(m_history.back());
    return Reply::json(200, dump(latest));
}

// Makes every sample due by now. If the next one was due at T with a period of 1 s and the timer
// fires at T + 2.5 s, three samples are made and the next is due at T + 3 s. Stepping from the due
// time rather than from now keeps delays from adding up.
void PerfSim::tick()
{
    const Nanos period = std::max(m_options.period, Nanos(1ms));
    const Nanos now = m_clock.now();
    for (int made = 0; m_nextSampleAt <= now && made < catchUpLimit; ++made) {
        makeSample();
        m_nextSampleAt += period;
    }
    // Reached when the limit stopped the loop. What is still owed is dropped and the schedule
    // starts afresh; otherwise later ticks would keep sending bursts.
    if (m_nextSampleAt <= now)
        m_nextSampleAt = now + period;
    // Runs after the loop, since makeSample() walks the same list that this erases from.
    prune();
}

// Builds one sample from its number n, stores it and sends it to the streams. The waves have
// different periods, so the figures do not all rise and fall together.
void PerfSim::makeSample()
{
    const qint64 n = m_made++;
    // Whole milliseconds, at least 1, so that t_ms rises from sample to sample and can serve as an
    // event id.
    const qint64 periodMs = std::max<qint64>(1, std::chrono::duration_cast<std::chrono::milliseconds>(m_options.period).count());
    const qint64 tMs = m_boardMs;
    m_boardMs += periodMs;

    // Integer division groups the samples by ten: 0 to 9 have two cores, 10 to 19 have four, then
    // two again.
    const bool wide = m_options.changingLayout && (n / 10) % 2 == 1;
    json cores = json::array();
    for (int c = 0; c < (wide ? 4 : 2); ++c)
        cores.push_back(wave(n, 5, 95, 17 + c * 3, c));
    const double total = wave(n, 10, 80, 23);
    // A board reports its shares to two decimals, as every other figure here.
    const auto share = [total](double part) { return std::round(total * part * 100) / 100; };
    // User and system time are fixed parts of the total, so they never add up to more than it. A
    // total of 45 gives 27 and 13.5.
    json cpu = {{"total_pct", total}, {"user_pct", share(0.6)}, {"sys_pct", share(0.3)},
                {"irq_pct", wave(n, 0, 5, 11)}, {"iowait_pct", wave(n, 0, 2, 13)}, {"cores", cores},
                {"ncores", cores.size()}, {"load1", wave(n, 0.1, 2.5, 30)}, {"load5", wave(n, 0.2, 2, 90)},
                {"load15", wave(n, 0.3, 1.5, 270)}, {"uptime_s", double(tMs) / 1000}};
    const double available = wave(n, 180000, 320000, 41);
    // 5150 is a hundredth of total_kb, so the two numbers must change together. With 250000 kB
    // available, 265000 / 5150 gives 51.46 percent.
    json mem = {{"total_kb", 515000}, {"available_kb", available},
                {"used_pct", std::round((515000 - available) / 5150.0 * 100) / 100}};
    json net = json::array({{{"iface", "eth0"}, {"rx_mbps", wave(n, 0.5, 12, 19)},
                             {"tx_mbps", wave(n, 0.1, 3, 29)}, {"rx_pps", 900}, {"tx_pps", 300}}});
    // Groups of seven here against ten for the cores, so the two layouts change at different
    // samples: usb0 is there for 7 to 13, the extra cores from 10 on.
    if (m_options.changingLayout && (n / 7) % 2 == 1)
        net.push_back({{"iface", "usb0"}, {"rx_mbps", wave(n, 0, 2, 7)}, {"tx_mbps", wave(n, 0, 1, 9)}});
    json procs = json::array({
        {{"name", "dvbt-tx"}, {"cpu_pct", wave(n, 10, 60, 21)}, {"rss_kb", 48000}, {"threads", 6}, {"count", 1}},
        {{"name", "dvbt-rx"}, {"cpu_pct", wave(n, 20, 90, 25)}, {"rss_kb", 64000}, {"threads", 4}, {"count", 1}},
        {{"name", "httpd"}, {"cpu_pct", wave(n, 0, 4, 9)}, {"rss_kb", 8000}, {"threads", 2}, {"count", 3}},
    });
    // Counters climb; with falling counters they restart every 10 samples.
    const qint64 counted = m_options.fallingCounters ? n % 10 : n;
    // A stale receiver loses its lock and reports -1 and -99 for the error rate and the
    // signal-to-noise ratio, while its other figures keep moving.
    json rx = {{"stale", m_options.staleReceiver}, {"ts_locked", !m_options.staleReceiver},
               {"freq_hz", 435250000.0}, {"bw_hz", 2000000.0}, {"gain_db", 30.0},
               {"rssi_db", wave(n, -70, -40, 37)}, {"rf_port", 1}, {"fec_rate", "1/2"},
               {"ok_pkts", counted * 1300}, {"bad_pkts", counted * 2}, {"rs_fixes", counted * 5},
               {"ts_mbps", wave(n, 1.8, 2.1, 31)}, {"pipe_used", wave(n, 0, 40, 15)}, {"pipe_max", 48.0},
               {"pipe_cap", 64.0}, {"pipe_stalls", 0}, {"pre_vit_ber", m_options.staleReceiver ? -1.0 : 0.0004},
               {"snr_est_db", m_options.staleReceiver ? -99.0 : wave(n, 8, 22, 43)},
               {"proc_cpu_pct", wave(n, 20, 90, 25)},
               {"cpu", {{"total_pct", 55.0}, {"main_pct", 20.0}, {"viterbi_pct", 25.0}, {"ber_pct", 5.0},
                        {"stage2_pct", 5.0}}}};
    // The divided counters use integer division, so ring_drops goes up by one every third sample.
    json tx = {{"on_air", m_options.wrongSampleRate}, {"armed", m_options.wrongSampleRate},
               {"freq_mhz", 437.0}, {"muxrate_bps", 2488000.0},
               {"hw_fs_mhz", m_options.wrongSampleRate ? 6.858 : 6.857}, {"in_mbps", wave(n, 1, 2.2, 27)},
               {"null_mbps", wave(n, 0.1, 0.8, 33)}, {"payload_pct", wave(n, 60, 95, 39)},
               {"ingest_backlog_ms", wave(n, 5, 120, 47)}, {"ring_drops", counted / 3},
               {"catchup_drops", 0}, {"underruns", counted / 5}, {"clip_count", counted}};

    json sample = {{"ok", true}, {"t_ms", tMs}, {"interval_ms", periodMs}, {"cpu", cpu}, {"mem", mem},
                   {"net", net}, {"temp_c", wave(n, 45, 62, 101)}, {"procs", procs}, {"rx", rx}, {"tx", tx}};
    // When absent, the key is left out altogether rather than sent empty or null.
    if (m_options.fpga != PerfSimOptions::Fpga::Absent) {
        json fpga = {{"load_pct", wave(n, 20, 70, 53)}, {"dma_tx_mbps", wave(n, 15, 25, 19)},
                     {"dma_rx_mbps", wave(n, 30, 40, 23)}, {"dma_tx_busy_pct", wave(n, 10, 40, 29)},
                     {"dma_rx_busy_pct", wave(n, 20, 50, 31)}, {"tx_fifo_pct", wave(n, 5, 60, 17)},
                     {"rx_fifo_pct", wave(n, 5, 60, 13)}, {"overflows", counted / 7},
                     {"underflows", counted / 9}, {"xadc_temp_c", wave(n, 50, 65, 97)},
                     {"vccint_v", 1.0}, {"vccaux_v", 1.8}};
        // The DMA-only kind has the load and transfer figures above but no part name, utilisation
        // or block list.
        if (m_options.fpga == PerfSimOptions::Fpga::Full) {
            fpga["part"] = "XC7Z020-CLG400";
            fpga["util"] = {{"lut_pct", 41.5}, {"ff_pct", 22.0}, {"bram_pct", 35.7}, {"dsp_pct", 18.2}};
            fpga["blocks"] = json::array({
                {{"name", "dvbt_mod"}, {"busy_pct", wave(n, 30, 70, 19)}, {"mbps", 2.49}, {"fifo_pct", 20.0},
                 {"errors", 0}, {"lut_pct", 18.0}, {"ff_pct", 9.0}, {"bram_pct", 12.0}, {"dsp_pct", 10.0}},
                {{"name", "ofdm_demod"}, {"busy_pct", wave(n, 40, 80, 23)}, {"mbps", 2.1}, {"fifo_pct", 35.0},
                 {"errors", counted / 4}, {"lut_pct", 21.0}, {"ff_pct", 11.0}, {"bram_pct", 20.0}, {"dsp_pct", 8.2}},
            });
        }
        sample["fpga"] = fpga;
    }

    // Stored before the warm-up check, so samples made during warm-up can be polled or replayed
    // afterwards.
    m_history.push_back(sample);
    while (m_history.size() > historyKept)
        m_history.pop_front();
    if (warmingUp() || m_options.silent)
        return;
    for (auto &follower : m_followers)
        sendEvent(*follower, sample);
}

// The id is the board time, which a client hands back as last-event-id when it reconnects. The
// JSON is dumped without line breaks, so one data line holds it, and the second line end closes
// the event.
QByteArray PerfSim::eventText(const json &sample) const
{
    const QByteArray &end = m_options.lineEnd;
    return "event: perf" + end + "id: " + QByteArray::number(sample["t_ms"].get<qint64>()) + end
        + "data: " + dump(sample) + end + end;
}

// A stream without an attached client is passed over, and the sample is not counted for it.
void PerfSim::sendEvent(Follower &follower, const json &sample)
{
    if (follower.ended || follower.stream->followers() == 0)
        return;
    push(follower, eventText(sample));
    ++follower.sent;
    // Checked after the push, so the sample that reaches the limit is still delivered. Zero means
    // no limit.
    if (m_options.closeAfterEvents > 0 && follower.sent >= m_options.closeAfterEvents) {
        follower.ended = true;
        follower.stream->end();
    }
}

// Splits the text by bytes without regard to lines, so a client has to join the pieces itself. An
// event of 2500 bytes with pieces of 1000 goes out as 1000, 1000 and 500.
void PerfSim::push(Follower &follower, const QByteArray &text)
{
    follower.followed = true;
    if (m_options.pieceBytes <= 0) {
        follower.stream->push(text);
        return;
    }
    for (qsizetype at = 0; at < text.size(); at += m_options.pieceBytes)
        follower.stream->push(text.mid(at, m_options.pieceBytes));
}

// A line that starts with a colon is a comment in an event stream, which clients skip.
void PerfSim::keepAlive()
{
    for (auto &follower : m_followers) {
        if (!follower->ended && follower->stream->followers() > 0)
            push(*follower, ": keep-alive" + m_options.lineEnd);
    }
}

// Drops records whose stream has no client left, provided it was ended or pushed to before, or was
// opened over 60 s ago. It runs from tick() only, so a record may outlast its client by about a
// period.
void PerfSim::prune()
{
    const Nanos now = m_clock.now();
    std::erase_if(m_followers, [&](const std::unique_ptr<Follower> &follower) {
        if (follower->stream->followers() > 0)
            return false;
        // A stream whose body has not gone out yet is not followed so far.
        return follower->ended || follower->followed || now - follower->openedAt > 60s;
    });
}

// The names must match those read in applyPerfSimOptions(). Numeric options have a default that
// parses, except perf-retry-ms, where being unset differs from 0.
void addPerfSimOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        {QStringLiteral("perf-period-ms"), QStringLiteral("Board time between performance samples (default 1000)."),
         QStringLiteral("ms"), QStringLiteral("1000")},
        {QStringLiteral("perf-open"), QStringLiteral("Serve the performance API without a pairing token.")},
        {QStringLiteral("perf-missing"), QStringLiteral("Play firmware without a performance API (404).")},
        {QStringLiteral("perf-stream"),
         QStringLiteral("How the event stream answers: serve, 404, 500 or refused (default serve)."),
         QStringLiteral("mode"), QStringLiteral("serve")},
        {QStringLiteral("perf-warm-up-s"), QStringLiteral("Seconds of \"warming up\" answers after start."),
         QStringLiteral("seconds"), QStringLiteral("0")},
        {QStringLiteral("perf-warm-up-event"), QStringLiteral("Send the warm-up as a stream event, not a 503 body.")},
        {QStringLiteral("perf-retry-ms"), QStringLiteral("\"retry:\" value sent at the start of each stream."),
         QStringLiteral("ms")},
        {QStringLiteral("perf-close-after"), QStringLiteral("End each stream after this many samples."),
         QStringLiteral("count"), QStringLiteral("0")},
        {QStringLiteral("perf-keep-alive-s"), QStringLiteral("Send a comment line this often on every stream."),
         QStringLiteral("seconds"), QStringLiteral("0")},
        {QStringLiteral("perf-silent"), QStringLiteral("Answer the stream with 200 and then send nothing.")},
        {QStringLiteral("perf-line-end"), QStringLiteral("Line ends of the stream: lf, cr or crlf (default lf)."),
         QStringLiteral("kind"), QStringLiteral("lf")},
        {QStringLiteral("perf-bom"), QStringLiteral("Start each stream with a byte-order mark.")},
        {QStringLiteral("perf-piece-bytes"), QStringLiteral("Send each event in pieces this big."),
         QStringLiteral("bytes"), QStringLiteral("0")},
        {QStringLiteral("perf-clock-jump-s"),
         QStringLiteral("After this many seconds the board clock goes back by 200 s, as after a restart."),
         QStringLiteral("seconds"), QStringLiteral("0")},
        {QStringLiteral("perf-changing-layout"), QStringLiteral("Cores and interfaces come and go.")},
        {QStringLiteral("perf-fpga"), QStringLiteral("FPGA figures: absent, dma or full (default full)."),
         QStringLiteral("kind"), QStringLiteral("full")},
        {QStringLiteral("perf-stale-rx"), QStringLiteral("The receiver's figures are stale.")},
        {QStringLiteral("perf-wrong-rate"), QStringLiteral("On air with the transceiver at 6.858 MHz.")},
        {QStringLiteral("perf-falling-counters"), QStringLiteral("Counters restart every 10 samples.")},
    });
}

// Needs a parser that has already processed the arguments, and a non-null error. Fields are
// written as they are read, so after a false return some have changed already.
bool applyPerfSimOptions(const QCommandLineParser &parser, PerfSimOptions &options, QString *error)
{
    // Writes the shared value even when it fails, so each result is used right after its own
    // successful call.
    const auto number = [&](const QString &name, qint64 low, qint64 high, qint64 &out) {
        bool ok = false;
        out = parser.value(name).toLongLong(&ok);
        if (ok && out >= low && out <= high)
            return true;
        *error = QStringLiteral("Invalid --%1: %2").arg(name, parser.value(name));
        return false;
    };
    qint64 value = 0;
    if (!number(QStringLiteral("perf-period-ms"), 1, 3600000, value))
        return false;
    options.period = std::chrono::milliseconds(value);
    options.requireToken = !parser.isSet(QStringLiteral("perf-open"));
    options.apiMissing = parser.isSet(QStringLiteral("perf-missing"));
    const QString stream = parser.value(QStringLiteral("perf-stream"));
    if (stream == QLatin1String("serve"))
        options.stream = PerfSimOptions::Stream::Serve;
    else if (stream == QLatin1String("404"))
        options.stream = PerfSimOptions::Stream::NotFound;
    else if (stream == QLatin1String("500"))
        options.stream = PerfSimOptions::Stream::ServerError;
    else if (stream == QLatin1String("refused"))
        options.stream = PerfSimOptions::Stream::Refused;
    else {
        *error = QStringLiteral("Invalid --perf-stream: %1").arg(stream);
        return false;
    }
    if (!number(QStringLiteral("perf-warm-up-s"), 0, 86400, value))
        return false;
    options.warmUp = std::chrono::seconds(value);
    options.warmUpAsEvent = parser.isSet(QStringLiteral("perf-warm-up-event"));
    if (parser.isSet(QStringLiteral("perf-retry-ms"))) {
        if (!number(QStringLiteral("perf-retry-ms"), 0, 86400000, value))
            return false;
        options.retryMs = value;
    }
    if (!number(QStringLiteral("perf-close-after"), 0, 1000000000, value))
        return false;
    // The upper bound of 1000000000 fits in an int, so the cast loses nothing.
    options.closeAfterEvents = int(value);
    if (!number(QStringLiteral("perf-keep-alive-s"), 0, 86400, value))
        return false;
    options.keepAlive = std::chrono::seconds(value);
    options.silent = parser.isSet(QStringLiteral("perf-silent"));
    // Applies to everything written to a stream: retry lines, events and keep-alives.
    const QString lineEnd = parser.value(QStringLiteral("perf-line-end"));
    if (lineEnd == QLatin1String("lf"))
        options.lineEnd = "\n";
    else if (lineEnd == QLatin1String("cr"))
        options.lineEnd = "\r";
    else if (lineEnd == QLatin1String("crlf"))
        options.lineEnd = "\r\n";
    else {
        *error = QStringLiteral("Invalid --perf-line-end: %1").arg(lineEnd);
        return false;
    }
    options.byteOrderMark = parser.isSet(QStringLiteral("perf-bom"));
    // Zero sends each text whole; the largest piece is 1048576 bytes.
    if (!number(QStringLiteral("perf-piece-bytes"), 0, 1 << 20, value))
        return false;
    options.pieceBytes = int(value);
    if (!number(QStringLiteral("perf-clock-jump-s"), 0, 86400, value))
        return false;
    options.clockJumpAfter = std::chrono::seconds(value);
    options.changingLayout = parser.isSet(QStringLiteral("perf-changing-layout"));
    const QString fpga = parser.value(QStringLiteral("perf-fpga"));
    if (fpga == QLatin1String("absent"))
        options.fpga = PerfSimOptions::Fpga::Absent;
    else if (fpga == QLatin1String("dma"))
        options.fpga = PerfSimOptions::Fpga::DmaOnly;
    else if (fpga == QLatin1String("full"))
        options.fpga = PerfSimOptions::Fpga::Full;
    else {
        *error = QStringLiteral("Invalid --perf-fpga: %1").arg(fpga);
        return false;
    }
    options.staleReceiver = parser.isSet(QStringLiteral("perf-stale-rx"));
    options.wrongSampleRate = parser.isSet(QStringLiteral("perf-wrong-rate"));
    options.fallingCounters = parser.isSet(QStringLiteral("perf-falling-counters"));
    return true;
}

}  // namespace tolvex::sim
