#pragma once

#include <QString>

namespace tolvex {

// The station's one set of rules for writing numbers as text. None of them
// depends on the locale, and none writes "-0".

// Shortest digits that read back as the same double, laid out as ECMAScript's
// Number::toString: plain notation for magnitudes in [1e-6, 1e21), otherwise
// "d.ddde+N" ("1e-7", "2.5e+21"). Not-a-number and infinities read "NaN",
// "Infinity" and "-Infinity".
QString shortestText(double value);

// shortestText with ".0" appended to a plain result without a point: the form
// of real numbers in reports and texts ("3.0", "1255.0", "12.25", "1e-7").
QString realText(double value);

// A whole number without decimals, anything else in its shortest form
// ("40", "12.5"): the settings dialog's MHz text, also used by command lines.
QString mhzText(double value);

// Exactly `decimals` decimals, the exact binary value rounded half away from
// zero ("0.125" to two places is "0.13", "2.5" to none is "3").
QString fixedText(double value, int decimals);

// Rounds the exact value half away from zero to a whole number.
double roundHalfAway(double value);

}  // namespace tolvex
