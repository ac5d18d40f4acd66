#pragma once

// Where a top-level window of another process stands on the test's X server,
// read with xwininfo, so tests of whole programs can find, resize and grab it.

#include <QProcess>
#include <QRegularExpression>
#include <QString>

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
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), title});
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

}  // namespace tolvex::test
