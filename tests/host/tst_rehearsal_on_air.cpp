// A rehearsal on the air: the whole program, with a synthetic camera, paired
// with the simulated board through the real Secret Service, transmits in DVB
// "udp" mode while its push-to-talk is held. The board plays what its input
// receives back on its receive stream, and the station reads its own latency
// stamp off the picture it receives.

#include "station_program.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <optional>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.31.47"));
const QString boardUuid = QStringLiteral("3b9e6f1c-52d4-4a7e-8c0b-1f6e2d9a4c77");

// The latencies the station logged ("[latency] … delta_ms=…"), in order.
QList<qint64> loggedLatencies(const QString &logPath)
{
    QFile file(logPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    static const QRegularExpression line(QStringLiteral(R"(\[latency\] path=dvbt .*delta_ms=(-?\d+))"));
    QList<qint64> found;
    auto matches = line.globalMatch(QString::fromUtf8(file.readAll()));
    while (matches.hasNext())
        found << matches.next().captured(1).toLongLong();
    return found;
}

int magentaPixels(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += qRed(line[x]) > 155 && qBlue(line[x]) > 155 && qGreen(line[x]) < 95;
    }
    return count;
}

qint64 receivedPackets(const sim::BoardSim &board)
{
    return board.rxStatus().value("ok_pkts", qint64(0));
}

}  // namespace

class RehearsalOnAirTest : public QObject {
    Q_OBJECT
private slots:
    void ownLatencyStampComesBackThroughTheBoard();
};

void RehearsalOnAirTest::ownLatencyStampComesBackThroughTheBoard()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    SteadyClock clock;
    sim::BoardSimOptions options;
    options.address = boardAddress;
    options.uuid = boardUuid;
    options.rxStageMs = 100;
    sim::BoardSim board(options, clock, clock);
    QString error;
    QVERIFY2(board.start(&error), qPrintable(error));

    // The station paired earlier (its token waits in the Secret Service),
    // in DVB mode over "udp" to the board, with the latency tools that stamp
    // the programme and read the stamp back.
    StationProgram program;
    QVERIFY(program.pairWith(board, {{QStringLiteral("latencyTools"), true}}));
    const QString logPath = program.logPath();
    std::optional<test::X11Window> &window = program.window;
    QStringList boardLog;
    connect(&board, &sim::BoardSim::logLine, this, [&boardLog](const QString &line) { boardLog << line; });

    QVERIFY(program.start(QStringLiteral(TOLVEX_PROGRAM)));
    QProcess &tolvex = program.process;
    // A failure shows what the station and the board went through.
    const auto explain = qScopeGuard([&] {
        if (!QTest::currentTestFailed())
            return;
        QFile log(logPath);
        if (log.open(QIODevice::ReadOnly))
            qInfo().noquote() << "station log:\n" << QString::fromUtf8(log.readAll());
        boardLog.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("GET /rx/api/status"))
                                                          || line.startsWith(QStringLiteral("GET /api/tx/status")); });
        qInfo().noquote() << "board log:\n" << boardLog.join(u'\n');
        if (window)
            test::grabX11Window(*window, QStringLiteral(SCREENSHOT_DIR "/rehearsal-failed.png"));
    });

    QTRY_VERIFY_WITH_TIMEOUT((window = test::findX11Window(QStringLiteral("TOLVEX"))).has_value(), 30000);
    QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
    const auto shot = [](const QString &name) { return QStringLiteral(SCREENSHOT_DIR "/") + name; };

    std::optional<QPoint> ptt;
    QTRY_VERIFY_WITH_TIMEOUT(
        (ptt = pttCentre(test::grabX11Window(*window, shot(QStringLiteral("rehearsal-idle.png"))))).has_value(),
        30000);

    // Press and hold, as the operator holds the button while speaking.
    QVERIFY(test::pointAt(*window, *ptt));
    QVERIFY(test::xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    auto release = qScopeGuard([] { test::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}); });
    // Everything on the air within one minute of the press.
    const QDeadlineTimer onAir(60000);
    const auto left = [&onAir] { return int(std::max<qint64>(onAir.remainingTime(), 1)); };
    QTRY_VERIFY_WITH_TIMEOUT(board.armed() && board.onAir(), left());
    QTRY_VERIFY_WITH_TIMEOUT(receivedPackets(board) > 0, left());
    // A plausible latency: the stamp read is this station's own, not a
    // stale or misread one.
    const auto plausible = [&] {
        const QList<qint64> latencies = loggedLatencies(logPath);
        return std::any_of(latencies.begin(), latencies.end(), [](qint64 ms) { return ms > 0 && ms < 10000; });
    };
    QTRY_VERIFY2_WITH_TIMEOUT(plausible(), qPrintable(QStringLiteral("latencies logged: %1").arg(
                                               loggedLatencies(logPath).size())), left());
    qInfo() << "latencies logged (ms):" << loggedLatencies(logPath);
    // The window shows the received picture with the stamp on it: its
    // magenta end marker is the one magenta on the station's screen.
    QTRY_VERIFY_WITH_TIMEOUT(
        magentaPixels(test::grabX11Window(*window, shot(QStringLiteral("rehearsal-on-air.png")))) >= 4, left());
    QVERIFY(board.onAir());

    // The release ends the transmission and disarms the board; the station
    // stays up.
    release.dismiss();
    QVERIFY(test::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    QTRY_VERIFY_WITH_TIMEOUT(!board.armed() && !board.onAir(), 30000);
    QCOMPARE(tolvex.state(), QProcess::Running);

    // On the air again, the program is ended from outside (signal 15, as
    // at logout): it closes as its window would, and the board hears the
    // station's own stop before the program is gone, not its dead-man 15 s
    // later.
    QVERIFY(test::pointAt(*window, *ptt));
    QVERIFY(test::xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    auto releaseAgain = qScopeGuard([] { test::xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}); });
    QTRY_VERIFY_WITH_TIMEOUT(board.armed() && board.onAir(), 60000);
    tolvex.terminate();
    // The board in this process answers while the program shuts down.
    QTRY_VERIFY_WITH_TIMEOUT(tolvex.state() == QProcess::NotRunning, 30000);
    QCOMPARE(tolvex.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tolvex.exitCode(), 0);
    QVERIFY(!board.armed());
    QVERIFY(!board.onAir());
    QCOMPARE(board.unkeyReason(), QStringLiteral("stop"));
}

QTEST_MAIN(RehearsalOnAirTest)
#include "tst_rehearsal_on_air.moc"
