#pragma once

#include "perf_sim.h"
#include "sim_http_server.h"

#include <foundation/clock.h>

#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace tolvex::sim {

struct BoardSimOptions {
    QHostAddress address{QStringLiteral("127.0.0.2")};
    quint16 descriptionPort = 8087;
    quint16 controlPort = 8088;
    int backlog = 50;
    QString uuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");
    QString friendlyName = QStringLiteral("Simulated DVB-T board");
    QString model = QStringLiteral("sim-dvbt");
    bool receiver = true;
    int deadmanSec = 15;
    int maxTxSec = 0;           // 0: no time-out timer
    int maxTimeoutSec = 86400;  // the longest time-out timer the board stores
    bool requireToken = true;   // control and readout requests need a pairing token
    bool pairingEnabled = true;
    QString pairingCode;        // empty: pairing needs no code
    int maxDevices = 4;
    int maxWrongCodes = 5;
    int lockoutSec = 30;        // after too many wrong codes
    bool rxSignal = false;      // a signal on the receive frequency besides our own carrier
    int rxStageMs = 500;        // how long the receiver spends in each acquisition stage
    quint16 udpPort = 5000;     // transport-stream input; 0: none
};

// Plays a DVB-T board on loopback: its description, control API with a
// transmitter guarded by dead-man and time-out timers, and its management
// API with pairing. Timers run on the given clock so tests can use virtual time.
class BoardSim final : public QObject {
    Q_OBJECT
public:
    BoardSim(BoardSimOptions options, TimerSource &timers, const Clock &clock,
             QObject *parent = nullptr);
    ~BoardSim() override;

    // Binds both ports; false with the reason in `error`.
    bool start(QString *error = nullptr);

    const BoardSimOptions &options() const { return m_options; }
    QString host() const { return m_options.address.toString(); }
    QUrl descriptionUrl() const;
    QUrl controlUrl(const QString &path) const;

    SimHttpServer &descriptionServer() { return m_description; }
    SimHttpServer &controlServer() { return m_control; }
    // The performance API on the control port.
    PerfSim &perf() { return *m_perf; }

    // The board restarts, as after a power cut: every connection is reset,
    // the transmitter comes back disarmed and off the air with no report of
    // the session it cut, and the board's clock starts again 200 s earlier,
    // its performance history gone. The pairings and the time-out timer are
    // kept, as the board stores them; with `uuid` the board comes back as
    // another board.
    void restart(const std::optional<QString> &uuid = std::nullopt);

    // Pairs a device directly, as if it had paired earlier, with `token`
    // or a new one; returns the token.
    QString addPairing(const QString &name, const QString &token = {});
    // Drops the pairing of `token`, as the board's owner removing the
    // device on the board itself: every request with it is refused from now
    // on, and a transmission it armed stays on the air until the dead-man.
    void removePairing(const QString &token);
    int pairedDevices() const { return int(m_pairings.size()); }

    bool armed() const { return m_armed; }
    bool onAir() const { return m_onAir; }
    bool inhibited() const { return m_inhibit; }
    QString unkeyReason() const { return m_unkeyReason; }
    int tripped() const { return m_tripped; }
    int heartbeats() const { return m_heartbeats; }
    int maxTxSec() const { return m_maxTxSec; }

    nlohmann::ordered_json description() const;
    nlohmann::ordered_json txStatus() const;
    nlohmann::ordered_json rxStatus() const;
    // The board's own status (port 8088, "/api/status"): both sides at once.
    nlohmann::ordered_json boardStatus() const;

    // The rate at which the transmitter sends what its input queued.
    static constexpr double channelBps = 2488320;
    // What the receiver can be tuned to.
    static constexpr double minRxMhz = 30;
    static constexpr double maxRxMhz = 6000;
    static constexpr double minRxBwMhz = 0.1;
    static constexpr double maxRxBwMhz = 10;
    static constexpr double maxRxGainDb = 100;

    // The receiver hears a signal (besides the board's own carrier, which it
    // always hears) and starts acquiring it.
    void setRxSignal(bool present);
    // A transport stream the receive stream plays in a loop while the
    // receiver is locked, besides what the transmit input receives.
    void setRxStreamFile(const QByteArray &ts);
    bool rxLocked() const;
    double rxFrequencyMhz() const { return m_rxFreqHz / 1e6; }
    double rxBandwidthMhz() const { return m_rxFsHz * 7 / 8 / 1e6; }
    int rxPort() const { return m_rxPort; }
    quint16 udpPort() const;
    // Answers board searches (SSDP) that reach the interface holding the
    // board's address, as a board on a local network does. Meant for an
    // isolated network such as a test's own network namespace.
    bool answerSsdp(QString *error = nullptr);
    // The search datagrams received so far, as they arrived.
    const QList<QByteArray> &ssdpSearches() const { return m_ssdpSearches; }

    // Clients reading the receive stream now.
    int rxStreamClients() const { return m_rxStream->followers(); }

signals:
    // One line per request for the program's log; tokens are masked.
    void logLine(const QString &line);

private:
    struct Pairing {
        QString id;
        QString name;
    };

    void routeDescription();
    void routeControl();
    void routeManagement();

    bool authorized(const SeenRequest &request) const;
    static Reply unauthorized();
    Reply txStart(const SeenRequest &request);
    Reply txHeartbeat();
    Reply txStop();
    Reply txInhibit(const SeenRequest &request);
    Reply txTimeout(const SeenRequest &request);
    Reply pair(const SeenRequest &request);
    Reply pairStatus(const SeenRequest &request) const;
    Reply unpair(const SeenRequest &request);
    Reply rxConfig(const SeenRequest &request);
    Reply rxStreamReply() const;
    void readTransmitInput();
    void queueInput(qsizetype bytes);
    double backlogBytes() const;
    double backlogMs() const;
    double payloadPct() const;
    void feedRxFile();
    void readSsdp();
    int rxStageIndex() const;

    void key(const nlohmann::ordered_json &config);
    void unkey(const QString &reason);
    void armDeadman();
    double secondsSince(Nanos at) const;
    QString url(const QString &scheme, quint16 port, const QString &path) const;
    void logRequest(const SeenRequest &request);

    BoardSimOptions m_options;
    TimerSource &m_timers;
    const Clock &m_clock;
    SimHttpServer m_description;
    SimHttpServer m_control;
    std::unique_ptr<PerfSim> m_perf;

    bool m_armed = false;
    bool m_onAir = false;
    bool m_inhibit = false;
    QString m_unkeyReason;
    int m_tripped = 0;
    int m_maxTxSec = 0;
    int m_heartbeats = 0;
    Nanos m_keyedAt{};
    Nanos m_lastHeartbeat{};
    nlohmann::ordered_json m_config = nlohmann::ordered_json::object();
    std::optional<nlohmann::ordered_json> m_session;
    Nanos m_endedAt{};
    std::unique_ptr<Timer> m_deadman;
    std::unique_ptr<Timer> m_timeout;
    // Latency figures: what the input queued, when the carrier went up, how
    // long the last unkey took to drain.
    double m_backlogBytes = 0;
    Nanos m_backlogAt{};
    std::deque<std::pair<Nanos, qsizetype>> m_recentInput;
    std::optional<double> m_keyupMs;
    double m_lastUnkeyMs = 0;

    double m_rxFreqHz = 435250000;
    double m_rxFsHz = 2285714;  // 2 MHz channel
    int m_rxPort = 1;
    QString m_rxFecRate = QStringLiteral("1/2");
    int m_rxGiSel = 3;
    QString m_rxGainMode = QStringLiteral("auto");
    double m_rxGainDb = 30;
    bool m_rxSignal = false;
    Nanos m_rxAcquireFrom{};  // the latest retune or new signal
    qint64 m_rxPackets = 0;
    std::shared_ptr<SimStream> m_rxStream = std::make_shared<SimStream>();
    QByteArray m_rxFile;
    qsizetype m_rxFileOffset = 0;
    std::unique_ptr<Timer> m_rxFileTimer;
    QUdpSocket m_udp;
    std::unique_ptr<QUdpSocket> m_ssdpListen;
    std::unique_ptr<QUdpSocket> m_ssdpReply;
    QList<QByteArray> m_ssdpSearches;

    std::map<QString, Pairing> m_pairings;  // by token
    int m_wrongCodes = 0;
    std::optional<Nanos> m_lockedUntil;
};

}  // namespace tolvex::sim
