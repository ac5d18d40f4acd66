/*
 * Turns a callsign into Morse timing and then into sound or letter positions. morseTiming is the
 * shared base: it splits the text into words and characters and lists tone and silence lengths in
 * units, where one unit is a dot. morsePcm scales those units to samples at the wanted speed and
 * fills the tone stretches with a sine wave. morseCharacterOffsets times growing prefixes of the
 * callsign and scales their sums to microseconds. The speed enters only in the last two, so the
 * element list is the same at 5 and at 50 words per minute.
 */
#include "morse.h"

#include "errors.h"
#include "number_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvex {

namespace {

// International Morse code (ITU-R M.1677-1) for what a callsign may hold.
const char *morseCode(char32_t c)
{
    switch (c) {
    case U'A': return ".-";
    case U'B': return "-...";
    case U'C': return "-.-.";
    case U'D': return "-..";
    case U'E': return ".";
    case U'F': return "..-.";
    case U'G': return "--.";
    case U'H': return "....";
    case U'I': return "..";
    case U'J': return ".---";
    case U'K': return "-.-";
    case U'L': return ".-..";
    case U'M': return "--";
    case U'N': return "-.";
    case U'O': return "---";
    case U'P': return ".--.";
    case U'Q': return "--.-";
    case U'R': return ".-.";
    case U'S': return "...";
    case U'T': return "-";
    case U'U': return "..-";
    case U'V': return "...-";
    case U'W': return ".--";
    case U'X': return "-..-";
    case U'Y': return "-.--";
    case U'Z': return "--..";
    case U'0': return "-----";
    case U'1': return ".----";
    case U'2': return "..---";
    case U'3': return "...--";
    case U'4': return "....-";
    case U'5': return ".....";
    case U'6': return "-....";
    case U'7': return "--...";
    case U'8': return "---..";
    case U'9': return "----.";
    case U'/': return "-..-.";
    case U'.': return ".-.-.-";
    case U',': return "--..--";
    case U'?': return "..--..";
    default: return nullptr;
    }
}

// Each gap is the whole silence between two marks, not an addition to a shorter one: between words
// there is one element of 7 units, with no character gap of 3 beside it.
constexpr int symbolGap = 1;
constexpr int characterGap = 3;
constexpr int wordGap = 7;
constexpr int dotUnits = 1;
constexpr int dashUnits = 3;

// PARIS timing: a unit lasts 1.2 s divided by the speed.
constexpr double samplesPerUnitAtOneWpm = 1.2 * morseSampleRate;  // 52,920
constexpr double microsPerUnitAtOneWpm = 1'200'000;

constexpr double toneHz = 700;
constexpr double toneAmplitude = 0.5;
// 5 ms at 44,100 Hz is 220.5 samples, rounded up.
constexpr int rampSamples = 221;

// Writes the gaps inside the character only, none before or after it, so the caller must add the
// gap that separates it from its neighbour. 'A' (".-") gives tone 1, silence 1, tone 3.
void appendCharacter(std::vector<MorseElement> &elements, char32_t character)
{
    const char *code = morseCode(character);
    if (!code) {
        throw FormatError(QStringLiteral("Unsupported Morse character: ")
                          + QString::fromUcs4(&character, 1));
    }
    for (const char *symbol = code; *symbol; ++symbol) {
        if (symbol != code)
            elements.push_back({false, symbolGap});
        elements.push_back({true, *symbol == '-' ? dashUnits : dotUnits});
    }
}

int totalUnits(const std::vector<MorseElement> &elements)
{
    int units = 0;
    for (const MorseElement &element : elements)
        units += element.units;
    return units;
}

}  // namespace

std::vector<MorseElement> morseTiming(const QString &callsign, bool signOff)
{
    const QString text = callsign.trimmed().toUpper();
    std::vector<MorseElement> elements;
    if (text.isEmpty())
        return elements;

    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    const QStringList words = text.split(whiteSpace, Qt::SkipEmptyParts);
    for (qsizetype w = 0; w < words.size(); ++w) {
        if (w > 0)
            elements.push_back({false, wordGap});
        // Split by code points, so that a character outside the basic plane stays in one piece and
        // the error message can show it whole.
        const QList<uint> characters = words[w].toUcs4();
        for (qsizetype c = 0; c < characters.size(); ++c) {
            if (c > 0)
                elements.push_back({false, characterGap});
            appendCharacter(elements, characters[c]);
        }
    }
    if (signOff) {
        // A pause, one dash-long tone, and the silence that closes the identification.
        elements.push_back({false, 3});
        elements.push_back({true, 3});
        elements.push_back({false, 21});
    }
    return elements;
}

std::vector<float> morsePcm(const QString &callsign, int wpm)
{
    if (wpm < 5 || wpm > 50)
        throw ArgumentError(QStringLiteral("wpm"), QStringLiteral("wpm must be between 5 and 50."));
    const std::vector<MorseElement> elements = morseTiming(callsign);

    // At 20 words per minute a unit is 52,920 / 20 = 2,646 samples, and a dash 7,938.
    const double samplesPerUnit = samplesPerUnitAtOneWpm / wpm;
    std::vector<std::size_t> lengths;
    lengths.reserve(elements.size());
    std::size_t total = 0;
    for (const MorseElement &element : elements) {
        // The buffer size is the sum of the same rounded lengths that the loop below steps
        // through, so the offsets end exactly at the end of the buffer.
        lengths.push_back(static_cast<std::size_t>(roundHalfAway(element.units * samplesPerUnit)));
        total += lengths.back();
    }

    std::vector<float> samples(total, 0.0f);
    const double step = 2 * std::numbers::pi * toneHz / morseSampleRate;
    std::size_t offset = 0;
    for (std::size_t e = 0; e < elements.size(); ++e) {
        const std::size_t n = lengths[e];
        if (elements[e].keyDown) {
            // Each element starts the tone at phase 0 and fades in and out,
            // so keying makes no clicks.
            for (std::size_t j = 0; j < n; ++j) {
                // Distance to the nearer end of the element, zero at its first and last sample.
                // Even the shortest dot, 1,058 samples at 50 words per minute, outlasts both ramps
                // (442 samples) and reaches full amplitude.
                const double edge = static_cast<double>(std::min(j, n - 1 - j));
                const double envelope = std::min(edge / rampSamples, 1.0);
                samples[offset + j] =
                    static_cast<float>(envelope * toneAmplitude * std::sin(j * step));
            }
        }
        offset += n;
    }
    return samples;
}

std::vector<std::chrono::microseconds> morseCharacterOffsets(const QString &callsign, int wpm)
{
    if (wpm < 10 || wpm > 40)
        throw ArgumentError(QStringLiteral("wpm"), QStringLiteral("wpm must be between 10 and 40."));

    std::vector<std::chrono::microseconds> offsets;
    offsets.reserve(callsign.size());
    for (qsizetype i = 0; i < callsign.size(); ++i) {
        // Timed without the sign-off, whose 27 units would otherwise count in every prefix. The
        // prefix ends without a trailing gap, so the character gap is added below. For "ET" at 20
        // words per minute, T starts after 1 + 3 = 4 units of 60,000 µs, at 240,000 µs.
        int units = totalUnits(morseTiming(callsign.left(i), false));
        if (i > 0)
            units += characterGap;
        offsets.emplace_back(
            static_cast<qint64>(roundHalfAway(units * microsPerUnitAtOneWpm / wpm)));
    }
    return offsets;
}

}  // namespace tolvex
