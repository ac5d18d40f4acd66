/*
 * Runs an outside DVB-T receiver program as a child process and turns what it prints into a
 * receiver status. Free functions pick the radio, build the command line and list devices; the
 * class then binds a UDP relay, launches the program towards it and keeps its latest telemetry and
 * error line. There is no restart timer: a status poll relaunches a stopped program once its
 * back-off is over. Launches are shared through m_startInProgress, which suspending and closing
 * wait for before they end the process. Because these calls can overlap at a co_await, the closed
 * and suspended flags are read again after a launch.
 */
#include "onair_dvb_receiver.h"

#include "board_debug.h"

#include <foundation/number_text.h>
#include <foundation/process_start.h>
#include <foundation/retry_policy.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace tolvex {

using namespace std::chrono_literals;

namespace {

const QString kStartFailure = QStringLiteral(
    "The OnAir DVB-T receiver (onair-cli) could not be started. Install OnAir, put onair-cli on the PATH or set "
    "TOLVEX_ONAIR_CLI.");

// How long the program gets to end after SIGTERM before SIGKILL.
constexpr Nanos kEndGrace = 5s;
// A restarted program that has run this long has its earlier message dropped.
constexpr Nanos kSettled = 5s;
// An SNR reading older than this is left out of the status.
constexpr Nanos kTelemetryFresh = 30s;
constexpr Nanos kListLimit = 20s;
// How long a killed child may take to be reaped before the call gives up on it.
constexpr Nanos kKillLimit = 1s;

QString decoded(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8(bytes);
}

// The complete lines in `pending`, which keeps what follows the last one.
QStringList takeLines(QByteArray &pending, const QByteArray &more)
{
    // With "ab" pending, the bytes "c\r\nde" give the line "abc" and leave "de". Decoding waits
    // for a complete line, so a UTF-8 character split between two reads stays whole.
    pending += more;
    QStringList lines;
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
        QByteArray line = pending.left(end);
        pending.remove(0, end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        lines << decoded(line);
    }
    return lines;
}

// The status when there is nothing to say: not locked, no readings.
DvbRxStatus quietStatus()
{
    return DvbRxStatus{};
}

}  // namespace

std::optional<OnAirTelemetry> OnAirTelemetry::parse(const QString &line)
{
    // Matches, for example, "DVB-T state 2 | TPS 1 | data SNR 18.5 dB | packets 1200", giving
    // state 2, TPS true and 18.5 dB. The packet count has to be present but is not kept.
    static const QRegularExpression pattern(
        QStringLiteral(R"(DVB-T state (\d+)\b.*\| TPS (\d+)\b.*\| data SNR\s+(\S+) dB \| packets (\d+))"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    bool isNumber = false;
    OnAirTelemetry telemetry;
    // Digits too large for an int make the whole line count as no status line.
    telemetry.state = match.captured(1).toInt(&isNumber);
    if (!isNumber)
        return std::nullopt;
    telemetry.tps = match.captured(2) == QLatin1String("1");
    const double snr = match.captured(3).toDouble(&isNumber);
    if (isNumber && std::isfinite(snr))
        telemetry.snrDb = snr;
    return telemetry;
}

QString OnAirDevice::selector() const
{
    return serial.isEmpty() ? QString::number(index) : serial;
}

QString findOnAirCli()
{
    // A value of blanks counts as unset. A configured path is returned without looking for the
    // file, so a wrong one shows up as a failed start.
    const QString configured = qEnvironmentVariable("TOLVEX_ONAIR_CLI").trimmed();
    if (!configured.isEmpty())
        return configured;
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/tools/onair/onair-cli");
    if (QFileInfo::exists(beside))
        return beside;
    return QStringLiteral("onair-cli");
}

std::optional<IqRadio> selectIqRadio(const std::optional<DvbDevice> &board, const DvbIqReceive &settings)
{
    const auto boardIq = [&]() -> IqRadio {
        if (!board)
            throw FormatError(QStringLiteral("Connect the DVB board to receive its IQ samples."));
        _checkArgument(board->host(), QStringLiteral("board"));
        return PlutoIqRadio{board->host(), settings.eightBit()};
    };
    switch (settings.source()) {
    case DvbRxSource::automatic:
        // Automatic takes IQ only from a connected board whose model starts with "pluto" in any
        // case and which has no receiver of its own. It returns none when no board is connected,
        // so the lambda's error arises only for an explicit boardIq.
        if (!board || board->rxPresent() || !board->model().toLower().startsWith(QLatin1String("pluto")))
            return std::nullopt;
        return boardIq();
    case DvbRxSource::boardIq:
        return boardIq();
    case DvbRxSource::rtlSdr:
        return RtlUsbRadio{settings.rtlDevice()};
    case DvbRxSource::rtlTcp: {
        const RtlTcpServer server = parseRtlTcp(settings.rtlTcp());
        return RtlTcpRadio{server.host, server.port};
    }
    }
    return std::nullopt;
}

QStringList onAirArguments(const IqRadio &radio, const DvbIqReceive &settings, quint16 udpPort)
{
    QStringList arguments;
    if (const auto *tcp = std::get_if<RtlTcpRadio>(&radio)) {
        arguments << QStringLiteral("--net-radio") << QStringLiteral("rtltcp,%1,%2").arg(tcp->host).arg(tcp->port);
    } else if (const auto *usb = std::get_if<RtlUsbRadio>(&radio)) {
        const QString device = usb->device.trimmed();
        // An empty device, which stands for the first one, is passed as the bare name "rtlsdr".
        arguments << QStringLiteral("--device") << (device.isEmpty() ? QStringLiteral("rtlsdr") : device);
    } else if (const auto *pluto = std::get_if<PlutoIqRadio>(&radio)) {
        arguments << QStringLiteral("--net-radio") << QStringLiteral("pluto,%1,0").arg(pluto->host);
        if (pluto->eightBit)
            arguments << QStringLiteral("--radio") << QStringLiteral("iqformat=cs8");
    }
    arguments << QStringLiteral("--standard") << QStringLiteral("dvbt") << QStringLiteral("--freq")
              << mhzText(settings.frequencyMhz()) << QStringLiteral("--bw") << mhzText(settings.bandwidthMhz());
    if (const auto gain = settings.gainDb())
        arguments << QStringLiteral("--gain") << mhzText(*gain);
    arguments << QStringLiteral("--udp") << QStringLiteral("127.0.0.1:%1").arg(udpPort) << QStringLiteral("--secs")
              << QStringLiteral("1000000000");
    return arguments;
}

QList<OnAirDevice> parseRtlSdrDevices(const QString &output)
{
    QList<OnAirDevice> devices;
    for (QString line : output.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // "0\trtlsdr\tGeneric\t-" gives index 0, name "Generic" and no serial, so its selector is
        // "0". Headings, other drivers and lines without a numeric index are skipped.
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 4 || fields[1] != QLatin1String("rtlsdr"))
            continue;
        bool isNumber = false;
        const qint64 index = fields[0].toLongLong(&isNumber);
        if (!isNumber)
            continue;
        devices.append(OnAirDevice{index, fields[2], fields[3] == QLatin1String("-") ? QString() : fields[3]});
    }
    return devices;
}

QCoro::Task<QList<OnAirDevice>> listRtlSdrDevices(TimerSource &timers)
{
    QProcess process;
    process.setProgram(findOnAirCli());
    process.setArguments({QStringLiteral("--list-devices")});
    process.setStandardInputFile(QProcess::nullDevice());
    QByteArray output;
    Completion done;
    bool timedOut = false;
    // Declared after the process and the variables the lambdas capture, so it is destroyed before
    // them. That cuts the connections first, and a signal from the dying process cannot reach a
    // variable that is gone.
    QObject context;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &context,
                     [&] { output += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::finished, &context, [&] { done.finish(); });
    // Armed before the launch, so starting the program counts towards the limit. The program's end
    // and the limit finish the same completion; timedOut tells them apart.
    const auto limit = timers.singleShot(kListLimit, [&] {
        timedOut = true;
        done.finish();
    });
    if (!co_await startProcess(process))
        throw StateError(kStartFailure);
    // A short run can be over by the time the launch is confirmed, and then there is nothing to
    // wait for.
    if (process.state() != QProcess::NotRunning)
        co_await done;
    // If the program ended just as the limit fired, its listing is still used.
    if (timedOut && process.state() != QProcess::NotRunning) {
        // Leave nothing running behind the failed call, and wait for the
        // child's end on the event loop rather than blocking it. The wake-up
        // is queued so the process is not freed inside its own signal.
        Completion gone;
        QObject::connect(&process, &QProcess::finished, &context, [&] { gone.finish(); }, Qt::QueuedConnection);
        const auto bound = timers.singleShot(kKillLimit, [&] { gone.finish(); });
        process.kill();
        if (process.state() != QProcess::NotRunning)
            co_await gone;
        throw OnAirTimeout(QStringLiteral("The OnAir DVB-T receiver did not list its devices in time."));
    }
    // The exit code plays no part: whatever was printed is parsed, and no output gives an empty
    // list.
    output += process.readAllStandardOutput();
    co_return parseRtlSdrDevices(decoded(output));
}

OnAirDvbReceiver::OnAirDvbReceiver(QString toolPath, IqRadio radio, DvbIqReceive settings, const Clock &clock,
                                   TimerSource &timers, QObject *parent)
    : QObject(parent),
      m_toolPath(std::move(toolPath)),
      m_radio(std::move(radio)),
      m_settings(std::move(settings)),
      m_clock(clock),
      m_timers(timers),
      m_origin(clock.now())
{
    // Checks the member because the parameter has been moved from.
    m_settings.validate();
}

OnAirDvbReceiver::~OnAirDvbReceiver()
{
    m_closed = true;
    // A program still running is killed with its QProcess.
    if (m_relay)
        m_relay->close();
}

Nanos OnAirDvbReceiver::now() const
{
    // Time counts from construction, so a zero m_retryAt means that a start is due at once.
    return m_clock.now() - m_origin;
}

qint64 OnAirDvbReceiver::processId() const
{
    return m_process ? m_process->processId() : 0;
}

QUrl OnAirDvbReceiver::streamUri() const
{
    if (!m_relay)
        throw StateError(QStringLiteral("The DVB IQ receiver is not started."));
    return m_relay->streamUri();
}

void OnAirDvbReceiver::backOff()
{
    // The delay uses the count before this failure, so the first one waits delay(0) and the second
    // delay(1).
    m_retryAt = now() + RetryPolicy().delay(m_failures);
    ++m_failures;
}

QCoro::Task<> OnAirDvbReceiver::start()
{
    if (m_closed)
        co_return;
    if (!m_relay) {
        // Stored only after bind() succeeds, so a failed bind leaves m_relay empty and a later
        // start() tries again. Once bound, the relay is kept across restarts of the program.
        auto relay = std::make_unique<TsRelay>();
        relay->bind();
        m_relay = std::move(relay);
    }
    co_await startTool();
}

QCoro::Task<> OnAirDvbReceiver::startTool()
{
    // A second caller waits for the launch under way instead of starting another program. It holds
    // its own reference because the launching call resets the member, and it does not receive that
    // call's exception.
    if (m_startInProgress) {
        const auto running = m_startInProgress;
        co_await *running;
        co_return;
    }
    const auto pending = std::make_shared<SharedCompletion>();
    m_startInProgress = pending;
    std::exception_ptr error;
    try {
        co_await runStart();
    } catch (...) {
        // Kept until the waiters have been released; rethrowing here would leave them waiting for
        // good.
        error = std::current_exception();
    }
    // Reset before finish(), so that whoever wakes finds no launch in progress.
    m_startInProgress.reset();
    pending->finish();
    if (error)
        std::rethrow_exception(error);
}

QCoro::Task<> OnAirDvbReceiver::runStart()
{
    // A program already running makes this a no-op, so repeated starts do not produce two.
    if (m_closed || m_suspended || m_process || !m_relay)
        co_return;
    auto *process = new QProcess(this);
    process->setProgram(m_toolPath);
    process->setArguments(onAirArguments(m_radio, m_settings, m_relay->udpPort()));
    process->setStandardInputFile(QProcess::nullDevice());
    const bool started = co_await startProcess(*process);
    // A failed launch is not thrown here: it becomes the message that readStatus() reports, and
    // sets the back-off.
    if (!started) {
        process->deleteLater();
        m_message = kStartFailure;
        backOff();
        co_return;
    }
    // suspend() or close() may have come during the launch. They cannot see this process, as it is
    // not in m_process yet, so it is ended here while they wait for the launch to finish.
    if (m_closed || m_suspended) {
        co_await endProcess(process);
        co_return;
    }
    adopt(process);
}

void OnAirDvbReceiver::adopt(QProcess *process)
{
    m_process = process;
    m_startedAt = now();
    // Leftovers of the previous run are dropped, so its half line is not joined to new output and
    // its error is not quoted for this run's exit.
    m_lastErrorLine.reset();
    m_stdoutPending.clear();
    m_stderrPending.clear();
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { readOutput(process); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] { readErrors(process); });
    connect(process, &QProcess::finished, this,
            [this, process](int exitCode, QProcess::ExitStatus) { toolExited(process, exitCode); });
}

void OnAirDvbReceiver::readOutput(QProcess *process)
{
    for (const QString &line : takeLines(m_stdoutPending, process->readAllStandardOutput())) {
        if (const auto telemetry = OnAirTelemetry::parse(line)) {
            m_telemetry = telemetry;
            m_telemetryAt = now();
        }
    }
}

void OnAirDvbReceiver::readErrors(QProcess *process)
{
    for (const QString &raw : takeLines(m_stderrPending, process->readAllStandardError())) {
        const QString line = raw.trimmed();
        // The program's own chatter says nothing about why it stopped.
        if (line.isEmpty() || line.startsWith(QLatin1String("radio library")) || line.contains(QLatin1String("GpuLdpc")))
            continue;
        // Later lines replace earlier ones, so the exit message quotes the last one that passed
        // the filter.
        m_lastErrorLine = line;
    }
}

void OnAirDvbReceiver::toolExited(QProcess *process, int exitCode)
{
    // endTool() empties m_process first, so a process ended on purpose is not reported as a
    // failure.
    if (process != m_process)
        return;
    // What is still buffered may hold the reason.
    readOutput(process);
    readErrors(process);
    m_process = nullptr;
    // This runs inside the process's own signal, so deletion has to wait for the event loop.
    process->deleteLater();
    if (m_closed || m_suspended)
        return;
    m_message = m_lastErrorLine ? QStringLiteral("DVB-T IQ receiver: ") + *m_lastErrorLine
                                : QStringLiteral("The DVB-T IQ receiver stopped (exit code %1).").arg(exitCode);
    backOff();
}

QCoro::Task<DvbRxStatus> OnAirDvbReceiver::readStatus()
{
    if (m_closed || m_suspended || !m_relay)
        co_return quietStatus();
    // Polling drives the restarts: after a failure, nothing is launched from here until m_retryAt
    // has passed.
    if (!m_process && now() >= m_retryAt)
        co_await startTool();
    if (m_closed || m_suspended || !m_relay)
        co_return quietStatus();
    const bool flowing = m_relay->receivedWithin();
    // The message outlives a restart until data flows or the program has run for more than 5 s.
    // After a relaunch at 12 s without data, polls up to 17 s still report the old failure, so a
    // program that keeps crashing does not look healthy in between.
    if (flowing || (m_process && now() - m_startedAt > kSettled))
        m_message.reset();
    // Running is not enough to reset the count; only arriving data does, so a program that starts
    // but delivers nothing keeps its longer delays.
    if (flowing)
        m_failures = 0;
    if (m_message)
        throw DvbStatusException(*m_message);
    DvbRxStatus status = quietStatus();
    status.locked = flowing;
    // The SNR is given only while data flows and a recent line shows state 2 with TPS. Otherwise
    // the status can be locked without an SNR.
    if (flowing && m_telemetry && m_telemetry->state == 2 && m_telemetry->tps
        && now() - m_telemetryAt <= kTelemetryFresh)
        status.snrEstDb = m_telemetry->snrDb;
    co_return status;
}

QCoro::Task<> OnAirDvbReceiver::endProcess(QProcess *process)
{
    // Cut first, so this deliberate end does not reach toolExited() and set a message and a
    // back-off.
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        co_return;
    }
    Completion exited;
    QObject context;
    connect(process, &QProcess::finished, &context, [&] { exited.finish(); });
    process->terminate();
    // Whichever comes first, exit or the end of the grace time, resumes the wait; the process
    // state afterwards tells which it was.
    auto grace = m_timers.singleShot(kEndGrace, [&] { exited.finish(); });
    co_await exited;
    grace.reset();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        co_return;
    }
    qCDebug(boardDebug) << "onair-cli ignored SIGTERM; killing it.";
    process->kill();
    // The end of a killed program is not awaited: the object deletes itself when the signal
    // arrives, or goes with its parent if the receiver is destroyed sooner.
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

QCoro::Task<> OnAirDvbReceiver::endTool()
{
    // Emptied before the wait, so isRunning() is false at once and an overlapping suspend() or
    // close() does not end the same process twice.
    QProcess *process = std::exchange(m_process, nullptr);
    if (process)
        co_await endProcess(process);
}

QCoro::Task<> OnAirDvbReceiver::suspend()
{
    // Set before waiting, so a launch in flight sees it and ends its own program; endTool() then
    // finds nothing to do.
    m_suspended = true;
    if (m_startInProgress) {
        const auto running = m_startInProgress;
        co_await *running;
    }
    co_await endTool();
}

void OnAirDvbReceiver::resume()
{
    // Without a preceding suspend() this does nothing, so a stray call cannot cut a back-off
    // short.
    if (!m_suspended)
        return;
    m_suspended = false;
    m_message.reset();
    m_failures = 0;
    // Makes a start due at once, but launches nothing itself; the next readStatus() does. The old
    // telemetry goes too, so an SNR from before the pause is not shown.
    m_retryAt = Nanos::zero();
    m_telemetry.reset();
}

QCoro::Task<> OnAirDvbReceiver::close()
{
    m_closed = true;
    if (m_startInProgress) {
        const auto running = m_startInProgress;
        co_await *running;
    }
    // The program ends before the relay closes, so the relay outlasts its sender, except for a
    // killed program that is still ending.
    co_await endTool();
    if (m_relay)
        m_relay->close();
}

}  // namespace tolvex
