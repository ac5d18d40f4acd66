/*
 * Lists the host's windows and turns a window into a path text and back. Replies from the host
 * pass through one parser that skips incomplete entries and sorts the rest, for the whole list as
 * well as for a single picked window.
 */
#include "capture_window.h"

#include "host_call.h"

#include "codec.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace tolvex {

QString CaptureWindow::path() const
{
    return captureWindowPrefix.toString() + QString::number(id) + QLatin1Char(':') + title;
}

std::optional<CaptureWindow> CaptureWindow::parse(const QString &text)
{
    // captureWindowId accepts 0, which is no window here. The path carries no application, so a
    // parsed window compares equal to its source only when that had none.
    const auto id = captureWindowId(text);
    if (!id || *id == 0)
        return std::nullopt;
    return CaptureWindow{static_cast<std::int64_t>(*id), captureWindowTitle(text), QString()};
}

// Hashes the same three fields that operator== compares, so equal windows get equal hashes.
size_t qHash(const CaptureWindow &window, size_t seed)
{
    return qHashMulti(seed, window.id, window.title, window.app);
}

QList<CaptureWindow> sortCaptureWindows(QList<CaptureWindow> windows)
{
    // Entries equal in both keys keep the host's order.
    std::stable_sort(windows.begin(), windows.end(), [](const CaptureWindow &a, const CaptureWindow &b) {
        const QString appA = a.app.toLower();
        const QString appB = b.app.toLower();
        if (appA != appB)
            return appA < appB;
        return a.title.toLower() < b.title.toLower();
    });
    return windows;
}

QList<CaptureWindow> parseNativeWindows(const QVariantList &maps)
{
    QList<CaptureWindow> windows;
    for (const QVariant &entry : maps) {
        const auto map = codecMap(entry);
        if (!map)
            continue;
        const auto id = codecInt(map->value(u"id"_s));
        const auto title = codecString(map->value(u"title"_s));
        if (!id || *id < 1 || !title || title->isEmpty())
            continue;
        windows.append({*id, *title, codecString(map->value(u"app"_s)).value_or(QString())});
    }
    return sortCaptureWindows(std::move(windows));
}

QCoro::Task<QList<CaptureWindow>> listCaptureWindows(MethodChannel &channel)
{
    const QVariant reply = co_await callHost(channel, u"listWindows"_s);
    // A reply that is no list counts as an empty one.
    co_return parseNativeWindows(reply.typeId() == QMetaType::QVariantList ? reply.toList() : QVariantList());
}

QCoro::Task<std::optional<CaptureWindow>> pickWindowByClick(MethodChannel &channel)
{
    const QVariant reply =
        co_await callHost(channel, u"pickWindow"_s, hostArguments(u"timeoutMs"_s, 30000));
    if (!codecMap(reply))
        co_return std::nullopt;
    // The single map goes through the list parser, so an entry without a number or title also
    // counts as no pick.
    const QList<CaptureWindow> windows = parseNativeWindows({reply});
    if (windows.isEmpty())
        co_return std::nullopt;
    co_return windows.first();
}

QCoro::Task<QHash<std::int64_t, QImage>> windowThumbnails(QList<CaptureWindow>)
{
    co_return {};
}

QCoro::Task<> prepareWindowCapture(QVariant)
{
    co_return;
}

}  // namespace tolvex
