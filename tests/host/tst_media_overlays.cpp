// The pictures and sounds the host makes itself: the latency stamp, the
// spectrum analyser, the identification's framing and the clicks.

#include "identification_audio.h"
#include "latency_stamp.h"
#include "latency_stamp_code.h"
#include "spectrum.h"

#include <QtTest>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>

using namespace tolvex;

namespace {

// The 19 cells values are the edges of 18 cells, counted from the stamp's own left side. A marker
// of cellWidth stands at each end: 0 to 10 before the first edge, and 194 to 204 after the last,
// which fills the width of 204.
QVariantMap appStamp()
{
    return {{"x", 1076},
            {"y", 89},
            {"width", 204},
            {"height", 17},
            {"cellWidth", 10},
            {"cells", QVariantList{10, 20, 30, 41, 51, 61, 71, 82, 92, 102, 112, 122, 133, 143, 153, 163, 174, 184, 194}}};
}

// As the app's settings send it: flags as Booleans, the rest as numbers.
QVariantMap appSpectrum()
{
    return {{"bars", 32},          {"barWidth", 6},       {"barGap", 2},           {"width", 256},
            {"height", 100},       {"segmented", false},  {"segmentHeight", 3},    {"segmentGap", 1},
            {"segments", 10},      {"mirror", false},     {"logScale", false},     {"color", qint64(0xFF00FF00)},
            {"minHz", 50.0},       {"maxHz", 16000.0},    {"sensitivityDb", 0.0},  {"smoothing", 0.0},
            {"dynamicRangeDb", 60.0}, {"x", 20},          {"y", 600},              {"fps", 30}};
}

// Works on its own copy of the map, so the caller's stays whole. An invalid QVariant, such as {},
// removes the key, which is how the rows for missing settings are made.
QVariantMap changed(QVariantMap map, const QString &key, const QVariant &value)
{
    if (value.isValid())
        map.insert(key, value);
    else
        map.remove(key);
    return map;
}

// Dereferences the result unchecked, so the changed map must be one that fromMap() accepts;
// refused values are tested through fromMap() directly.
SpectrumConfig spectrumWith(const QString &key, const QVariant &value)
{
    return *SpectrumConfig::fromMap(changed(appSpectrum(), key, value));
}

// A ring holding a whole number of periods of a full-scale sine on `bin`.
AudioBlock sine(double bin, int sampleRate = 44100, double amplitude = 1.0)
{
    AudioBlock block;
    block.sampleRate = sampleRate;
    // A whole number of periods keeps the tone on one bin of a transform as long as the ring: bin
    // 4 is four periods. The sample rate only labels the block and does not alter the samples.
    for (int i = 0; i < SpectrumTap::ringSize; ++i)
        block.samples.push_back(float(amplitude * std::sin(2 * std::numbers::pi * bin * i / SpectrumTap::ringSize)));
    return block;
}

}  // namespace

class MediaOverlaysTest : public QObject {
    Q_OBJECT
private slots:
    void stampConfiguration_data();
    void stampConfiguration();
    void stampCellsCarryTheTime();
    void stampCellsOutsideThePictureAreClipped();
    void spectrumConfiguration_data();
    void spectrumConfiguration();
    void spectrumColour_data();
    void spectrumColour();
    void transformMatchesTheDefinition();
    void bandBins_data();
    void bandBins();
    void levelsFollowTheDecibelScale_data();
    void levelsFollowTheDecibelScale();
    void fallingLevelsDecay();
    void barRectangles_data();
    void barRectangles();
    void barsBeyondThePictureAreClipped();
    void identificationFrames_data();
    void identificationFrames();
    void identificationSamples_data();
    void identificationSamples();
    void clickWaves();
};

void MediaOverlaysTest::stampConfiguration_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<bool>("usable");
    QVariantList eighteen = appStamp().value("cells").toList();
    eighteen.removeLast();
    QTest::newRow("the app's") << appStamp() << true;
    QTest::newRow("18 cells") << changed(appStamp(), "cells", eighteen) << false;
    QTest::newRow("no cellWidth") << changed(appStamp(), "cellWidth", {}) << false;
    QTest::newRow("width 0") << changed(appStamp(), "width", 0) << false;
    QTest::newRow("width 1281") << changed(appStamp(), "width", 1281) << false;
    QTest::newRow("x -1") << changed(appStamp(), "x", -1) << false;
    // Fractions are cut off before the range is checked: 1280.9 becomes 1280, the largest x
    // allowed, where rounding would give 1281 and a refusal.
    QTest::newRow("x 1280.9 is 1280") << changed(appStamp(), "x", 1280.9) << true;
    // NaN, infinity and 1e300 have no integer value, and converting them in C++ is undefined, so
    // they must be refused before any cast.
    QTest::newRow("x NaN") << changed(appStamp(), "x", std::nan("")) << false;
    QTest::newRow("x 1e300") << changed(appStamp(), "x", 1e300) << false;
    QTest::newRow("a cell of infinity") << changed(appStamp(), "cells", QVariantList(19, std::numeric_limits<double>::infinity())) << false;
    // QVariant could turn this text into 17, so the type has to be checked and not just whether a
    // conversion works.
    QTest::newRow("height as text") << changed(appStamp(), "height", QString("17")) << false;
}

void MediaOverlaysTest::stampConfiguration()
{
    QFETCH(QVariantMap, map);
    QFETCH(bool, usable);
    QCOMPARE(LatencyStampConfig::fromMap(map).has_value(), usable);
}

void MediaOverlaysTest::stampCellsCarryTheTime()
{
    const LatencyStampConfig config = *LatencyStampConfig::fromMap(appStamp());
    // The expected cells follow from this time: a tenth of it is 1,234,567, which modulo 16,384
    // leaves 5767. The first 14 cells show that in binary, highest bit first, as 01011010000111,
    // lighting 1, 3, 4, 6, 11, 12 and 13. The last four show 1101, lighting 14, 15 and 17.
    const QImage stamp = renderLatencyStamp(config, 12'345'670);
    QCOMPARE(stamp.size(), QSize(204, 17));
    QList<int> lit;
    for (int p = 0; p < 18; ++p) {
        // Samples halfway between two edges, away from any rounding at the borders; cell 0 is read
        // at (10 + 20) / 2 = 15.
        const int middle = int(config.cells[size_t(p)] + config.cells[size_t(p) + 1]) / 2;
        const QColor colour = stamp.pixelColor(middle, 8);
        QVERIFY(colour == Qt::white || colour == Qt::black);
        if (colour == Qt::white)
            lit << p;
    }
    QCOMPARE(lit, (QList<int>{1, 3, 4, 6, 11, 12, 13, 14, 15, 17}));
    QCOMPARE(stamp.pixelColor(0, 0), QColor(0, 255, 255));
    QCOMPARE(stamp.pixelColor(9, 16), QColor(0, 255, 255));
    QCOMPARE(stamp.pixelColor(194, 0), QColor(255, 0, 255));
    QCOMPARE(stamp.pixelColor(203, 16), QColor(255, 0, 255));
    // The 18 cells read as one number are 5767 * 16 + 13 = 92,285; valueOf() drops the low four
    // bits and gives 5767 back.
    QCOMPARE(latency_stamp::valueOf(92'285), 5767);
}

void MediaOverlaysTest::stampCellsOutsideThePictureAreClipped()
{
    QVariantMap map = appStamp();
    QVariantList cells(19, 0);
    // Edges far beyond the int range are still accepted by fromMap(), which limits the stamp's
    // size but not its cells. Drawing therefore has to clip them in a wider type before it makes
    // pixel coordinates.
    cells[0] = -1'000'000'000'000LL;
    for (int i = 1; i < 19; ++i)
        cells[i] = qint64(i) * 1'000'000'000'000LL;
    map["cells"] = cells;
    map["cellWidth"] = 100000;
    const std::optional<LatencyStampConfig> config = LatencyStampConfig::fromMap(map);
    QVERIFY(config);
    const QImage stamp = renderLatencyStamp(*config, 0);
    QCOMPARE(stamp.size(), QSize(204, 17));
}

void MediaOverlaysTest::spectrumConfiguration_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("usable");
    // Most rows sit on a limit or one step past it: 1280 and 720 are allowed for x and y, 721 is
    // not. minHz must stay below maxHz, so 16000 against 16000 fails, and maxHz may reach 22050,
    // half of 44,100, but not pass it. Flags may come as numbers, while numbers may not come as
    // text.
    const QList<std::tuple<const char *, QVariant, bool>> rows{
        {"fps", QVariant(), false},       {"bars", 0, false},          {"bars", 65, false},
        {"barGap", -1, false},            {"barGap", 21, false},       {"width", 1281, false},
        {"segments", 361, false},         {"smoothing", 1.5, false},   {"dynamicRangeDb", 0, false},
        {"minHz", 16000.0, false},        {"maxHz", 22050.5, false},   {"x", -1, false},
        {"y", 721, false},                {"sensitivityDb", std::nan(""), false},
        {"minHz", std::nan(""), false},   {"bars", 1e300, false},      {"barGap", 0, true},
        {"x", 1280, true},                {"y", 720, true},            {"maxHz", 22050, true},
        {"smoothing", 0, true},           {"smoothing", 1, true},      {"mirror", 1.0, true},
        {"segmented", true, true},        {"bars", 12.9, true},        {"bars", QString("12"), false}};
    for (const auto &[key, value, usable] : rows)
        QTest::addRow("%s %s", key, qPrintable(value.toString())) << QString(key) << value << usable;
}

void MediaOverlaysTest::spectrumConfiguration()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(bool, usable);
    QCOMPARE(SpectrumConfig::fromMap(changed(appSpectrum(), key, value)).has_value(), usable);
}

void MediaOverlaysTest::spectrumColour_data()
{
    QTest::addColumn<QVariant>("colour");
    QTest::addColumn<QColor>("drawn");
    QTest::newRow("opaque green") << QVariant(qint64(0xFF00FF00)) << QColor(0, 255, 0, 255);
    QTest::newRow("half green") << QVariant(qint64(0x8000FF00)) << QColor(0, 255, 0, 128);
    // Only the low 32 bits count, read as alpha, red, green, blue: here they are FF00FF00, the
    // same as opaque green.
    QTest::newRow("above 32 bits") << QVariant(qint64(0x7FFF00FF00FF00)) << QColor(0, 255, 0, 255);
    QTest::newRow("as a real") << QVariant(double(0xFF0000FF)) << QColor(0, 0, 255, 255);
}

void MediaOverlaysTest::spectrumColour()
{
    QFETCH(QVariant, colour);
    QFETCH(QColor, drawn);
    SpectrumConfig config = spectrumWith("color", colour);
    SpectrumTap tap(config);
    tap.acceptAudio(sine(4));
    const QImage picture = tap.render();
    QCOMPARE(picture.size(), QSize(256, 100));
    // Bar 0 covers 50 to 548 Hz, where the tone lies.
    QCOMPARE(picture.pixelColor(2, 99), drawn);
    QCOMPARE(picture.pixelColor(7, 99).alpha(), 0);
}

void MediaOverlaysTest::transformMatchesTheDefinition()
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> value(-1, 1);
    // Powers of two only; size 1 is the edge case where the transform leaves its input as it is.
    for (const size_t n : {size_t(1), size_t(2), size_t(8), size_t(64)}) {
        std::vector<double> re(n), im(n);
        for (size_t i = 0; i < n; ++i) {
            re[i] = value(random);
            im[i] = value(random);
        }
        std::vector<std::complex<double>> expected(n);
        for (size_t k = 0; k < n; ++k)
            for (size_t j = 0; j < n; ++j)
                expected[k] += std::complex<double>(re[j], im[j])
                    * std::polar(1.0, -2 * std::numbers::pi * double(j * k) / double(n));
        // Overwrites re and im with the result, so the expected sums have to be made from them
        // first.
        SpectrumTap::fft(re, im);
        for (size_t k = 0; k < n; ++k) {
            QVERIFY2(std::abs(re[k] - expected[k].real()) < 1e-9, qPrintable(QString("n %1 bin %2").arg(n).arg(k)));
            QVERIFY(std::abs(im[k] - expected[k].imag()) < 1e-9);
        }
    }
}

void MediaOverlaysTest::bandBins_data()
{
    QTest::addColumn<bool>("logScale");
    QTest::addColumn<int>("band");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    // Bins lie 44100 / 2048 = 21.53 Hz apart. A linear band is (16000 - 50) / 32 = 498.4 Hz wide,
    // so band 0 ends at 548.4 Hz: 50 / 21.53 = 2.3 rounds up to 3 and 548.4 / 21.53 = 25.5 rounds
    // down to 25.
    QTest::newRow("linear 0") << false << 0 << 3 << 25;
    QTest::newRow("linear 31") << false << 31 << 720 << 743;
    // Each logarithmic band ends at about 1.2 times its start. Band 0 runs from 50 to 59.9 Hz, or
    // bins 2.3 to 2.8, with no whole bin inside; it still gets bin 3, so a narrow band is never
    // empty and may share its bin with the next.
    QTest::newRow("log 0") << true << 0 << 3 << 3;
    QTest::newRow("log 1") << true << 1 << 3 << 3;
    QTest::newRow("log 10") << true << 10 << 15 << 16;
    QTest::newRow("log 31") << true << 31 << 621 << 743;
}

void MediaOverlaysTest::bandBins()
{
    QFETCH(bool, logScale);
    QFETCH(int, band);
    QFETCH(int, first);
    QFETCH(int, last);
    const SpectrumConfig config = spectrumWith("logScale", logScale);
    QCOMPARE(SpectrumTap::bandBins(config, 44100, band), std::make_pair(first, last));
}

void MediaOverlaysTest::levelsFollowTheDecibelScale_data()
{
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<double>("level");
    QTest::newRow("full") << 1.0 << 1.0;
    // An amplitude of 0.0316 is -30 dB, halfway up the 60 dB range, hence 0.5. Silence has no
    // finite decibel value and must still come out as 0.
    QTest::newRow("-30 dB") << 0.0316 << 0.5;
    QTest::newRow("silence") << 0.0 << 0.0;
}

void MediaOverlaysTest::levelsFollowTheDecibelScale()
{
    QFETCH(double, amplitude);
    QFETCH(double, level);
    SpectrumTap tap(spectrumWith("bars", 1));
    tap.acceptAudio(sine(12, 44100, amplitude));
    const std::vector<float> levels = tap.levels();
    QCOMPARE(levels.size(), size_t(1));
    QVERIFY2(std::abs(levels[0] - level) < 0.02, qPrintable(QString::number(levels[0])));
}

void MediaOverlaysTest::fallingLevelsDecay()
{
    SpectrumTap tap(spectrumWith("smoothing", 0.9));
    tap.acceptAudio(sine(4, 44100, 1.0));
    // A rise is taken at once: smoothed like a fall, the first level would be only about 0.1.
    QVERIFY(tap.levels()[0] > 0.99f);
    tap.acceptAudio(sine(4, 44100, 0.0));
    const float first = tap.levels()[0];
    // No audio arrives between these two calls, yet the level drops from 0.9 to 0.81. Each call of
    // levels() moves the decay on one step, so how often it is called sets how fast bars fall.
    const float second = tap.levels()[0];
    QVERIFY(std::abs(first - 0.9f * 1.0f) < 0.01f);
    QVERIFY(std::abs(second - 0.9f * first) < 1e-6f);
}

void MediaOverlaysTest::barRectangles_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<float>("level");
    QTest::addColumn<QList<QRect>>("rects");
    QVariantMap segmented = changed(appSpectrum(), "segmented", true);
    // Half of 100 is 50 rows, standing on the bottom edge; mirrored, the same 50 rows are centred
    // on the middle, from 25 to 75.
    QTest::newRow("plain") << appSpectrum() << 0.5f << QList<QRect>{QRect(0, 50, 6, 50)};
    QTest::newRow("mirrored") << changed(appSpectrum(), "mirror", true) << 0.5f << QList<QRect>{QRect(0, 25, 6, 50)};
    QTest::newRow("empty") << appSpectrum() << 0.0f << QList<QRect>{};
    // Ten segments times 0.44 is 4.4, which rounds to 4, and 0.45 gives 4.5, which rounds up to 5.
    // Segments are listed from the bottom, 3 high and 4 apart: 97, 93, 89, 85.
    QTest::newRow("0.44 lights 4")
        << segmented << 0.44f
        << QList<QRect>{QRect(0, 97, 6, 3), QRect(0, 93, 6, 3), QRect(0, 89, 6, 3), QRect(0, 85, 6, 3)};
    QTest::newRow("0.45 lights 5") << segmented << 0.45f
                                   << QList<QRect>{QRect(0, 97, 6, 3), QRect(0, 93, 6, 3), QRect(0, 89, 6, 3),
                                                   QRect(0, 85, 6, 3), QRect(0, 81, 6, 3)};
    // 0.15 of ten segments is 1.5, so two light on each side of row 50. The upper one of each pair
    // comes first, and the comparison depends on that order.
    QTest::newRow("mirrored segments") << changed(segmented, "mirror", true) << 0.15f
                                       << QList<QRect>{QRect(0, 47, 6, 3), QRect(0, 50, 6, 3), QRect(0, 43, 6, 3),
                                                       QRect(0, 54, 6, 3)};
}

void MediaOverlaysTest::barRectangles()
{
    QFETCH(QVariantMap, map);
    QFETCH(float, level);
    QFETCH(QList<QRect>, rects);
    const std::vector<QRect> made = SpectrumTap::barRects(*SpectrumConfig::fromMap(changed(map, "bars", 1)), {level});
    QCOMPARE(QList<QRect>(made.begin(), made.end()), rects);
}

void MediaOverlaysTest::barsBeyondThePictureAreClipped()
{
    // Each value is allowed alone, but 64 bars at a pitch of 42 need about 2,688 columns and 360
    // segments at a pitch of 21 about 7,560 rows. Only 100 by 10 exist, so drawing has to clip.
    QVariantMap map = appSpectrum();
    map["bars"] = 64;
    map["barWidth"] = 40;
    map["width"] = 100;
    map["height"] = 10;
    map["segmented"] = true;
    map["segments"] = 360;
    map["segmentHeight"] = 20;
    SpectrumTap tap(*SpectrumConfig::fromMap(map));
    tap.acceptAudio(sine(4));
    const QImage picture = tap.render();
    QCOMPARE(picture.size(), QSize(100, 10));
}

void MediaOverlaysTest::identificationFrames_data()
{
    QTest::addColumn<qint64>("samples");
    QTest::addColumn<qint64>("frames");
    // Samples are rounded up to whole blocks of 1024 and two blocks are added: 1 gives 1 + 2 = 3
    // blocks, or 3072, and 44100 gives 44 + 2 = 46, or 47104.
    QTest::newRow("1") << qint64(1) << qint64(3072);
    QTest::newRow("1024") << qint64(1024) << qint64(3072);
    QTest::newRow("44100") << qint64(44100) << qint64(47104);
}

void MediaOverlaysTest::identificationFrames()
{
    QFETCH(qint64, samples);
    QFETCH(qint64, frames);
    QCOMPARE(tolvex::identificationFrames(samples), frames);
}

void MediaOverlaysTest::identificationSamples_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    const auto of = [](std::initializer_list<float> samples) {
        // QByteArray copies the bytes, so the row stays valid after the initializer list is gone.
        return QByteArray(reinterpret_cast<const char *>(samples.begin()), qsizetype(samples.size() * 4));
    };
    QTest::newRow("one sample") << of({0.5f}) << true;
    QTest::newRow("both full scales") << of({-1.0f, 1.0f}) << true;
    QTest::newRow("1.0000001") << of({1.0000001f}) << false;
    QTest::newRow("NaN") << of({std::nanf("")}) << false;
    QTest::newRow("infinity") << of({std::numeric_limits<float>::infinity()}) << false;
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("6 bytes") << QByteArray(6, '\0') << false;
    // The limit is 120 * 44100 samples of 4 bytes = 21,168,000 bytes, itself included; the next
    // row is one sample longer.
    QTest::newRow("120 s") << QByteArray(21'168'000, '\0') << true;
    QTest::newRow("120 s and one") << QByteArray(21'168'004, '\0') << false;
}

void MediaOverlaysTest::identificationSamples()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QCOMPARE(tolvex::identificationSamples(bytes).has_value(), accepted);
}

void MediaOverlaysTest::clickWaves()
{
    const QByteArray on = clickWave(true);
    const QByteArray off = clickWave(false);
    // 44 bytes of header and 3,969 samples of two bytes each. Both clicks have the same length, so
    // one header fits both.
    QCOMPARE(on.size(), 7982);
    QCOMPARE(off.size(), 7982);
    // The length is given because the literal holds zero bytes, at the first of which a plain C
    // string would end.
    const QByteArray header = QByteArray("RIFF\x26\x1F\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xAC\0\0\x88\x58\x01\0\x02\0\x10\0data\x02\x1F\0\0", 44);
    QCOMPARE(on.left(44), header);
    QCOMPARE(off.left(44), header);
    const auto samples = [](const QByteArray &wave) {
        QList<int> values;
        for (qsizetype at = 44; at < wave.size(); at += 2)
            values << qint16(quint8(wave[at]) | quint8(wave[at + 1]) << 8);
        return values;
    };
    const QList<int> onSamples = samples(on);
    const QList<int> offSamples = samples(off);
    QCOMPARE(onSamples.mid(0, 8), (QList<int>{0, 13, 54, 119, 203, 300, 403, 504}));
    QCOMPARE(offSamples.mid(0, 8), (QList<int>{0, 9, 36, 82, 143, 218, 305, 400}));
    for (const QList<int> &values : {onSamples, offSamples}) {
        QCOMPARE(*std::max_element(values.begin(), values.end()), 16382);
        QCOMPARE(*std::min_element(values.begin(), values.end()), -16382);
    }
}

QTEST_GUILESS_MAIN(MediaOverlaysTest)
#include "tst_media_overlays.moc"
