/*
 * Checks Morse code at three levels: the tone and silence units from morseTiming(), the samples
 * from morsePcm(), and the start times from morseCharacterOffsets(). Timing is compared as compact
 * text made by written(), while elementLengths() turns the same units into sample counts so that
 * the tone test can walk the PCM element by element. The remaining tests cover characters without
 * a code, the speed range of each function, and which of two errors is reported first.
 */
#include "foundation/errors.h"
#include "foundation/morse.h"

#include <QTest>

#include <cmath>
#include <numbers>

using namespace tolvex;

namespace {

// Elements written compactly: "+3" a tone of three units, "-1" a silence.
QString written(const std::vector<MorseElement> &elements)
{
    // Joining with blanks puts a separator only between elements, so an empty list gives an empty
    // string, as the last timing row expects.
    QStringList parts;
    for (const MorseElement &element : elements)
        parts << (element.keyDown ? QStringLiteral("+") : QStringLiteral("-"))
                     + QString::number(element.units);
    return parts.join(QLatin1Char(' '));
}

// Sample lengths of the elements at `wpm`, as morsePcm lays them out.
std::vector<std::size_t> elementLengths(const std::vector<MorseElement> &elements, int wpm)
{
    // A unit lasts 1.2 s / wpm, which is 52,920 / wpm samples at 44,100 Hz. Each element is
    // rounded by itself; rounding running totals instead would let the offsets drift from those in
    // morsePcm().
    std::vector<std::size_t> lengths;
    for (const MorseElement &element : elements)
        lengths.push_back(static_cast<std::size_t>(std::round(element.units * 52920.0 / wpm)));
    return lengths;
}

}  // namespace

class TestMorse : public QObject {
    Q_OBJECT

private slots:
    void timing_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<bool>("signOff");
        QTest::addColumn<QString>("elements");

        // The sign-off adds a gap of three units, a tone of three and a silence of 21 after the
        // last character.
        QTest::newRow("E with sign-off") << "E" << true << "+1 -3 +3 -21";
        QTest::newRow("lower case and blanks") << "  e " << true << "+1 -3 +3 -21";
        QTest::newRow("A without sign-off") << "A" << false << "+1 -1 +3";
        QTest::newRow("characters apart by 3") << "ET" << false << "+1 -3 +3";
        // A run of blanks and tabs counts as one word gap of seven units, which replaces the
        // character gap of three.
        QTest::newRow("words apart by 7") << "E \t  T" << false << "+1 -7 +3";
        QTest::newRow("portable suffix") << "K1/P" << false
                                         << "+3 -1 +1 -1 +3 -3 "
                                            "+1 -1 +3 -1 +3 -1 +3 -1 +3 -3 "
                                            "+3 -1 +1 -1 +1 -1 +3 -1 +1 -3 "
                                            "+1 -1 +3 -1 +3 -1 +1";
        QTest::newRow("punctuation") << ".,?" << false
                                     << "+1 -1 +3 -1 +1 -1 +3 -1 +1 -1 +3 -3 "
                                        "+3 -1 +3 -1 +1 -1 +1 -1 +3 -1 +3 -3 "
                                        "+1 -1 +1 -1 +3 -1 +3 -1 +1 -1 +1";
        // Blanks alone leave no character to send, so even with the sign-off asked for there are
        // no elements.
        QTest::newRow("empty has no sign-off") << "   " << true << "";
    }

    void timing()
    {
        QFETCH(QString, callsign);
        QFETCH(bool, signOff);
        QFETCH(QString, elements);
        QCOMPARE(written(morseTiming(callsign, signOff)), elements);
    }

    void unsupportedCharacter_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<QString>("message");

        QTest::newRow("dash for a slash") << "DL1ABC-P" << "Unsupported Morse character: -";
        // The callsign is put in upper case before the lookup, so the message shows a letter that
        // was not typed.
        QTest::newRow("lower-case letter shown in upper case")
            << "dl1abç" << "Unsupported Morse character: Ç";
        // This character takes two UTF-16 units in a QString. The message has to carry the pair
        // whole, not one half of it.
        QTest::newRow("outside the basic plane") << "K1\U0001F4E1" << "Unsupported Morse character: \U0001F4E1";
    }

    void unsupportedCharacter()
    {
        QFETCH(QString, callsign);
        QFETCH(QString, message);
        // The sign-off must not change which characters are refused or what the message says.
        for (bool signOff : {true, false}) {
            try {
                morseTiming(callsign, signOff);
                QFAIL("no error");
            } catch (const FormatError &error) {
                QCOMPARE(error.message(), message);
            }
        }
    }

    // The counts include the sign-off: E is 1 + 3 + 3 + 21 = 28 units. Rounding per element shows
    // at 48 wpm, where 28 units of 1102.5 samples would be 30,870 in one go but come to 30,872 in
    // four parts.
    void sampleCount_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<int>("wpm");
        QTest::addColumn<int>("samples");

        // 2116.8 samples a unit: 2117 + 6350 + 6350 + 44,453.
        QTest::newRow("E at 25") << "E" << 25 << 59'270;
        // 1102.5 samples a unit, halves rounded up: 1103 + 3308 + 3308 + 23,153.
        QTest::newRow("E at 48") << "E" << 48 << 30'872;
        // 2646 samples a unit: 2646 + 7938 + 7938 + 55,566.
        QTest::newRow("E at 20") << "E" << 20 << 74'088;
        QTest::newRow("slowest") << "E" << 5 << 296'352;
        QTest::newRow("fastest") << "E" << 50 << 29'634;
        QTest::newRow("empty") << "" << 20 << 0;
    }

    void sampleCount()
    {
        QFETCH(QString, callsign);
        QFETCH(int, wpm);
        QFETCH(int, samples);
        QCOMPARE(morsePcm(callsign, wpm).size(), std::size_t(samples));
    }

    void toneElementsRampAndRestartTheirPhase()
    {
        const int wpm = 20;
        // Both calls rely on their default for the sign-off. The defaults have to agree, or the
        // walk below would not end at the size of the PCM.
        const auto elements = morseTiming(QStringLiteral("TE"));
        const auto lengths = elementLengths(elements, wpm);
        const std::vector<float> pcm = morsePcm(QStringLiteral("TE"), wpm);

        // The expected wave at sample j of an element: 700 Hz at half of full scale, with j
        // counted from the start of that element and not of the whole signal.
        const auto tone = [](std::size_t j) {
            return 0.5 * std::sin(j * 2 * std::numbers::pi * 700 / 44'100);
        };
        std::size_t offset = 0;
        for (std::size_t e = 0; e < elements.size(); ++e) {
            const std::size_t n = lengths[e];
            if (elements[e].keyDown) {
                // QCOMPARE compares floats by relative difference, so against 0.0f only an exact
                // zero passes. Each tone therefore starts and ends in silence, which avoids
                // clicks.
                QCOMPARE(pcm[offset], 0.0f);
                QCOMPARE(pcm[offset + n - 1], 0.0f);
                // Ramping in: a tenth of the way at 22 samples.
                QVERIFY(std::fabs(pcm[offset + 22] - tone(22) * 22 / 221) < 1e-6);
                // Full level mid-element, with the tone started afresh.
                QVERIFY(std::fabs(pcm[offset + 1000] - tone(1000)) < 1e-6);
            } else {
                for (std::size_t j = 0; j < n; ++j)
                    QCOMPARE(pcm[offset + j], 0.0f);
            }
            offset += n;
        }
        // No samples may be left over after the last element.
        QCOMPARE(offset, pcm.size());
        for (float sample : pcm)
            QVERIFY(std::fabs(sample) <= 0.5f);
    }

    void speedLimits_data()
    {
        QTest::addColumn<int>("wpm");
        QTest::addColumn<bool>("pcmAccepts");
        QTest::addColumn<bool>("offsetsAccept");

        // The PCM takes 5 to 50 wpm and the offsets only 10 to 40, so each limit is tested with
        // its nearest neighbour outside.
        QTest::newRow("4") << 4 << false << false;
        QTest::newRow("5") << 5 << true << false;
        QTest::newRow("9") << 9 << true << false;
        QTest::newRow("10") << 10 << true << true;
        QTest::newRow("40") << 40 << true << true;
        QTest::newRow("41") << 41 << true << false;
        QTest::newRow("50") << 50 << true << false;
        QTest::newRow("51") << 51 << false << false;
    }

    void speedLimits()
    {
        QFETCH(int, wpm);
        QFETCH(bool, pcmAccepts);
        QFETCH(bool, offsetsAccept);
        const auto accepts = [](auto call) {
            try {
                call();
                return true;
            } catch (const ArgumentError &error) {
                // Only an error that names wpm counts as a refused speed. An ArgumentError about
                // another argument is taken as the speed being accepted.
                return error.argumentName() == QStringLiteral("wpm") ? false : true;
            }
        };
        QCOMPARE(accepts([&] { morsePcm(QStringLiteral("K1"), wpm); }), pcmAccepts);
        QCOMPARE(accepts([&] { morseCharacterOffsets(QStringLiteral("K1"), wpm); }), offsetsAccept);
    }

    void speedIsCheckedBeforeTheCallsign()
    {
        // This input is wrong in both ways, and the speed error must win. The second call keeps
        // the callsign and mends the speed, so the character error comes through.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, morsePcm(QStringLiteral("K-1"), 60));
        QVERIFY_THROWS_EXCEPTION(FormatError, morsePcm(QStringLiteral("K-1"), 20));
    }

    void characterOffsets_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<int>("wpm");
        QTest::addColumn<QList<qint64>>("micros");

        // A is 5 units, plus the 3-unit gap: 8 units of 60 ms at 20 wpm.
        QTest::newRow("AB at 20") << "AB" << 20 << QList<qint64>{0, 480'000};
        // K 9 units, 1 17 units; 12 and 32 units.
        QTest::newRow("K1A at 20") << "K1A" << 20 << QList<qint64>{0, 720'000, 1'920'000};
        // 8 units of 34,285.714 us round to the nearest microsecond.
        QTest::newRow("AB at 35") << "AB" << 35 << QList<qint64>{0, 274'286};
        QTest::newRow("lower case") << "ab" << 40 << QList<qint64>{0, 240'000};
        QTest::newRow("one letter") << "E" << 10 << QList<qint64>{0};
        QTest::newRow("empty") << "" << 10 << QList<qint64>{};
    }

    void characterOffsets()
    {
        QFETCH(QString, callsign);
        QFETCH(int, wpm);
        QFETCH(QList<qint64>, micros);
        QList<qint64> offsets;
        // The offsets are durations; count() gives their plain number of microseconds, so they can
        // be compared as a list.
        for (auto offset : morseCharacterOffsets(callsign, wpm))
            offsets << offset.count();
        QCOMPARE(offsets, micros);
    }
};

QTEST_GUILESS_MAIN(TestMorse)
#include "tst_morse.moc"
