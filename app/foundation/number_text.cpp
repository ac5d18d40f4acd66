/*
 * Writes doubles as text and rounds them, without consulting the locale. shortestText splits a
 * number into its shortest digits and an exponent and lays them out by size; realText and mhzText
 * build on it. fixedText works instead on the exact decimal expansion and rounds it digit by digit
 * as text.
 */
#include "number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace tolvex {

namespace {

QString nonFinite(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");
}

// Shortest round-trip digits and the decimal exponent of the first digit.
struct Digits {
    std::string digits;
    int exponent = 0;
};

// Takes the scientific form apart: 1255 is written "1.255e+03" and gives the digits "1255" and the
// exponent 3. Expects a finite value without a sign.
Digits shortestDigits(double magnitude)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude,
                                      std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const auto e = text.find('e');
    Digits out;
    for (std::size_t i = 0; i < e; ++i) {
        if (text[i] != '.')
            out.digits.push_back(text[i]);
    }
    out.exponent = std::stoi(text.substr(e + 1));
    return out;
}

}  // namespace

QString shortestText(double value)
{
    if (!std::isfinite(value))
        return nonFinite(value);
    if (value == 0)
        return QStringLiteral("0");

    const bool negative = value < 0;
    const Digits d = shortestDigits(std::fabs(value));
    const int k = static_cast<int>(d.digits.size());
    // For 12.25 k is 4 and n is 2, so the point falls inside the digits. For 0.00125 n is -2,
    // which puts two zeros between "0." and "125".
    const int n = d.exponent + 1;  // position of the decimal point
    std::string out = negative ? "-" : "";

    if (k <= n && n <= 21) {
        out += d.digits + std::string(n - k, '0');
    } else if (0 < n && n <= 21) {
        out += d.digits.substr(0, n) + "." + d.digits.substr(n);
    } else if (-6 < n && n <= 0) {
        out += "0." + std::string(-n, '0') + d.digits;
    } else {
        out += d.digits.substr(0, 1);
        if (k > 1)
            out += "." + d.digits.substr(1);
        out += n - 1 >= 0 ? "e+" : "e-";
        out += std::to_string(std::abs(n - 1));
    }
    return QString::fromStdString(out);
}

QString realText(double value)
{
    QString text = shortestText(value);
    if (std::isfinite(value) && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString mhzText(double value)
{
    return shortestText(value);
}

QString fixedText(double value, int decimals)
{
    if (!std::isfinite(value))
        return nonFinite(value);
    decimals = std::clamp(decimals, 0, 100);

    // The exact decimal expansion of a double ends within 1074 places, so
    // these digits decide a tie exactly, unlike printf's half-to-even.
    static constexpr int exactPlaces = 1100;
    // The largest double has 309 digits before the point; with the point and 1100 places that fits
    // into these 1500 characters.
    std::string buffer(exactPlaces + 400, '\0');
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                      std::fabs(value), std::chars_format::fixed, exactPlaces);
    std::string exact(buffer.data(), result.ptr);

    const auto point = exact.find('.');
    std::string whole = exact.substr(0, point);
    std::string fraction = exact.substr(point + 1);
    // As the digits are exact, the first one dropped settles the rounding alone, ties included.
    const bool roundUp = fraction[decimals] >= '5';
    std::string kept = whole + fraction.substr(0, decimals);

    // Carries through trailing nines: 9.996 to two places keeps "999", which becomes "1000" and
    // reads "10.00".
    if (roundUp) {
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0 && kept[i] == '9') {
            kept[i] = '0';
            --i;
        }
        if (i < 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[i];
    }

    // Counted from the end, because a carry may have added a digit in front.
    const std::size_t wholeLength = kept.size() - decimals;
    std::string out = kept.substr(0, wholeLength);
    if (decimals > 0)
        out += "." + kept.substr(wholeLength);

    // A small negative number that rounds to zero loses its sign: -0.001 to two places is "0.00".
    const bool allZero = kept.find_first_not_of('0') == std::string::npos;
    if (value < 0 && !allZero)
        out.insert(out.begin(), '-');
    return QString::fromStdString(out);
}

double roundHalfAway(double value)
{
    // std::round rounds half away from zero on the exact value; only the
    // sign of a zero result is normalised.
    const double rounded = std::round(value);
    return rounded == 0 ? 0.0 : rounded;
}

}  // namespace tolvex
