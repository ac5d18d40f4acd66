#pragma once

#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/http_exchange.h"
#include "foundation/settings.h"
#include "settings/service_address.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <functional>
#include <utility>

namespace tolvex {

QUrl diagnosticsEndpoint(const ServiceAddress &service = {});

struct CollectedDiagnostics {
    QString report;
    QString path;
    QString version;
    QString platform;
};

// An upload that failed, with the operator's sentence.
class DiagnosticsUploadException : public StationError {
public:
    using StationError::StationError;
};

// Named texts in the order they enter the report.
using NamedTexts = QList<std::pair<QString, QString>>;
// The headers the board wants for a request to that address.
using BoardHeaders = std::function<QList<HttpHeader>(const QUrl &)>;

// What a collection reads from outside. The defaults serve the station;
// tests hand in a folder, a clock, fixed texts and the board's ports.
struct DiagnosticsEnvironment {
    QString folder;  // empty: the application-support folder
    std::function<QString()> version;  // empty: the compiled version and build
    std::function<QString()> platform = diagnosticsPlatformName;
    WallClock wallClock = [] { return std::chrono::system_clock::now(); };
    std::function<QStringList()> errors;  // empty: the error list now
    TimerSource *timers = nullptr;        // empty: the process's steady clock
    int descriptionPort = 8087;
    int statusPort = 8088;
};

// The report from the saved settings, the recent errors, the board's
// replies and the log tails, redacted and saved as "diagnostics.txt".
QCoro::Task<CollectedDiagnostics> collectDiagnostics(const StationSettings &settings, BoardHeaders headers,
                                                     DiagnosticsEnvironment environment = {});

// The report text, redacted: the stream key, the `secrets` given (the
// board's pairing tokens), anything that has a pairing token's form, RTMP
// stream names, bearer credentials and the values of secret-like names.
QString buildDiagnosticsReport(const NamedTexts &boardReplies, const QStringList &errors, const NamedTexts &logs,
                               const QString &platform, const StationSettings &settings, const QString &version,
                               WallTime generated, const QStringList &secrets = {});

nlohmann::ordered_json diagnosticsUploadBody(const QString &note, const QString &platform, const QString &report,
                                             const QString &version);

struct DiagnosticsUploadContext {
    TimerSource *timers = nullptr;  // empty: the process's steady clock
    ServiceAddress service;
    qint64 maxReplyBytes = 65'536;
};

// The support code the service gives for the report.
QCoro::Task<QString> uploadDiagnostics(QString note, QString platform, QString report, QString version,
                                       DiagnosticsUploadContext context = {});

}  // namespace tolvex
