// The real program under X with a simulated board: once the station has
// read the board's description, its window is set to a size for each of the
// three arrangements and a screenshot of each is kept under the build
// folder.

#include "x11_window.h"

#include <QtTest>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

using namespace tolvex;

namespace {

const QString simAddress = QStringLiteral("127.0.11.36");
const QString simUuid = QStringLiteral("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e15");

bool answers(const QString &host, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    return socket.waitForConnected(500);
}

}  // namespace

class StationX11Test : public QObject {
    Q_OBJECT
private slots:
    void screenshotsOfTheThreeArrangements();
    void onlyAnEndWithoutShutdownCountsAsACrash();
};

void StationX11Test::screenshotsOfTheThreeArrangements()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    QProcess sim;
    sim.setProcessChannelMode(QProcess::MergedChannels);
    sim.start(BOARD_SIM_PROGRAM, {"--address", simAddress});
    QVERIFY(sim.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor([] { return answers(simAddress, 8087); }, 20000));

    // The station's settings, as a save of the settings dialog leaves them.
    const QString config = QDir(qEnvironmentVariable("XDG_CONFIG_HOME", QDir::homePath() + "/.config"))
                               .filePath("TOLVEX");
    QVERIFY(QDir().mkpath(config));
    QFile preferences(config + "/preferences.json");
    QVERIFY(preferences.open(QIODevice::WriteOnly));
    preferences.write(QString(R"({"callsign": "DL0TV", "dvbtMode": true, "dvbtHost": "%1", "dvbtUuid": "%2"})")
                          .arg(simAddress, simUuid)
                          .toUtf8());
    preferences.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QProcess tolvex;
    tolvex.setProcessEnvironment(environment);
    tolvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tolvex.start(TOLVEX_PROGRAM, {});
    QVERIFY(tolvex.waitForStarted(10000));

    std::optional<test::X11Window> window;
    // Bounds only: a loaded machine can take half a minute to start the
    // program inside its throwaway keyring.
    QVERIFY(QTest::qWaitFor([&] { return (window = test::findX11Window("TOLVEX")).has_value(); }, 90000));
    // The station has read the board's description once the simulator has
    // served it.
    QByteArray simLog;
    QVERIFY(QTest::qWaitFor(
        [&] {
            simLog += sim.readAll();
            return simLog.contains("/device.json");
        },
        60000));

    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    const QList<std::pair<QString, QSize>> arrangements{{"side-by-side", {1280, 560}},
                                                        {"stacked", {1000, 800}},
                                                        {"portrait", {480, 900}}};
    for (const auto &arrangement : arrangements) {
        const QString name = arrangement.first;
        const QSize size = arrangement.second;
        // The station makes its picture view once the board's receiver
        // waits for a signal, and Qt then recreates the window under a new
        // id, at its first size: the window is looked up, and resized again,
        // until it stands at the size asked for.
        const auto atSize = [&] {
            window = test::findX11Window("TOLVEX");
            if (!window)
                return false;
            if (window->width == size.width() && window->height == size.height())
                return true;
            QProcess resize;
            resize.start("xdotool", {"windowsize", window->id, QString::number(size.width()),
                                     QString::number(size.height())});
            resize.waitForFinished(10000);
            QTest::qWait(200);
            return false;
        };
        QVERIFY2(QTest::qWaitFor(atSize, 30000),
                 qPrintable(QString("%1: the window is %2x%3")
                                .arg(name)
                                .arg(window ? window->width : -1)
                                .arg(window ? window->height : -1)));
        // Let the station lay itself out and paint at the new size.
        QTest::qWait(1500);
        const QString screenshot = QString(SCREENSHOT_DIR) + "/station-" + name + ".png";
        QFile::remove(screenshot);
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-video_size",
                                QString("%1x%2").arg(window->width).arg(window->height), "-i",
                                QString("%1+%2,%3").arg(qEnvironmentVariable("DISPLAY")).arg(window->x).arg(window->y),
                                "-frames:v", "1", "-y", screenshot});
        QVERIFY(ffmpeg.waitForFinished(30000));
        QCOMPARE(ffmpeg.exitCode(), 0);
        QCOMPARE(QImage(screenshot).size(), size);
    }

    QCOMPARE(tolvex.state(), QProcess::Running);
    tolvex.terminate();
    QVERIFY(tolvex.waitForFinished(15000));
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
}

namespace {

QString logFolder()
{
    return QDir(qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + "/.local/share")).filePath("TOLVEX");
}

QStringList logLines(const QString &name)
{
    QFile file(QDir(logFolder()).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Starts the program and waits until its window shows and its log has
// taken its first lines.
bool startStation(QProcess &tolvex)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("TOLVEX_NO_RECEIVE", "1");
    tolvex.setProcessEnvironment(environment);
    tolvex.setProcessChannelMode(QProcess::ForwardedChannels);
    tolvex.start(TOLVEX_PROGRAM, {});
    if (!tolvex.waitForStarted(10000))
        return false;
    const QString pid = QStringLiteral("pid=%1 ").arg(tolvex.processId());
    return QTest::qWaitFor(
        [&] {
            const QStringList lines = logLines("app.log");
            return test::findX11Window("TOLVEX") && !lines.isEmpty() && lines.first().contains(pid);
        },
        90000);
}

}  // namespace

// The next start tells from the previous run's log how it ended: a close
// through signal 15 shuts the station down and is no crash; a kill is.
void StationX11Test::onlyAnEndWithoutShutdownCountsAsACrash()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
    const QString unexpected = QStringLiteral("previous session ended unexpectedly");

    QProcess first;
    QVERIFY(startStation(first));
    first.terminate();
    QVERIFY(first.waitForFinished(20000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(logLines("app.log").join('\n').contains("native: process exiting normally"));

    QProcess second;
    QVERIFY(startStation(second));
    const QStringList afterClean = logLines("app.log");
    QVERIFY2(!afterClean.join('\n').contains(unexpected), qPrintable(afterClean.join('\n')));
    QVERIFY(logLines("app.previous.log").join('\n').contains("native: process exiting normally"));
    second.kill();
    QVERIFY(second.waitForFinished(20000));

    QProcess third;
    QVERIFY(startStation(third));
    const QStringList afterKill = logLines("app.log");
    QVERIFY2(afterKill.size() >= 2 && afterKill.at(1).contains(unexpected), qPrintable(afterKill.join('\n')));
    third.terminate();
    QVERIFY(third.waitForFinished(20000));
    QCOMPARE(third.exitCode(), 0);
}

QTEST_GUILESS_MAIN(StationX11Test)
#include "tst_station_x11.moc"
