/*
 * Checks the AMF0 encoder and reader against hand-written bytes: encodeAmf must produce them
 * exactly, and AmfReader must turn them back into values or refuse them with a fixed sentence. Qt
 * Test runs a table-driven slot once per row of the _data function that shares its name. Malformed
 * input goes through failureOf, which turns a FormatError into its text. The limits are tried from
 * both sides: 16 levels and 10,000 values pass, 17 and 10,001 do not.
 */
#include "foundation/errors.h"
#include "transmit/amf.h"

#include <QTest>

using namespace tolvex;

Q_DECLARE_METATYPE(tolvex::AmfValue)

namespace {

// fromHex skips characters that are not hex digits, so the spaces only group the fields. Text has
// to be appended outside the call: inside it, the c and e of "connect" would count as digits.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// An object nested `levels` deep whose innermost object holds one number.
QByteArray nestedObjects(int levels)
{
    QByteArray bytes;
    // Each level opens with marker 03, the key length 1 and the key, and later needs its own end,
    // an empty key plus 09. Two levels around the number make 4 + 4 + 9 + 3 + 3 = 23 bytes.
    for (int i = 0; i < levels; ++i)
        bytes += hex("03 0001") + "k";
    bytes += hex("00 0000000000000000");
    for (int i = 0; i < levels; ++i)
        bytes += hex("000009");
    return bytes;
}

// An empty result means the bytes were read without a FormatError, so the function serves for
// accepted input too.
QString failureOf(const QByteArray &bytes)
{
    try {
        AmfReader(bytes).readAll();
    } catch (const FormatError &error) {
        return error.message();
    }
    return {};
}

}  // namespace

class TestAmf : public QObject {
    Q_OBJECT

private slots:
    void encodesEachKind_data()
    {
        QTest::addColumn<AmfValue>("value");
        QTest::addColumn<bool>("ecma");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("null") << AmfValue() << false << hex("05");
        QTest::newRow("true") << AmfValue(true) << false << hex("0101");
        QTest::newRow("false") << AmfValue(false) << false << hex("0100");
        QTest::newRow("whole number") << AmfValue(5) << false << hex("00 4014000000000000");
        QTest::newRow("fraction") << AmfValue(0.5) << false << hex("00 3FE0000000000000");
        QTest::newRow("string") << AmfValue("connect") << false << hex("02 0007") + "connect";
        QTest::newRow("utf-8 string") << AmfValue(QStringLiteral("\u00e4")) << false << hex("02 0002 C3A4");
        QTest::newRow("list") << AmfValue(AmfList{1, "a"}) << false
                              << hex("0A 00000002 00 3FF0000000000000 02 0001 61");
        // The keys are not in alphabetical order, so a map that sorted them would write code
        // before level and fail here.
        QTest::newRow("object keeps insertion order")
            << AmfValue(AmfMap{{"level", "status"}, {"code", 31}}) << false
            << hex("03 0005") + "level" + hex("02 0006") + "status" + hex("0004") + "code" +
                   hex("00 403F000000000000 000009");
        QTest::newRow("empty ecma array") << AmfValue(AmfMap{}) << true << hex("08 00000000 000009");
        // The flag reaches the outermost map only: it gets marker 08 and a four-byte count, while
        // the map inside stays a plain object with marker 03.
        QTest::newRow("ecma array nests plain objects")
            << AmfValue(AmfMap{{"o", AmfMap{}}}) << true << hex("08 00000001 0001 6F 03 000009 000009");
    }

    void encodesEachKind()
    {
        QFETCH(AmfValue, value);
        QFETCH(bool, ecma);
        QFETCH(QByteArray, bytes);
        QCOMPARE(encodeAmf(value, ecma).toHex(' '), bytes.toHex(' '));
    }

    void switchesToLongStringsAt65536Bytes()
    {
        // 65,535 is the largest length two bytes can hold, so this string keeps marker 02 and a
        // 3-byte header. One more byte forces marker 0C and a four-byte length.
        const QByteArray shortest = encodeAmf(QString(65'535, u'x'));
        QCOMPARE(shortest.left(3), hex("02 FFFF"));
        QCOMPARE(shortest.size(), 3 + 65'535);
        const QByteArray longest = encodeAmf(QString(65'536, u'x'));
        QCOMPARE(longest.left(5), hex("0C 00010000"));
        QCOMPARE(longest.size(), 5 + 65'536);
        QCOMPARE(AmfReader(longest).readAll(), AmfList{QString(65'536, u'x')});
    }

    void readsACommandBackAsWritten()
    {
        const AmfList command{"connect", 1,
                              AmfMap{{"app", "live"}, {"flashVer", "FMLE/3.0"}, {"nested", AmfList{true, nullptr}}},
                              AmfMap{{"objectEncoding", 0}}};
        // Nothing separates the values, so the reader has to find each boundary from markers and
        // lengths alone.
        QByteArray bytes;
        for (const AmfValue &value : command)
            bytes += encodeAmf(value);
        QCOMPARE(AmfReader(bytes).readAll(), command);
    }

    void readsTheOtherMarkers_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<AmfValue>("value");
        QTest::newRow("undefined") << hex("06") << AmfValue();
        // The ten bytes after the marker must be consumed although the result is null; left over,
        // they would be read as further values.
        QTest::newRow("date") << hex("0B 00000000000000000000") << AmfValue();
        QTest::newRow("boolean non-zero") << hex("0107") << AmfValue(true);
        QTest::newRow("ecma array ignores its count")
            << hex("08 00000009 0001 61 0101 000009") << AmfValue(AmfMap{{"a", true}});
        QTest::newRow("repeated key keeps the last value")
            << hex("03 0001 61 0101 0001 62 05 0001 61 0100 000009")
            << AmfValue(AmfMap{{"a", false}, {"b", nullptr}});
        // A zero key length closes an object only when 09 follows. Here 01 follows, so it is an
        // empty key holding true, and the later 0000 09 is the end.
        QTest::newRow("empty key without end marker is a key")
            << hex("03 0000 0101 000009") << AmfValue(AmfMap{{"", true}});
    }

    void readsTheOtherMarkers()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(AmfValue, value);
        QCOMPARE(AmfReader(bytes).readAll(), AmfList{value});
    }

    // As many keys as the value limit allows, the first one repeated last: it
    // keeps its place and takes the last value, and every key is found.
    void readsAnObjectOfManyKeys()
    {
        // The nulls, the repeated key's value and the object itself come to 9,998 + 1 + 1 = 10,000
        // values, exactly the limit.
        const int keys = 9'998;
        const auto key = [](int i) { return QByteArray(400, 'k') + QByteArray::number(i); };
        // Keys are 401 to 404 bytes long, so both length bytes matter: 404 is written as 01 94.
        const auto written = [](const QByteArray &name) {
            return QByteArray(1, char(name.size() >> 8)) + char(name.size() & 0xFF) + name;
        };
        QByteArray bytes = hex("03");
        for (int i = 0; i < keys; ++i)
            bytes += written(key(i)) + hex("05");
        bytes += written(key(0)) + hex("0101 000009");

        const AmfList values = AmfReader(bytes).readAll();
        QCOMPARE(values.size(), std::size_t(1));
        const AmfMap &map = values[0].toMap();
        QCOMPARE(map.entries().size(), std::size_t(keys));
        QCOMPARE(map.entries().front(), AmfMap::Entry(QString::fromLatin1(key(0)), true));
        QCOMPARE(map.entries().back().first, QString::fromLatin1(key(keys - 1)));
        for (int i = 1; i < keys; ++i) {
            const AmfValue *value = map.find(QString::fromLatin1(key(i)));
            QVERIFY(value && value->isNull());
        }
        QVERIFY(map.find(QStringLiteral("absent")) == nullptr);
    }

    void rejectsWhatItCannotRead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("sentence");
        const QString limits = QStringLiteral("RTMP command exceeds supported limits.");
        const QString incomplete = QStringLiteral("Incomplete RTMP command.");
        QTest::newRow("17 levels deep") << nestedObjects(17) << limits;
        QTest::newRow("10,001 values") << QByteArray(10'001, '\x05') << limits;
        // The count 0x2711 is 10,001 and no elements follow, so it must be refused from the count
        // alone, before the missing data is noticed.
        QTest::newRow("array of 10,001") << hex("0A 00002711") << QStringLiteral("RTMP array is too large.");
        QTest::newRow("unknown marker") << hex("11") << QStringLiteral("Unsupported RTMP command encoding.");
        QTest::newRow("number cut short") << hex("00 40140000") << incomplete;
        QTest::newRow("boolean cut short") << hex("01") << incomplete;
        QTest::newRow("string cut short") << hex("02 0005 6162") << incomplete;
        QTest::newRow("string length cut short") << hex("02 00") << incomplete;
        // The claimed length is beyond the signed 32-bit range and must still compare as larger
        // than the single byte left.
        QTest::newRow("long string cut short") << hex("0C FFFFFFFF 61") << incomplete;
        QTest::newRow("object without end") << hex("03 0001 61 0101") << incomplete;
        QTest::newRow("array cut short") << hex("0A 00000002 05") << incomplete;
        QTest::newRow("date cut short") << hex("0B 0000") << incomplete;
        // C3 opens a two-byte sequence, but 28 is not a continuation byte.
        QTest::newRow("malformed utf-8") << hex("02 0002 C328") << QStringLiteral("Invalid UTF-8 in RTMP command.");
    }

    void rejectsWhatItCannotRead()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, sentence);
        QCOMPARE(failureOf(bytes), sentence);
    }

    void refusesAKeyItsLengthFieldCannotHold()
    {
        // Keys have no long form as string values do. A length of 65,536 would wrap to 0 in the
        // two-byte field, so the encoder has to throw.
        QString failure;
        try {
            encodeAmf(AmfMap{{QString(65'536, u'k'), 1}});
        } catch (const FormatError &error) {
            failure = error.message();
        }
        QCOMPARE(failure, QStringLiteral("Unsupported RTMP command value."));
    }

    void acceptsTheLimitsThemselves()
    {
        QCOMPARE(failureOf(nestedObjects(16)), QString());
        QCOMPARE(AmfReader(QByteArray(10'000, '\x05')).readAll().size(), std::size_t(10'000));
    }
};

QTEST_GUILESS_MAIN(TestAmf)
#include "tst_amf.moc"
