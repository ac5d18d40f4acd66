// The Morse identification as a listener of the repeater hears it: the
// station's push-to-talk and publisher client drive the real engine and
// mixer (synthetic camera, a live 1 kHz microphone) to a local nginx-rtmp,
// the station sends its callsign at the end of the transmission, and what
// nginx recorded is decoded and every tone and gap of it measured.

#include "ptt_station.h"

#include "foundation/morse.h"
#include "task_outcome.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

constexpr int rate = 44100;
constexpr int wpm = 20;
const QString callsign = QStringLiteral("N0CALL");

// The recording's sound as mono float samples at 44,100 Hz.
std::vector<float> decodedSound(const QString &recording)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-v", "error", "-i", recording, "-vn", "-ac", "1", "-ar", QString::number(rate), "-f",
                            "f32le", "-"});
    if (!QTest::qWaitFor([&] { return ffmpeg.state() == QProcess::NotRunning; }, 60000))
        return {};
    const QByteArray bytes = ffmpeg.readAllStandardOutput();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

// Whether the identification's 700 Hz tone sounds, one answer a millisecond:
// its amplitude in a Hann window of 8 ms around each point, against half of
// the tone's own (the microphone's 1 kHz tone barely reaches the band).
std::vector<bool> keyedMilliseconds(const std::vector<float> &samples)
{
    constexpr int window = rate * 8 / 1000;
    constexpr int hop = rate / 1000;
    std::vector<double> shape(window);
    for (int i = 0; i < window; ++i)
        shape[size_t(i)] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (window - 1));
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * 700.0 / rate);
    std::vector<bool> keyed;
    for (size_t centre = window / 2; centre + window / 2 < samples.size(); centre += hop) {
        double previous = 0;
        double beforeThat = 0;
        for (int i = 0; i < window; ++i) {
            const double next = samples[centre - window / 2 + size_t(i)] * shape[size_t(i)] + coefficient * previous
                - beforeThat;
            beforeThat = previous;
            previous = next;
        }
        const double power = previous * previous + beforeThat * beforeThat - coefficient * previous * beforeThat;
        const double amplitude = 4 * std::sqrt(power) / window;
        keyed.push_back(amplitude > 0.25);
    }
    return keyed;
}

// The lengths in milliseconds of the keyed and unkeyed stretches from the
// first tone to the last, alternating, beginning with a tone.
QList<int> stretches(const std::vector<bool> &keyed)
{
    const auto first = std::find(keyed.begin(), keyed.end(), true);
    const auto last = std::find(keyed.rbegin(), keyed.rend(), true).base();
    QList<int> lengths;
    for (auto at = first; at < last;) {
        const auto end = std::find(at, last, !*at);
        lengths << int(end - at);
        at = end;
    }
    return lengths;
}

// What Morse timing asks for: every tone and every gap between two tones,
// the sign-off's included, in milliseconds.
QList<int> expectedStretches()
{
    const double unitMs = 1200.0 / wpm;
    const std::vector<MorseElement> elements = morseTiming(callsign);
    const auto end = std::find_if(elements.rbegin(), elements.rend(), [](const MorseElement &e) { return e.keyDown; });
    QList<int> lengths;
    for (auto element = elements.begin(); element != end.base(); ++element)
        lengths << int(std::lround(element->units * unitMs));
    return lengths;
}

}  // namespace

class IdentificationOnAirTest : public QObject {
    Q_OBJECT
private slots:
    void everyElementGoesOutWhole_data();
    void everyElementGoesOutWhole();
};

void IdentificationOnAirTest::everyElementGoesOutWhole_data()
{
    QTest::addColumn<bool>("busy");
    QTest::newRow("quiet station") << false;
    // The station's own work holds its event loop 50 ms at a time, as a
    // redraw of the overlay for each letter sent does.
    QTest::newRow("busy station") << true;
}

void IdentificationOnAirTest::everyElementGoesOutWhole()
{
    QFETCH(bool, busy);
    RtmpIngest ingest;
    QVERIFY(ingest.start());
    const QString name = busy ? "busy" : "quiet";
    {
        PttStation station;
        launch(station.ptt.start(repeaterRequest(QUrl(QString("rtmp://127.0.0.1:%1/live/%2").arg(ingest.port).arg(name)))));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        QTest::qWait(1500);

        QTimer hog;
        hog.setInterval(0);
        QObject::connect(&hog, &QTimer::timeout, &hog, [] {
            QElapsedTimer slice;
            slice.start();
            while (slice.elapsed() < 50) {
            }
        });
        if (busy)
            hog.start();
        const std::vector<float> tone = morsePcm(callsign, wpm);
        auto sent = launch(station.publisher.sendIdentification(QList<float>(tone.begin(), tone.end())));
        QVERIFY(QTest::qWaitFor([&] { return sent->done; }, 30000));
        hog.stop();
        QVERIFY2(!sent->error, qPrintable(sent->errorText()));
        QCOMPARE(station.ptt.state(), Connection::streaming);
        // The microphone is heard again before the transmission ends.
        QTest::qWait(1000);

        auto stopped = launch(station.ptt.stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!station.ptt.tearingDown(), 20000);
    }
    QTest::qWait(300);

    const std::vector<float> sound = decodedSound(ingest.recording(name));
    QVERIFY(sound.size() > size_t(rate * 4));
    const QList<int> heard = stretches(keyedMilliseconds(sound));
    const QList<int> expected = expectedStretches();
    const auto show = [](const QList<int> &lengths) {
        QStringList text;
        for (int length : lengths)
            text << QString::number(length);
        return text.join(' ');
    };
    const QString report = "heard:    " + show(heard) + "\nexpected: " + show(expected);
    qInfo().noquote() << report;
    QVERIFY2(heard.size() == expected.size(), qPrintable(report));
    for (qsizetype i = 0; i < heard.size(); ++i)
        QVERIFY2(std::abs(heard[i] - expected[i]) <= 25,
                 qPrintable(QString("stretch %1 of %2 ms against %3 ms\n").arg(i).arg(heard[i]).arg(expected[i]) + report));
}

QTEST_MAIN(IdentificationOnAirTest)
#include "tst_identification_on_air.moc"
