#pragma once

#include "dvb_device.h"
#include "dvb_rx_status.h"
#include "ts_relay.h"

#include <foundation/clock.h>
#include <foundation/completion.h>
#include <foundation/dvb_iq_receive.h>

#include <QCoroTask>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <variant>

class QProcess;

namespace tolvex {

// Where raw IQ samples come from.
struct RtlUsbRadio {
    QString device;  // serial, index, or empty for the first
    bool operator==(const RtlUsbRadio &) const = default;
};
struct RtlTcpRadio {
    QString host;
    int port = 1234;
    bool operator==(const RtlTcpRadio &) const = default;
};
struct PlutoIqRadio {
    QString host;  // the board's
    bool eightBit = false;
    bool operator==(const PlutoIqRadio &) const = default;
};
using IqRadio = std::variant<RtlUsbRadio, RtlTcpRadio, PlutoIqRadio>;

// One status line of the receiver program.
struct OnAirTelemetry {
    int state = 0;  // the DVB-T state number; 2 is locked
    bool tps = false;
    std::optional<double> snrDb;

    // None when the line is no status line.
    static std::optional<OnAirTelemetry> parse(const QString &line);
};

// An RTL-SDR device as the receiver program lists it.
struct OnAirDevice {
    qint64 index = 0;
    QString name;
    QString serial;  // empty when it has none

    // What names the device on the command line: its serial, else its index.
    QString selector() const;
    bool operator==(const OnAirDevice &) const = default;
};

// The receiver program: "TOLVEX_ONAIR_CLI" when set, else
// <program folder>/tools/onair/onair-cli when it exists, else "onair-cli"
// from the search path.
QString findOnAirCli();

// The radio IQ reception uses, or none when the board's own receiver serves.
// Throws FormatError with the operator's sentence.
std::optional<IqRadio> selectIqRadio(const std::optional<DvbDevice> &board, const DvbIqReceive &settings);

// The receiver program's arguments for that radio, sending to the relay's UDP port.
QStringList onAirArguments(const IqRadio &radio, const DvbIqReceive &settings, quint16 udpPort);

// The devices the receiver program lists (at most 20 s; a late listing
// fails and leaves no process behind).
QCoro::Task<QList<OnAirDevice>> listRtlSdrDevices(TimerSource &timers);
QList<OnAirDevice> parseRtlSdrDevices(const QString &output);

// The receiver program did not answer in time.
class OnAirTimeout : public StationError {
public:
    using StationError::StationError;
};

// Receives DVB-T from raw IQ samples through the outside receiver program,
// which sends the transport stream to a loopback relay for the player. It
// restarts the program with back-off when it stops, pauses it while the
// board transmits, and answers the receive supervisor's status polls. Its
// owner awaits close() before destroying it.
class OnAirDvbReceiver final : public QObject {
    Q_OBJECT
public:
    // Throws the FormatError of settings that do not validate.
    OnAirDvbReceiver(QString toolPath, IqRadio radio, DvbIqReceive settings, const Clock &clock,
                     TimerSource &timers, QObject *parent = nullptr);
    ~OnAirDvbReceiver() override;

    // Binds the relay when there is none and starts the program. Relay
    // failures reach the caller.
    QCoro::Task<> start();
    // The relay's address; StateError before start.
    QUrl streamUri() const;
    // The receiver status, or DvbStatusException with the current message.
    QCoro::Task<DvbRxStatus> readStatus();
    QCoro::Task<> suspend();
    void resume();
    // Final: ends the program and closes the relay.
    QCoro::Task<> close();

    bool isRunning() const { return m_process != nullptr; }
    const IqRadio &radio() const { return m_radio; }
    qint64 processId() const;
    const std::optional<QString> &message() const { return m_message; }

private:
    QCoro::Task<> startTool();
    QCoro::Task<> runStart();
    QCoro::Task<> endProcess(QProcess *process);
    QCoro::Task<> endTool();
    void adopt(QProcess *process);
    void toolExited(QProcess *process, int exitCode);
    void readOutput(QProcess *process);
    void readErrors(QProcess *process);
    Nanos now() const;
    void backOff();

    const QString m_toolPath;
    const IqRadio m_radio;
    const DvbIqReceive m_settings;
    const Clock &m_clock;
    TimerSource &m_timers;
    const Nanos m_origin;

    std::unique_ptr<TsRelay> m_relay;
    QProcess *m_process = nullptr;
    Nanos m_startedAt{};
    Nanos m_retryAt{};
    qint64 m_failures = 0;
    std::optional<QString> m_message;
    std::optional<QString> m_lastErrorLine;
    std::optional<OnAirTelemetry> m_telemetry;
    Nanos m_telemetryAt{};
    bool m_suspended = false;
    bool m_closed = false;
    std::shared_ptr<SharedCompletion> m_startInProgress;
    QByteArray m_stdoutPending;
    QByteArray m_stderrPending;
};

}  // namespace tolvex
