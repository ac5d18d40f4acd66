/*
 * Saves one received frame as a PNG under a time-stamped name. The frame is fetched before the
 * folder is looked up or created, so a missing picture leaves nothing on disk. The two name
 * helpers also name the stream recorder's files.
 */
#include "signal_capture.h"

#include "foundation/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tolvex {

namespace {

const QString fileNamePrefix = QStringLiteral("TOLVEX ");

}  // namespace

QString fileTimeText(const QDateTime &localTime)
{
    // Hyphens replace the colons of the time, which Windows file names cannot hold.
    return localTime.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"));
}

QString firstFreeFilePath(const QString &folder, const QString &stem, const QString &suffix)
{
    const QDir dir(folder);
    QString path = dir.filePath(stem + suffix);
    // With "A.png" and "A (2).png" present this ends at "A (3).png". Nothing reserves that name,
    // so another process may still take it first.
    for (int counter = 2; QFileInfo::exists(path); ++counter)
        path = dir.filePath(QStringLiteral("%1 (%2)%3").arg(stem).arg(counter).arg(suffix));
    return path;
}

// Taken by value so the callbacks outlive each suspension of the coroutine.
QCoro::Task<QString> saveSignalCapture(SignalCaptureSources sources)
{
    const std::optional<QByteArray> bytes = co_await sources.capture();
    if (!bytes || bytes->isEmpty())
        throw StateError(QStringLiteral("There is no received video frame to capture."));
    const QString folder = co_await sources.picturesDirectory();
    if (folder.isEmpty())
        throw StateError(QStringLiteral("The Pictures folder is unavailable."));
    if (!QDir().mkpath(folder))
        throw StateError(QStringLiteral("The Pictures folder is unavailable."));

    // Read once, so retries change only the counter.
    const QString stem = fileNamePrefix + fileTimeText(sources.clock());
    // A name is taken only by a file that exists; the new file is created
    // only when it does not, so a capture never replaces another.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString path = firstFreeFilePath(folder, stem, QStringLiteral(".png"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(path))
                continue;  // taken between the check and the open
            break;
        }
        // A short write or failed flush, as on a full disk, must not leave a truncated PNG behind.
        if (file.write(*bytes) != bytes->size() || !file.flush()) {
            file.close();
            file.remove();
            break;
        }
        co_return path;
    }
    throw StateError(QStringLiteral("Could not save the captured frame."));
}

}  // namespace tolvex
