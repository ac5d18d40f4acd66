#pragma once

#include <QString>

#include <chrono>
#include <vector>

namespace tolvex {

// The station's Morse identification: element timing of a callsign, the
// tone as samples, and when each letter starts for the progress display.

// One stretch of tone or silence, in Morse units (one unit is a dot).
struct MorseElement {
    bool keyDown = false;
    int units = 0;

    friend bool operator==(const MorseElement &, const MorseElement &) = default;
};

// Sample rate of the identification tone: mono 32-bit float.
inline constexpr int morseSampleRate = 44'100;

// The elements of `callsign` (trimmed, upper-cased, words split at runs of
// white space), followed by the sign-off when `signOff` is set. An empty
// callsign gives no elements at all. Throws FormatError
// "Unsupported Morse character: X" for a character Morse cannot send.
std::vector<MorseElement> morseTiming(const QString &callsign, bool signOff = true);

// The identification tone of `callsign` with its sign-off at `wpm` words per
// minute: a 700 Hz tone at half scale with 5 ms ramps. Throws ArgumentError
// ("wpm") for a speed outside 5 to 50, else the errors of morseTiming.
std::vector<float> morsePcm(const QString &callsign, int wpm);

// For each character of `callsign`, when it begins from the start of the
// identification; the first is always zero. Throws ArgumentError ("wpm")
// for a speed outside 10 to 40, else the errors of morseTiming.
std::vector<std::chrono::microseconds> morseCharacterOffsets(const QString &callsign, int wpm);

}  // namespace tolvex
