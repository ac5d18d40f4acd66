// A rehearsal on the air: the whole program, with a synthetic camera, paired
// with the simulated board through the real Secret Service, transmits in DVB
// "udp" mode while its push-to-talk is held. The board plays what its input
// receives back on its receive stream, and the station reads its own latency
// stamp off the picture it receives.

#include "x11_window.h"

#include <board_sim.h>
#include <foundation/secure_store.h>
#include <foundation/settings.h>
#include <task_outcome.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <optional>

using namespace tolvex;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.31.47"));
const QString boardUuid = QStringLiteral("3b9e6f1c-52d4-4a7e-8c0b-1f6e2d9a4c77");

// Where the push-to-talk stands in a picture of the window: the middle of the
// longest row of its green. Nothing else on the idle screen is that green
// over such a width, and the camera shows a plain dark picture.
std::optional<QPoint> pttCentre(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int bestLength = 0;
    QPoint best;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        int run = 0;
        for (int x = 0; x <= image.width(); ++x) {
            // Red and blue stay level in its green, unlike in the teal of
            // the channel choice.
            const QRgb pixel = x < image.width() ? line[x] : 0;
            const bool green = qGreen(pixel) > 90 && qGreen(pixel) - std::max(qRed(pixel), qBlue(pixel)) > 40
                               && std::abs(qRed(pixel) - qBlue(pixel)) < 30;
            if (green) {
                ++run;
                continue;
            }
            if (run > bestLength) {
                bestLength = run;
                best = QPoint(x - run / 2, y);
            }
            run = 0;
        }
    }
    if (bestLength < 40)
        return std::nullopt;
    return best;
}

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

    // The station paired earlier: its token waits in the Secret Service.
    KeychainSecureStore secrets;
    const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0123abcd"),
                             QStringLiteral("station")};
    auto saved = testing::finish(StationSettings::saveBoardPairing(secrets, boardUuid, pairing), 30000);
    QVERIFY2(saved->done && !saved->error, qPrintable(saved->errorText()));

    // Its preferences: DVB mode over "udp" to the board, with the latency
    // tools that stamp the programme and read the stamp back.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString configFolder = home.filePath(QStringLiteral("config/TOLVEX"));
    QVERIFY(QDir().mkpath(configFolder));
    QFile preferences(configFolder + QStringLiteral("/preferences.json"));
    QVERIFY(preferences.open(QIODevice::WriteOnly));
    const QJsonObject settings{{QStringLiteral("callsign"), QStringLiteral("N0CALL")},
                               {QStringLiteral("dvbtMode"), true},
                               {QStringLiteral("dvbtUdp"), true},
                               {QStringLiteral("dvbtHost"), board.host()},
                               {QStringLiteral("dvbtUuid"), boardUuid},
                               {QStringLiteral("latencyTools"), true}};
    preferences.write(QJsonDocument(settings).toJson());
    preferences.close();
    const QString logPath = home.filePath(QStringLiteral("data/TOLVEX/app.log"));
    std::optional<test::X11Window> window;
    QStringList boardLog;
    connect(&board, &sim::BoardSim::logLine, this, [&boardLog](const QString &line) { boardLog << line; });

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    environment.remove(QStringLiteral("TOLVEX_NO_RECEIVE"));

    QProcess tolvex;
    tolvex.setProcessEnvironment(environment);
    tolvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tolvex.start(QStringLiteral(TOLVEX_PROGRAM), {});
    QVERIFY(tolvex.waitForStarted(10000));
    const auto stop = qScopeGuard([&] {
        if (tolvex.state() != QProcess::NotRunning) {
            tolvex.kill();
            tolvex.waitForFinished(10000);
        }
    });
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
