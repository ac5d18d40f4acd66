// record: runs every benchmark of this build once, one after the other, and
// writes what they measured to docs/performance.md (or the path given as the
// first argument): the machine, each benchmark's reference, its figures, its
// goal and whether the run met it, and each program's own output.
//
// The benchmarks compete for the processor, so they never run side by side;
// run this on an otherwise idle machine. A benchmark that is not built (or
// needs an X display that cannot be had) is listed as not run.
//
// Usage: build/bench/record [OUTPUT.md]

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

enum class Goal { atMost, atLeast };

struct Check {
    QString label;
    QString pattern;  // the figure is the first capture
    Goal goal;
    double limit;
    QString unit;
};

struct Benchmark {
    QString program;
    QString measures;
    QString reference;
    QStringList arguments;
    bool needsDisplay = false;
    std::vector<Check> checks;
};

struct Outcome {
    QString label;
    std::optional<double> figure;
    QString goal;
    bool met = false;
};

const std::vector<Benchmark> &benchmarks()
{
    static const std::vector<Benchmark> all = {
        {QStringLiteral("engine"),
         QStringLiteral("CPU seconds of the media engine publishing 20 s to a local nginx: a 720p30 camera under a "
                        "full-frame overlay, and a 1080p30 clip played onto the programme"),
         QStringLiteral("ffmpeg doing the same jobs with the same encoder settings"),
         {},
         false,
         {{QStringLiteral("camera: frames dropped"), QStringLiteral(R"(camera: frames dropped (\d+))"), Goal::atMost,
           0, {}},
          {QStringLiteral("camera: CPU ratio (ours / ffmpeg)"),
           QStringLiteral(R"(camera: frames dropped \d+;.*ratio ([\d.]+))"), Goal::atMost, 1.0, {}},
          {QStringLiteral("clip: frames dropped"), QStringLiteral(R"(clip: frames dropped (\d+))"), Goal::atMost, 0,
           {}},
          {QStringLiteral("clip: CPU ratio (ours / ffmpeg)"), QStringLiteral(R"(clip ratio: ([\d.]+))"),
           Goal::atMost, 1.2, {}}}},
        {QStringLiteral("ts_mux"),
         QStringLiteral("muxing a 600 s 720p 4 Mbit/s FLV to a transport stream as a whole process (flv2ts)"),
         QStringLiteral("ffmpeg -c copy -f mpegts on the same file"),
         {},
         false,
         {{QStringLiteral("throughput ratio (ours / ffmpeg)"),
           QStringLiteral(R"(throughput ratio \(ours / ffmpeg, whole processes\): ([\d.]+))"), Goal::atLeast, 1.0,
           {}}}},
        {QStringLiteral("bridge"),
         QStringLiteral("CPU time per second of media of the RTMP to transport-stream bridge, fed a 60 s FLV"),
         QStringLiteral("ffmpeg -listen 1 ... -c copy -f mpegts udp://... doing the same job"),
         {},
         false,
         {{QStringLiteral("CPU ratio (ours / ffmpeg)"), QStringLiteral(R"(ratio \(ours / FFmpeg's\): ([\d.]+))"),
           Goal::atMost, 1.0, {}}}},
        {QStringLiteral("ptt"),
         QStringLiteral("time from push-to-talk to \"streaming\" in each mode over loopback, median of 20"),
         QStringLiteral("ffmpeg connecting to the same nginx and publishing its first key frame"),
         {},
         false,
         {{QStringLiteral("repeater: ratio"), QStringLiteral(R"(repeater\s+start to streaming: [\d.]+ ms, ratio ([\d.]+))"),
           Goal::atMost, 1.5, {}},
          {QStringLiteral("DVB rtmp: ratio"), QStringLiteral(R"(dvb rtmp\s+start to streaming: [\d.]+ ms, ratio ([\d.]+))"),
           Goal::atMost, 1.5, {}},
          {QStringLiteral("DVB udp: ratio"), QStringLiteral(R"(dvb udp\s+start to streaming: [\d.]+ ms, ratio ([\d.]+))"),
           Goal::atMost, 1.5, {}}}},
        {QStringLiteral("on_air"),
         QStringLiteral("glass-to-glass latency of a DVB \"udp\" transmission to the board simulator and back, over 60 s"),
         QStringLiteral("four frame intervals (capture, encode, decode, display)"),
         {},
         true,
         {{QStringLiteral("median latency"), QStringLiteral(R"(median[^\d\n]*([\d.]+) ms)"), Goal::atMost, 150,
           QStringLiteral(" ms")}}},
        {QStringLiteral("startup"),
         QStringLiteral("time from process start to the shown station window, and resident memory after 10 s idle, "
                        "median of 10 starts"),
         QStringLiteral("mpv --idle with a forced window"),
         {},
         true,
         {{QStringLiteral("start-up ratio (tolvex / mpv)"), QStringLiteral(R"(start-up ratio tolvex / mpv: ([\d.]+))"),
           Goal::atMost, 3.0, {}},
          {QStringLiteral("memory after 10 s idle"),
           QStringLiteral(R"(after 10 s idle: tolvex ([\d.]+) MB)"), Goal::atMost, 150, QStringLiteral(" MB")}}},
        {QStringLiteral("perf_feed"),
         QStringLiteral("CPU seconds per 1,000 samples of the board's performance feed at 1,000 samples per second"),
         QStringLiteral("curl -N reading the same stream plus Python's json.loads parsing it"),
         {},
         false,
         {{QStringLiteral("ratio feed / (curl + python)"),
           QStringLiteral(R"(ratio feed / \(curl \+ python\): ([\d.]+))"), Goal::atMost, 1.0, {}}}},
    };
    return all;
}

QString number(double value)
{
    return QString::number(value, 'g', 6);
}

QString goalText(const Check &check)
{
    return (check.goal == Goal::atMost ? QStringLiteral("at most ") : QStringLiteral("at least ")) +
        number(check.limit) + check.unit;
}

QString machineText()
{
    QString model;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(cpuinfo.readAll());
        const auto match = QRegularExpression(QStringLiteral(R"(model name\s*:\s*(.+))")).match(text);
        if (match.hasMatch())
            model = match.captured(1).trimmed();
    }
    QString load;
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        load = QString::fromUtf8(loadavg.readAll()).section(QLatin1Char(' '), 0, 2);
    return QStringLiteral("%1 logical cores (%2), %3; load average at the start %4")
        .arg(QThread::idealThreadCount())
        .arg(model.isEmpty() ? QStringLiteral("model not reported") : model, QSysInfo::prettyProductName(), load);
}

// Runs one benchmark to its end; its output, with stderr after stdout, or
// nothing when it could not be started or failed.
std::optional<QString> run(const Benchmark &bench, const QString &program, QString *why)
{
    QProcess process;
    QString executable = program;
    QStringList arguments = bench.arguments;
    if (bench.needsDisplay && qEnvironmentVariableIsEmpty("DISPLAY")) {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfb.isEmpty()) {
            *why = QStringLiteral("needs an X display and xvfb-run is not installed");
            return std::nullopt;
        }
        arguments.prepend(program);
        arguments = QStringList{QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1600x1200x24")} +
            arguments;
        executable = xvfb;
    }
    process.start(executable, arguments);
    if (!process.waitForStarted(10'000)) {
        *why = QStringLiteral("could not start: ") + process.errorString();
        return std::nullopt;
    }
    // The longest benchmark takes a few minutes; an hour means it hangs.
    if (!process.waitForFinished(3'600'000)) {
        process.kill();
        process.waitForFinished(5'000);
        *why = QStringLiteral("did not finish within an hour");
        return std::nullopt;
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput()) +
        QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *why = QStringLiteral("failed (exit code %1)").arg(process.exitCode());
        return output;
    }
    return output;
}

std::vector<Outcome> evaluate(const Benchmark &bench, const QString &output)
{
    std::vector<Outcome> outcomes;
    for (const Check &check : bench.checks) {
        Outcome outcome{check.label, std::nullopt, goalText(check), false};
        const auto match = QRegularExpression(check.pattern).match(output);
        bool ok = false;
        const double figure = match.hasMatch() ? match.captured(1).toDouble(&ok) : 0.0;
        if (ok) {
            outcome.figure = figure;
            outcome.met = check.goal == Goal::atMost ? figure <= check.limit : figure >= check.limit;
        }
        outcomes.push_back(outcome);
    }
    return outcomes;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString target = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QStringLiteral(TOLVEX_SOURCE_DIR "/docs/performance.md");
    const QDir here(QCoreApplication::applicationDirPath());

    QString summary;
    QString details;
    QTextStream table(&summary);
    QTextStream body(&details);
    table << "| Benchmark | Figure | Measured | Goal | Met |\n|---|---|---|---|---|\n";
    int missed = 0;
    for (const Benchmark &bench : benchmarks()) {
        const QString program = here.filePath(bench.program);
        std::printf("running %s...\n", qPrintable(bench.program));
        std::fflush(stdout);
        body << "\n## " << bench.program << "\n\n"
             << "Measures " << bench.measures << ".\n\nReference: " << bench.reference << ".\n\n";
        QString why;
        std::optional<QString> output;
        if (QFileInfo(program).isExecutable())
            output = run(bench, program, &why);
        else
            why = QStringLiteral("not built");
        if (!why.isEmpty())
            body << "Not measured: " << why << ".\n\n";
        std::vector<Outcome> outcomes =
            output ? evaluate(bench, *output) : evaluate(bench, QString());
        for (const Outcome &outcome : outcomes) {
            const QString measured = outcome.figure ? number(*outcome.figure) : QStringLiteral("not measured");
            table << "| " << bench.program << " | " << outcome.label << " | " << measured << " | " << outcome.goal
                  << " | " << (outcome.met ? "yes" : "**no**") << " |\n";
            if (!outcome.met)
                ++missed;
        }
        if (output && !output->trimmed().isEmpty())
            body << "```\n" << output->trimmed() << "\n```\n";
    }

    QFile file(target);
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(target), qPrintable(file.errorString()));
        return 2;
    }
    QTextStream out(&file);
    out << "# Performance\n\n"
        << "Written by `bench/record` on " << QDateTime::currentDateTimeUtc().toString(Qt::ISODate)
        << " from one run of every benchmark, one after the other; do not edit by hand.\n\n"
        << "Machine: " << machineText() << ".\n\n"
        << "Each figure is measured against a reference run in the same program on the same machine, so the ratios "
           "hold across machines while the absolute times do not.\n\n"
        << summary << details;
    file.close();
    std::printf("wrote %s; %d figure(s) missed their goal\n", qPrintable(target), missed);
    return missed == 0 ? 0 : 1;
}
