#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

namespace tolvex {

// "2026-03-09 07-05-00": a local time as the station's file names carry it.
QString fileTimeText(const QDateTime &localTime);

// `folder`/`stem` + `suffix`, or, while a file of that name exists, the first
// free `stem` (2)`suffix`, `stem` (3)`suffix`, ... so nothing is overwritten.
QString firstFreeFilePath(const QString &folder, const QString &stem, const QString &suffix);

// Where a received frame is saved and what it is.
struct SignalCaptureSources {
    // The received picture as PNG bytes, or none when there is none.
    std::function<QCoro::Task<std::optional<QByteArray>>()> capture;
    // The user's Pictures folder as the host names it; empty when it has none.
    std::function<QCoro::Task<QString>()> picturesDirectory;
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
};

// Writes the received frame to "TOLVEX <time>.png" in the Pictures folder
// (" (2)" and up when the name is taken) and answers the file. Raises a
// StateError when there is no frame or no Pictures folder, or the file
// cannot be written.
QCoro::Task<QString> saveSignalCapture(SignalCaptureSources sources);

}  // namespace tolvex
