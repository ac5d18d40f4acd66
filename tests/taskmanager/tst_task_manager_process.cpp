// The program started as a board task manager, as the station starts it:
// against the simulated board, paired through the real Secret Service.

#include "x11_window.h"

#include <board_sim.h>
#include <foundation/secure_store.h>
#include <foundation/settings.h>
#include <task_outcome.h>
#include <taskmanager/task_manager_format.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;

namespace {

const QString uuid = QStringLiteral("7a3c3d60-27aa-4c1e-9b0e-5d1f27c0ffee");
// The tab bar's row, under the 44-unit header and the 4-unit gap that follows it.
constexpr int tabBarTop = 48;
constexpr int tabBarHeight = 28;

QProcessEnvironment x11Environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    return environment;
}

using test::pointAt;
using test::xdotool;

bool near(QRgb pixel, const QColor &colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
           && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

int pixelsNear(const QImage &image, const QRect &area, const QColor &colour, int tolerance)
{
    int count = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += near(image.pixel(x, y), colour, tolerance);
    }
    return count;
}

// Whether the picture holds a box of that colour at least `size` big: a
// read-out or a notice, never text, whose strokes are thin.
bool holdsBox(const QImage &image, const QColor &colour, QSize size)
{
    std::vector<int> columnRun(image.width(), 0);
    for (int y = 0; y < image.height(); ++y) {
        int rowRun = 0;
        for (int x = 0; x < image.width(); ++x) {
            columnRun[x] = near(image.pixel(x, y), colour, 24) ? columnRun[x] + 1 : 0;
            rowRun = columnRun[x] >= size.height() ? rowRun + 1 : 0;
            if (rowRun >= size.width())
                return true;
        }
    }
    return false;
}

// Python's own csv module reads the export: the header the station writes,
// then rows of as many cells, their times rising. Prints the row count.
const char *const readExport = R"(
import csv, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
header, samples = rows[0], rows[1:]
assert header[:6] == ["t_ms", "cpu_total_pct", "cpu_user_pct", "cpu_sys_pct", "cpu_irq_pct", "cpu_iowait_pct"], header
for name in ("cpu_core0_pct", "mem_used_pct", "eth0_rx_mbps", "rx_ts_locked", "tx_on_air", "fpga_util_dsp_pct"):
    assert name in header, name
assert samples and all(len(row) == len(header) for row in samples)
times = [int(row[0]) for row in samples]
assert times == sorted(set(times)), times
assert all(0 <= float(row[1]) <= 100 for row in samples)
print(len(samples))
)";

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
        // Samples flow for a few seconds; the window gets a size of its own
        // so that its layout does not hang on the X server's.
        QTRY_VERIFY_WITH_TIMEOUT(board.perf().samplesMade() >= 4, 30000);
        QVERIFY(board.perf().openStreams() > 0);
        QVERIFY(xdotool({QStringLiteral("windowsize"), window->id, QStringLiteral("1000"), QStringLiteral("720")}));
        const auto resized = [&] {
            window = test::findX11Window(title);
            return window.value_or(test::X11Window{}).width == 1000 && window.value_or(test::X11Window{}).height == 720;
        };
        QTRY_VERIFY_WITH_TIMEOUT(resized(), 20000);
        QVERIFY(QDir().mkpath(QStringLiteral(SCREENSHOT_DIR)));
        const auto shot = [](const QString &name) { return QStringLiteral(SCREENSHOT_DIR "/") + name; };

        // "Live" is the one green chip; the header holds nothing else green.
        const QRect header(0, 0, window->width - 130, 44);
        QImage picture;
        QTRY_VERIFY_WITH_TIMEOUT(
            pixelsNear(picture = test::grabX11Window(*window, shot(QStringLiteral("taskmanager-process-live.png"))), header,
                       signalColor::green, 40)
                >= 20,
            30000);

        // Export through the header's control and the save dialog, as the
        // operator would, naming a file without its extension.
        // A few samples first, so the file holds more than the first ones
        // however fast the window came up.
        QTRY_VERIFY_WITH_TIMEOUT(board.perf().samplesMade() >= 6, 30000);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString chosen = folder.filePath(QStringLiteral("board perf"));
        const QPoint exportControl(window->width - 4 - 36 - 4 - 18, 18);
        QVERIFY(pointAt(*window, exportControl));
        QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("1")}));
        std::optional<test::X11Window> dialog;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = test::findX11Window(QStringLiteral("Export board performance"))).has_value(),
                                 30000);
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog->id}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("ctrl+a")}));
        QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), chosen}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        const QString exported = chosen + QStringLiteral(".csv");
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(exported), 30000);
        const qint64 made = board.perf().samplesMade();
        QTRY_VERIFY_WITH_TIMEOUT(!test::findX11Window(QStringLiteral("Export board performance")), 30000);
        const test::Finished read = test::runToEnd(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(readExport), exported});
        QVERIFY2(read.ended && read.exitCode == 0, read.errors.constData());
        const int rows = read.output.trimmed().toInt();
        QVERIFY2(rows >= 4 && rows <= made, read.output.constData());

        // The notice of the export goes after its 4 s; then the pointer,
        // moved down the first column of cards, finds a chart, whose
        // read-out box appears beside the sample nearest to it.
        const QSize readoutBox(40, 16);
        QTRY_VERIFY_WITH_TIMEOUT(!holdsBox(test::grabX11Window(*window, shot(QStringLiteral("taskmanager-process-performance.png"))),
                                           theme::inverseSurface, readoutBox),
                                 30000);
        bool readout = false;
        for (int y = 120; y < window->height - 20 && !readout; y += 20) {
            QVERIFY(pointAt(*window, QPoint(window->width / 4, y)));
            QTest::qWait(300);
            picture = test::grabX11Window(*window, shot(QStringLiteral("taskmanager-process-performance.png")));
            readout = holdsBox(picture, theme::inverseSurface, readoutBox);
        }
        QVERIFY2(readout, "no chart showed its read-out under the pointer");

        // The wheel over the tab bar turns to the next tab; only the tab bar's
        // own drawing tells which is chosen, as the charts keep moving. The
        // pointer stays put meanwhile, so its own hover marks stay the same.
        const QRect tabBar(0, tabBarTop, 400, tabBarHeight);
        QVERIFY(pointAt(*window, QPoint(30, tabBarTop + tabBarHeight / 2)));
        QTest::qWait(300);
        picture = test::grabX11Window(*window, shot(QStringLiteral("taskmanager-process-tabs.png")));
        QVERIFY(!picture.isNull());
        QFile::remove(shot(QStringLiteral("taskmanager-process-tabs.png")));
        QList<QImage> tabBars{picture.copy(tabBar)};
        for (const QString &name : {QStringLiteral("pipeline"), QStringLiteral("processes")}) {
            QVERIFY(xdotool({QStringLiteral("click"), QStringLiteral("5")}));
            QTest::qWait(500);
            picture = test::grabX11Window(*window, shot(QStringLiteral("taskmanager-process-") + name + QStringLiteral(".png")));
            QVERIFY(!picture.isNull());
            QVERIFY2(!tabBars.contains(picture.copy(tabBar)), qPrintable(name));
            tabBars.append(picture.copy(tabBar));
        }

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
