/*
 * Checks the fixed tables and small calculations behind stream profiles: bitrates, names, labels,
 * encoder choice and the timing of a picture slideshow. Most slots take their rows from the
 * matching _data method and compare one call per row. The same few multiplex rates return
 * throughout, so the rates expected from autoVideoBitrate reappear in the profile bitrates and in
 * the labels; a change to that calculation has to be followed through these tables.
 */
#include "foundation/errors.h"
#include "foundation/profiles.h"

#include <QTest>

using namespace tolvex;
using namespace std::chrono_literals;

// Needed so these types can be table columns; a chrono duration such as Nanos is registered like
// the classes.
Q_DECLARE_METATYPE(tolvex::DvbProfile)
Q_DECLARE_METATYPE(tolvex::Quality)
Q_DECLARE_METATYPE(tolvex::DvbEncoder)
Q_DECLARE_METATYPE(tolvex::Nanos)

class TestProfiles : public QObject {
    Q_OBJECT

private slots:
    // Expected rates are multiples of 10,000 between a floor of 200,000 and a cap that depends on
    // the height. Below the cap, 480 lines get about half and 720 lines about three quarters of
    // the rate for 1080 lines.
    void autoVideoBitrate_data()
    {
        QTest::addColumn<qint64>("mux");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bitrate");

        QTest::newRow("default mux 480") << qint64(2'010'695) << 480 << 830'000;
        QTest::newRow("default mux 720") << qint64(2'010'695) << 720 << 1'250'000;
        QTest::newRow("default mux 1080") << qint64(2'010'695) << 1080 << 1'670'000;
        // Here the caps take over: 4, 6 and 8 Mbit/s, far below the 31.7 Mbit/s of the multiplex.
        QTest::newRow("wide mux 480") << qint64(31'668'449) << 480 << 4'000'000;
        QTest::newRow("wide mux 720") << qint64(31'668'449) << 720 << 6'000'000;
        QTest::newRow("wide mux 1080") << qint64(31'668'449) << 1080 << 8'000'000;
        QTest::newRow("narrow mux 480") << qint64(1'057'500) << 480 << 400'000;
        QTest::newRow("narrow mux 720") << qint64(1'057'500) << 720 << 610'000;
        QTest::newRow("narrow mux 1080") << qint64(1'057'500) << 1080 << 810'000;
        // Too little room gives the floor for each height, even though three such rates differ
        // elsewhere. A multiplex of 0 is no error and ends there too.
        QTest::newRow("starved mux 480") << qint64(300'000) << 480 << 200'000;
        QTest::newRow("starved mux 720") << qint64(300'000) << 720 << 200'000;
        QTest::newRow("starved mux 1080") << qint64(300'000) << 1080 << 200'000;
        QTest::newRow("no mux at all") << qint64(0) << 1080 << 200'000;
        QTest::newRow("absurd mux") << qint64(1) << 2160 << 200'000;
        // The rate exceeds 32 bits, so it has to be limited before it is narrowed to the int
        // result.
        QTest::newRow("huge mux stays capped") << qint64(1'000'000'000'000) << 1080 << 8'000'000;
    }

    void autoVideoBitrate()
    {
        QFETCH(qint64, mux);
        QFETCH(int, height);
        QFETCH(int, bitrate);
        QCOMPARE(DvbProfile::autoVideoBitrate(height, mux), bitrate);
    }

    // Each row expects two rates: one for a given multiplex and one from the call without it.
    // Fixed profiles ignore the multiplex; automatic ones follow it and, without one, give the
    // rate of the default multiplex of 2,010,695.
    void videoBitrate_data()
    {
        QTest::addColumn<DvbProfile>("profile");
        QTest::addColumn<qint64>("mux");
        QTest::addColumn<int>("forMux");
        QTest::addColumn<int>("withoutMux");

        // The two calls differ for this fixed profile: 1,300,000 when a multiplex is given,
        // whatever its size, but 1,650,000 without one.
        QTest::newRow("software720 at its label's rate")
            << DvbProfile(DvbProfile::software720) << qint64(2'010'695) << 1'300'000 << 1'650'000;
        QTest::newRow("software720 whatever the mux")
            << DvbProfile(DvbProfile::software720) << qint64(31'668'449) << 1'300'000 << 1'650'000;
        QTest::newRow("software1080")
            << DvbProfile(DvbProfile::software1080) << qint64(2'010'695) << 1'650'000 << 1'650'000;
        QTest::newRow("software480")
            << DvbProfile(DvbProfile::software480) << qint64(31'668'449) << 825'000 << 825'000;
        QTest::newRow("nvidiaObs fixed")
            << DvbProfile(DvbProfile::nvidiaObs) << qint64(31'668'449) << 1'600'000 << 1'600'000;
        // A fixed rate is not reduced to fit, even where the multiplex carries just 300,000.
        QTest::newRow("nvidia720Lite fixed")
            << DvbProfile(DvbProfile::nvidia720Lite) << qint64(300'000) << 1'300'000 << 1'300'000;
        QTest::newRow("nvidia720") << DvbProfile(DvbProfile::nvidia720) << qint64(2'010'695)
                                   << 1'650'000 << 1'650'000;
        QTest::newRow("softwareAuto480 default mux")
            << DvbProfile(DvbProfile::softwareAuto480) << qint64(2'010'695) << 830'000 << 830'000;
        // 8,000,000 is the cap for 1080 lines in the wide multiplex; 1,670,000 is the rate for the
        // default one.
        QTest::newRow("amdAuto1080 follows the mux")
            << DvbProfile(DvbProfile::amdAuto1080) << qint64(31'668'449) << 8'000'000 << 1'670'000;
        QTest::newRow("intelQsvAuto720 narrow mux")
            << DvbProfile(DvbProfile::intelQsvAuto720) << qint64(1'057'500) << 610'000 << 1'250'000;
    }

    void videoBitrate()
    {
        QFETCH(DvbProfile, profile);
        QFETCH(qint64, mux);
        QFETCH(int, forMux);
        QFETCH(int, withoutMux);
        QCOMPARE(profile.videoBitrateFor(mux), forMux);
        QCOMPARE(profile.videoBitrate(), withoutMux);
    }

    // Reading a stored profile always yields a usable one. Older names are mapped to current
    // profiles, and anything unknown, empty or differing in letter case becomes software480.
    void profileFromName_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<DvbProfile>("profile");

        QTest::newRow("exact") << "nvidia720Lite" << DvbProfile(DvbProfile::nvidia720Lite);
        QTest::newRow("last value") << "intelQsvAuto1080" << DvbProfile(DvbProfile::intelQsvAuto1080);
        QTest::newRow("legacy conservative") << "conservative" << DvbProfile(DvbProfile::software480);
        QTest::newRow("legacy enhanced") << "enhanced" << DvbProfile(DvbProfile::software480);
        QTest::newRow("legacy nvidia") << "nvidia" << DvbProfile(DvbProfile::nvidiaObs);
        // The old 540-line name leads to the 480-line profile.
        QTest::newRow("legacy nvidia540") << "nvidia540" << DvbProfile(DvbProfile::nvidia480);
        QTest::newRow("letter case differs") << "Software720" << DvbProfile(DvbProfile::software480);
        QTest::newRow("unknown") << "hardware" << DvbProfile(DvbProfile::software480);
        QTest::newRow("empty") << "" << DvbProfile(DvbProfile::software480);
        // A null QString, as opposed to the empty one above, has to be handled as well.
        QTest::newRow("none") << QString() << DvbProfile(DvbProfile::software480);
    }

    void profileFromName()
    {
        QFETCH(QString, stored);
        QFETCH(DvbProfile, profile);
        QCOMPARE(DvbProfile::fromName(stored), profile);
    }

    // Reading each value back by its name also proves the names distinct: if two profiles shared
    // one, the later would come back as the earlier or the other way round.
    void everyValueReadsBackByItsName()
    {
        QCOMPARE(DvbProfile::all().size(), std::size_t(32));
        for (DvbProfile profile : DvbProfile::all())
            QCOMPARE(DvbProfile::fromName(profile.name()), profile);
        for (Quality quality : Quality::all())
            QCOMPARE(Quality::fromName(quality.name()), quality);
        for (DvbEncoder encoder : DvbEncoder::all())
            QCOMPARE(DvbEncoder::fromName(encoder.name()), encoder);
        for (Connection state : Connection::all())
            QCOMPARE(Connection::fromName(state.name()), state);

        QStringList encoders;
        for (DvbEncoder encoder : DvbEncoder::all())
            encoders << encoder.name();
        // Spelling and order are both fixed by this comparison, so inserting or renaming an
        // encoder needs a change here.
        QCOMPARE(encoders, QStringList({"software", "nvenc", "vaapi", "qsv", "amf"}));
        QStringList states;
        for (Connection state : Connection::all())
            states << state.name();
        QCOMPARE(states, QStringList({"idle", "connecting", "streaming", "failed"}));

        // Unlike DvbProfile, these types have no fallback: wrong letter case, a number as text or
        // a null string gives nullopt, and the caller has to decide.
        QCOMPARE(Quality::fromName("Medium"), std::nullopt);
        QCOMPARE(Connection::fromName("7"), std::nullopt);
        QCOMPARE(DvbEncoder::fromName(QString()), std::nullopt);
    }

    // The label repeats width, height and rate, so the columns must agree with it: 1,500,000
    // appears as 1500 Kbps, without a thousands separator and with two spaces before the width.
    void qualities_data()
    {
        QTest::addColumn<Quality>("quality");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<QString>("label");

        QTest::newRow("low") << Quality(Quality::low) << 854 << 480 << 800'000
                             << "Software (x264) - LOW  854 x 480 / 800 Kbps";
        QTest::newRow("medium") << Quality(Quality::medium) << 1280 << 720 << 1'500'000
                                << "Software (x264) - MEDIUM  1280 x 720 / 1500 Kbps";
        QTest::newRow("high") << Quality(Quality::high) << 1920 << 1080 << 2'500'000
                              << "Software (x264) - HIGH  1920 x 1080 / 2500 Kbps";
    }

    void qualities()
    {
        QFETCH(Quality, quality);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, bitrate);
        QFETCH(QString, label);
        QCOMPARE(quality.width(), width);
        QCOMPARE(quality.height(), height);
        QCOMPARE(quality.bitrate(), bitrate);
        QCOMPARE(repeaterQualityLabel(quality), label);
    }

    // The repeater takes fewer encoders than the type offers. vaapi and qsv are valid DvbEncoder
    // names, yet they fall back to software just like unknown or missing text.
    void repeaterEncoder_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<DvbEncoder>("encoder");

        QTest::newRow("software") << "software" << DvbEncoder(DvbEncoder::software);
        QTest::newRow("nvenc") << "nvenc" << DvbEncoder(DvbEncoder::nvenc);
        QTest::newRow("amf") << "amf" << DvbEncoder(DvbEncoder::amf);
        QTest::newRow("vaapi is not for the repeater") << "vaapi" << DvbEncoder(DvbEncoder::software);
        QTest::newRow("qsv is not for the repeater") << "qsv" << DvbEncoder(DvbEncoder::software);
        QTest::newRow("letter case differs") << "NVENC" << DvbEncoder(DvbEncoder::software);
        QTest::newRow("none") << QString() << DvbEncoder(DvbEncoder::software);
    }

    void repeaterEncoder()
    {
        QFETCH(QString, stored);
        QFETCH(DvbEncoder, encoder);
        QCOMPARE(repeaterEncoderFromName(stored), encoder);
    }

    // The label depends on the codec flag and the multiplex as well as the profile. Rates are
    // shown in kbps with a thousands separator, and automatic profiles put the calculated rate in
    // brackets after "auto".
    void displayLabel_data()
    {
        QTest::addColumn<DvbProfile>("profile");
        QTest::addColumn<bool>("hevc");
        QTest::addColumn<qint64>("mux");
        QTest::addColumn<QString>("label");

        const qint64 defaultMux = 2'010'695;
        QTest::newRow("software480") << DvbProfile(DvbProfile::software480) << false << defaultMux
                                     << "Software (x264) - 480p / 825 kbps";
        QTest::newRow("software480 H.265") << DvbProfile(DvbProfile::software480) << true
                                           << defaultMux << "Software (x265) - 480p / 825 kbps";
        // The label shows 1,300 kbps, the rate videoBitrateFor gives, not the 1,650 of the call
        // without a multiplex.
        QTest::newRow("software720 shows its real rate")
            << DvbProfile(DvbProfile::software720) << false << defaultMux
            << "Software (x264) - 720p / 1,300 kbps";
        QTest::newRow("software720 H.265") << DvbProfile(DvbProfile::software720) << true
                                           << defaultMux << "Software (x265) - 720p / 1,300 kbps";
        // The NVIDIA and AMD profiles in this table are labelled as software, with x264 or x265
        // chosen by the flag.
        QTest::newRow("nvidiaObs names the encoder that runs")
            << DvbProfile(DvbProfile::nvidiaObs) << false << defaultMux
            << "Software (x264) - OBS match 852x480 / 1,600 kbps";
        QTest::newRow("amd1080 H.265") << DvbProfile(DvbProfile::amd1080) << true << defaultMux
                                       << "Software (x265) - 1080p / 1,650 kbps";
        // The H.265 flag is set here but leaves no trace in the label, as VA-API names no codec
        // library.
        QTest::newRow("VA-API keeps its own label")
            << DvbProfile(DvbProfile::intelVaapi720) << true << defaultMux
            << "Intel/AMD VA-API - 720p / 1,650 kbps";
        QTest::newRow("softwareAuto1080 default mux")
            << DvbProfile(DvbProfile::softwareAuto1080) << false << defaultMux
            << "Software (x264) - 1080p / auto (1,670 kbps)";
        // For 720 lines the narrow multiplex gives 610,000, the same figure as in the bitrate
        // table.
        QTest::newRow("nvidiaAuto720 narrow mux H.265")
            << DvbProfile(DvbProfile::nvidiaAuto720) << true << qint64(1'057'500)
            << "Software (x265) - 720p / auto (610 kbps)";
        // Quick Sync also keeps its own name, while its rate still follows the multiplex: 4,000
        // kbps is the cap for 480 lines.
        QTest::newRow("Quick Sync auto wide mux")
            << DvbProfile(DvbProfile::intelQsvAuto480) << false << qint64(31'668'449)
            << "Intel Quick Sync - 480p / auto (4,000 kbps)";
    }

    void displayLabel()
    {
        QFETCH(DvbProfile, profile);
        QFETCH(bool, hevc);
        QFETCH(qint64, mux);
        QFETCH(QString, label);
        QCOMPARE(profile.displayLabel(hevc, mux), label);
    }

    // Filters the full list, so the result keeps its order. Profiles that are not offered remain
    // in all(), and their stored names can still be read.
    void onlySoftwareProfilesAreOffered()
    {
        QStringList available;
        for (DvbProfile profile : DvbProfile::all()) {
            if (dvbProfileAvailable(profile))
                available << profile.name();
        }
        QCOMPARE(available, QStringList({"software480", "software720", "software1080",
                                         "softwareAuto480", "softwareAuto720",
                                         "softwareAuto1080"}));
    }

    // Each picture stays for 5 seconds, and the index is the number of full periods modulo the
    // count. At 14.999 s two periods have passed, which gives 2; at 15 s it is 3 modulo 3 = 0.
    void slideIndex_data()
    {
        QTest::addColumn<Nanos>("elapsed");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("index");

        QTest::newRow("start") << Nanos(0) << 3 << 0;
        QTest::newRow("just before the second") << Nanos(4999ms) << 3 << 0;
        QTest::newRow("second") << Nanos(5s) << 3 << 1;
        QTest::newRow("last") << Nanos(14'999ms) << 3 << 2;
        QTest::newRow("repeats") << Nanos(15s) << 3 << 0;
        // Two full periods have passed, and 2 modulo 2 leads back to the first picture.
        QTest::newRow("12 s of 2 pictures") << Nanos(12s) << 2 << 0;
        QTest::newRow("one picture") << Nanos(1h) << 1 << 0;
        // 99 s hold 19 full periods, the last index of the largest permitted count.
        QTest::newRow("twenty pictures") << Nanos(99s) << 20 << 19;
    }

    void slideIndex()
    {
        QFETCH(Nanos, elapsed);
        QFETCH(int, count);
        QFETCH(int, index);
        // The qualification is needed because the slot of the same name hides the free function
        // inside the class.
        QCOMPARE(tolvex::slideIndex(elapsed, count), index);
    }

    // The count must lie between 1 and 20, tested right outside both ends; 0 would also leave
    // nothing to take the modulo by. The smallest negative time, one nanosecond, is already
    // refused.
    void slideIndexRefuses_data()
    {
        QTest::addColumn<Nanos>("elapsed");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("message");

        QTest::newRow("no pictures") << Nanos(0) << 0 << "count" << "Select between 1 and 20 images.";
        QTest::newRow("21 pictures") << Nanos(0) << 21 << "count" << "Select between 1 and 20 images.";
        QTest::newRow("negative time") << Nanos(-1) << 3 << "elapsed" << "elapsed must not be negative.";
    }

    void slideIndexRefuses()
    {
        QFETCH(Nanos, elapsed);
        QFETCH(int, count);
        QFETCH(QString, argument);
        QFETCH(QString, message);
        // QFAIL is reached only if the call returns normally. The error must name the offending
        // argument as well as carry the exact message, so a refusal for the wrong reason fails
        // too.
        try {
            tolvex::slideIndex(elapsed, count);
            QFAIL("no error");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.argumentName(), argument);
            QCOMPARE(error.message(), message);
        }
    }
};

// A core application is enough, since nothing here draws.
QTEST_GUILESS_MAIN(TestProfiles)
#include "tst_profiles.moc"
