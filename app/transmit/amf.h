#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex {

class AmfValue;
using AmfList = std::vector<AmfValue>;

// An AMF0 object or ECMA array: string keys in insertion order. Setting a key
// that is present replaces its value where it stands.
class AmfMap {
public:
    using Entry = std::pair<QString, AmfValue>;

    AmfMap() = default;
    AmfMap(std::initializer_list<Entry> entries);

    void set(const QString &key, AmfValue value);
    // The value under `key`, or nullptr.
    const AmfValue *find(const QString &key) const;
    const std::vector<Entry> &entries() const { return m_entries; }
    bool isEmpty() const;

    friend bool operator==(const AmfMap &a, const AmfMap &b);

private:
    std::vector<Entry> m_entries;
    // Where each key stands in m_entries: a peer's object may hold thousands
    // of keys, and a scan per key would keep the event loop for seconds.
    QHash<QString, std::size_t> m_positions;
};

// One AMF0 value of an RTMP command. Whole numbers are numbers too: AMF0 has
// only the double.
class AmfValue {
public:
    AmfValue() = default;  // null
    AmfValue(std::nullptr_t) {}
    AmfValue(bool value) : m_value(value) {}
    AmfValue(double value) : m_value(value) {}
    AmfValue(int value) : m_value(double(value)) {}
    AmfValue(qint64 value) : m_value(double(value)) {}
    AmfValue(QString value) : m_value(std::move(value)) {}
    AmfValue(const char *utf8) : m_value(QString::fromUtf8(utf8)) {}
    AmfValue(AmfList value) : m_value(std::move(value)) {}
    AmfValue(AmfMap value) : m_value(std::move(value)) {}

    bool isNull() const { return m_value.index() == 0; }
    bool isBool() const { return std::holds_alternative<bool>(m_value); }
    bool isNumber() const { return std::holds_alternative<double>(m_value); }
    bool isString() const { return std::holds_alternative<QString>(m_value); }
    bool isList() const { return std::holds_alternative<AmfList>(m_value); }
    bool isMap() const { return std::holds_alternative<AmfMap>(m_value); }

    // Each reads its own kind; asking for another kind throws std::bad_variant_access.
    bool toBool() const { return std::get<bool>(m_value); }
    double toNumber() const { return std::get<double>(m_value); }
    const QString &toString() const { return std::get<QString>(m_value); }
    const AmfList &toList() const { return std::get<AmfList>(m_value); }
    const AmfMap &toMap() const { return std::get<AmfMap>(m_value); }

    friend bool operator==(const AmfValue &a, const AmfValue &b);

private:
    std::variant<std::monostate, bool, double, QString, AmfList, AmfMap> m_value;
};

// Defined once AmfValue is complete: clang instantiates the vector's members
// where they are used, and an entry needs the whole value.
inline bool AmfMap::isEmpty() const { return m_entries.empty(); }

// The AMF0 bytes of `value`. A map is written as an object, or as an ECMA
// array when `ecma` is true (its nested values are always plain objects).
QByteArray encodeAmf(const AmfValue &value, bool ecma = false);

// Reads the AMF0 values of one RTMP command. The input comes from a peer, so
// nesting depth and the number of values are bounded and every length is
// checked against the bytes left. A reader is abandoned after its first
// format error.
class AmfReader {
public:
    explicit AmfReader(QByteArray bytes);

    // Every value from the read position to the end.
    AmfList readAll();

private:
    AmfValue value(int depth);
    AmfMap object(int depth);
    QString text(qsizetype size);
    const char *take(qsizetype size);
    std::uint64_t integer(int size);

    QByteArray m_bytes;
    qsizetype m_position = 0;
    int m_valuesRead = 0;
};

}  // namespace tolvex
