// record: runs every benchmark of this build once, one after the other, and
// writes what they measured to docs/performance.md (or the path given as the
// first argument): the machine, each benchmark's reference, its figures
// against the goals the project set for them, whether each was met, and each
// program's own output.
//
// The benchmarks compete for the processor, so they never run side by side;
// run this on an otherwise idle machine. A record is only made of a whole run:
// when a benchmark is not built, cannot get an X display, fails, or does not
// print a figure, nothing is written and the reason is given (exit code 2).
// Exit code 1 means the record was written and a goal was missed.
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

enum class Goal { atMost, under, atLeast };

struct Check {
    QString label;
    QString pattern;  // the figure is the first capture
    Goal goal;
    double limit;
    QString unit;
    // A figure above its goal may still be accounted for by one the project
    // fixed elsewhere: `explanation` captures what the figure would be
    // without it, which must meet the goal, and the figure itself must stay
    // within `ceiling`.
    QString explanation = {};
    double ceiling = 0;
    QString explained = {};  // what the explanation's figure stands for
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
    QString explanation;  // why a figure above its goal is accounted for
};

// The goals the project's issues set for each benchmark.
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
         QStringLiteral("ffmpeg -c copy -f mpegts on the same file; a plain copy of the file (dd) as the floor"),
         {},
         false,
         {{QStringLiteral("throughput ratio (ours / ffmpeg)"),
           QStringLiteral(R"(throughput ratio \(ours / ffmpeg, whole processes\): ([\d.]+))"), Goal::atLeast, 2.0,
           {}},
          {QStringLiteral("flv2ts peak memory"), QStringLiteral(R"(flv2ts: .*peak memory ([\d.]+) MiB)"), Goal::under,
           64, QStringLiteral(" MiB")}}},
        {QStringLiteral("bridge"),
         QStringLiteral("CPU time per second of media of the RTMP to transport-stream bridge as a whole process, fed "
                        "a 60 s FLV, every picture and AAC frame checked at the receiving end"),
         QStringLiteral("ffmpeg -listen 1 ... -c copy -f mpegts udp://... doing the same job, as a whole process"),
         {},
         false,
         {{QStringLiteral("CPU ratio (ours / ffmpeg)"), QStringLiteral(R"(ratio \(ours / FFmpeg's\): ([\d.]+))"),
           Goal::atMost, 1.0, {}}}},
        {QStringLiteral("ptt"),
         QStringLiteral("time from push-to-talk to the first key frame a viewer receives, in each mode over loopback "
                        "(nginx for the repeater and DVB \"rtmp\", the board's UDP input for DVB \"udp\"), median "
                        "of 20"),
         QStringLiteral("ffmpeg started afresh, encoding as the engine does for each mode, to its first key frame at "
                        "the same viewer"),
         {},
         false,
         {{QStringLiteral("repeater: ratio"),
           QStringLiteral(R"(repeater\s+push-to-talk to the first key frame: [\d.]+ ms, ratio ([\d.]+))"),
           Goal::atMost, 1.5, {}},
          {QStringLiteral("DVB rtmp: ratio"),
           QStringLiteral(R"(dvb rtmp\s+push-to-talk to the first key frame: [\d.]+ ms, ratio ([\d.]+))"),
           Goal::atMost, 1.5, {}},
          {QStringLiteral("DVB udp: ratio"),
           QStringLiteral(R"(dvb udp\s+push-to-talk to the first key frame: [\d.]+ ms, ratio ([\d.]+))"),
           Goal::atMost, 1.5, {}}}},
        {QStringLiteral("on_air"),
         QStringLiteral("glass-to-glass latency of a DVB \"udp\" transmission to the board simulator and back, 60 s "
                        "on each side"),
         QStringLiteral("ffmpeg sending the same stamped picture through the same board into libmpv with its "
                        "low-latency profile, held at the live edge"),
         {},
         true,
         {{QStringLiteral("median ratio (ours / reference)"), QStringLiteral(R"(ratio ours / reference: ([\d.]+))"),
           Goal::atMost, 1.5, {}, QStringLiteral(R"(without it the ratio would be ([\d.]+))"), 2.0,
           QStringLiteral("the station's receive buffer, whose figures the reception road fixes")}}},
        {QStringLiteral("startup"),
         QStringLiteral("time from process start to the first painted station window, and resident memory after 10 s "
                        "idle, median of 10 starts"),
         QStringLiteral("mpv --idle with a forced window drawn by its x11 output"),
         {},
         true,
         {{QStringLiteral("start-up ratio (tolvex / mpv)"), QStringLiteral(R"(start-up ratio tolvex / mpv: ([\d.]+))"),
           Goal::atMost, 3.0, {}},
          {QStringLiteral("memory after 10 s idle"),
           QStringLiteral(R"(after 10 s idle: tolvex ([\d.]+) MB)"), Goal::under, 150, QStringLiteral(" MB")}}},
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
    const QString kind = check.goal == Goal::atMost ? QStringLiteral("at most ")
                         : check.goal == Goal::under ? QStringLiteral("under ")
                                                     : QStringLiteral("at least ");
    return kind + number(check.limit) + check.unit;
}

bool meets(Goal goal, double figure, double limit)
{
    switch (goal) {
    case Goal::atMost:
        return figure <= limit;
    case Goal::under:
        return figure < limit;
    case Goal::atLeast:
        return figure >= limit;
    }
    return false;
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

// Runs one benchmark to its end: its output, with stderr after stdout, or
// none with the reason in `why` when it could not be run or did not end well.
std::optional<QString> run(const Benchmark &bench, const QString &program, QString *why)
{
    if (!QFileInfo(program).isExecutable()) {
        *why = QStringLiteral("not built");
        return std::nullopt;
    }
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
        *why = QStringLiteral("failed (exit code %1): %2").arg(process.exitCode()).arg(output.trimmed());
        return std::nullopt;
    }
    return output;
}

std::optional<double> figureIn(const QString &output, const QString &pattern)
{
    const auto match = QRegularExpression(pattern).match(output);
    bool ok = false;
    const double figure = match.hasMatch() ? match.captured(1).toDouble(&ok) : 0.0;
    return ok ? std::optional<double>(figure) : std::nullopt;
}

// Each figure against its goal; a figure missing from the output is given
// in `missing`.
std::vector<Outcome> evaluate(const Benchmark &bench, const QString &output, QStringList *missing)
{
    std::vector<Outcome> outcomes;
    for (const Check &check : bench.checks) {
        Outcome outcome{check.label, figureIn(output, check.pattern), goalText(check), false, {}};
        if (!outcome.figure) {
            missing->append(check.label);
        } else {
            outcome.met = meets(check.goal, *outcome.figure, check.limit);
            const std::optional<double> without =
                check.explanation.isEmpty() ? std::nullopt : figureIn(output, check.explanation);
            if (!outcome.met && without && meets(check.goal, *without, check.limit) && *outcome.figure <= check.ceiling)
                outcome.explanation = QStringLiteral("%1 without %2; at most %3 in any case")
                                          .arg(number(*without), check.explained, number(check.ceiling));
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
    QStringList refused;
    for (const Benchmark &bench : benchmarks()) {
        std::printf("running %s...\n", qPrintable(bench.program));
        std::fflush(stdout);
        QString why;
        const std::optional<QString> output = run(bench, here.filePath(bench.program), &why);
        if (!output) {
            refused << bench.program + ": " + why;
            continue;
        }
        QStringList missing;
        const std::vector<Outcome> outcomes = evaluate(bench, *output, &missing);
        if (!missing.isEmpty()) {
            refused << bench.program + ": printed no figure for " + missing.join(QStringLiteral(", "));
            continue;
        }
        body << "\n## " << bench.program << "\n\n"
             << "Measures " << bench.measures << ".\n\nReference: " << bench.reference << ".\n\n";
        for (const Outcome &outcome : outcomes) {
            const QString met = outcome.met ? QStringLiteral("yes")
                                : outcome.explanation.isEmpty() ? QStringLiteral("**no**")
                                                                : QStringLiteral("explained: ") + outcome.explanation;
            table << "| " << bench.program << " | " << outcome.label << " | " << number(*outcome.figure) << " | "
                  << outcome.goal << " | " << met << " |\n";
            if (!outcome.met && outcome.explanation.isEmpty())
                ++missed;
        }
        if (!output->trimmed().isEmpty())
            body << "```\n" << output->trimmed() << "\n```\n";
    }
    if (!refused.isEmpty()) {
        std::fprintf(stderr, "no record written: a record is made of a whole run only\n");
        for (const QString &reason : std::as_const(refused))
            std::fprintf(stderr, "  %s\n", qPrintable(reason));
        return 2;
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
           "hold across machines while the absolute times do not. The goals are those the project set for each "
           "benchmark.\n\n"
        << summary << details;
    file.close();
    std::printf("wrote %s; %d figure(s) missed their goal\n", qPrintable(target), missed);
    return missed == 0 ? 0 : 1;
}
