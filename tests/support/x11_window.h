#pragma once

// Where a top-level window of another process stands on the test's X server,
// read with xwininfo, so tests of whole programs can find, resize, drive and
// grab it.

#include <QFile>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QTest>

#include <optional>

namespace tolvex::test {

struct X11Window {
    QString id;  // "0x…", as xdotool and ffmpeg's x11grab take it
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The viewable window with this exact title, if there is one yet.
inline std::optional<X11Window> findX11Window(const QString &title)
{
    // A program can leave an unmapped window of the same title behind (Qt
    // recreates a window that gains a GL view), so the visible one is searched.
    QString pattern;
    for (const QChar c : title) {
        if (QStringLiteral(".[]()*+?{}|^$\\").contains(c))
            pattern += '\\';
        pattern += c;
    }
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^%1$").arg(pattern)});
    if (!search.waitForFinished(5000) || search.exitCode() != 0)
        return std::nullopt;
    const QStringList found = QString::fromLocal8Bit(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    if (found.isEmpty())
        return std::nullopt;
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), found.last().trimmed()});
    if (!xwininfo.waitForFinished(5000) || xwininfo.exitCode() != 0)
        return std::nullopt;
    const QString report = QString::fromLocal8Bit(xwininfo.readAllStandardOutput());
    if (!report.contains(QStringLiteral("IsViewable")))
        return std::nullopt;
    const auto field = [&](const QString &name) {
        const QRegularExpressionMatch match = QRegularExpression(name + QStringLiteral(R"(:\s+(-?\d+))")).match(report);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    const QRegularExpressionMatch id = QRegularExpression(QStringLiteral(R"(Window id: (0x[0-9a-f]+))")).match(report);
    if (!id.hasMatch())
        return std::nullopt;
    return X11Window{id.captured(1), field(QStringLiteral("Absolute upper-left X")),
                     field(QStringLiteral("Absolute upper-left Y")), field(QStringLiteral("Width")),
                     field(QStringLiteral("Height"))};
}

struct Finished {
    bool ended = false;
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;
};

// Runs a helper program to its end while the test's event loop keeps
// turning: peers living in the test (a simulated board) go on serving.
inline Finished runToEnd(const QString &program, const QStringList &arguments, int ms = 30000)
{
    QProcess process;
    process.start(program, arguments);
    Finished result;
    result.ended = QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms);
    if (!result.ended) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

inline bool xdotool(const QStringList &arguments)
{
    const Finished done = runToEnd(QStringLiteral("xdotool"), arguments);
    return done.ended && done.exitCode == 0;
}

// The pointer, moved for real on the test's X server, to a point of the window.
inline bool pointAt(const X11Window &window, QPoint at)
{
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(window.x + at.x()),
                    QString::number(window.y + at.y())});
}

// A picture of the window as the X server shows it, also kept at `path`.
inline QImage grabX11Window(const X11Window &window, const QString &path)
{
    QFile::remove(path);
    const Finished done =
        runToEnd(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("x11grab"), QStringLiteral("-draw_mouse"), QStringLiteral("0"),
                  QStringLiteral("-video_size"), QStringLiteral("%1x%2").arg(window.width).arg(window.height),
                  QStringLiteral("-i"), qEnvironmentVariable("DISPLAY") + QStringLiteral("+%1,%2").arg(window.x).arg(window.y),
                  QStringLiteral("-frames:v"), QStringLiteral("1"), path});
    return done.ended && done.exitCode == 0 ? QImage(path) : QImage();
}

}  // namespace tolvex::test
