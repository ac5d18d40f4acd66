#include "board_sim.h"

#include <QRandomGenerator>

#include <cmath>

namespace tolvex::sim {

using json = nlohmann::ordered_json;

namespace {

QByteArray dump(const json &value)
{
    return QByteArray::fromStdString(value.dump());
}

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

std::optional<json> parseObject(const QByteArray &body)
{
    if (body.trimmed().isEmpty())
        return json::object();
    json value = json::parse(body.toStdString(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

QString randomHex(int digits)
{
    static const char hex[] = "0123456789abcdef";
    QString text;
    for (int i = 0; i < digits; ++i)
        text += QLatin1Char(hex[QRandomGenerator::system()->bounded(16)]);
    return text;
}

}  // namespace

BoardSim::BoardSim(BoardSimOptions options, TimerSource &timers, const Clock &clock, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_timers(timers),
      m_clock(clock),
      m_description(timers, clock),
      m_control(timers, clock),
      m_maxTxSec(m_options.maxTxSec)
{
    routeDescription();
    routeControl();
    routeManagement();
    connect(&m_description, &SimHttpServer::requestSeen, this, &BoardSim::logRequest);
    connect(&m_control, &SimHttpServer::requestSeen, this, &BoardSim::logRequest);
}

BoardSim::~BoardSim() = default;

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

QString BoardSim::addPairing(const QString &name)
{
    const QString token = randomHex(64);
    m_pairings[token] = Pairing{randomHex(8), name};
    return token;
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

void BoardSim::routeDescription()
{
    m_description.route("GET", QStringLiteral("/device.json"),
                        [this](const SeenRequest &) { return Reply::json(200, dump(description())); });
}

void BoardSim::routeControl()
{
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
    m_control.route("", QStringLiteral("/api/admin/tx_rf"), guarded(&BoardSim::txTimeout));
}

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
        return authorized(request) ? rxReadout() : unauthorized();
    });
}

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

void BoardSim::key(const json &config)
{
    m_config = config;
    m_armed = true;
    m_onAir = config.value("auto_key", false) == true;
    m_unkeyReason.clear();
    m_tripped = 0;
    m_keyedAt = m_clock.now();
    m_session = json{{"valid", true}, {"active", true}};
    armDeadman();
    m_timeout.reset();
    if (m_maxTxSec > 0) {
        m_timeout = m_timers.singleShot(std::chrono::seconds(m_maxTxSec), [this] { unkey("tot"); });
    }
}

void BoardSim::armDeadman()
{
    m_lastHeartbeat = m_clock.now();
    m_deadman = m_timers.singleShot(std::chrono::seconds(m_options.deadmanSec),
                                    [this] { unkey(QStringLiteral("deadman")); });
}

void BoardSim::unkey(const QString &reason)
{
    if (!m_armed)
        return;
    const double duration = secondsSince(m_keyedAt);
    m_armed = false;
    m_onAir = false;
    m_unkeyReason = reason;
    m_tripped = reason == QLatin1String("deadman") ? 1 : reason == QLatin1String("tot") ? 2 : 0;
    m_deadman.reset();
    m_timeout.reset();
    m_endedAt = m_clock.now();
    json session = {{"valid", true}, {"active", false}, {"duration_s", duration},
                    {"unkey_reason", reason.toStdString()}};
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
    session["keyup_ms"] = 0.0;
    m_session = session;
}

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
    m_inhibit = (*body)["inhibit"].get<bool>();
    if (m_inhibit)
        unkey(QStringLiteral("inhibit"));
    return ok(json{{"inhibit", m_inhibit}});
}

Reply BoardSim::txTimeout(const SeenRequest &request)
{
    if (request.method.toUpper() == "POST") {
        const auto body = parseObject(request.body);
        if (!body || !body->contains("max_tx_sec") || !(*body)["max_tx_sec"].is_number()
            || (*body)["max_tx_sec"].get<double>() < 0)
            return failure(400, QStringLiteral("max_tx_sec must be a number of seconds."));
        m_maxTxSec = int(std::min((*body)["max_tx_sec"].get<double>(), 86400.0));
    }
    return ok(json{{"max_tx_sec", m_maxTxSec}});
}

double BoardSim::secondsSince(Nanos at) const
{
    return std::chrono::duration<double>(m_clock.now() - at).count();
}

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
        {"latency", {{"ingest_backlog_ms", 0}, {"payload_pct", 0}, {"keyup_ms", 0}, {"last_unkey_ms", 0}}},
    };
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

Reply BoardSim::pair(const SeenRequest &request)
{
    const auto body = parseObject(request.body);
    if (!body || !body->contains("name") || !(*body)["name"].is_string())
        return failure(422, QStringLiteral("A device name is required."));
    if (!m_options.pairingEnabled)
        return Reply::json(400, dump(json{{"ok", false}}));
    const Nanos now = m_clock.now();
    if (m_lockedUntil && now < *m_lockedUntil) {
        const auto wait = std::chrono::ceil<std::chrono::seconds>(*m_lockedUntil - now).count();
        Reply reply = Reply::json(429, dump(json{{"ok", false}}));
        reply.headers.append({"retry-after", QByteArray::number(qint64(wait))});
        return reply;
    }
    if (!m_options.pairingCode.isEmpty()) {
        const auto code = body->find("code");
        if (code == body->end() || !code->is_string())
            return Reply::json(403, dump(json{{"ok", false}, {"code_required", true}}));
        if (QString::fromStdString(code->get<std::string>()) != m_options.pairingCode) {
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
    m_wrongCodes = 0;
    const QString name = QString::fromStdString((*body)["name"].get<std::string>());
    const QString token = addPairing(name);
    return ok(json{{"token", token.toStdString()},
                   {"id", m_pairings[token].id.toStdString()},
                   {"name", name.toStdString()}});
}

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

Reply BoardSim::unpair(const SeenRequest &request)
{
    if (!authorized(request))
        return unauthorized();
    const QByteArray value = request.header("authorization").value_or(QByteArray());
    m_pairings.erase(QString::fromUtf8(value.mid(7)).trimmed());
    return ok();
}

Reply BoardSim::rxReadout() const
{
    return ok(json{{"ts_locked", false}});
}

void BoardSim::logRequest(const SeenRequest &request)
{
    QString line = QString::fromUtf8(request.method + ' ' + request.target);
    // The token is a secret: the log shows only that one was sent.
    if (request.header("authorization"))
        line += QStringLiteral(" (with token)");
    emit logLine(line);
}

}  // namespace tolvex::sim
