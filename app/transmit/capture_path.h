#pragma once

// The capture path that names a window to the host, read the same way by
// the station and by the host, so one id is valid on both sides. Header
// only: the host includes it without linking the app library.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace tolvex {

inline constexpr QStringView captureWindowPrefix = u"tolvex-capture:window:";

// The window number of a capture path: the text after the prefix up to the
// first ":" (or its end), decimal digits only, within 32 bits unsigned.
inline std::optional<std::uint32_t> captureWindowId(QStringView path)
{
    if (!path.startsWith(captureWindowPrefix))
        return std::nullopt;
    const QStringView rest = path.mid(captureWindowPrefix.size());
    const qsizetype colon = rest.indexOf(u':');
    const QStringView digits = colon < 0 ? rest : rest.left(colon);
    if (digits.isEmpty() || digits.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The title part of a capture path: everything after the first ":" that
// follows the number, "" when there is none.
inline QString captureWindowTitle(QStringView path)
{
    const QStringView rest = path.mid(captureWindowPrefix.size());
    const qsizetype colon = rest.indexOf(u':');
    return colon < 0 ? QString() : rest.mid(colon + 1).toString();
}

}  // namespace tolvex
