/*
 * Checks the diagnostics report from its text to its upload. Two tests build a report from fixed
 * input and compare it whole, which pins the layout, the shortening of logs and the redaction of
 * secrets. The others run the collecting and uploading coroutines against a scripted HTTP server
 * on a loopback address, or against a closed port. A new server is made for each test, while the
 * temporary folder is shared by all of them, so files written by one remain for the next. Time
 * limits are driven by a virtual clock instead of real waiting.
 */
#include <settings/diagnostics_report.h>

#include <fake_secure_store.h>
#include <scripted_http_server.h>
#include <task_outcome.h>

#include <foundation/preferences_store.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using sim::Reply;

namespace {

const QHostAddress address(QStringLiteral("127.0.61.2"));
// Stands in the report's input without being listed as a known secret, so boardReport shows that
// such a token is recognised by its form.
const QString pairingToken = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Microseconds since the Unix epoch. Both reports use the same second with different fractions:
// 123'000 prints as .123Z and 123'456 as .123456Z.
WallTime stamp(qint64 micros)
{
    return WallTime(std::chrono::microseconds(micros));
}

}  // namespace

class TestDiagnosticsReport : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so scripted replies and recorded requests do not
    // carry over.
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_preferences = JsonPreferencesStore::open(m_dir.path());
        m_server = std::make_unique<ScriptedHttpServer>(m_steady, m_steady, address);
        QVERIFY(m_server->isListening());
    }
    void cleanup() { m_server.reset(); }

    void repeaterReport()
    {
        StationSettings settings(*m_preferences, m_secrets);
        settings.callsign = QStringLiteral("DL1ABC");
        // A three-letter key is removed from the stream address but the same letters stay where
        // they stand alone at the end of the log line. The four-letter key in boardReport is
        // removed from plain text as well.
        settings.streamKey = QStringLiteral("abc");
        settings.repeaterLowLatencyTransmit = true;
        // 8001 characters, one more than the report keeps: the leading b is dropped and the last
        // 8000 follow a line of three dots.
        const QString longLog = u'b' + QString(8000, u'a');
        const QString report = buildDiagnosticsReport(
            {}, {}, {{"last-ffmpeg.log", longLog}, {"app.log", "publish rtmp://host/live/abc-stream ok api_key=xyz abc\n"}},
            "linux Debian GNU/Linux 12 (bookworm)", settings, "1.2.0+7", stamp(1'700'000'000'123'000));
        // Only the transmit side of low latency was set above; the playback value, the quality and
        // the encoder are defaults. A change to any default therefore shows up here.
        const QString golden = QStringLiteral(
            "TOLVEX diagnostics\n"
            "Generated: 2023-11-14T22:13:20.123Z\n"
            "Version: 1.2.0+7\n"
            "OS: linux Debian GNU/Linux 12 (bookworm)\n"
            "\n"
            "Settings\n"
            "  Callsign: DL1ABC\n"
            "  Radio source: TOLVEX repeater (HLS)\n"
            "  Stream key set: true\n"
            "  Quality: medium\n"
            "  Repeater encoder: software\n"
            "  Verbose diagnostics: false\n"
            "  Low latency: transmit true, playback true\n"
            "\n"
            "Recent errors\n"
            "  (none)\n"
            "\n"
            "Log last-ffmpeg.log\n"
            "...\n") + QString(8000, u'a') + QStringLiteral("\n"
            "\n"
            "Log app.log\n"
            "publish rtmp://host/live/[redacted] ok api_key=[redacted] abc\n\n");
        QCOMPARE(report, golden);
    }

    void boardReport()
    {
        StationSettings settings(*m_preferences, m_secrets);
        settings.callsign = QStringLiteral("DL1ABC");
        settings.streamKey = QStringLiteral("wxyz");
        settings.dvbtMode = true;
        // The report prints the host as stored, so the leading blank gives two spaces after
        // "Board:" in the expected text.
        settings.dvbtHost = QStringLiteral(" 10.0.0.5");
        settings.dvbtUdp = true;
        // Exactly the limit of 8000 characters, so this log is kept whole and gets no line of
        // dots.
        const QString exact(8000, u'e');
        // The last argument lists secrets known to the caller. That token has to vanish both
        // behind "Bearer" and in the plain text of app.log, while of the JSON reply only the uuid
        // value is replaced.
        const QString report = buildDiagnosticsReport(
            {{"device.json", "HTTP 200\n{\"uuid\": \"5f1c-77\", \"name\": \"Board\"}"},
             {"RX status", "unavailable: Connection refused"}},
            {"2026-12-17T06:00:00.000Z pairing failed: token " + pairingToken,
             "2026-12-17T06:00:01.000Z GET with Authorization: Bearer tok-known-1 refused"},
            {{"app.log", "pushing wxyz now, known tok-known-1\n"}, {"app.previous.log", exact}},
            "linux test", settings, "unknown", stamp(1'700'000'000'123'456), {"tok-known-1"});
        // Board replies come after the errors and before the logs. Each section's text gets a
        // newline added even if it already ends in one, which is why app.log is followed by two
        // blank lines.
        const QString golden = QStringLiteral(
            "TOLVEX diagnostics\n"
            "Generated: 2023-11-14T22:13:20.123456Z\n"
            "Version: unknown\n"
            "OS: linux test\n"
            "\n"
            "Settings\n"
            "  Callsign: DL1ABC\n"
            "  Radio source: DVB-T board\n"
            "  Stream key set: true\n"
            "  Quality: medium\n"
            "  Repeater encoder: software\n"
            "  Verbose diagnostics: false\n"
            "  Board:  10.0.0.5\n"
            "  RX: automatic 1255.0 MHz, 6.0 MHz BW\n"
            "  TX: 435.25 MHz, 2.0 MHz BW, QPSK FEC 2/3 GI 1/32 port 1\n"
            "  Profile: software480\n"
            "  UDP: true, low latency: false\n"
            "\n"
            "Recent errors\n"
            "  2026-12-17T06:00:00.000Z pairing failed: token [redacted]\n"
            "  2026-12-17T06:00:01.000Z GET with Authorization: Bearer [redacted] refused\n"
            "\n"
            "Board device.json\n"
            "HTTP 200\n"
            "{\"uuid\": \"[redacted]\", \"name\": \"Board\"}\n"
            "\n"
            "Board RX status\n"
            "unavailable: Connection refused\n"
            "\n"
            "Log app.log\n"
            "pushing [redacted] now, known [redacted]\n\n"
            "\n"
            "Log app.previous.log\n") + exact + u'\n';
        QCOMPARE(report, golden);
    }

    void collectsBoardRepliesWithItsHeadersAndSavesTheReport()
    {
        // Scripted once, yet both requests are answered with it. An HTTP error from the board is a
        // finding to report with its status and body, not a failure of the collecting.
        m_server->script(Reply{401, {}, "{\"error\":\"not paired\"}"});
        QFile log(QDir(m_dir.path()).filePath("app.log"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("started\n");
        log.close();
        StationSettings settings(*m_preferences, m_secrets);
        settings.dvbtMode = true;
        settings.dvbtHost = address.toString();
        // The callback supplies the headers for a board address; the first recorded request below
        // shows that they were sent.
        auto out = finish(collectDiagnostics(settings, [](const QUrl &) {
            return QList<HttpHeader>{{"authorization", "Bearer " + pairingToken.toLatin1()}};
        }, environment(m_server->url().port())));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        const CollectedDiagnostics collected = *out->value;
        QCOMPARE(collected.version, QStringLiteral("9.9+9"));
        QCOMPARE(collected.platform, QStringLiteral("linux test"));
        QVERIFY(collected.report.contains("\nBoard device.json\nHTTP 401\n{\"error\":\"not paired\"}\n\nBoard RX status\nHTTP 401\n"));
        QVERIFY(collected.report.contains("\nLog app.log\nstarted\n\n"));
        // A log file that does not exist leaves no section at all, not an empty one.
        QVERIFY(!collected.report.contains("Log app.previous.log"));
        const auto seen = m_server->server().requests();
        // Exactly two requests, the description before the status, matching the order of the
        // sections.
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[0].path(), QByteArray("/device.json"));
        QCOMPARE(seen[1].path(), QByteArray("/api/status"));
        QCOMPARE(seen[0].header("authorization"), std::optional("Bearer " + pairingToken.toLatin1()));

        QCOMPARE(collected.path, QDir(m_dir.path()).filePath("diagnostics.txt"));
        QFile saved(collected.path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), collected.report);
    }

    void silentOrAbsentBoardsBecomeEntries()
    {
        // Listening lets the system pick a free port, and closing it again leaves a port that
        // refuses connections. The number must be read before close().
        QTcpServer closed;
        QVERIFY(closed.listen(address));
        const int port = closed.serverPort();
        closed.close();
        StationSettings settings(*m_preferences, m_secrets);
        settings.dvbtMode = true;
        settings.dvbtHost = address.toString();
        auto refused = finish(collectDiagnostics(settings, {}, environment(port)));
        QVERIFY2(refused->value, qPrintable(refused->errorText()));
        // Only the prefix is compared, since the rest is the wording of the network error.
        QVERIFY(refused->value->report.contains("\nBoard device.json\nunavailable: "));
        QVERIFY(refused->value->report.contains("\nBoard RX status\nunavailable: "));

        // A blank host is printed as it is, three blanks after the usual one, and produces no
        // board entries.
        settings.dvbtHost = QStringLiteral("   ");
        auto blank = finish(collectDiagnostics(settings, {}, environment(port)));
        QVERIFY(blank->value->report.contains("  Board:    \n"));
        QVERIFY(!blank->value->report.contains("Board device.json"));

        // Unlike a board that cannot be reached, a host that is not valid ends the whole
        // collecting with a FormatError.
        settings.dvbtHost = QStringLiteral("board/evil");
        auto invalid = finish(collectDiagnostics(settings, {}, environment(port)));
        QVERIFY(invalid->failure<FormatError>());
    }

    void uploadBodyKeepsItsMemberOrder()
    {
        m_server->script(Reply::json(201, "{\"report_id\":\"TX-42\"}"));
        // Quotes, a newline and more than 6000 characters: the note has to be escaped correctly
        // and arrive cut to 5000.
        const QString note = QStringLiteral("  Bild friert ein \"sofort\"\n") + QString(6000, u'n');
        auto out = finish(upload(note, QStringLiteral("linux test"), QStringLiteral("report\ttext ü")));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(*out->value, QStringLiteral("TX-42"));
        const auto seen = m_server->server().requestsTo("/diagnostics/api/v1/reports");
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].header("content-type"), std::optional(QByteArray("application/json; charset=utf-8")));
        // The length must count bytes, not characters: the ü in the report text takes two in
        // UTF-8.
        QCOMPARE(seen[0].header("content-length"), std::optional(QByteArray::number(seen[0].body.size())));

        QProcess python;
        // An independent JSON reader checks the body. The hook sees each object's keys in their
        // written order, inner objects first, so the outermost list comes last. Writing the value
        // again compactly and getting the same text proves there are no extra blanks and no
        // escaped ü.
        python.start("python3", {"-c", R"py(
import sys, json
raw = sys.stdin.buffer.read().decode("utf-8")
keys = []
def hook(pairs):
    keys.append([k for k, _ in pairs])
    return dict(pairs)
value = json.loads(raw, object_pairs_hook=hook)
compact = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
print(json.dumps({"keys": keys, "same": compact == raw, "note": len(value["note"]),
                  "schema": value["schema_version"]}))
)py"});
        QVERIFY(python.waitForStarted());
        python.write(seen[0].body);
        // The script reads to the end of its input, so it would wait forever without this.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(20000));
        const QByteArray verdict = python.readAllStandardOutput().trimmed();
        QCOMPARE(verdict, QByteArray(R"({"keys": [["version", "platform"], ["file_name", "text"], )"
                                     R"(["schema_version", "consent", "submitted_from", "app", "note", "diagnostics"]], )"
                                     R"("same": true, "note": 5000, "schema": 1})"));
    }

    void replyMapping_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("consent") << 400 << QByteArray(R"({"error":"explicit_consent_required"})")
                                 << "The server needs your consent to store it.";
        // The consent error decides the sentence even under status 500, ahead of the wording for
        // server errors seen in the 503 row.
        QTest::newRow("consent 500") << 500 << QByteArray(R"({"error":"explicit_consent_required"})")
                                     << "The server needs your consent to store it.";
        QTest::newRow("413") << 413 << QByteArray("{}") << "The report is too large to upload.";
        QTest::newRow("429") << 429 << QByteArray("{}")
                             << "Too many reports were sent recently. Try again in a few minutes.";
        QTest::newRow("503") << 503 << QByteArray("{}") << "The diagnostics server is unavailable (HTTP 503).";
        QTest::newRow("400 other") << 400 << QByteArray(R"({"error":"bad_note"})")
                                   << "The server rejected the report (bad_note).";
        // Without a usable error text, whether the body is not JSON or the member is a number as
        // in the next row, the sentence falls back to the status.
        QTest::newRow("400 not json") << 400 << QByteArray("<html>") << "The server rejected the report (HTTP 400).";
        QTest::newRow("400 error not text") << 400 << QByteArray(R"({"error":7})")
                                            << "The server rejected the report (HTTP 400).";
        // A 201 alone is no success: without a non-empty report_id there is nothing to show the
        // operator.
        QTest::newRow("201 empty id") << 201 << QByteArray(R"({"report_id":""})")
                                      << "The server did not return a support code.";
        QTest::newRow("201 not json") << 201 << QByteArray("ok") << "The server did not return a support code.";
        // The reply carries a location header, and the redirect must be reported instead of
        // followed.
        QTest::newRow("302") << 302 << QByteArray("{}") << "The server rejected the report (HTTP 302).";
    }
    void replyMapping()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, sentence);
        m_server->script(Reply{status, {{"location", "/elsewhere"}}, body});
        auto out = finish(upload({}, QStringLiteral("linux test"), QStringLiteral("r")));
        const auto failure = out->failure<DiagnosticsUploadException>();
        QVERIFY2(failure, qPrintable(out->errorText()));
        QCOMPARE(failure->message(), sentence);
    }

    void failuresBeforeAndOnTheWay()
    {
        // The report alone fills 4 MiB (4 * 1024 * 1024), so the body around it goes beyond that.
        // It is refused with the same sentence as a 413, and the check below shows that no request
        // was sent.
        auto tooLarge = finish(upload({}, "linux", QString(4'194'304, u'r')));
        QCOMPARE(tooLarge->failure<DiagnosticsUploadException>().value().message(),
                 QStringLiteral("The report is too large to upload."));
        QVERIFY(m_server->server().requests().isEmpty());

        QTcpServer closed;
        QVERIFY(closed.listen(address));
        const int port = closed.serverPort();
        closed.close();
        auto refused = finish(upload({}, "linux", "r", port));
        QCOMPARE(refused->failure<DiagnosticsUploadException>().value().message(),
                 QStringLiteral("Could not reach the diagnostics server: connection failed."));

        // The server takes the request but does not begin its reply, so only the upload's own time
        // limit can end it.
        sim::Fault silent;
        silent.beforeHead = sim::Fault::never;
        m_server->script(Reply{201, {}, {}}, silent);
        VirtualClock clock;
        // Launched without waiting for its end, because the test itself has to move the clock
        // while the upload is pending.
        auto waiting = launch(upload({}, "linux", "r", -1, &clock));
        // The request must have arrived before the clock moves; an advance made earlier could pass
        // before the time limit is running.
        QTRY_COMPARE(m_server->server().requests().size(), 1);
        clock.advance(30s);
        QTRY_VERIFY(waiting->done);
        QCOMPARE(waiting->failure<DiagnosticsUploadException>().value().message(),
                 QStringLiteral("The diagnostics server did not respond. Check your connection."));
    }

private:
    // Both board ports point at the same place, so one server, or one closed port, stands for the
    // description and the status alike. The error list is empty and version and platform are
    // fixed.
    DiagnosticsEnvironment environment(int port)
    {
        DiagnosticsEnvironment e;
        e.folder = m_dir.path();
        e.version = [] { return QStringLiteral("9.9+9"); };
        e.platform = [] { return QStringLiteral("linux test"); };
        e.errors = [] { return QStringList(); };
        e.descriptionPort = port;
        e.statusPort = port;
        return e;
    }

    // Port -1 selects the scripted server. Without a timer source the upload gets m_idle, which no
    // test advances, so its time limit cannot expire by itself on a slow machine.
    QCoro::Task<QString> upload(QString note, QString platform, QString report, int port = -1,
                                TimerSource *timers = nullptr)
    {
        DiagnosticsUploadContext context;
        context.timers = timers ? timers : &m_idle;
        context.service.scheme = QStringLiteral("http");
        context.service.host = address.toString();
        context.service.port = port >= 0 ? port : m_server->url().port();
        return uploadDiagnostics(note, platform, report, QStringLiteral("1.0+1"), context);
    }

    QTemporaryDir m_dir;
    // Handed to the server in init(), so it is declared before m_server and destroyed after it.
    SteadyClock m_steady;
    VirtualClock m_idle;
    FakeSecureStore m_secrets;
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    std::unique_ptr<ScriptedHttpServer> m_server;
};

QTEST_MAIN(TestDiagnosticsReport)
#include "tst_diagnostics_report.moc"
