/*
 * Checks how spectrum and callsign overlay settings are read from JSON, limited, written back and
 * turned into the map for the native side. A method ending in _data fills a table for the slot of
 * the same name, which Qt Test runs once per row and which fetches the columns by name. Members
 * that cannot be used keep their defaults without spoiling the others, while sizes and offsets
 * beyond a range move to its nearest bound. Expected positions rest on a picture of 1280 by 720
 * pixels.
 */
#include "foundation/overlay_styles.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

using namespace tolvex;
using Json = nlohmann::ordered_json;

// Makes the types known to Qt's meta-type system, through which addColumn and QFETCH carry table
// cells. The macro has to stand outside any namespace, hence the qualified names.
Q_DECLARE_METATYPE(tolvex::SpectrumSettings)
Q_DECLARE_METATYPE(tolvex::SpectrumCorner)
Q_DECLARE_METATYPE(tolvex::CallsignStyle)

namespace {

// Starts from the defaults and lets the callable edit them in place, so a row states just the
// members that should differ. Nothing is normalized here: the expected values must be written as
// they are after limiting.
template <typename Change>
SpectrumSettings defaultsWith(Change change)
{
    SpectrumSettings s;
    change(s);
    return s;
}

}  // namespace

class TestOverlayStyles : public QObject {
    Q_OBJECT

private slots:
    void spectrumFromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<SpectrumSettings>("expected");

        const SpectrumSettings d;
        QTest::newRow("empty object") << "{}" << d;
        QTest::newRow("list") << "[24, 10]" << d;
        QTest::newRow("null") << "null" << d;
        // The count is limited first, 100 to 64. Then 64 bars of 40 need 2560 pixels, more than
        // 1280 even without gaps, so the gap drops to 0 while count and width stay.
        QTest::newRow("bars wider than the picture")
            << R"({"bars": 100, "barWidth": 40, "barGap": 20})"
            << defaultsWith([](auto &s) { s.bars = 64, s.barWidth = 40, s.barGap = 0; });
        // 32 bars of 20 and 31 gaps of 20 take 640 + 620 = 1260 pixels, which still fits into
        // 1280.
        QTest::newRow("widest that fits keeps its gap")
            << R"({"bars": 32, "barWidth": 20, "barGap": 20})"
            << defaultsWith([](auto &s) { s.bars = 32, s.barWidth = 20, s.barGap = 20; });
        // An integer member does not accept a JSON real, even one with a whole value, so offsetX
        // stays at 48. The other direction is allowed: the next row reads an integer into a real
        // member.
        QTest::newRow("offset as real ignored") << R"({"offsetX": 100.0})" << d;
        QTest::newRow("sensitivity as integer")
            << R"({"sensitivityDb": 25})" << defaultsWith([](auto &s) { s.sensitivityDb = 25.0; });
        // The order of limiting shows here: minHz comes down to 19990 first, and maxHz, now below
        // it, is then lifted to minHz + 10 = 20000.
        QTest::newRow("minHz above its range")
            << R"({"minHz": 19995, "maxHz": 8000})"
            << defaultsWith([](auto &s) { s.minHz = 19990, s.maxHz = 20000; });
        QTest::newRow("minHz below its range")
            << R"({"minHz": 5})" << defaultsWith([](auto &s) { s.minHz = 20; });
        QTest::newRow("maxHz kept 10 above minHz")
            << R"({"minHz": 1000, "maxHz": 1005})"
            << defaultsWith([](auto &s) { s.minHz = 1000, s.maxHz = 1010; });
        // The low 32 bits of -1 are 0xFFFFFFFF, which is also the default color, so the defaults
        // are expected.
        QTest::newRow("color -1") << R"({"color": -1})" << d;
        // Just the low 32 bits count: 4294967301 is 2^32 + 5, which leaves 5.
        QTest::newRow("color above 32 bits")
            << R"({"color": 4294967301})" << defaultsWith([](auto &s) { s.color = 5; });
        QTest::newRow("color as real ignored") << R"({"color": 255.0})" << d;
        QTest::newRow("corner by name")
            << R"({"corner": "bottomRight"})"
            << defaultsWith([](auto &s) { s.corner = SpectrumCorner::bottomRight; });
        // Stored corners are matched by their value name, not by the label shown to the user, so
        // the default topLeft remains.
        QTest::newRow("corner by label") << R"({"corner": "Bottom right"})" << d;
        // Booleans are strict: neither the text "true" nor the number 1 counts as true.
        QTest::newRow("bool as text") << R"({"enabled": "true", "mirror": 1})" << d;
        // Every member here lies outside its range and ends at the nearest bound, for example bars
        // 2 at 4 and smoothing 1.5 at 0.95.
        QTest::newRow("ranges")
            << R"({"offsetX": -5, "offsetY": 900, "bars": 2, "barWidth": 0, "height": 1000,
                   "segmentHeight": 0, "segmentGap": 11, "smoothing": 1.5,
                   "sensitivityDb": -3})"
            << defaultsWith([](auto &s) {
                   s.offsetX = 0, s.offsetY = 720, s.bars = 4, s.barWidth = 1, s.height = 360,
                   s.segmentHeight = 1, s.segmentGap = 10, s.smoothing = 0.95,
                   s.sensitivityDb = 0.0;
               });
        // The first number is 2^64 - 1, too big for a signed 64-bit integer. It must count as very
        // large and end at 64; wrapped to -1 it would end at the lower bound 4.
        QTest::newRow("integer beyond 64 bits")
            << R"({"bars": 18446744073709551615, "offsetX": -9223372036854775808})"
            << defaultsWith([](auto &s) { s.bars = 64, s.offsetX = 0; });
        // Values inside their ranges come through unchanged; 4278255360 is 0xFF00FF00. The
        // expected object is filled by position, so reordering the members of SpectrumSettings
        // means reordering this list.
        QTest::newRow("all members")
            << R"({"enabled": true, "corner": "topRight", "offsetX": 10, "offsetY": 20,
                   "bars": 32, "barWidth": 8, "barGap": 2, "height": 120, "segmented": false,
                   "segmentHeight": 6, "segmentGap": 3, "color": 4278255360, "minHz": 40,
                   "maxHz": 16000, "logScale": false, "sensitivityDb": 12.5,
                   "smoothing": 0.5, "mirror": true})"
            << SpectrumSettings{true, SpectrumCorner::topRight, 10, 20, 32, 8, 2, 120, false, 6,
                                3, 0xFF00FF00, 40, 16000, false, 12.5, 0.5, true};
    }

    // The text is parsed here, outside fromJson, and parse throws on malformed text. Rows
    // therefore need valid JSON; broken text belongs in the decode table.
    void spectrumFromJson()
    {
        QFETCH(QString, json);
        QFETCH(SpectrumSettings, expected);
        QCOMPARE(SpectrumSettings::fromJson(Json::parse(json.toStdString())), expected);
    }

    // Sets the members directly, because JSON has no literal for these values. Both fall back to
    // the defaults instead of a bound: infinity gives 0.8, not the upper limit 0.95.
    void spectrumNormalizesValuesThatAreNotFinite()
    {
        SpectrumSettings s;
        s.sensitivityDb = std::nan("");
        s.smoothing = std::numeric_limits<double>::infinity();
        const SpectrumSettings n = s.normalized();
        QCOMPARE(n.sensitivityDb, 18.0);
        QCOMPARE(n.smoothing, 0.8);
    }

    // Compares the whole text, so member order counts, as does the form of numbers: whole reals
    // keep their ".0" and the color is written as an unsigned number.
    void spectrumJsonKeepsMemberOrder()
    {
        QCOMPARE(SpectrumSettings().encode(),
                 R"({"enabled":false,"corner":"topLeft","offsetX":48,"offsetY":48,"bars":24,)"
                 R"("barWidth":10,"barGap":3,"height":80,"segmented":true,"segmentHeight":4,)"
                 R"("segmentGap":2,"color":4294967295,"minHz":50,"maxHz":8000,"logScale":true,)"
                 R"("sensitivityDb":18.0,"smoothing":0.8,"mirror":false})");
    }

    void spectrumDecode_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<SpectrumSettings>("expected");

        const SpectrumSettings d;
        SpectrumSettings changed;
        changed.enabled = true;
        changed.corner = SpectrumCorner::bottomLeft;
        changed.mirror = true;
        // The top bit is set, so the value exceeds a signed 32-bit integer and the round trip
        // fails if the color is narrowed to one on the way.
        changed.color = 0x80FF0000;
        // The cells are wrapped explicitly because Qt Test stores a bare string literal as
        // QString, which would not match the column type. An empty optional stands for no stored
        // text, apart from the row with empty text.
        QTest::newRow("none") << std::optional<QString>() << d;
        QTest::newRow("not JSON") << std::optional<QString>("{bars: 12") << d;
        QTest::newRow("empty text") << std::optional<QString>("") << d;
        QTest::newRow("round trip") << std::optional<QString>(changed.encode()) << changed;
        QTest::newRow("normalized") << std::optional<QString>(R"({"bars": 1})")
                                    << defaultsWith([](auto &s) { s.bars = 4; });
    }

    void spectrumDecode()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(SpectrumSettings, expected);
        QCOMPARE(SpectrumSettings::decode(text), expected);
    }

    // Both ways of taking over edited settings must give the normalized form, so limits hold even
    // after direct writes to the members. Here 200 bars become 64 and minHz 5 becomes 20, while
    // enabled is carried over.
    void spectrumCopyAndAssignNormalize()
    {
        SpectrumSettings edited;
        edited.bars = 200;
        edited.minHz = 5;
        edited.enabled = true;
        const SpectrumSettings copied = edited.copy();
        QCOMPARE(copied, edited.normalized());
        QCOMPARE(copied.bars, 64);
        QVERIFY(copied.enabled);

        SpectrumSettings target;
        target.assign(edited);
        QCOMPARE(target, edited.normalized());
    }

    void segmentsAndRenderedHeight_data()
    {
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("segmentHeight");
        QTest::addColumn<int>("segmentGap");
        QTest::addColumn<bool>("segmented");
        QTest::addColumn<bool>("mirror");
        QTest::addColumn<int>("segments");
        QTest::addColumn<int>("renderedHeight");

        // The counts match (height + gap) / (segment + gap), rounded: 82 / 6 = 13.67 gives 14. The
        // drawn height is then 14 * 4 + 13 * 2 = 82, slightly more than the 80 asked for.
        QTest::newRow("defaults") << 80 << 4 << 2 << true << false << 14 << 82;
        // Mirroring works on half the height: (40 + 2) / 6 = 7 segments, 7 * 4 + 6 * 2 = 40
        // pixels, and twice that is 80.
        QTest::newRow("mirrored") << 80 << 4 << 2 << true << true << 7 << 80;
        QTest::newRow("mirrored odd height") << 81 << 4 << 2 << true << true << 7 << 80;
        QTest::newRow("not segmented") << 80 << 4 << 2 << false << false << 14 << 80;
        QTest::newRow("not segmented, mirrored") << 80 << 4 << 2 << false << true << 7 << 80;
        // (16 + 1) / 2 = 8.5 becomes 9, and 9 segments with 8 gaps make 17 pixels.
        QTest::newRow("half rounds up") << 16 << 1 << 1 << true << false << 9 << 17;
        QTest::newRow("tallest") << 360 << 1 << 1 << true << false << 181 << 361;
        // One segment is drawn even where it is taller than the asked height, 20 against 16.
        QTest::newRow("at least one") << 16 << 20 << 10 << true << false << 1 << 20;
        // Segment and gap of 0 would make the divisor 0; the result must still be one segment,
        // with a drawn height of 0.
        QTest::newRow("outside ranges") << 80 << 0 << 0 << true << false << 1 << 0;
    }

    // The members are not normalized before the calls, so the methods have to cope with raw values
    // themselves.
    void segmentsAndRenderedHeight()
    {
        QFETCH(int, height);
        QFETCH(int, segmentHeight);
        QFETCH(int, segmentGap);
        QFETCH(bool, segmented);
        QFETCH(bool, mirror);
        SpectrumSettings s;
        s.height = height;
        s.segmentHeight = segmentHeight;
        s.segmentGap = segmentGap;
        s.segmented = segmented;
        s.mirror = mirror;
        QTEST(s.segments(), "segments");
        QTEST(s.renderedHeight(), "renderedHeight");
    }

    void nativePosition_data()
    {
        QTest::addColumn<SpectrumCorner>("corner");
        QTest::addColumn<int>("offsetX");
        QTest::addColumn<int>("offsetY");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");

        // The default spectrum is 309 by 82 pixels.
        QTest::newRow("top left") << SpectrumCorner::topLeft << 48 << 48 << 48 << 48;
        // Right and bottom offsets count from the far edge: 1280 - 309 - 48 = 923 and 720 - 82 -
        // 48 = 590. The width 309 comes from 24 bars of 10 and 23 gaps of 3.
        QTest::newRow("top right") << SpectrumCorner::topRight << 48 << 48 << 923 << 48;
        QTest::newRow("bottom left") << SpectrumCorner::bottomLeft << 48 << 48 << 48 << 590;
        QTest::newRow("bottom right") << SpectrumCorner::bottomRight << 48 << 48 << 923 << 590;
        // 1280 - 309 - 1200 is negative, so the overlay stops at 0 instead of leaving the picture.
        QTest::newRow("right, offset beyond the room")
            << SpectrumCorner::bottomRight << 1200 << 700 << 0 << 0;
        // From the left and top the furthest positions are 1280 - 309 = 971 and 720 - 82 = 638.
        QTest::newRow("left, offset beyond the room")
            << SpectrumCorner::topLeft << 1200 << 700 << 971 << 638;
        // -20 counts as 0, which puts the overlay flush right at 971; 5000 is cut down as well and
        // then held at 638.
        QTest::newRow("offsets outside their ranges")
            << SpectrumCorner::topRight << -20 << 5000 << 971 << 638;
    }

    void nativePosition()
    {
        QFETCH(SpectrumCorner, corner);
        QFETCH(int, offsetX);
        QFETCH(int, offsetY);
        SpectrumSettings s;
        s.corner = corner;
        s.offsetX = offsetX;
        s.offsetY = offsetY;
        const QVariantMap map = spectrumNativeConfig(s);
        QTEST(map.value("x").toInt(), "x");
        QTEST(map.value("y").toInt(), "y");
    }

    // Checks types along with values, since QVariant can treat an int and a double of equal value
    // as equal. With 64 bars the width is 64 * 10 + 63 * 3 = 829, and mirroring gives 7 segments
    // and a height of 80.
    void nativeConfigCarriesTheCodecTypes()
    {
        SpectrumSettings s;
        s.enabled = true;
        s.corner = SpectrumCorner::bottomRight;
        s.mirror = true;
        s.bars = 100;  // normalized first: 64 bars
        const QVariantMap map = spectrumNativeConfig(s);

        const QList<std::tuple<QString, QVariant>> expected{
            {"bars", 64},          {"barWidth", 10},        {"barGap", 3},
            {"width", 829},        {"height", 80},          {"segmented", true},
            {"segmentHeight", 4},  {"segmentGap", 2},       {"segments", 7},
            {"mirror", true},      {"color", qlonglong(0xFFFFFFFF)},
            {"minHz", 50.0},       {"maxHz", 8000.0},       {"logScale", true},
            {"sensitivityDb", 18.0}, {"smoothing", 0.8},    {"dynamicRangeDb", 60.0},
            {"x", 1280 - 829 - 48}, {"y", 720 - 80 - 48},   {"fps", 30},
        };
        // Equal sizes rule out extra keys, which the loop over the expected ones would not notice.
        QCOMPARE(map.size(), expected.size());
        for (const auto &[key, value] : expected) {
            QVERIFY2(map.contains(key), qPrintable(key));
            QCOMPARE(map.value(key).metaType(), value.metaType());
            QCOMPARE(map.value(key), value);
        }
    }

    // Counterpart to the default color, which needs 64 bits: 0x7F00FF00 lies below 2^31 and is
    // therefore passed as an int.
    void nativeColorFitsInt32WhenItCan()
    {
        SpectrumSettings s;
        s.color = 0x7F00FF00;
        const QVariant color = spectrumNativeConfig(s).value("color");
        QCOMPARE(color.metaType(), QMetaType::fromType<int>());
        QCOMPARE(color.toInt(), 0x7F00FF00);
    }

    // Pins names, labels and their order for the lists of choices. The names are what the JSON
    // holds, so renaming one makes stored settings fall back to the default.
    void enumerationTexts()
    {
        QStringList spectrumCorners;
        for (auto corner : kSpectrumCorners)
            spectrumCorners << valueName(corner) + "=" + label(corner);
        QCOMPARE(spectrumCorners, QStringList({"topLeft=Top left", "topRight=Top right",
                                               "bottomLeft=Bottom left",
                                               "bottomRight=Bottom right"}));
        QStringList callsignCorners;
        for (auto corner : kCallsignCorners)
            callsignCorners << valueName(corner) + "=" + label(corner);
        QCOMPARE(callsignCorners, spectrumCorners);

        QStringList sizes;
        for (auto size : kCallsignSizes)
            sizes << QString("%1=%2=%3").arg(valueName(size), label(size)).arg(fontSize(size));
        QCOMPARE(sizes, QStringList({"small=Small=24", "medium=Medium=36", "large=Large=48",
                                     "extraLarge=Extra large=64"}));

        QStringList colors;
        // Pads to eight hex digits, so the alpha byte is always visible in the comparison.
        for (auto color : kCallsignColors)
            colors << QString("%1=%2=%3").arg(valueName(color), label(color))
                          .arg(argb(color), 8, 16, QChar('0'));
        QCOMPARE(colors, QStringList({"white=White=ffffffff", "yellow=Yellow=ffffeb3b",
                                      "green=Green=ff49dcb1", "cyan=Cyan=ff40c4ff",
                                      "orange=Orange=ffff9800", "red=Red=ffff5252"}));
    }

    void callsignDecode_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<CallsignStyle>("expected");

        const CallsignStyle d;
        QTest::newRow("none") << std::optional<QString>() << d;
        QTest::newRow("not JSON") << std::optional<QString>("corner=topLeft") << d;
        QTest::newRow("not an object") << std::optional<QString>(R"(["topLeft"])") << d;
        // An unknown name resets just its own member; the corner and color beside it are still
        // taken.
        QTest::newRow("unknown size keeps medium")
            << std::optional<QString>(R"({"corner": "topRight", "size": "huge", "color": "red"})")
            << CallsignStyle{CallsignCorner::topRight, CallsignSize::medium, CallsignColor::red};
        // The number 2 is not read as an index into the sizes, and the missing corner stays at its
        // default, bottomLeft.
        QTest::newRow("member not a text")
            << std::optional<QString>(R"({"size": 2, "color": "cyan"})")
            << CallsignStyle{CallsignCorner::bottomLeft, CallsignSize::medium,
                             CallsignColor::cyan};
        QTest::newRow("all members")
            << std::optional<QString>(
                   R"({"corner": "topLeft", "size": "extraLarge", "color": "orange"})")
            << CallsignStyle{CallsignCorner::topLeft, CallsignSize::extraLarge,
                             CallsignColor::orange};
    }

    void callsignDecode()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(CallsignStyle, expected);
        QCOMPARE(CallsignStyle::decode(text), expected);
    }

    // Fixes the exact default text, then shows that a style with no default member survives
    // encode, decode and copy.
    void callsignEncode()
    {
        QCOMPARE(CallsignStyle().encode(),
                 R"({"corner":"bottomLeft","size":"medium","color":"white"})");
        const CallsignStyle style{CallsignCorner::bottomRight, CallsignSize::small,
                                  CallsignColor::green};
        QCOMPARE(CallsignStyle::decode(style.encode()), style);
        QCOMPARE(style.copy(), style);
    }
};

// Runs without an application object. The include after it is needed because the Q_OBJECT class is
// defined in this .cpp.
QTEST_APPLESS_MAIN(TestOverlayStyles)
#include "tst_overlay_styles.moc"
