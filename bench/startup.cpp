// Start-up of the station beside mpv's: the time from starting the process
// until its window is shown on the X display, and the resident memory after
// 10 s idle, each the median of 10 starts. The reference is "mpv --idle"
// with a forced window, which also starts, opens a window and paints it.
// Run by hand on an X display: build/bench/startup

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace {

struct Run {
    double startMs = 0;
    double residentMb = 0;
};

bool windowShown(const QString &title)
{
    QProcess xwininfo;
    xwininfo.start("xwininfo", {"-name", title});
    return xwininfo.waitForFinished(2000) && xwininfo.exitCode() == 0
           && xwininfo.readAllStandardOutput().contains("IsViewable");
}

double residentMb(qint64 pid)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

std::optional<Run> measure(const QString &program, const QStringList &arguments, const QString &title)
{
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
    environment.insert("XDG_DATA_HOME", home.filePath("data"));
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // Start-up only: the repeater's stream is no loopback address.
    environment.insert("TOLVEX_NO_RECEIVE", "1");
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return std::nullopt;
    Run run;
    while (!windowShown(title)) {
        if (clock.elapsed() > 30000 || process.state() != QProcess::Running)
            return std::nullopt;
        QThread::msleep(10);
    }
    run.startMs = double(clock.nsecsElapsed()) / 1e6;
    QThread::sleep(10);
    run.residentMb = residentMb(process.processId());
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
    return run;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "startup needs an X display (try xvfb-run -a -s '-screen 0 1600x1200x24').\n");
        return 2;
    }
    constexpr int starts = 10;
    QList<double> stationStart, stationMemory, mpvStart, mpvMemory;
    for (int i = 0; i < starts; ++i) {
        const auto station = measure(TOLVEX_PROGRAM, {}, "TOLVEX");
        const auto mpv = measure("mpv", {"--idle", "--force-window=yes", "--title=mpv-startup-reference",
                                         "--no-config", "--ao=null"},
                                 "mpv-startup-reference");
        if (!station || !mpv) {
            std::fprintf(stderr, "start %d failed (%s)\n", i + 1, station ? "mpv" : "tolvex");
            return 1;
        }
        stationStart << station->startMs;
        stationMemory << station->residentMb;
        mpvStart << mpv->startMs;
        mpvMemory << mpv->residentMb;
        std::printf("start %2d: tolvex %7.1f ms %6.1f MB   mpv %7.1f ms %6.1f MB\n", i + 1, station->startMs,
                    station->residentMb, mpv->startMs, mpv->residentMb);
    }
    const double start = median(stationStart);
    const double reference = median(mpvStart);
    std::printf("median start-up: tolvex %.1f ms, mpv --idle %.1f ms\n", start, reference);
    std::printf("median resident memory after 10 s idle: tolvex %.1f MB (goal under 150), mpv %.1f MB\n",
                median(stationMemory), median(mpvMemory));
    std::printf("start-up ratio tolvex / mpv: %.2f (goal at most 3)\n", start / reference);
    return 0;
}
