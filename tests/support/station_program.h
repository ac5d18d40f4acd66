#pragma once

// The whole station program under the test's X server, paired with a board
// simulator that lives in the test: its home (settings, log) in a throwaway
// folder, its pairing token in the session's Secret Service, its window
// found, grabbed and driven through the X server as the operator would.

#include "x11_window.h"

#include <board_sim.h>
#include <foundation/secure_store.h>
#include <foundation/settings.h>
#include <task_outcome.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <optional>

namespace tolvex::testing {

// Where the push-to-talk stands in a picture of the window: the middle of the
// longest row of its green. Nothing else on the idle screen is that green
// over such a width, and the synthetic camera shows a plain dark picture.
inline std::optional<QPoint> pttCentre(const QImage &picture)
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

struct StationProgram {
    QTemporaryDir home;
    QProcess process;
    std::optional<test::X11Window> window;

    QString configFolder() const { return home.filePath(QStringLiteral("config/TOLVEX")); }
    QString logPath() const { return home.filePath(QStringLiteral("data/TOLVEX/app.log")); }

    // Pairs the station with `board` through the session's Secret Service and
    // writes its preferences: DVB mode with the board, and `more`.
    bool pairWith(sim::BoardSim &board, const QJsonObject &more = {})
    {
        KeychainSecureStore secrets;
        const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0123abcd"),
                                 QStringLiteral("station")};
        auto saved = finish(StationSettings::saveBoardPairing(secrets, board.options().uuid, pairing), 30000);
        if (!saved->done || saved->error)
            return false;
        QJsonObject settings{{QStringLiteral("callsign"), QStringLiteral("N0CALL")},
                             {QStringLiteral("dvbtMode"), true},
                             {QStringLiteral("dvbtUdp"), true},
                             {QStringLiteral("dvbtHost"), board.host()},
                             {QStringLiteral("dvbtUuid"), board.options().uuid}};
        for (auto it = more.begin(); it != more.end(); ++it)
            settings.insert(it.key(), it.value());
        return writePreferences(settings);
    }
    bool writePreferences(const QJsonObject &settings)
    {
        if (!home.isValid() || !QDir().mkpath(configFolder()))
            return false;
        QFile preferences(configFolder() + QStringLiteral("/preferences.json"));
        return preferences.open(QIODevice::WriteOnly) && preferences.write(QJsonDocument(settings).toJson()) > 0;
    }
    QJsonObject preferences() const
    {
        QFile file(configFolder() + QStringLiteral("/preferences.json"));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    }

    // Starts `program` on the X display with its home here; `receive` false
    // switches reception off.
    bool start(const QString &program, bool receive = true)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
        if (receive)
            environment.remove(QStringLiteral("TOLVEX_NO_RECEIVE"));
        else
            environment.insert(QStringLiteral("TOLVEX_NO_RECEIVE"), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, {});
        return process.waitForStarted(10000);
    }
    // The program's visible window, looked up again: the program may
    // recreate it.
    bool findWindow(int ms = 30000)
    {
        return QTest::qWaitFor([this] { return (window = test::findX11Window(QStringLiteral("TOLVEX"))).has_value(); },
                               ms);
    }
    // Ends the program as the desktop does at logout (signal 15) and waits.
    bool end(int ms = 30000)
    {
        if (process.state() == QProcess::NotRunning)
            return true;
        process.terminate();
        return QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, ms);
    }
    QString log() const
    {
        QFile file(logPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    ~StationProgram()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }
};

}  // namespace tolvex::testing
