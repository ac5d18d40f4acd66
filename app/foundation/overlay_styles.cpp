/*
 * Holds the rules for the spectrum and callsign overlays: their names and labels, their stored
 * JSON form, and the limits of the spectrum's numbers. Stored text goes through parsedJson and
 * then member by member into an object that starts with default values, so one bad member does not
 * cost the others. Spectrum settings are then normalized, which brings numbers into range and
 * makes them fit each other. spectrumNativeConfig normalizes once more, works out size and
 * position in the programme picture, and returns the map of values for the channel.
 */
#include "overlay_styles.h"

#include "number_text.h"
#include "json_nesting.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tolvex {

namespace {

using Json = nlohmann::ordered_json;

// The picture area in which the spectrum is placed; offsets, width, height and position are all
// limited by it.
constexpr int kProgrammeWidth = 1280;
constexpr int kProgrammeHeight = 720;

// Compares against valueName, so reading and writing share one set of names and cannot drift
// apart. The match is exact, including upper and lower case.
template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<Enum, N> &values, const QString &name)
{
    for (Enum value : values) {
        if (valueName(value) == name)
            return value;
    }
    return std::nullopt;
}

// A missing key, a value that is not a string and an unknown name all give the fallback.
template <typename Enum, std::size_t N>
Enum enumMember(const Json &json, const char *key, const std::array<Enum, N> &values,
                Enum fallback)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return fallback;
    return fromName(values, QString::fromStdString(it->get<std::string>())).value_or(fallback);
}

QString cornerName(int index)
{
    // The order must match the numeric values of both corner enums, which are cast straight to
    // this index. The labels below follow the same order.
    static const char *const names[] = {"topLeft", "topRight", "bottomLeft", "bottomRight"};
    return QString::fromLatin1(names[index]);
}

QString cornerLabel(int index)
{
    static const char *const labels[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
    return QString::fromLatin1(labels[index]);
}

// Whole numbers beyond int saturate, so that clamping them afterwards gives
// the range's edge as it would for any other too large value.
int saturated(double value)
{
    // std::clamp would let not-a-number through, and converting that to int is undefined.
    if (std::isnan(value))
        return 0;
    return static_cast<int>(std::clamp(value, double(std::numeric_limits<int>::min()),
                                       double(std::numeric_limits<int>::max())));
}

// Takes only numbers stored as integers: 12.0 counts as a real number and gives nothing, so the
// caller keeps its old value.
std::optional<int> integerMember(const Json &json, const char *key)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer())
        return std::nullopt;
    // is_number_integer is true for unsigned numbers too, so they are told apart here. Read as
    // signed, a value above the int64 range would turn negative and end up at the wrong edge.
    if (it->is_number_unsigned())
        return saturated(double(it->get<std::uint64_t>()));
    return saturated(double(it->get<std::int64_t>()));
}

void readInteger(const Json &json, const char *key, int &field)
{
    field = integerMember(json, key).value_or(field);
}

void readBool(const Json &json, const char *key, bool &field)
{
    const auto it = json.find(key);
    if (it != json.end() && it->is_boolean())
        field = it->get<bool>();
}

void readDouble(const Json &json, const char *key, double &field)
{
    const auto it = json.find(key);
    if (it != json.end() && it->is_number())
        field = it->get<double>();
}

// ARGB keeps the low 32 bits whatever the sign or size of the stored number.
void readColor(const Json &json, const char *key, quint32 &field)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number_integer())
        return;
    // Conversion to an unsigned type wraps modulo 2^32, so a stored -1 becomes 0xFFFFFFFF.
    field = it->is_number_unsigned()
        ? static_cast<quint32>(it->get<std::uint64_t>())
        : static_cast<quint32>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
}

// Infinities take the fallback as well, not the nearer edge of the range.
double finiteIn(double value, double low, double high, double fallback)
{
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

// Gaps lie only between bars, hence one gap less than bars: 10 bars of 8 with gaps of 2 are 10 *
// 10 - 2 = 98 wide. Computed in double, so that fields not yet normalized cannot overflow int.
int barsWidth(const SpectrumSettings &s)
{
    return saturated(double(s.bars) * (double(s.barWidth) + s.barGap) - s.barGap);
}

// The channel codec sends integers that fit 32 bits as int32, others as int64.
QVariant codecInteger(qint64 value)
{
    if (value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max())
        return QVariant(static_cast<int>(value));
    return QVariant(static_cast<qlonglong>(value));
}

// Gives nothing for absent text, for text that is no JSON and for JSON nested too deep; callers
// then use their defaults.
std::optional<Json> parsedJson(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    Json json = parseJsonWithin(text->toUtf8());
    if (json.is_discarded())
        return std::nullopt;
    return json;
}

}  // namespace

QString valueName(SpectrumCorner corner)
{
    return cornerName(static_cast<int>(corner));
}

QString valueName(CallsignCorner corner)
{
    return cornerName(static_cast<int>(corner));
}

QString valueName(CallsignSize size)
{
    switch (size) {
    case CallsignSize::small: return QStringLiteral("small");
    case CallsignSize::medium: return QStringLiteral("medium");
    case CallsignSize::large: return QStringLiteral("large");
    case CallsignSize::extraLarge: return QStringLiteral("extraLarge");
    }
    // Reached only by a value that is none of the enumerators; the fallbacks of valueName,
    // fontSize and argb agree on medium and white.
    return QStringLiteral("medium");
}

QString valueName(CallsignColor color)
{
    switch (color) {
    case CallsignColor::white: return QStringLiteral("white");
    case CallsignColor::yellow: return QStringLiteral("yellow");
    case CallsignColor::green: return QStringLiteral("green");
    case CallsignColor::cyan: return QStringLiteral("cyan");
    case CallsignColor::orange: return QStringLiteral("orange");
    case CallsignColor::red: return QStringLiteral("red");
    }
    return QStringLiteral("white");
}

QString label(SpectrumCorner corner)
{
    return cornerLabel(static_cast<int>(corner));
}

QString label(CallsignCorner corner)
{
    return cornerLabel(static_cast<int>(corner));
}

QString label(CallsignSize size)
{
    switch (size) {
    case CallsignSize::small: return QStringLiteral("Small");
    case CallsignSize::medium: return QStringLiteral("Medium");
    case CallsignSize::large: return QStringLiteral("Large");
    case CallsignSize::extraLarge: return QStringLiteral("Extra large");
    }
    return QString();
}

QString label(CallsignColor color)
{
    switch (color) {
    case CallsignColor::white: return QStringLiteral("White");
    case CallsignColor::yellow: return QStringLiteral("Yellow");
    case CallsignColor::green: return QStringLiteral("Green");
    case CallsignColor::cyan: return QStringLiteral("Cyan");
    case CallsignColor::orange: return QStringLiteral("Orange");
    case CallsignColor::red: return QStringLiteral("Red");
    }
    return QString();
}

std::optional<SpectrumCorner> spectrumCornerFromName(const QString &name)
{
    return fromName(kSpectrumCorners, name);
}

std::optional<CallsignCorner> callsignCornerFromName(const QString &name)
{
    return fromName(kCallsignCorners, name);
}

std::optional<CallsignSize> callsignSizeFromName(const QString &name)
{
    return fromName(kCallsignSizes, name);
}

std::optional<CallsignColor> callsignColorFromName(const QString &name)
{
    return fromName(kCallsignColors, name);
}

double fontSize(CallsignSize size)
{
    switch (size) {
    case CallsignSize::small: return 24.0;
    case CallsignSize::medium: return 36.0;
    case CallsignSize::large: return 48.0;
    case CallsignSize::extraLarge: return 64.0;
    }
    return 36.0;
}

quint32 argb(CallsignColor color)
{
    switch (color) {
    case CallsignColor::white: return 0xFFFFFFFF;
    case CallsignColor::yellow: return 0xFFFFEB3B;
    case CallsignColor::green: return 0xFF49DCB1;
    case CallsignColor::cyan: return 0xFF40C4FF;
    case CallsignColor::orange: return 0xFFFF9800;
    case CallsignColor::red: return 0xFFFF5252;
    }
    return 0xFFFFFFFF;
}

SpectrumSettings SpectrumSettings::fromJson(const Json &json)
{
    // Starts from the defaults, and each reader below leaves its field alone when the member is
    // missing or of the wrong type. Ranges are not checked until normalized at the end, since some
    // limits depend on several fields.
    SpectrumSettings s;
    if (!json.is_object())
        return s;
    readBool(json, "enabled", s.enabled);
    s.corner = enumMember(json, "corner", kSpectrumCorners, s.corner);
    readInteger(json, "offsetX", s.offsetX);
    readInteger(json, "offsetY", s.offsetY);
    readInteger(json, "bars", s.bars);
    readInteger(json, "barWidth", s.barWidth);
    readInteger(json, "barGap", s.barGap);
    readInteger(json, "height", s.height);
    readBool(json, "segmented", s.segmented);
    readInteger(json, "segmentHeight", s.segmentHeight);
    readInteger(json, "segmentGap", s.segmentGap);
    readColor(json, "color", s.color);
    readInteger(json, "minHz", s.minHz);
    readInteger(json, "maxHz", s.maxHz);
    readBool(json, "logScale", s.logScale);
    readDouble(json, "sensitivityDb", s.sensitivityDb);
    readDouble(json, "smoothing", s.smoothing);
    readBool(json, "mirror", s.mirror);
    return s.normalized();
}

Json SpectrumSettings::toJson() const
{
    // The keys must be the ones fromJson reads. An ordered object keeps them in the order of
    // insertion, so equal settings give equal text.
    Json json = Json::object();
    json["enabled"] = enabled;
    json["corner"] = valueName(corner).toStdString();
    json["offsetX"] = offsetX;
    json["offsetY"] = offsetY;
    json["bars"] = bars;
    json["barWidth"] = barWidth;
    json["barGap"] = barGap;
    json["height"] = height;
    json["segmented"] = segmented;
    json["segmentHeight"] = segmentHeight;
    json["segmentGap"] = segmentGap;
    json["color"] = color;
    json["minHz"] = minHz;
    json["maxHz"] = maxHz;
    json["logScale"] = logScale;
    json["sensitivityDb"] = sensitivityDb;
    json["smoothing"] = smoothing;
    json["mirror"] = mirror;
    return json;
}

QString SpectrumSettings::encode() const
{
    // The JSON library writes a number that is not finite as null, which fromJson skips, so such a
    // field comes back as its default.
    return QString::fromStdString(toJson().dump());
}

SpectrumSettings SpectrumSettings::decode(const std::optional<QString> &text)
{
    const auto json = parsedJson(text);
    return json ? fromJson(*json) : SpectrumSettings();
}

SpectrumSettings SpectrumSettings::normalized() const
{
    SpectrumSettings s = *this;
    s.offsetX = std::clamp(offsetX, 0, kProgrammeWidth);
    s.offsetY = std::clamp(offsetY, 0, kProgrammeHeight);
    s.bars = std::clamp(bars, 4, 64);
    s.barWidth = std::clamp(barWidth, 1, 40);
    s.barGap = std::clamp(barGap, 0, 20);
    // Checked after bars, barWidth and barGap are clamped, as the width is taken from s. 64 bars
    // of 16 with gaps of 5 need 64 * 21 - 5 = 1339, too wide; without gaps they take 1024.
    if (barsWidth(s) > kProgrammeWidth)
        s.barGap = 0;
    s.height = std::clamp(height, 16, 360);
    s.segmentHeight = std::clamp(segmentHeight, 1, 20);
    s.segmentGap = std::clamp(segmentGap, 1, 10);
    // The upper limit leaves room for the 10 Hz that maxHz must lie above minHz, so the lower
    // bound of the next clamp never passes 20000. With minHz 5000 and maxHz 3000, maxHz becomes
    // 5010.
    s.minHz = std::clamp(minHz, 20, 19990);
    s.maxHz = std::clamp(maxHz, s.minHz + 10, 20000);
    s.sensitivityDb = finiteIn(sensitivityDb, 0, 40, 18.0);
    s.smoothing = finiteIn(smoothing, 0, 0.95, 0.8);
    return s;
}

int SpectrumSettings::segments() const
{
    // When mirrored, the segments are counted for one half only. The last segment needs no gap
    // after it, so one gap is added to the height before dividing: height 100 with segments of 6
    // and gaps of 2 gives 102 / 8 = 12.75, rounded to 13.
    const int h = mirror ? height / 2 : height;
    const double pitch = double(segmentGap) + segmentHeight;
    const double count = (double(h) + segmentGap) / pitch;
    // Fields outside their ranges (before normalizing) must not give nonsense
    // counts; a pitch of zero or a negative count gives one segment.
    if (!(pitch > 0) || !(count >= 1))
        return 1;
    return std::max(1, saturated(roundHalfAway(count)));
}

int SpectrumSettings::renderedHeight() const
{
    if (!segmented)
        return height;
    // The height the whole segments really take, which can differ from the height field: 13
    // segments of 6 with gaps of 2 are 13 * 8 - 2 = 102 for a height of 100. A mirrored spectrum
    // draws this twice.
    const double drawn = double(segments()) * (double(segmentHeight) + segmentGap) - segmentGap;
    return saturated(mirror ? 2 * drawn : drawn);
}

SpectrumSettings SpectrumSettings::copy() const
{
    // Goes through the JSON form, so the copy comes out normalized even if this object is not. A
    // field left out of toJson or fromJson would be lost here.
    return fromJson(toJson());
}

void SpectrumSettings::assign(const SpectrumSettings &other)
{
    *this = other.normalized();
}

QVariantMap spectrumNativeConfig(const SpectrumSettings &settings)
{
    // The fields can be set directly, so they are brought into range here before anything is
    // computed from them.
    const SpectrumSettings s = settings.normalized();
    const bool right = s.corner == SpectrumCorner::topRight || s.corner == SpectrumCorner::bottomRight;
    const bool bottom =
        s.corner == SpectrumCorner::bottomLeft || s.corner == SpectrumCorner::bottomRight;

    // Capping width and height at the picture keeps the upper bounds of the clamps below from
    // going negative. At a right corner, width 300 and offset 20 give x = 1280 - 300 - 20 = 960.
    const int width = std::min(barsWidth(s), kProgrammeWidth);
    const int height = std::min(s.renderedHeight(), kProgrammeHeight);
    // An offset larger than the room left puts the spectrum at the far edge.
    const int x = std::clamp(right ? kProgrammeWidth - width - s.offsetX : s.offsetX, 0,
                             kProgrammeWidth - width);
    const int y = std::clamp(bottom ? kProgrammeHeight - height - s.offsetY : s.offsetY, 0,
                             kProgrammeHeight - height);

    QVariantMap map;
    map.insert(QStringLiteral("bars"), codecInteger(s.bars));
    map.insert(QStringLiteral("barWidth"), codecInteger(s.barWidth));
    map.insert(QStringLiteral("barGap"), codecInteger(s.barGap));
    map.insert(QStringLiteral("width"), codecInteger(width));
    map.insert(QStringLiteral("height"), codecInteger(height));
    map.insert(QStringLiteral("segmented"), s.segmented);
    map.insert(QStringLiteral("segmentHeight"), codecInteger(s.segmentHeight));
    map.insert(QStringLiteral("segmentGap"), codecInteger(s.segmentGap));
    map.insert(QStringLiteral("segments"), codecInteger(s.segments()));
    map.insert(QStringLiteral("mirror"), s.mirror);
    // An opaque colour such as 0xFFFFFFFF is beyond int32 and goes out as a 64-bit integer, so the
    // receiver must accept both widths.
    map.insert(QStringLiteral("color"), codecInteger(s.color));
    map.insert(QStringLiteral("minHz"), double(s.minHz));
    map.insert(QStringLiteral("maxHz"), double(s.maxHz));
    map.insert(QStringLiteral("logScale"), s.logScale);
    map.insert(QStringLiteral("sensitivityDb"), s.sensitivityDb);
    map.insert(QStringLiteral("smoothing"), s.smoothing);
    map.insert(QStringLiteral("dynamicRangeDb"), 60.0);
    map.insert(QStringLiteral("x"), codecInteger(x));
    map.insert(QStringLiteral("y"), codecInteger(y));
    map.insert(QStringLiteral("fps"), codecInteger(30));
    return map;
}

CallsignStyle CallsignStyle::decode(const std::optional<QString> &text)
{
    CallsignStyle style;
    const auto json = parsedJson(text);
    // JSON that is valid but not an object, such as a list, also gives the default style.
    if (!json || !json->is_object())
        return style;
    // No normalizing is needed afterwards, as enumMember returns either a listed value or the
    // default already in the field.
    style.corner = enumMember(*json, "corner", kCallsignCorners, style.corner);
    style.size = enumMember(*json, "size", kCallsignSizes, style.size);
    style.color = enumMember(*json, "color", kCallsignColors, style.color);
    return style;
}

QString CallsignStyle::encode() const
{
    Json json = Json::object();
    json["corner"] = valueName(corner).toStdString();
    json["size"] = valueName(size).toStdString();
    json["color"] = valueName(color).toStdString();
    return QString::fromStdString(json.dump());
}

CallsignStyle CallsignStyle::copy() const
{
    return *this;
}

}  // namespace tolvex
