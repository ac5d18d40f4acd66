/*
 * Gathers settings, errors, logs and board replies into one text report, saves it, and can upload
 * it for a support code. collectDiagnostics() reads the logs, asks the board for its two replies
 * when DVB-T mode is on, has buildDiagnosticsReport() lay out and redact the text, and writes
 * diagnostics.txt. uploadDiagnostics() is a separate later step that wraps a finished report in
 * JSON, posts it and turns the answer into a code or an exception. Collecting tolerates missing
 * logs and failed board requests by leaving them out or noting them in the report, while an
 * unknown folder or a failed write ends it with an exception.
 */
#include "diagnostics_report.h"

#include "foundation/app_error_log.h"
#include "foundation/app_log.h"
#include "foundation/number_text.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>

#include <memory>

namespace tolvex {

namespace {

using namespace std::chrono_literals;

// The tail and note limits count UTF-16 units; the upload and board reply limits count bytes, 4
// MiB and 1 MiB.
constexpr qsizetype logTailLimit = 8000;
constexpr qsizetype replyTailLimit = 3000;
constexpr qsizetype noteLimit = 5000;
constexpr qsizetype uploadLimit = 4'194'304;
constexpr qint64 boardReplyLimit = 1'048'576;
const QString redactedMark = QStringLiteral("[redacted]");

// Keeps the end of a long text, where the newest log lines stand. With a limit of 3000, a text of
// 3500 characters becomes "...", a line break and its last 3000; one of exactly 3000 is unchanged.
QString tail(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    return QStringLiteral("...\n") + text.right(limit);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Returns null for malformed bytes, where QString::fromUtf8() would quietly put in replacement
// characters. Empty input gives an empty string, not null.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The HTTP client of one request, dropped at once when the request ends.
struct OneShotClient {
    explicit OneShotClient(TimerSource &timers) : client(new HttpExchange(timers)) {}
    ~OneShotClient()
    {
        client->close();
        // Deletion waits for the event loop, because the coroutine that owns this object may have
        // been resumed from inside the client's own code.
        client->deleteLater();
    }
    HttpExchange *client;
};

// Null means there is no such file, and the caller then leaves the log out. A file that exists but
// cannot be read gives the reason as its text, so the report shows the failure. Malformed UTF-8 is
// replaced rather than refused.
std::optional<QString> readLog(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unreadable: ") + file.errorString();
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return QStringLiteral("unreadable: ") + file.errorString();
    return QString::fromUtf8(bytes);
}

// Makes a failed request part of the report: a StationError or a malformed body becomes an
// "unavailable" text instead of an exception. `timers` is a reference and must live until the task
// ends.
QCoro::Task<QString> getBoardReply(QUrl url, QList<HttpHeader> headers, TimerSource &timers)
{
    OneShotClient one(timers);
    HttpRequest request;
    request.url = url;
    request.headers = headers;
    HttpLimits limits;
    limits.open = 2s;
    limits.head = 3s;
    limits.body = 3s;
    limits.maxBodyBytes = boardReplyLimit;
    limits.closeConnection = true;
    try {
        const HttpResponse response = co_await one.client->send(request, limits);
        const std::optional<QString> body = strictUtf8(response.body);
        if (!body)
            co_return QStringLiteral("unavailable: the reply is not valid UTF-8");
        // An error status is not treated as a failure: a 404 is reported as "HTTP 404" with its
        // body below. The body is appended after arg(), so percent signs in it are left alone.
        co_return QStringLiteral("HTTP %1\n").arg(response.status) + *body;
    } catch (const StationError &e) {
        co_return QStringLiteral("unavailable: ") + e.message();
    }
}

// The order decides which message wins. A missing consent is named whatever the status; 413, 429
// and 5xx come next, so a 503 with an error text still reads as unavailable. For the rest the
// server's own error is shown if there is one, else the number: a plain 400 gives "(HTTP 400)".
QString uploadError(int status, const std::optional<QString> &error)
{
    if (error == QStringLiteral("explicit_consent_required"))
        return QStringLiteral("The server needs your consent to store it.");
    if (status == 413)
        return QStringLiteral("The report is too large to upload.");
    if (status == 429)
        return QStringLiteral("Too many reports were sent recently. Try again in a few minutes.");
    if (status >= 500)
        return QStringLiteral("The diagnostics server is unavailable (HTTP %1).").arg(status);
    if (!error)
        return QStringLiteral("The server rejected the report (HTTP %1).").arg(status);
    return QStringLiteral("The server rejected the report (%1).").arg(*error);
}

}  // namespace

QUrl diagnosticsEndpoint(const ServiceAddress &service)
{
    return serviceUrl(service, QStringLiteral("/diagnostics/api/v1/reports"));
}

// Works from its arguments, time and version included, without reading files or the network.
// Redaction comes last, on the assembled text, so it also covers errors, replies and logs.
QString buildDiagnosticsReport(const NamedTexts &boardReplies, const QStringList &errors, const NamedTexts &logs,
                               const QString &platform, const StationSettings &settings, const QString &version,
                               WallTime generated, const QStringList &secrets)
{
    QString text;
    const auto line = [&text](const QString &content) { text += content + u'\n'; };
    line(QStringLiteral("TOLVEX diagnostics"));
    line(QStringLiteral("Generated: ") + utcIsoText(generated));
    line(QStringLiteral("Version: ") + version);
    line(QStringLiteral("OS: ") + platform);
    line({});
    line(QStringLiteral("Settings"));
    line(QStringLiteral("  Callsign: ") + settings.callsign);
    line(QStringLiteral("  Radio source: ")
         + (settings.dvbtMode ? QStringLiteral("DVB-T board") : QStringLiteral("TOLVEX repeater (HLS)")));
    // Tells only whether a key is set; the key itself is not written here.
    line(QStringLiteral("  Stream key set: ") + boolText(!settings.streamKey.isEmpty()));
    line(QStringLiteral("  Quality: ") + settings.quality.name());
    line(QStringLiteral("  Repeater encoder: ") + settings.repeaterEncoder.name());
    line(QStringLiteral("  Verbose diagnostics: ") + boolText(settings.verboseDiagnostics));
    if (settings.dvbtMode) {
        const DvbIqReceive &rx = settings.dvbtRx;
        const DvbTxConfig &tx = settings.dvbtTx;
        line(QStringLiteral("  Board: ") + settings.dvbtHost);
        line(QStringLiteral("  RX: ") + valueName(rx.source()) + u' ' + realText(rx.frequencyMhz())
             + QStringLiteral(" MHz, ") + realText(rx.bandwidthMhz()) + QStringLiteral(" MHz BW"));
        line(QStringLiteral("  TX: ") + realText(tx.frequencyMhz()) + QStringLiteral(" MHz, ")
             + realText(tx.bandwidthMhz()) + QStringLiteral(" MHz BW, ") + tx.modulation() + QStringLiteral(" FEC ")
             + tx.fecRate() + QStringLiteral(" GI ") + tx.guardInterval() + QStringLiteral(" port ")
             + QString::number(tx.rfPort()));
        line(QStringLiteral("  Profile: ") + settings.dvbtProfile.name());
        line(QStringLiteral("  UDP: ") + boolText(settings.dvbtUdp) + QStringLiteral(", low latency: ")
             + boolText(settings.dvbtLowLatency));
    } else {
        line(QStringLiteral("  Low latency: transmit ") + boolText(settings.repeaterLowLatencyTransmit)
             + QStringLiteral(", playback true"));
    }
    line({});
    line(QStringLiteral("Recent errors"));
    if (errors.isEmpty())
        line(QStringLiteral("  (none)"));
    for (const QString &entry : errors)
        line(QStringLiteral("  ") + entry);
    for (const auto &[name, reply] : boardReplies) {
        line({});
        line(QStringLiteral("Board ") + name);
        // Cut per reply, and per log below, so one long text cannot crowd out the others.
        line(tail(reply, replyTailLimit));
    }
    for (const auto &[name, log] : logs) {
        line({});
        line(QStringLiteral("Log ") + name);
        line(tail(log, logTailLimit));
    }

    // The board's pairing tokens may stand bare in its replies or in a log
    // line, where no setting name or "Bearer" marks them.
    static const QRegularExpression pairingTokenForm(QStringLiteral("(?<![0-9A-Fa-f])[0-9A-Fa-f]{64}(?![0-9A-Fa-f])"));
    for (const QString &secret : secrets) {
        // Very short secrets are skipped, since replacing one or two characters throughout would
        // make the report unreadable.
        if (secret.trimmed().size() >= 4)
            text.replace(secret.trimmed(), redactedMark);
    }
    // Matches runs of exactly 64 hex digits: the checks on both sides keep it from taking 64
    // digits out of a longer run.
    text.replace(pairingTokenForm, redactedMark);
    return redactDiagnostics(text, settings.streamKey);
}

// Collects, saves and returns the report. `settings` is a reference that is read again after the
// board requests, so the caller must keep it alive until the task finishes. The version, error and
// timer sources have fallbacks here; the platform and wall clock sources are called without a
// check.
QCoro::Task<CollectedDiagnostics> collectDiagnostics(const StationSettings &settings, BoardHeaders headers,
                                                     DiagnosticsEnvironment environment)
{
    QString version;
    // A version that throws or comes back empty is written as "unknown" rather than costing the
    // whole report.
    try {
        version = environment.version ? environment.version() : compiledVersion();
    } catch (...) {
        version = QStringLiteral("unknown");
    }
    if (version.isEmpty())
        version = QStringLiteral("unknown");
    const QString platform = environment.platform();
    const QString folder = environment.folder.isEmpty()
                               ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                               : environment.folder;
    if (folder.isEmpty())
        throw StateError(QStringLiteral("The application-data folder is unknown."));
    const QDir dir(folder);

    NamedTexts logs;
    for (const QString &name : {QStringLiteral("last-ffmpeg.log"), QStringLiteral("last-ffmpeg.previous.log"),
                               QStringLiteral("app.log"), QStringLiteral("app.previous.log")}) {
        if (const std::optional<QString> text = readLog(dir.filePath(name)))
            logs.append({name, *text});
    }

    NamedTexts boardReplies;
    QStringList secrets;
    const QString host = settings.dvbtHost.trimmed();
    if (settings.dvbtMode && !host.isEmpty()) {
        // Declared outside the loop so that a clock made here outlives both awaited requests.
        std::unique_ptr<SteadyClock> ownClock;
        TimerSource *timers = environment.timers;
        if (!timers) {
            ownClock = std::make_unique<SteadyClock>();
            timers = ownClock.get();
        }
        const QUrl description = boardUrl(host, environment.descriptionPort, QStringLiteral("/device.json"));
        const QUrl status = boardUrl(host, environment.statusPort, QStringLiteral("/api/status"));
        for (const auto &[name, url] : {std::pair{QStringLiteral("device.json"), description},
                                        std::pair{QStringLiteral("RX status"), status}}) {
            // Without a header source the request goes out with no extra headers.
            const QList<HttpHeader> wanted = headers ? headers(url) : QList<HttpHeader>{};
            for (const auto &[header, value] : wanted) {
                // Remembers the token sent to the board, so that it can be blotted out if a reply
                // or log repeats it. mid(7) drops "Bearer " with its space: "Bearer ab12cd" yields
                // "ab12cd".
                if (header.compare("authorization", Qt::CaseInsensitive) == 0 && value.startsWith("Bearer "))
                    secrets.append(QString::fromUtf8(value.mid(7)));
            }
            boardReplies.append({name, co_await getBoardReply(url, wanted, *timers)});
        }
    }

    // Read after the board requests, so errors logged while they ran are included.
    const QStringList errors = environment.errors ? environment.errors() : AppErrorLog::entries();
    const QString report = buildDiagnosticsReport(boardReplies, errors, logs, platform, settings, version,
                                                  environment.wallClock(), secrets);

    const QString path = dir.filePath(QStringLiteral("diagnostics.txt"));
    QDir().mkpath(folder);
    // QSaveFile writes to a temporary file and replaces the target on commit(), so a failed write
    // leaves an earlier diagnostics.txt as it was. A folder that could not be made shows up here
    // as a failed open.
    QSaveFile file(path);
    const QByteArray bytes = report.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StateError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    co_return CollectedDiagnostics{report, path, version, platform};
}

// States consent as given without checking, so the caller must have obtained it; the dialog does
// so before it calls the upload.
nlohmann::ordered_json diagnosticsUploadBody(const QString &note, const QString &platform, const QString &report,
                                             const QString &version)
{
    nlohmann::ordered_json body;
    body["schema_version"] = 1;
    body["consent"] = true;
    body["submitted_from"] = "tolvex_app";
    body["app"]["version"] = version.toStdString();
    body["app"]["platform"] = platform.toStdString();
    // Trimmed before the cut, so blanks at the start do not use up the limit: 10 spaces and 5000
    // letters keep all the letters.
    body["note"] = note.trimmed().left(noteLimit).toStdString();
    body["diagnostics"]["file_name"] = "diagnostics.txt";
    body["diagnostics"]["text"] = report.toStdString();
    return body;
}

// Returns the server's report id as the support code and throws in the other cases. Strings and
// context are taken by value, so they stay valid in the coroutine while the caller moves on.
QCoro::Task<QString> uploadDiagnostics(QString note, QString platform, QString report, QString version,
                                       DiagnosticsUploadContext context)
{
    // The replace handler swaps malformed UTF-8 for a replacement character where dump() would
    // otherwise throw.
    const std::string encoded = diagnosticsUploadBody(note, platform, report, version)
                                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Measured on the encoded bytes before connecting. Escapes and multi-byte letters count in
    // full: a line break in the report takes two bytes, as a backslash and an n.
    if (encoded.size() > static_cast<size_t>(uploadLimit))
        throw DiagnosticsUploadException(QStringLiteral("The report is too large to upload."));

    std::unique_ptr<SteadyClock> ownClock;
    TimerSource *timers = context.timers;
    if (!timers) {
        ownClock = std::make_unique<SteadyClock>();
        timers = ownClock.get();
    }
    HttpRequest request;
    request.method = "POST";
    request.url = diagnosticsEndpoint(context.service);
    request.headers = {{"content-type", "application/json; charset=utf-8"}};
    request.body = QByteArray::fromStdString(encoded);
    request.tls = context.service.tls;
    HttpLimits limits;
    limits.open = 10s;
    limits.head = 30s;
    limits.body = 15s;
    limits.maxBodyBytes = context.maxReplyBytes;
    limits.closeConnection = true;

    std::optional<HttpResponse> response;
    std::optional<QString> failure;
    {
        // The inner block ends the client before the reply is examined. Failures are kept as text
        // and thrown after the block.
        OneShotClient one(*timers);
        try {
            response = co_await one.client->send(request, limits);
        } catch (const HttpTimeout &e) {
            // A timeout while opening means the server was not reached; at a later step it was
            // reached but did not answer in time.
            failure = e.step() == HttpStep::Open
                          ? QStringLiteral("Could not reach the diagnostics server: connection timed out.")
                          : QStringLiteral("The diagnostics server did not respond. Check your connection.");
        } catch (const HttpBodyTooLarge &) {
            failure = QStringLiteral("Could not reach the diagnostics server: reply too large.");
        } catch (const HttpConnectionFailure &) {
            failure = QStringLiteral("Could not reach the diagnostics server: connection failed.");
        }
    }
    if (failure)
        throw DiagnosticsUploadException(*failure);

    const std::optional<QString> replyText = strictUtf8(response->body);
    if (!replyText)
        throw FormatError(QStringLiteral("The diagnostics server's reply is not valid UTF-8."));
    // Parsing without exceptions: a reply that is not a JSON object, such as a proxy's HTML page,
    // becomes an empty object, and the status alone then decides the message.
    nlohmann::json reply = nlohmann::json::parse(replyText->toStdString(), nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
        reply = nlohmann::json::object();
    // A member of another type counts as absent, so a numeric report_id is not accepted as a code.
    const auto textMember = [&reply](const char *name) -> std::optional<QString> {
        const auto it = reply.find(name);
        if (it == reply.end() || !it->is_string())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };

    const int status = response->status;
    if (status < 200 || status > 299)
        throw DiagnosticsUploadException(uploadError(status, textMember("error")));
    const std::optional<QString> code = textMember("report_id");
    // A 2xx status is not enough: without a code the user would have nothing to pass on, so this
    // counts as a failure.
    if (!code || code->isEmpty())
        throw DiagnosticsUploadException(QStringLiteral("The server did not return a support code."));
    co_return *code;
}

}  // namespace tolvex
