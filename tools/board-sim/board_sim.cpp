/*
 * Plays a DVB-T board over HTTP and UDP. The description server answers without a token, while the
 * control server hands each request to a handler that reads or changes one shared set of
 * transmitter, receiver and pairing state. A start request arms the transmitter through key(),
 * heartbeats renew its dead-man timer, and every later end except a restart or a fresh start goes
 * through unkey(), which writes the session report. Transport-stream datagrams count towards the
 * backlog while on air and reach the receive stream once the receiver has locked. Elapsed times
 * come from the given clock, and start() must succeed before clients can connect.
 */
#include "board_sim.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>

#include <cmath>

namespace tolvex::sim {

using json = nlohmann::ordered_json;

namespace {

QByteArray dump(const json &value)
{
    return QByteArray::fromStdString(value.dump());
}

// Builds a success reply by merging `body` over {"ok": true}. The ordered JSON type keeps "ok"
// first, and a member of `body` with the same name would replace it. `body` must be an object,
// since update() takes nothing else.
Reply ok(json body = json::object())
{
    json reply = {{"ok", true}};
    reply.update(body);
    return Reply::json(200, dump(reply));
}

Reply failure(int status, const QString &error)
{
    return Reply::json(status, dump(json{{"ok", false}, {"error", error.toStdString()}}));
}

// Tells an absent body from a bad one: empty or blank input gives an empty object, so a request
// whose members are all optional may come without a body. Malformed JSON, arrays and plain values
// give nullopt, which callers turn into an error reply.
std::optional<json> parseObject(const QByteArray &body)
{
    if (body.trimmed().isEmpty())
        return json::object();
    // The `false` turns exceptions off: a syntax error comes back as a discarded value, which the
    // next test catches.
    json value = json::parse(body.toStdString(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// Each digit carries four random bits from the system generator, so 64 digits make a 256-bit token
// and 8 digits a 32-bit id.
QString randomHex(int digits)
{
    static const char hex[] = "0123456789abcdef";
    QString text;
    for (int i = 0; i < digits; ++i)
        text += QLatin1Char(hex[QRandomGenerator::system()->bounded(16)]);
    return text;
}

}  // namespace

// `options` is moved into m_options first, so the later initializers must read m_options and not
// the parameter. m_maxTxSec and m_rxSignal are working copies that change at run time, while
// m_options keeps the starting values.
BoardSim::BoardSim(BoardSimOptions options, TimerSource &timers, const Clock &clock, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_timers(timers),
      m_clock(clock),
      m_description(timers, clock),
      m_control(timers, clock),
      m_maxTxSec(m_options.maxTxSec),
      m_rxSignal(m_options.rxSignal)
{
    connect(&m_udp, &QUdpSocket::readyRead, this, &BoardSim::readTransmitInput);
    routeDescription();
    routeControl();
    routeManagement();
    // PerfSim gets authorized() as a callback, so its requests are judged by the same pairings as
    // the rest of the control port, including pairings added or removed later.
    m_perf = std::make_unique<PerfSim>(m_control, timers, clock,
                                       [this](const SeenRequest &request) { return authorized(request); });
    connect(&m_description, &SimHttpServer::requestSeen, this, &BoardSim::logRequest);
    connect(&m_control, &SimHttpServer::requestSeen, this, &BoardSim::logRequest);
}

BoardSim::~BoardSim() = default;

// Opens the description port, the control port and then the transmit input, and stops at the first
// that fails. `error` may be null; the return value alone then tells the outcome.
bool BoardSim::start(QString *error)
{
    const auto fail = [&](SimHttpServer &server, quint16 port) {
        if (error)
            *error = QStringLiteral("Cannot listen on %1:%2: %3")
                         .arg(host()).arg(port).arg(server.errorString());
        return false;
    };
    if (!m_description.listen(m_options.address, m_options.descriptionPort, m_options.backlog))
        return fail(m_description, m_options.descriptionPort);
    if (!m_control.listen(m_options.address, m_options.controlPort, m_options.backlog))
        return fail(m_control, m_options.controlPort);
    // Port 0 means a board without transport-stream input, so the socket stays unbound and
    // readTransmitInput() has nothing to read.
    if (m_options.udpPort != 0 && !m_udp.bind(m_options.address, m_options.udpPort)) {
        if (error)
            *error = QStringLiteral("Cannot bind UDP %1:%2: %3").arg(host()).arg(m_options.udpPort).arg(m_udp.errorString());
        return false;
    }
    return true;
}

QString BoardSim::url(const QString &scheme, quint16 port, const QString &path) const
{
    return QStringLiteral("%1://%2:%3%4").arg(scheme, host()).arg(port).arg(path);
}

QUrl BoardSim::descriptionUrl() const
{
    return QUrl(url(QStringLiteral("http"), m_options.descriptionPort, QStringLiteral("/device.json")));
}

QUrl BoardSim::controlUrl(const QString &path) const
{
    return QUrl(url(QStringLiteral("http"), m_options.controlPort, path));
}

// Clears the transmitter state directly instead of calling unkey(), which would leave a report of
// the ended session and a reason. The receiver's tuning, its stream and the bound sockets are not
// touched, so a stream file goes on playing to clients that connect again.
void BoardSim::restart(const std::optional<QString> &uuid)
{
    m_description.resetConnections();
    m_control.resetConnections();
    if (uuid)
        m_options.uuid = *uuid;
    m_armed = false;
    m_onAir = false;
    m_inhibit = false;
    m_unkeyReason.clear();
    m_tripped = 0;
    m_heartbeats = 0;
    // Dropping both timers keeps a limit set before the restart from ending a transmission armed
    // after it.
    m_deadman.reset();
    m_timeout.reset();
    m_config = json::object();
    m_session.reset();
    m_backlogBytes = 0;
    m_recentInput.clear();
    m_keyupMs.reset();
    m_lastUnkeyMs = 0;
    m_perf->jumpClockBack(200000);
}

// Skips the checks of pair(): neither the device limit nor the pairing switch applies here. A
// token already in the map gets a new id and name in its old entry, so the number of devices does
// not grow.
QString BoardSim::addPairing(const QString &name, const QString &token)
{
    const QString kept = token.isEmpty() ? randomHex(64) : token;
    m_pairings[kept] = Pairing{randomHex(8), name};
    return kept;
}

json BoardSim::description() const
{
    const quint16 control = m_options.controlPort;
    return json{
        {"uuid", m_options.uuid.toStdString()},
        {"friendly_name", m_options.friendlyName.toStdString()},
        {"model", m_options.model.toStdString()},
        {"ip", host().toStdString()},
        {"services",
         {{"rx",
           {{"present", m_options.receiver},
            {"status", url("http", control, "/rx/api/status").toStdString()},
            {"stream", url("http", control, "/rx/stream.ts").toStdString()}}},
          {"tx",
           {{"present", true},
            {"status", url("http", control, "/api/tx/status").toStdString()},
            {"api_base", url("http", control, "/api/tx/").toStdString()}}},
          {"ingest", {{"rtmp", url("rtmp", 1935, "/live").toStdString()}}}}},
    };
}

// No token is asked for, so a client can find the board before it has paired. The description is
// built anew for each request and therefore shows a uuid changed by restart().
void BoardSim::routeDescription()
{
    m_description.route("GET", QStringLiteral("/device.json"),
                        [this](const SeenRequest &) { return Reply::json(200, dump(description())); });
}

void BoardSim::routeControl()
{
    // Wraps a handler so that it runs only for an authorized request and a 401 goes out otherwise.
    // It fits non-const members that take the request; handlers of another shape, such as
    // txHeartbeat() and txStatus(), repeat the check in their own lambdas.
    const auto guarded = [this](Reply (BoardSim::*handler)(const SeenRequest &)) {
        return [this, handler](const SeenRequest &request) {
            return authorized(request) ? (this->*handler)(request) : unauthorized();
        };
    };
    m_control.route("POST", QStringLiteral("/api/tx/start"), guarded(&BoardSim::txStart));
    m_control.route("POST", QStringLiteral("/api/tx/heartbeat"), [this](const SeenRequest &request) {
        return authorized(request) ? txHeartbeat() : unauthorized();
    });
    m_control.route("POST", QStringLiteral("/api/tx/stop"), [this](const SeenRequest &request) {
        return authorized(request) ? txStop() : unauthorized();
    });
    m_control.route("POST", QStringLiteral("/api/tx/inhibit"), guarded(&BoardSim::txInhibit));
    m_control.route("GET", QStringLiteral("/api/tx/status"), [this](const SeenRequest &request) {
        return authorized(request) ? Reply::json(200, dump(txStatus())) : unauthorized();
    });
    // The time-out timer is read with GET and set with POST; nothing else.
    m_control.route("GET", QStringLiteral("/api/admin/tx_rf"), guarded(&BoardSim::txTimeout));
    m_control.route("POST", QStringLiteral("/api/admin/tx_rf"), guarded(&BoardSim::txTimeout));
    m_control.route("GET", QStringLiteral("/api/status"), [this](const SeenRequest &request) {
        return authorized(request) ? Reply::json(200, dump(boardStatus())) : unauthorized();
    });
}

// Pairing and its status are open to clients without a token, because pairing is how they get one;
// unpair() makes its own check. The receiver routes test for a receiver before the token, so a
// board without one answers 404 to everybody.
void BoardSim::routeManagement()
{
    m_control.route("POST", QStringLiteral("/api/pair"),
                    [this](const SeenRequest &request) { return pair(request); });
    m_control.route("GET", QStringLiteral("/api/pair/status"),
                    [this](const SeenRequest &request) { return pairStatus(request); });
    m_control.route("POST", QStringLiteral("/api/pair/unpair"),
                    [this](const SeenRequest &request) { return unpair(request); });
    m_control.route("GET", QStringLiteral("/rx/api/status"), [this](const SeenRequest &request) {
        if (!m_options.receiver)
            return failure(404, QStringLiteral("no receiver"));
        return authorized(request) ? Reply::json(200, dump(rxStatus())) : unauthorized();
    });
    m_control.route("POST", QStringLiteral("/rx/api/config"), [this](const SeenRequest &request) {
        if (!m_options.receiver)
            return failure(404, QStringLiteral("no receiver"));
        return authorized(request) ? rxConfig(request) : unauthorized();
    });
    m_control.route("GET", QStringLiteral("/rx/stream.ts"), [this](const SeenRequest &request) {
        if (!m_options.receiver)
            return failure(404, QStringLiteral("no receiver"));
        return authorized(request) ? rxStreamReply() : unauthorized();
    });
}

// With requireToken off every request passes, whatever header it carries. Otherwise the header
// must start with exactly "Bearer ", seven characters that mid(7) cuts off, and the trimmed rest
// must be a key of m_pairings: "Bearer ab12" looks up "ab12".
bool BoardSim::authorized(const SeenRequest &request) const
{
    if (!m_options.requireToken)
        return true;
    const QByteArray value = request.header("authorization").value_or(QByteArray());
    if (!value.startsWith("Bearer "))
        return false;
    return m_pairings.count(QString::fromUtf8(value.mid(7)).trimmed()) > 0;
}

Reply BoardSim::unauthorized()
{
    return Reply::json(401, dump(json{{"ok", false}, {"auth_required", true}}));
}

// An empty body is accepted and arms the transmitter without putting it on the air. The inhibit
// test must come before key(), since key() itself does not look at m_inhibit.
Reply BoardSim::txStart(const SeenRequest &request)
{
    const auto body = parseObject(request.body);
    if (!body)
        return failure(400, QStringLiteral("The start request is not a JSON object."));
    if (m_inhibit)
        return failure(409, QStringLiteral("Transmit is inhibited on the board."));
    key(*body);
    return ok();
}

// Starts a session, also when one is already running: the new one then replaces it without an
// ended report, and the timers and figures begin again. Only a true "auto_key" puts the carrier
// up; without it the board stays armed and off the air until the next start request.
void BoardSim::key(const json &config)
{
    m_config = config;
    m_armed = true;
    m_onAir = config.value("auto_key", false) == true;
    m_unkeyReason.clear();
    m_tripped = 0;
    m_keyedAt = m_clock.now();
    m_keyupMs.reset();
    m_backlogBytes = 0;
    m_backlogAt = m_keyedAt;
    m_recentInput.clear();
    // Without an outside signal the board's own carrier is what the receiver hears, so acquisition
    // begins now. With an outside signal present the receiver keeps the progress it has made.
    if (!m_rxSignal)
        m_rxAcquireFrom = m_keyedAt;
    m_session = json{{"valid", true}, {"active", true}};
    armDeadman();
    // Reset first, so that a limit of 0 leaves no timer from an earlier start running. The limit
    // is read here only, which means that a value set during a transmission takes effect at the
    // next start.
    m_timeout.reset();
    if (m_maxTxSec > 0) {
        m_timeout = m_timers.singleShot(std::chrono::seconds(m_maxTxSec), [this] { unkey("tot"); });
    }
}

// Called at keying and at every heartbeat. Assigning the new timer destroys the old one, so only
// silence for the whole deadmanSec, counted from the latest heartbeat, ends the transmission.
void BoardSim::armDeadman()
{
    m_lastHeartbeat = m_clock.now();
    m_deadman = m_timers.singleShot(std::chrono::seconds(m_options.deadmanSec),
                                    [this] { unkey(QStringLiteral("deadman")); });
}

// The common end for stop, inhibit, dead-man and time-out. It does nothing when the board is not
// armed, so a stop sent after the dead-man has fired leaves "deadman" as the reason and the
// session report as it was.
void BoardSim::unkey(const QString &reason)
{
    if (!m_armed)
        return;
    const double duration = secondsSince(m_keyedAt);
    // The carrier stays up until what was queued has gone out.
    m_lastUnkeyMs = backlogMs();
    // The backlog had to be read before this point: backlogMs() gives 0 once the bytes are cleared
    // or m_armed is false.
    m_backlogBytes = 0;
    m_recentInput.clear();
    m_armed = false;
    m_onAir = false;
    m_unkeyReason = reason;
    m_tripped = reason == QLatin1String("deadman") ? 1 : reason == QLatin1String("tot") ? 2 : 0;
    // When a timer caused this call, it is destroyed here from inside its own callback, so a
    // TimerSource must allow that.
    m_deadman.reset();
    m_timeout.reset();
    m_endedAt = m_clock.now();
    json session = {{"valid", true}, {"active", false}, {"duration_s", duration},
                    {"unkey_reason", reason.toStdString()}};
    // Only settings that the start request really carried are copied; the others stay out of the
    // report instead of showing a default.
    for (const char *member : {"modulation", "fec_rate", "gi_str", "freq_mhz", "atten_db", "iq_gain_db"}) {
        if (m_config.contains(member))
            session[member] = m_config[member];
    }
    session["payload_avg_pct"] = 0.0;
    session["payload_max_pct"] = 0.0;
    session["backlog_max_ms"] = 0.0;
    session["underruns"] = 0;
    session["ring_drops"] = 0;
    session["clips_per_s"] = 0.0;
    session["keyup_ms"] = m_keyupMs.value_or(0.0);
    m_session = session;
}

// A heartbeat without an armed transmitter is answered with status 200 and "ok": false, so clients
// must read the body to learn that the transmission has ended. Such a heartbeat is not counted and
// starts no timer.
Reply BoardSim::txHeartbeat()
{
    if (!m_armed)
        return Reply::json(200, dump(json{{"ok", false}, {"error", "Transmitter is not armed."}}));
    ++m_heartbeats;
    armDeadman();
    return ok();
}

Reply BoardSim::txStop()
{
    unkey(QStringLiteral("stop"));
    return ok();
}

Reply BoardSim::txInhibit(const SeenRequest &request)
{
    const auto body = parseObject(request.body);
    if (!body || !body->contains("inhibit") || !(*body)["inhibit"].is_boolean())
        return failure(400, QStringLiteral("inhibit must be true or false."));
    // The flag stays until a request sets it to false or the board restarts, and refuses every
    // start until then. Lifting it does not bring back the transmission that it ended.
    m_inhibit = (*body)["inhibit"].get<bool>();
    if (m_inhibit)
        unkey(QStringLiteral("inhibit"));
    return ok(json{{"inhibit", m_inhibit}});
}

// Serves both methods: POST stores a new limit first, and both answer with the limit now held, so
// a client sees what its value became.
Reply BoardSim::txTimeout(const SeenRequest &request)
{
    if (request.method.toUpper() == "POST") {
        const auto body = parseObject(request.body);
        if (!body || !body->contains("max_tx_sec") || !(*body)["max_tx_sec"].is_number()
            || (*body)["max_tx_sec"].get<double>() < 0)
            return failure(400, QStringLiteral("max_tx_sec must be a number of seconds."));
        // The cap is applied while the value is still a double, so a huge number cannot overflow
        // the int. The cast drops fractions: with the default cap 90.7 becomes 90 and 100000
        // becomes 86400, while 0.5 becomes 0, which means no timer.
        m_maxTxSec = int(std::min((*body)["max_tx_sec"].get<double>(), double(m_options.maxTimeoutSec)));
    }
    return ok(json{{"max_tx_sec", m_maxTxSec}});
}

double BoardSim::secondsSince(Nanos at) const
{
    return std::chrono::duration<double>(m_clock.now() - at).count();
}

// Worked out anew at each call from the stored time points. A remaining time of -1 says that the
// countdown does not apply, while 0 says it has run out. With a 15 s dead-man and the last
// heartbeat 4 s ago, deadman_rem_s is 11.
json BoardSim::txStatus() const
{
    const double onAirSec = m_onAir ? secondsSince(m_keyedAt) : 0.0;
    json safety = {
        {"deadman_sec", m_options.deadmanSec},
        {"deadman_active", m_armed},
        {"deadman_rem_s", m_armed ? std::max(0.0, m_options.deadmanSec - secondsSince(m_lastHeartbeat)) : -1.0},
        {"max_tx_sec", m_maxTxSec},
        {"tot_rem_s", m_onAir && m_maxTxSec > 0 ? std::max(0.0, m_maxTxSec - onAirSec) : -1.0},
        {"on_air_sec", onAirSec},
        {"tripped", m_tripped},
    };
    json status = {
        {"armed", m_armed},
        {"on_air", m_onAir},
        {"unkey_reason", m_unkeyReason.toStdString()},
        {"inhibit", m_inhibit},
        {"summary", m_onAir ? "on air" : m_armed ? "armed" : "idle"},
        {"max_atten_db", 0},
        {"rf_port_select", true},
        {"fpga", {{"v5", false}}},
        {"safety", safety},
        {"latency",
         {{"ingest_backlog_ms", backlogMs()},
          {"payload_pct", payloadPct()},
          {"keyup_ms", m_keyupMs.value_or(0.0)},
          {"last_unkey_ms", m_lastUnkeyMs}}},
    };
    // The stored report lacks the members that change with time. A running session gets its time
    // on air so far, an ended one how long ago it ended; its final duration was fixed by unkey().
    if (m_session) {
        json session = *m_session;
        if (session.value("active", false) == false)
            session["ended_ago_s"] = secondsSince(m_endedAt);
        else
            session["duration_s"] = onAirSec;
        status["session"] = session;
    }
    return status;
}

// What the transmit input queued and the channel has not sent yet.
double BoardSim::backlogBytes() const
{
    if (!m_armed)
        return 0;
    // No timer drains the queue: what has left since m_backlogAt is computed at each call, at
    // 2488320 / 8 = 311040 bytes a second. Of 5000 bytes noted 10 ms ago, 3110.4 are gone and
    // 1889.6 remain. The max() keeps a drained queue at 0 instead of letting it go negative.
    const double sent = std::chrono::duration<double>(m_clock.now() - m_backlogAt).count() * channelBps / 8;
    return std::max(0.0, m_backlogBytes - sent);
}

double BoardSim::backlogMs() const
{
    // Turns bytes into sending time, rounded to a tenth of a millisecond: 1316 bytes are 10528
    // bits, which take 4.23 ms at channelBps and are reported as 4.2.
    return std::round(backlogBytes() * 8 / channelBps * 1000 * 10) / 10;
}

// The share of the channel the input filled during the last second.
double BoardSim::payloadPct() const
{
    if (!m_onAir)
        return 0;
    // Entries are filtered by age here as well, because queueInput() removes old ones only when
    // new input arrives; after the input stops, the share still falls to 0 within a second. For
    // example, 131600 bytes in that second are 42.3 percent of the channel.
    const Nanos since = m_clock.now() - std::chrono::seconds(1);
    qint64 bytes = 0;
    for (const auto &[at, size] : m_recentInput) {
        if (at > since)
            bytes += size;
    }
    return std::round(std::min(100.0, bytes * 8.0 / channelBps * 100) * 10) / 10;
}

json BoardSim::boardStatus() const
{
    json status = {
        {"ok", true},
        {"model", m_options.model.toStdString()},
        {"friendly_name", m_options.friendlyName.toStdString()},
        {"tx", txStatus()},
    };
    if (m_options.receiver)
        status["rx"] = rxStatus();
    return status;
}

// The order of the checks decides the answer: a missing name comes first, then disabled pairing,
// the lockout, the code and last the device limit. During a lockout even the right code is
// refused.
Reply BoardSim::pair(const SeenRequest &request)
{
    const auto body = parseObject(request.body);
    if (!body || !body->contains("name") || !(*body)["name"].is_string())
        return failure(422, QStringLiteral("A device name is required."));
    if (!m_options.pairingEnabled)
        return Reply::json(400, dump(json{{"ok", false}}));
    const Nanos now = m_clock.now();
    if (m_lockedUntil && now < *m_lockedUntil) {
        // Rounded up to whole seconds, so that a client which waits as told does not return too
        // early: 12.3 s left are announced as 13.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(*m_lockedUntil - now).count();
        Reply reply = Reply::json(429, dump(json{{"ok", false}}));
        reply.headers.append({"retry-after", QByteArray::number(qint64(wait))});
        return reply;
    }
    if (!m_options.pairingCode.isEmpty()) {
        const auto code = body->find("code");
        // A missing code is answered with a request for one and does not count as a wrong try.
        if (code == body->end() || !code->is_string())
            return Reply::json(403, dump(json{{"ok", false}, {"code_required", true}}));
        if (QString::fromStdString(code->get<std::string>()) != m_options.pairingCode) {
            // The count is shared by all clients. With the default of 5, four wrong codes get a
            // 403 and the fifth starts the lockout; the count then returns to 0, so five more
            // tries are possible once the lockout is over.
            if (++m_wrongCodes >= m_options.maxWrongCodes) {
                m_wrongCodes = 0;
                m_lockedUntil = now + std::chrono::seconds(m_options.lockoutSec);
                Reply reply = Reply::json(429, dump(json{{"ok", false}}));
                reply.headers.append({"retry-after", QByteArray::number(m_options.lockoutSec)});
                return reply;
            }
            return failure(403, QStringLiteral("Wrong code"));
        }
    }
    if (int(m_pairings.size()) >= m_options.maxDevices)
        return Reply::json(409, dump(json{{"ok", false}}));
    // Reached only when a pairing is really made, so a right code refused by the device limit does
    // not clear the earlier wrong ones.
    m_wrongCodes = 0;
    const QString name = QString::fromStdString((*body)["name"].get<std::string>());
    const QString token = addPairing(name);
    return ok(json{{"token", token.toStdString()},
                   {"id", m_pairings[token].id.toStdString()},
                   {"name", name.toStdString()}});
}

// An unknown or absent token is no error here: the reply says "paired": false with an empty id and
// name, which lets a client test a stored token without risking a 401.
Reply BoardSim::pairStatus(const SeenRequest &request) const
{
    const QByteArray value = request.header("authorization").value_or(QByteArray());
    const QString token = value.startsWith("Bearer ") ? QString::fromUtf8(value.mid(7)).trimmed() : QString();
    const auto it = m_pairings.find(token);
    const bool paired = it != m_pairings.end();
    return ok(json{{"pairing", m_options.pairingEnabled},
                   {"paired", paired},
                   {"devices", int(m_pairings.size())},
                   {"code_required", !m_options.pairingCode.isEmpty()},
                   {"id", paired ? it->second.id.toStdString() : ""},
                   {"name", paired ? it->second.name.toStdString() : ""}});
}

void BoardSim::removePairing(const QString &token)
{
    m_pairings.erase(token);
}

// Removes the pairing of the very token that the request carries. With requireToken off, a request
// without a known token also gets this far; erase() then finds nothing and the answer is still ok.
Reply BoardSim::unpair(const SeenRequest &request)
{
    if (!authorized(request))
        return unauthorized();
    const QByteArray value = request.header("authorization").value_or(QByteArray());
    m_pairings.erase(QString::fromUtf8(value.mid(7)).trimmed());
    return ok();
}

quint16 BoardSim::udpPort() const
{
    return m_udp.localPort();
}

void BoardSim::setRxSignal(bool present)
{
    // Only the change from absent to present starts acquisition again; repeating `true` does not
    // disturb a locked receiver.
    if (present && !m_rxSignal)
        m_rxAcquireFrom = m_clock.now();
    m_rxSignal = present;
}

void BoardSim::setRxStreamFile(const QByteArray &ts)
{
    // Cuts off an incomplete packet at the end, so that the loop joins whole 188-byte packets:
    // 1000 bytes become 940, which is five packets.
    m_rxFile = ts.left(ts.size() - ts.size() % 188);
    m_rxFileOffset = 0;
    m_rxFileTimer.reset();
    // An empty file gets no timer, and feedRxFile() relies on that, as it takes a remainder by the
    // file size.
    if (!m_rxFile.isEmpty())
        m_rxFileTimer = m_timers.periodic(std::chrono::milliseconds(10), [this] { feedRxFile(); });
}

// The stage the receiver has reached: one stage per rxStageMs after the
// latest retune or the signal's arrival; -1 without a signal.
int BoardSim::rxStageIndex() const
{
    // The board's own carrier counts as a signal, so a receiver without another one falls back to
    // -1 as soon as the transmitter leaves the air.
    if (!m_rxSignal && !m_onAir)
        return -1;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.now() - m_rxAcquireFrom);
    // With 500 ms per stage, 1300 ms give stage 2, and the last stage, 5, is reached after 2500 ms
    // and held. The max() guards against dividing by a stage length of 0.
    return int(std::min<qint64>(elapsed.count() / std::max(1, m_options.rxStageMs), 5));
}

bool BoardSim::rxLocked() const
{
    return rxStageIndex() == 5;
}

json BoardSim::rxStatus() const
{
    static const char *const stages[] = {"agc", "gi", "eq", "tps", "fec", "ts"};
    // The stage is read once, so all members of the reply describe the same moment. Without a
    // signal it is -1, which the max() below reports as the first stage name, since -1 is no valid
    // index.
    const int stage = rxStageIndex();
    const bool locked = stage == 5;
    json status = {
        {"ok", true},
        {"ts_locked", locked},
        {"locks", {{"stage", stages[std::max(stage, 0)]}}},
        {"fpga", {{"present", true}, {"gi_locked", stage >= 2}, {"eq_locked", stage >= 3}, {"mer", true}}},
        {"device_name", m_options.friendlyName.toStdString()},
        {"freq_hz", m_rxFreqHz},
        {"fs_hz", m_rxFsHz},
        {"bw_hz", qint64(std::llround(m_rxFsHz * 7 / 8))},
        {"rf_port", m_rxPort},
        {"rf_port_select", true},
        {"fec_rate", m_rxFecRate.toStdString()},
        {"gi_sel", m_rxGiSel},
        {"gain_mode", m_rxGainMode.toStdString()},
        {"gain_db", m_rxGainDb},
        {"ok_pkts", m_rxPackets},
        {"bad_pkts", 0},
        {"cfo_hz", stage >= 0 ? -12.6 : 0.0},
        {"ts_bitrate_bps", locked ? 2488320.0 : 0.0},
    };
    // Signal parameters and quality figures appear only from stage 3 on. Clients must therefore
    // cope with these members being absent, not just zero.
    if (stage >= 3) {
        status["tps"] = {{"valid", true}, {"modulation", "QPSK"}, {"code_rate", m_rxFecRate.toStdString()},
                         {"guard_interval", "1/32"}, {"mode", "2K"}, {"hierarchy_text", "none"},
                         {"cell_id", 0}, {"supported", true}};
        status["decoder"] = {{"code_rate", m_rxFecRate.toStdString()}, {"code_rate_source", "tps"},
                             {"guard_interval", "1/32"}, {"bandwidth_hz", status["bw_hz"]},
                             {"freq_hz", qint64(m_rxFreqHz)}};
        status["mer_db"] = 18.5;
        status["snr_est_db"] = 17.9;
        status["pre_vit_ber"] = 0.00023;
    }
    return status;
}

// Checks every value before storing the first one, so a refused request leaves the tuning as it
// was. rf_port can be stored at once because its check is the last that may fail.
Reply BoardSim::rxConfig(const SeenRequest &request)
{
    const auto body = parseObject(request.body);
    // Gives nullopt for an absent member and for one that is not a number; optional members are
    // therefore also tested with contains() to tell the two apart. It also covers a body that did
    // not parse: freq_mhz is then missing and the function returns before `body` is dereferenced.
    const auto number = [&](const char *name) -> std::optional<double> {
        if (!body || !body->contains(name) || !(*body)[name].is_number())
            return std::nullopt;
        return (*body)[name].get<double>();
    };
    const auto freq = number("freq_mhz");
    const auto bw = number("bw_mhz");
    if (!freq || *freq <= 0 || !bw || *bw <= 0)
        return failure(400, QStringLiteral("freq_mhz and bw_mhz must be positive numbers."));
    // A tuner covers a finite band; taking any number would break the
    // status that reports it.
    if (!(*freq >= minRxMhz && *freq <= maxRxMhz))
        return failure(400, QStringLiteral("freq_mhz must be between %1 and %2.").arg(minRxMhz).arg(maxRxMhz));
    if (!(*bw >= minRxBwMhz && *bw <= maxRxBwMhz))
        return failure(400, QStringLiteral("bw_mhz must be between %1 and %2.").arg(minRxBwMhz).arg(maxRxBwMhz));
    const auto gi = number("gi_sel");
    if (body->contains("gi_sel") && (!gi || *gi < 0 || *gi > 3 || *gi != std::trunc(*gi)))
        return failure(400, QStringLiteral("gi_sel must be 0, 1, 2 or 3."));
    const auto gain = number("gain_db");
    if (body->contains("gain_db") && (!gain || std::fabs(*gain) > maxRxGainDb))
        return failure(400, QStringLiteral("gain_db must be between -%1 and %1.").arg(maxRxGainDb));
    if (body->contains("rf_port")) {
        const auto port = number("rf_port");
        if (!port || (*port != 1 && *port != 2))
            return failure(400, QStringLiteral("rf_port must be 1 or 2."));
        m_rxPort = int(*port);
    }
    m_rxFreqHz = std::round(*freq * 1e6);
    // The sample rate is 8/7 of the bandwidth: 2 MHz gives 2285714 Hz. rxStatus() goes back with
    // 7/8 and rounds, which yields 2000000 again.
    m_rxFsHz = std::round(*bw * 8 / 7 * 1e6);
    // Unlike the numbers, fec_rate and gain_mode are never refused: a value that is not a string
    // is ignored, and any string is stored as it is.
    if (body->contains("fec_rate") && (*body)["fec_rate"].is_string())
        m_rxFecRate = QString::fromStdString((*body)["fec_rate"].get<std::string>());
    if (gi)
        m_rxGiSel = int(*gi);
    if (body->contains("gain_mode") && (*body)["gain_mode"].is_string())
        m_rxGainMode = QString::fromStdString((*body)["gain_mode"].get<std::string>());
    if (gain)
        m_rxGainDb = *gain;
    // Every accepted request counts as a retune, even with unchanged values, so the receiver loses
    // its lock and goes through all stages again.
    m_rxAcquireFrom = m_clock.now();
    return ok();
}

// The body stays empty and the reply carries the shared m_rxStream instead, the same object that
// readTransmitInput() and feedRxFile() push packets into later.
Reply BoardSim::rxStreamReply() const
{
    Reply reply{200, {{"content-type", "video/mp2t"}, {"cache-control", "no-store"}}, {}, m_rxStream};
    return reply;
}

// What the transmit input receives is what the board puts on the air, and
// its own receiver hears it: the receive stream carries it on.
void BoardSim::readTransmitInput()
{
    // Empties the socket completely, even off the air, because QUdpSocket does not signal
    // readyRead again while earlier datagrams are left unread.
    while (m_udp.hasPendingDatagrams()) {
        const QByteArray datagram = m_udp.receiveDatagram().data();
        // Accepts only whole 188-byte transport packets starting with the sync byte 0x47; anything
        // else is dropped without a trace in the figures.
        if (datagram.isEmpty() || datagram.size() % 188 != 0 || datagram.at(0) != 0x47)
            continue;
        if (m_onAir)
            queueInput(datagram.size());
        // While the receiver is still acquiring, input already counts towards the transmitter's
        // backlog but is not heard, so it is neither counted as received nor passed on.
        if (!m_onAir || !rxLocked())
            continue;
        m_rxPackets += datagram.size() / 188;
        m_rxStream->push(datagram);
    }
}

void BoardSim::queueInput(qsizetype bytes)
{
    const Nanos now = m_clock.now();
    // Only the first datagram of a session sets this: it is the time from keying to the first
    // input on the air.
    if (!m_keyupMs)
        m_keyupMs = std::chrono::duration<double, std::milli>(now - m_keyedAt).count();
    // backlogBytes() measures from the old m_backlogAt, so it must run before that is moved to
    // `now`. If 1889.6 bytes are left and 1316 arrive, the new backlog is 3205.6.
    m_backlogBytes = backlogBytes() + double(bytes);
    m_backlogAt = now;
    while (!m_recentInput.empty() && m_recentInput.front().first <= now - std::chrono::seconds(1))
        m_recentInput.pop_front();
    m_recentInput.emplace_back(now, bytes);
}

void BoardSim::feedRxFile()
{
    // The file position stands still while the receiver is unlocked or nobody reads the stream,
    // and playing goes on from there afterwards.
    if (!rxLocked() || m_rxStream->followers() == 0)
        return;
    // About 4 Mb/s: seven packets, five times per tick.
    for (int i = 0; i < 5; ++i) {
        // mid() returns less at the end of the file, and the remainder then sets the offset to 0.
        // A file of ten packets is sent as seven, then three, then seven from the start again. As
        // the file holds whole packets only, each piece starts on a packet boundary.
        const QByteArray piece = m_rxFile.mid(m_rxFileOffset, 7 * 188);
        m_rxFileOffset = (m_rxFileOffset + piece.size()) % m_rxFile.size();
        m_rxPackets += piece.size() / 188;
        m_rxStream->push(piece);
    }
}

// Needs an interface that holds the board's address, so that the search group is joined there and
// not on one the system picks. If a step fails, both sockets are dropped, so the board never
// listens without being able to answer.
bool BoardSim::answerSsdp(QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        m_ssdpListen.reset();
        m_ssdpReply.reset();
        return false;
    };
    std::optional<QNetworkInterface> own;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            if (entry.ip() == m_options.address)
                own = interface;
        }
    }
    if (!own)
        return fail(QStringLiteral("No interface holds %1.").arg(host()));
    m_ssdpListen = std::make_unique<QUdpSocket>();
    // Port 1900 is the fixed SSDP port, and the sharing flags let other programs on the machine
    // that also share it listen at the same time.
    if (!m_ssdpListen->bind(QHostAddress::AnyIPv4, 1900, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint))
        return fail(m_ssdpListen->errorString());
    if (!m_ssdpListen->joinMulticastGroup(QHostAddress(QStringLiteral("239.255.255.250")), *own))
        return fail(m_ssdpListen->errorString());
    // Replies leave from the board's own address, which is what the station checks.
    m_ssdpReply = std::make_unique<QUdpSocket>();
    if (!m_ssdpReply->bind(m_options.address, 0))
        return fail(m_ssdpReply->errorString());
    // Connected only when both sockets are ready, because readSsdp() uses the reply socket without
    // testing it.
    connect(m_ssdpListen.get(), &QUdpSocket::readyRead, this, &BoardSim::readSsdp);
    return true;
}

void BoardSim::readSsdp()
{
    while (m_ssdpListen->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_ssdpListen->receiveDatagram();
        const QByteArray data = datagram.data();
        // Kept before any filtering, so ssdpSearches() also lists datagrams that get no answer.
        m_ssdpSearches.append(data);
        if (!data.startsWith("M-SEARCH * HTTP/1.1\r\n"))
            continue;
        QByteArray target;
        // Finds the search target whatever the case of the header name. Splitting at the line feed
        // leaves a carriage return, which trimmed() removes: "ST: ssdp:all\r" gives "ssdp:all". If
        // the header appears twice, the last one counts.
        for (const QByteArray &line : data.split('\n')) {
            if (line.toUpper().startsWith("ST:"))
                target = line.mid(3).trimmed();
        }
        const QByteArray ours = "urn:schemas-velkor-dvbt:device:DvbtTransceiver:1";
        if (target != ours && target != "ssdp:all")
            continue;
        const QByteArray base = "http://" + host().toUtf8() + ':' + QByteArray::number(m_options.descriptionPort);
        // The reply names the board's own device type even when the search asked for "ssdp:all",
        // and the blank line at the end closes the header block as HTTP requires.
        const QByteArray reply = "HTTP/1.1 200 OK\r\n"
                                 "CACHE-CONTROL: max-age=1800\r\n"
                                 "EXT:\r\n"
                                 "LOCATION: " + base + "/description.xml\r\n"
                                 "X-DVBT-DEVICE-JSON: " + base + "/device.json\r\n"
                                 "SERVER: Linux UPnP/1.1 tolvex-board-sim/1.0\r\n"
                                 "ST: " + ours + "\r\n"
                                 "USN: uuid:" + m_options.uuid.toUtf8() + "::" + ours + "\r\n"
                                 "\r\n";
        m_ssdpReply->writeDatagram(reply, datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

// Connected to both servers, so the log mixes description and control requests in the order in
// which they are reported.
void BoardSim::logRequest(const SeenRequest &request)
{
    QString line = QString::fromUtf8(request.method + ' ' + request.target);
    // The token is a secret: the log shows only that one was sent.
    if (request.header("authorization"))
        line += QStringLiteral(" (with token)");
    if (const auto lastEventId = request.header("last-event-id"))
        line += QStringLiteral(" Last-Event-ID: ") + QString::fromUtf8(*lastEventId);
    emit logLine(line);
}

}  // namespace tolvex::sim
