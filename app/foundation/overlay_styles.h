#pragma once

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>

namespace tolvex {

// Where an overlay sits on the 1280 by 720 programme. The spectrum and the
// callsign have their own enumerations so that either can grow alone.
enum class SpectrumCorner { topLeft, topRight, bottomLeft, bottomRight };
enum class CallsignCorner { topLeft, topRight, bottomLeft, bottomRight };
enum class CallsignSize { small, medium, large, extraLarge };
enum class CallsignColor { white, yellow, green, cyan, orange, red };

inline constexpr std::array<SpectrumCorner, 4> kSpectrumCorners{
    SpectrumCorner::topLeft, SpectrumCorner::topRight, SpectrumCorner::bottomLeft,
    SpectrumCorner::bottomRight};
inline constexpr std::array<CallsignCorner, 4> kCallsignCorners{
    CallsignCorner::topLeft, CallsignCorner::topRight, CallsignCorner::bottomLeft,
    CallsignCorner::bottomRight};
inline constexpr std::array<CallsignSize, 4> kCallsignSizes{
    CallsignSize::small, CallsignSize::medium, CallsignSize::large, CallsignSize::extraLarge};
inline constexpr std::array<CallsignColor, 6> kCallsignColors{
    CallsignColor::white, CallsignColor::yellow, CallsignColor::green,
    CallsignColor::cyan,  CallsignColor::orange, CallsignColor::red};

// Stored names ("bottomRight") and the settings dialog's labels ("Bottom right").
QString valueName(SpectrumCorner corner);
QString valueName(CallsignCorner corner);
QString valueName(CallsignSize size);
QString valueName(CallsignColor color);
QString label(SpectrumCorner corner);
QString label(CallsignCorner corner);
QString label(CallsignSize size);
QString label(CallsignColor color);
std::optional<SpectrumCorner> spectrumCornerFromName(const QString &name);
std::optional<CallsignCorner> callsignCornerFromName(const QString &name);
std::optional<CallsignSize> callsignSizeFromName(const QString &name);
std::optional<CallsignColor> callsignColorFromName(const QString &name);

// Font size in pixels on the 1280 by 720 overlay.
double fontSize(CallsignSize size);
// 0xAARRGGBB.
quint32 argb(CallsignColor color);

// The spectrum display of the programme's audio. Edited in place by the
// settings dialog, so fields may leave their ranges until `normalized`.
struct SpectrumSettings {
    bool enabled = false;
    SpectrumCorner corner = SpectrumCorner::topLeft;
    int offsetX = 48;  // pixels from the chosen side
    int offsetY = 48;  // pixels from the chosen top or bottom
    int bars = 24;
    int barWidth = 10;
    int barGap = 3;
    int height = 80;
    bool segmented = true;
    int segmentHeight = 4;
    int segmentGap = 2;
    quint32 color = 0xFFFFFFFF;  // ARGB
    int minHz = 50;
    int maxHz = 8000;
    bool logScale = true;
    double sensitivityDb = 18.0;
    double smoothing = 0.8;
    bool mirror = false;

    // Any decoded JSON value; a member of the wrong type keeps its default
    // and the result is normalized.
    static SpectrumSettings fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;
    QString encode() const;
    // The stored text; none or text that is not JSON gives the defaults.
    static SpectrumSettings decode(const std::optional<QString> &text);

    SpectrumSettings normalized() const;
    // Segments of a full bar, and the height the bars take when drawn.
    int segments() const;
    int renderedHeight() const;
    SpectrumSettings copy() const;
    void assign(const SpectrumSettings &other);

    bool operator==(const SpectrumSettings &) const = default;
};

// The host's spectrum configuration for a transmission, from the normalized
// settings: sizes, position on the programme and drawing parameters. Integers
// travel as the channel codec's int32, or int64 when they do not fit.
QVariantMap spectrumNativeConfig(const SpectrumSettings &settings);

// Corner, size and colour of the callsign text on the overlay.
struct CallsignStyle {
    CallsignCorner corner = CallsignCorner::bottomLeft;
    CallsignSize size = CallsignSize::medium;
    CallsignColor color = CallsignColor::white;

    // None, text that is not JSON or not an object gives the defaults; an
    // unknown name keeps that member's default.
    static CallsignStyle decode(const std::optional<QString> &text);
    QString encode() const;
    CallsignStyle copy() const;

    bool operator==(const CallsignStyle &) const = default;
};

}  // namespace tolvex
