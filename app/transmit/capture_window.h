#pragma once

#include "capture_path.h"

#include "method_channel.h"

#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace tolvex {

// Another application's window, as the host lists it, to put on the air.
struct CaptureWindow {
    std::int64_t id = 0;  // the host's window number, at least 1
    QString title;
    QString app;  // "" when the host named no application

    // "tolvex-capture:window:<id>:<title>"; the application is not part of it.
    QString path() const;
    // None unless the text is a capture path with a window number above 0.
    static std::optional<CaptureWindow> parse(const QString &text);

    bool operator==(const CaptureWindow &) const = default;
};

size_t qHash(const CaptureWindow &window, size_t seed = 0);

// By application, then title, both lower-cased, code unit by code unit.
QList<CaptureWindow> sortCaptureWindows(QList<CaptureWindow> windows);
// The host's maps that describe a window ("id" >= 1, a non-empty "title"),
// sorted; anything else is skipped.
QList<CaptureWindow> parseNativeWindows(const QVariantList &maps);

// The channel calls of window selection; errors pass to the caller.
QCoro::Task<QList<CaptureWindow>> listCaptureWindows(MethodChannel &channel);
QCoro::Task<std::optional<CaptureWindow>> pickWindowByClick(MethodChannel &channel);
// No thumbnails and nothing to prepare on this system.
QCoro::Task<QHash<std::int64_t, QImage>> windowThumbnails(QList<CaptureWindow> windows);
QCoro::Task<> prepareWindowCapture(QVariant value);

}  // namespace tolvex
