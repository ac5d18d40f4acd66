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

const QString simAddress = QStringLiteral("127.0.11.31");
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
    for (const auto &[name, size] : arrangements) {
        // The station makes its picture view once the board's receiver
        // waits for a signal, and Qt then recreates the window under a new
        // id: the window is looked up again for each resize.
        const auto resized = [&] {
            window = test::findX11Window("TOLVEX");
            if (!window)
                return false;
            QProcess resize;
            resize.start("xdotool", {"windowsize", window->id, QString::number(size.width()),
                                     QString::number(size.height())});
            return resize.waitForFinished(10000) && resize.exitCode() == 0;
        };
        QVERIFY(QTest::qWaitFor(resized, 20000));
        QVERIFY(QTest::qWaitFor(
            [&] {
                window = test::findX11Window("TOLVEX");
                return window && window->width == size.width() && window->height == size.height();
            },
            20000));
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

QTEST_GUILESS_MAIN(StationX11Test)
#include "tst_station_x11.moc"
