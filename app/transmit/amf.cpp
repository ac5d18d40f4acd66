/*
 * Converts between AmfValue trees and AMF0 bytes. encodeAmf walks a value recursively and appends
 * a type marker and its content for each node. AmfReader goes the other way: a single read
 * position moves through the buffer as value() picks a branch by marker and recurses, directly for
 * lists and through object() for maps. Bytes are fetched through take(), which holds the length
 * check, and broken input leaves as a FormatError. AmfMap keeps its entries in a vector for order
 * and a hash of positions for lookup.
 */
#include "amf.h"

#include "foundation/errors.h"
#include "wire_bytes.h"

#include <bit>
#include <optional>

namespace tolvex {

namespace {

// Top-level values have depth 0 and depth 16 still passes, so a value may sit inside at most 16
// containers. This bounds the recursion between value() and object().
constexpr int maxDepth = 16;
// Counted over the whole life of a reader, containers and their elements alike, and also used as
// the ceiling for a strict array's declared count.
constexpr int maxValues = 10'000;

// AMF0 type markers.
namespace marker {
constexpr char number = 0x00;
constexpr char boolean = 0x01;
constexpr char shortString = 0x02;
constexpr char object = 0x03;
constexpr char null = 0x05;
constexpr char undefined = 0x06;
constexpr char ecmaArray = 0x08;
constexpr char objectEnd = 0x09;
constexpr char strictArray = 0x0A;
constexpr char date = 0x0B;
constexpr char longString = 0x0C;
}  // namespace marker

void appendDouble(QByteArray &out, double value)
{
    appendBigEndian(out, std::bit_cast<std::uint64_t>(value), 8);
}

void appendKey(QByteArray &out, const QString &key)
{
    const QByteArray utf8 = key.toUtf8();
    // The key's length field has two bytes; a longer key cannot be written.
    if (utf8.size() > 0xFFFF)
        throw FormatError(QStringLiteral("Unsupported RTMP command value."));
    appendBigEndian(out, utf8.size(), 2);
    out.append(utf8);
}

// Only the outermost map can become an ECMA array, because the recursive calls pass false. A list
// at the top therefore also writes its maps as plain objects.
void encodeInto(QByteArray &out, const AmfValue &value, bool ecma)
{
    if (value.isNull()) {
        out.append(marker::null);
    } else if (value.isBool()) {
        out.append(marker::boolean);
        out.append(char(value.toBool() ? 1 : 0));
    } else if (value.isNumber()) {
        out.append(marker::number);
        appendDouble(out, value.toNumber());
    } else if (value.isString()) {
        const QByteArray utf8 = value.toString().toUtf8();
        // The short form's length has two bytes, so 65,535 bytes of UTF-8 still fit and 65,536
        // need the long form. The size is that of the UTF-8, not of the QString.
        if (utf8.size() < 65'536) {
            out.append(marker::shortString);
            appendBigEndian(out, utf8.size(), 2);
        } else {
            out.append(marker::longString);
            appendBigEndian(out, utf8.size(), 4);
        }
        out.append(utf8);
    } else if (value.isList()) {
        const AmfList &list = value.toList();
        out.append(marker::strictArray);
        appendBigEndian(out, list.size(), 4);
        for (const AmfValue &element : list)
            encodeInto(out, element, false);
    } else if (value.isMap()) {
        const AmfMap &map = value.toMap();
        if (ecma) {
            out.append(marker::ecmaArray);
            appendBigEndian(out, map.entries().size(), 4);
        } else {
            out.append(marker::object);
        }
        for (const auto &[key, entry] : map.entries()) {
            appendKey(out, key);
            encodeInto(out, entry, false);
        }
        // An empty key (two zero length bytes) followed by the objectEnd marker. The length is
        // passed explicitly because the literal begins with zero bytes and would otherwise be
        // taken as empty.
        out.append("\x00\x00\x09", 3);
    } else {
        throw FormatError(QStringLiteral("Unsupported RTMP command value."));
    }
}

}  // namespace

AmfMap::AmfMap(std::initializer_list<Entry> entries)
{
    for (const Entry &entry : entries)
        set(entry.first, entry.second);
}

void AmfMap::set(const QString &key, AmfValue value)
{
    const auto found = m_positions.constFind(key);
    if (found != m_positions.constEnd()) {
        m_entries[*found].second = std::move(value);
        return;
    }
    // The size before the append is the index the new entry gets, so this must come before
    // emplace_back. Entries are never removed, which keeps stored positions valid.
    m_positions.insert(key, m_entries.size());
    m_entries.emplace_back(key, std::move(value));
}

// The pointer leads into the entry vector, so a later set() that adds a key may invalidate it.
const AmfValue *AmfMap::find(const QString &key) const
{
    const auto found = m_positions.constFind(key);
    return found == m_positions.constEnd() ? nullptr : &m_entries[*found].second;
}

bool operator==(const AmfMap &a, const AmfMap &b)
{
    // Order counts: the same keys and values inserted in a different order compare unequal. The
    // position hash follows from the entries and needs no comparison.
    return a.m_entries == b.m_entries;
}

bool operator==(const AmfValue &a, const AmfValue &b)
{
    return a.m_value == b.m_value;
}

QByteArray encodeAmf(const AmfValue &value, bool ecma)
{
    QByteArray out;
    encodeInto(out, value, ecma);
    return out;
}

AmfReader::AmfReader(QByteArray bytes) : m_bytes(std::move(bytes)) {}

AmfList AmfReader::readAll()
{
    AmfList values;
    while (m_position < m_bytes.size())
        values.push_back(value(0));
    return values;
}

AmfValue AmfReader::value(int depth)
{
    if (depth > maxDepth || ++m_valuesRead > maxValues)
        throw FormatError(QStringLiteral("RTMP command exceeds supported limits."));

    const char type = *take(1);
    switch (type) {
    case marker::number: {
        const std::uint64_t bits = integer(8);
        return std::bit_cast<double>(bits);
    }
    case marker::boolean:
        return *take(1) != 0;
    case marker::shortString:
        return text(qsizetype(integer(2)));
    case marker::object:
        return object(depth);
    case marker::null:
    case marker::undefined:
        return nullptr;
    case marker::ecmaArray:
        take(4);  // the count is a hint; the end marker ends the entries
        return object(depth);
    case marker::strictArray: {
        const std::uint64_t count = integer(4);
        // Refuses an oversized count before any element is read. Elements also add to
        // m_valuesRead, so an array within this limit can still exceed the total.
        if (count > maxValues)
            throw FormatError(QStringLiteral("RTMP array is too large."));
        AmfList list;
        for (std::uint64_t i = 0; i < count; ++i)
            list.push_back(value(depth + 1));
        return list;
    }
    case marker::date:
        // A date is an eight-byte double and a two-byte time zone. Both are skipped and the value
        // reads as null, which keeps the position right for what follows.
        take(10);
        return nullptr;
    case marker::longString: {
        const std::uint64_t size = integer(4);
        return text(qsizetype(size));
    }
    default:
        throw FormatError(QStringLiteral("Unsupported RTMP command encoding."));
    }
}

AmfMap AmfReader::object(int depth)
{
    AmfMap map;
    for (;;) {
        const QString key = text(qsizetype(integer(2)));
        // An empty key alone does not end the object; the next byte must be the end marker. That
        // byte is only peeked at, so an empty key before an ordinary value is kept as an entry.
        if (key.isEmpty() && m_position < m_bytes.size() && m_bytes.at(m_position) == marker::objectEnd) {
            ++m_position;
            return map;
        }
        map.set(key, value(depth + 1));
    }
}

QString AmfReader::text(qsizetype size)
{
    const char *bytes = take(size);
    std::optional<QString> decoded = strictUtf8(QByteArrayView(bytes, size));
    if (!decoded)
        throw FormatError(QStringLiteral("Invalid UTF-8 in RTMP command."));
    return *decoded;
}

const char *AmfReader::take(qsizetype size)
{
    // Comparing with the bytes left avoids adding an untrusted size to the position, which could
    // overflow. The returned pointer stays valid because m_bytes is not changed after
    // construction.
    if (size < 0 || size > m_bytes.size() - m_position)
        throw FormatError(QStringLiteral("Incomplete RTMP command."));
    const char *start = m_bytes.constData() + m_position;
    m_position += size;
    return start;
}

std::uint64_t AmfReader::integer(int size)
{
    return readBigEndian(take(size), size);
}

}  // namespace tolvex
