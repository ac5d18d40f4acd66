// The program started as a board task manager, as the station starts it:
// against the simulated board, paired through the real Secret Service.

#include "x11_window.h"

#include <board_sim.h>
#include <foundation/secure_store.h>
#include <foundation/settings.h>
#include <task_outcome.h>

#include <QDir>
#include <QProcess>
#include <QTest>

using namespace tolvex;

namespace {

const QString uuid = QStringLiteral("7a3c3d60-27aa-4c1e-9b0e-5d1f27c0ffee");

QProcessEnvironment x11Environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

}  // namespace

class TestTaskManagerProcess : public QObject {
    Q_OBJECT

private slots:
    void runsAgainstTheBoardAndEndsOnSignal15()
    {
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs under xvfb-run");
        SteadyClock clock;
        sim::BoardSimOptions options;
        options.address = QHostAddress(QStringLiteral("127.0.27.31"));
        options.udpPort = 0;
        options.uuid = uuid;
        sim::BoardSim board(options, clock, clock);
        QString error;
        QVERIFY2(board.start(&error), qPrintable(error));
        QStringList log;
        connect(&board, &sim::BoardSim::logLine, this, [&log](const QString &line) { log.append(line); });

        KeychainSecureStore secrets;
        const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0123abcd"),
                                 QStringLiteral("station")};
        auto saved = testing::finish(StationSettings::saveBoardPairing(secrets, uuid, pairing), 30000);
        QVERIFY2(saved->done && !saved->error, qPrintable(saved->errorText()));

        QProcess tolvex;
        tolvex.setProcessEnvironment(x11Environment());
        tolvex.setProcessChannelMode(QProcess::ForwardedChannels);
        tolvex.start(QStringLiteral(TOLVEX_PROGRAM),
                     {QStringLiteral("--board-task-manager"), QStringLiteral("--board-uuid=") + uuid,
                      QStringLiteral("--board-name=Sim"), QStringLiteral("--board-host=127.0.27.31"),
                      QStringLiteral("--board-api=http://127.0.27.31:8088/api/tx/")});
        QVERIFY(tolvex.waitForStarted(10000));

        const QString title = QStringLiteral("Board Task Manager \u2014 Sim");
        std::optional<test::X11Window> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = test::findX11Window(title)).has_value(), 60000);
        // The stream with the token, after the board described itself.
        const auto withToken = [&log] {
            return std::find_if(log.begin(), log.end(), [](const QString &line) {
                return line.startsWith(QStringLiteral("GET /api/perf/stream")) && line.contains(QStringLiteral("with token"));
            });
        };
        QTRY_VERIFY_WITH_TIMEOUT(withToken() != log.end(), 60000);
        const auto description = std::find_if(log.begin(), log.end(), [](const QString &line) {
            return line.startsWith(QStringLiteral("GET /device.json"));
        });
        QVERIFY(description != log.end() && description < withToken());
        QVERIFY(!description->contains(QStringLiteral("with token")));
        for (auto line = log.begin(); line != description; ++line)
            QVERIFY2(!line->contains(QStringLiteral("with token")), qPrintable(*line));
        // Samples flow for a few seconds, then a picture of the real window.
        QTRY_VERIFY_WITH_TIMEOUT(board.perf().samplesMade() >= 4, 30000);
        QVERIFY(board.perf().openStreams() > 0);
        QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                      QStringLiteral("x11grab"), QStringLiteral("-video_size"),
                      QStringLiteral("%1x%2").arg(window->width).arg(window->height), QStringLiteral("-i"),
                      qEnvironmentVariable("DISPLAY") + QStringLiteral("+%1,%2").arg(window->x).arg(window->y),
                      QStringLiteral("-frames:v"), QStringLiteral("1"),
                      QStringLiteral(SCREENSHOT_DIR "/taskmanager-process.png")});
        QVERIFY(ffmpeg.waitForFinished(30000));
        QCOMPARE(ffmpeg.exitCode(), 0);

        tolvex.terminate();
        QVERIFY(tolvex.waitForFinished(30000));
        QCOMPARE(tolvex.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tolvex.exitCode(), 0);
    }

    void invalidSwitchesEndTheProcessWithTheReason()
    {
        QProcess tolvex;
        tolvex.setProcessEnvironment(x11Environment());
        tolvex.start(QStringLiteral(TOLVEX_PROGRAM),
                     {QStringLiteral("--board-task-manager"), QStringLiteral("--board-uuid=u"),
                      QStringLiteral("--board-api=https://127.0.27.31/")});
        QVERIFY(tolvex.waitForFinished(60000));
        QCOMPARE(tolvex.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tolvex.exitCode(), 1);
        const QString errors = QString::fromLocal8Bit(tolvex.readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("Invalid board task manager arguments: --board-api= must be an http "
                                                "address with a host")),
                 qPrintable(errors));
    }
};

QTEST_MAIN(TestTaskManagerProcess)
#include "tst_task_manager_process.moc"
