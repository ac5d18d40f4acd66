#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <cstdint>
#include <optional>

namespace tolvex {

// Wire numbers are big-endian everywhere except the RTMP message stream id.
// These helpers work on bytes the caller has already bounds-checked.

// Folds `size` bytes (1 to 8) starting at `at` into an unsigned number.
inline std::uint64_t readBigEndian(const char *at, int size)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value * 256 + static_cast<unsigned char>(at[i]);
    return value;
}

// Appends the low `size` bytes of `value`, most significant first.
inline void appendBigEndian(QByteArray &out, std::uint64_t value, int size)
{
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
}

// Decodes UTF-8 strictly: malformed, overlong or surrogate sequences give
// none instead of replacement characters, and a leading byte-order mark is
// kept as the character it encodes.
inline std::optional<QString> strictUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace tolvex
