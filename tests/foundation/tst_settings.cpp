/*
 * Tests how StationSettings loads, validates and saves, using a real preferences file in a
 * temporary folder and an in-memory secure store. A typical test seeds one or both stores, loads
 * or fills a settings object, saves it, and then looks at the stores directly or through a second
 * object. Ordinary values belong in the preferences; the stream key and board pairings belong in
 * the secure store. A recurring rule is that an empty stream key deletes the stored one only if
 * the object knows what was stored. The fake store's fail flags must be set before the operation
 * they are meant to disturb.
 */
#include "foundation/app_log.h"
#include "foundation/settings.h"

#include "fake_secure_store.h"
#include "task_outcome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace tolvex;
using tolvex::test::awaitTask;

namespace {

const QString streamKeyEntry = QStringLiteral("tolvex.prototype.streamKey");
// It has 64 hex digits in mixed case, so it passes validation and shows whether case is kept.
// Cutting it to 63 makes it invalid.
const QString token = QStringLiteral("0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef");

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty, so a check that some text is absent also passes
    // when there is no file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a task that is expected to fail and returns the message of its error. Only Error and types
// derived from it are caught; another exception escapes and fails the test. A task that succeeds
// yields a marker text, which then differs from the expected message.
template <typename Error>
QString failureOf(QCoro::Task<> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const Error &error) {
        return error.message();
    }
    return QStringLiteral("(no failure)");
}

}  // namespace

class TestSettings : public QObject {
    Q_OBJECT

    // Each test gets fresh stores: a real preferences file in a folder of
    // its own and an in-memory secure store.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    FakeSecureStore m_secrets;

    // Each call gives a new object over the same two stores, so values pass between objects only
    // by way of a save and a load.
    StationSettings settings() { return StationSettings(*m_preferences, m_secrets); }
    QString preferencesPath() const { return m_preferences->filePath(); }

    void store(const std::vector<PreferenceChange> &changes)
    {
        // QVERIFY returns only from this helper. A refused write marks the test as failed, but the
        // calling test carries on.
        QVERIFY(m_preferences->apply(changes));
    }

    // Builds a new object and loads it, so the result shows what is stored now. A failing load
    // throws out of this helper; tests that expect a failure call load() themselves through
    // failureOf.
    StationSettings loaded()
    {
        StationSettings loaded = settings();
        awaitTask(loaded.load());
        return loaded;
    }

    // Settings that pass every validation.
    StationSettings valid()
    {
        StationSettings valid = settings();
        valid.callsign = QStringLiteral("N0CALL");
        return valid;
    }

private slots:
    // Qt Test runs this before every test function and again before every data row, so rows cannot
    // see each other's entries. The folder has to exist before the preferences are opened in it,
    // and assigning a new fake store also resets its fail flags and its list of removals.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = JsonPreferencesStore::open(m_dir->path());
        m_secrets = FakeSecureStore();
    }

    void loadsTheDefaultsFromEmptyStores()
    {
        const StationSettings s = loaded();
        QCOMPARE(s.callsign, QString());
        QCOMPARE(s.streamKey, QString());
        QCOMPARE(s.videoDevice, QStringLiteral("/dev/video0"));
        QCOMPARE(s.audioDevice, QStringLiteral("default"));
        QCOMPARE(s.speakerDevice, QString());
        QCOMPARE(s.speakerVolume, 100.0);
        QCOMPARE(s.quality, Quality::medium);
        QCOMPARE(s.repeaterEncoder, DvbEncoder::software);
        QCOMPARE(s.dvbtProfile, DvbProfile::software480);
        QCOMPARE(s.dvbtHevc, false);
        QCOMPARE(s.wpm, 25);
        QCOMPARE(s.cwEnabled, true);
        QCOMPARE(s.latencyTools, false);
        QCOMPARE(s.verboseDiagnostics, false);
        QCOMPARE(s.repeaterLowLatencyTransmit, false);
        QCOMPARE(s.dvbtMode, false);
        QCOMPARE(s.dvbtHost, QString());
        QCOMPARE(s.dvbtUuid, QString());
        QCOMPARE(s.dvbtAttenuationDb, -20.0);
        QCOMPARE(s.dvbtIqGainDb, 0.0);
        QVERIFY(s.dvbtTx == DvbTxConfig());
        QVERIFY(s.dvbtRx == DvbIqReceive());
        QCOMPARE(s.dvbtLowLatency, false);
        QCOMPARE(s.dvbtUdp, false);
        QCOMPARE(s.dvbtShowTxSummary, false);
        QCOMPARE(s.videoText, QString());
        QVERIFY(s.micGainDb.isEmpty());
        QVERIFY(s.spectrum == SpectrumSettings());
        QCOMPARE(s.callsignStyle.corner, CallsignCorner::bottomLeft);
        QCOMPARE(s.callsignStyle.size, CallsignSize::medium);
        QCOMPARE(s.callsignStyle.color, CallsignColor::white);
        // A device without a stored gain gets 0 dB.
        QCOMPARE(s.gainFor(QStringLiteral("default")), 0.0);
        QVERIFY(!QFile::exists(preferencesPath()));  // loading writes nothing
        // No board uuid is stored, so there are no legacy board entries for the load to delete.
        QVERIFY(m_secrets.removed.isEmpty());
    }

    // Out-of-range numbers are pulled to the nearest limit instead of failing the load. The limits
    // are 0 to 100 for the volume, -89 to 0 for the attenuation and -12 to 20 for the IQ gain, so
    // a stored -120 dB attenuation loads as -89.
    void clampsOnLoad_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<double>("stored");
        QTest::addColumn<double>("loaded");
        QTest::newRow("volume above") << "speakerVolume" << 150.0 << 100.0;
        QTest::newRow("volume below") << "speakerVolume" << -1.0 << 0.0;
        QTest::newRow("attenuation below") << "dvbtAttenuationDb" << -120.0 << -89.0;
        QTest::newRow("attenuation above") << "dvbtAttenuationDb" << 3.0 << 0.0;
        QTest::newRow("iq gain above") << "dvbtIqGainDb" << 30.0 << 20.0;
        QTest::newRow("iq gain below") << "dvbtIqGainDb" << -13.0 << -12.0;
        QTest::newRow("iq gain inside") << "dvbtIqGainDb" << 7.5 << 7.5;
    }
    void clampsOnLoad()
    {
        QFETCH(QString, key);
        QFETCH(double, stored);
        QFETCH(double, loaded);
        store({{key, stored}});
        // The fetched column hides the helper of the same name, hence the explicit this.
        const StationSettings s = this->loaded();
        // A key other than the first two falls through to the IQ gain, so a row for a further
        // setting needs its own branch here.
        const double value = key == QLatin1String("speakerVolume")       ? s.speakerVolume
                             : key == QLatin1String("dvbtAttenuationDb") ? s.dvbtAttenuationDb
                                                                         : s.dvbtIqGainDb;
        QCOMPARE(value, loaded);
    }

    // Each row packs three independent lookups: profile, encoder and quality. Old profile names
    // map to current ones, for example "nvidia540" to "nvidia480". Unknown encoders fall back to
    // software and unknown qualities to medium.
    void readsProfilesAndEncodersByName_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<QString>("loadedProfile");
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<QString>("loadedEncoder");
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("loadedQuality");
        QTest::newRow("conservative") << "conservative" << "software480" << "nvenc" << "nvenc"
                                      << "high" << "high";
        QTest::newRow("enhanced") << "enhanced" << "software480" << "amf" << "amf" << "low"
                                  << "low";
        // Quality names are case-sensitive, so "HIGH" counts as unknown and gives medium.
        QTest::newRow("nvidia") << "nvidia" << "nvidiaObs" << "vaapi" << "software" << "HIGH"
                                << "medium";
        QTest::newRow("nvidia540") << "nvidia540" << "nvidia480" << "qsv" << "software"
                                   << "ultra" << "medium";
        QTest::newRow("current name") << "nvidia720Lite" << "nvidia720Lite" << "software"
                                      << "software" << "medium" << "medium";
    }
    void readsProfilesAndEncodersByName()
    {
        QFETCH(QString, profile);
        QFETCH(QString, loadedProfile);
        QFETCH(QString, encoder);
        QFETCH(QString, loadedEncoder);
        QFETCH(QString, quality);
        QFETCH(QString, loadedQuality);
        store({{QStringLiteral("dvbtProfile"), profile},
               {QStringLiteral("repeaterEncoder"), encoder},
               {QStringLiteral("quality"), quality}});
        const StationSettings s = loaded();
        QCOMPARE(s.dvbtProfile.name(), loadedProfile);
        QCOMPARE(s.repeaterEncoder.name(), loadedEncoder);
        QCOMPARE(s.quality.name(), loadedQuality);
    }

    // Any one of the three legacy switches turns the latency tools on, but only while the current
    // key is absent. A stored false is a decision and beats a legacy true.
    void takesLatencyToolsFromLegacyKeysOnlyWhenAbsent_data()
    {
        QTest::addColumn<int>("current");  // -1 absent, 0 false, 1 true
        QTest::addColumn<QString>("legacyKey");
        QTest::addColumn<bool>("legacyValue");
        QTest::addColumn<bool>("expected");
        QTest::newRow("absent, legacy rx true") << -1 << "latencyStampRx" << true << true;
        QTest::newRow("absent, legacy tx true") << -1 << "latencyStampTx" << true << true;
        QTest::newRow("absent, legacy on video true") << -1 << "latencyOnVideo" << true << true;
        QTest::newRow("absent, legacy false") << -1 << "latencyStampRx" << false << false;
        QTest::newRow("stored false wins") << 0 << "latencyStampRx" << true << false;
        QTest::newRow("stored true") << 1 << "latencyStampRx" << false << true;
    }
    void takesLatencyToolsFromLegacyKeysOnlyWhenAbsent()
    {
        QFETCH(int, current);
        QFETCH(QString, legacyKey);
        QFETCH(bool, legacyValue);
        QFETCH(bool, expected);
        store({{legacyKey, legacyValue}});
        // With -1 the current key is not written at all, which is a different case from storing
        // false.
        if (current >= 0)
            store({{QStringLiteral("latencyTools"), current == 1}});
        QCOMPARE(loaded().latencyTools, expected);
    }

    // Covers an old preferences file that still holds the stream key as plain text. The key moves
    // to the secure store only if that has none; in both cases the plain copy must disappear.
    void movesALegacyPlainTextKeyIntoTheSecureStore_data()
    {
        QTest::addColumn<QString>("keychain");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty keychain") << "" << "plain-key-1";
        QTest::newRow("keychain wins") << "kept-key-2" << "kept-key-2";
    }
    void movesALegacyPlainTextKeyIntoTheSecureStore()
    {
        QFETCH(QString, keychain);
        QFETCH(QString, expected);
        // An empty column means no entry, not an entry with empty text.
        if (!keychain.isEmpty())
            m_secrets.entries.insert(streamKeyEntry, keychain);
        store({{QStringLiteral("streamKey"), QStringLiteral("plain-key-1")}});

        // This load performs the move, so it has to come before the checks on the two stores.
        QCOMPARE(loaded().streamKey, expected);
        QCOMPARE(m_secrets.entries.value(streamKeyEntry), expected);
        QVERIFY(!m_preferences->contains(QStringLiteral("streamKey")));
        // The raw bytes are searched as well, since the key must be gone from the disk and not
        // just from the store's view of it.
        QVERIFY(!readBytes(preferencesPath()).contains("plain-key-1"));
    }

    // Text that is not valid JSON gives the default for that setting, and the load goes on. This
    // differs from a value stored with the wrong type, which fails the load.
    void decodesStoredJsonLeniently()
    {
        store({{QStringLiteral("dvbtTx"), QStringLiteral("{not json")},
               {QStringLiteral("dvbtRx"), QStringLiteral("[")},
               {QStringLiteral("spectrum"), QStringLiteral("nope")},
               {QStringLiteral("callsignStyle"), QStringLiteral("{\"corner\":")},
               {QStringLiteral("micGainDb"),
                QStringLiteral(R"({"USB mic": 30, "Headset": "loud", "Built-in": -3.5})")}});
        const StationSettings s = loaded();
        QVERIFY(s.dvbtTx == DvbTxConfig());
        QVERIFY(s.dvbtRx == DvbIqReceive());
        QVERIFY(s.spectrum == SpectrumSettings());
        QVERIFY(s.callsignStyle == CallsignStyle());
        // Of the three gains the non-numeric one is dropped. The 30 dB is limited to 20 and the
        // -3.5 is kept, so two entries remain and the dropped device reads as 0.
        QCOMPARE(s.micGainDb.size(), 2);
        QCOMPARE(s.gainFor(QStringLiteral("USB mic")), 20.0);
        QCOMPARE(s.gainFor(QStringLiteral("Built-in")), -3.5);
        QCOMPARE(s.gainFor(QStringLiteral("Headset")), 0.0);

        // If the text as a whole cannot be parsed, no gain is kept.
        store({{QStringLiteral("micGainDb"), QStringLiteral("not json")}});
        QVERIFY(loaded().micGainDb.isEmpty());
    }

    // A value of the wrong type is an error, not something to convert: even a whole number stored
    // as an integer is refused where a double is expected. Contrast this with numbers out of
    // range, which are clamped.
    void failsTheLoadForAValueOfAnotherKind_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("kind");  // 0 bool, 1 int, 2 double, 3 text
        QTest::newRow("wpm as double") << "wpm" << 2;
        QTest::newRow("volume as int") << "speakerVolume" << 1;
        QTest::newRow("callsign as bool") << "callsign" << 0;
        QTest::newRow("dvbtMode as text") << "dvbtMode" << 3;
        QTest::newRow("dvbtTx as int") << "dvbtTx" << 1;
    }
    void failsTheLoadForAValueOfAnotherKind()
    {
        QFETCH(QString, key);
        QFETCH(int, kind);
        // The order must match the kind numbers in the data table, which index this array. Each
        // entry stands for 25 where its type allows, so the type is what matters and not the size.
        const PreferenceValue values[] = {true, qint64(25), 25.0, QStringLiteral("25")};
        store({{key, values[kind]}});
        StationSettings s = settings();
        // The message names the offending key, so the row also proves which setting was refused.
        QCOMPARE(failureOf<StateError>(s.load()),
                 QStringLiteral("The stored setting \"") + key
                     + QStringLiteral("\" has an unexpected type."));
    }

    // Saves an object with its settings changed and compares a newly loaded one with it. The plain
    // fields are given values other than the defaults, so a field that is forgotten on save or
    // load comes back as its default and fails the comparison.
    void roundTripsEverySetting()
    {
        StationSettings s = valid();
        s.streamKey = QStringLiteral("live-key-77");
        s.videoDevice = QStringLiteral("/dev/video2");
        s.audioDevice = QStringLiteral("alsa_input.usb");
        s.speakerDevice = QStringLiteral("alsa_output.hdmi");
        s.speakerVolume = 42.5;
        s.quality = Quality::high;
        s.repeaterEncoder = DvbEncoder::amf;
        s.dvbtProfile = DvbProfile::softwareAuto720;
        s.dvbtHevc = true;
        // This is the highest speed that validation accepts; 41 would make the save fail.
        s.wpm = 40;
        s.cwEnabled = false;
        s.latencyTools = true;
        s.verboseDiagnostics = true;
        s.repeaterLowLatencyTransmit = true;
        s.dvbtMode = true;
        s.dvbtHost = QStringLiteral("pluto.local");
        s.dvbtUuid = QStringLiteral("Board-UUID-1");
        s.dvbtAttenuationDb = -30.0;
        s.dvbtIqGainDb = 6.0;
        s.dvbtTx = DvbTxConfig({.frequencyMhz = 1255.0, .bandwidthMhz = 8.0, .fecRate = "7/8",
                                .guardInterval = "1/4", .modulation = "64QAM", .rfPort = 2});
        s.dvbtRx = DvbIqReceive({.source = DvbRxSource::rtlTcp, .frequencyMhz = 437.0,
                                 .bandwidthMhz = 2.0, .gainDb = 30.0, .rtlDevice = "",
                                 .rtlTcp = "radio:1234", .eightBit = true, .rfPort = 2});
        s.dvbtLowLatency = true;
        s.dvbtUdp = true;
        s.dvbtShowTxSummary = true;
        // The quotes check that the text is escaped properly in the JSON file.
        s.videoText = QStringLiteral("CQ \"73\"");
        s.micGainDb = {{QStringLiteral("alsa_input.usb"), 3.0}};
        s.spectrum.enabled = true;
        s.spectrum.bars = 40;
        s.callsignStyle.color = CallsignColor::cyan;
        // These two separate keys are seeded before the save, so that their absence afterwards
        // shows that the save removed them.
        store({{QStringLiteral("dvbtFrequencyMhz"), 437.0}, {QStringLiteral("dvbtBandwidthMhz"), 2.0}});
        awaitTask(s.save());
        // The text on video has its own write; a save leaves it alone.
        QVERIFY(!m_preferences->contains(QStringLiteral("videoText")));
        // Without this separate write the comparison of videoText below would fail.
        awaitTask(s.saveVideoText());

        const StationSettings back = loaded();
        QCOMPARE(back.streamKey, s.streamKey);
        QCOMPARE(back.callsign, s.callsign);
        QCOMPARE(back.videoDevice, s.videoDevice);
        QCOMPARE(back.audioDevice, s.audioDevice);
        QCOMPARE(back.speakerDevice, s.speakerDevice);
        QCOMPARE(back.speakerVolume, s.speakerVolume);
        QCOMPARE(back.quality, s.quality);
        QCOMPARE(back.repeaterEncoder, s.repeaterEncoder);
        QCOMPARE(back.dvbtProfile, s.dvbtProfile);
        QCOMPARE(back.dvbtHevc, true);
        QCOMPARE(back.wpm, 40);
        QCOMPARE(back.cwEnabled, false);
        QCOMPARE(back.latencyTools, true);
        QCOMPARE(back.verboseDiagnostics, true);
        QCOMPARE(back.repeaterLowLatencyTransmit, true);
        QCOMPARE(back.dvbtMode, true);
        QCOMPARE(back.dvbtHost, s.dvbtHost);
        QCOMPARE(back.dvbtUuid, s.dvbtUuid);
        QCOMPARE(back.dvbtAttenuationDb, -30.0);
        QCOMPARE(back.dvbtIqGainDb, 6.0);
        QVERIFY(back.dvbtTx == s.dvbtTx);
        QVERIFY(back.dvbtRx == s.dvbtRx);
        QCOMPARE(back.dvbtLowLatency, true);
        QCOMPARE(back.dvbtUdp, true);
        QCOMPARE(back.dvbtShowTxSummary, true);
        QCOMPARE(back.videoText, s.videoText);
        QCOMPARE(back.micGainDb, s.micGainDb);
        // The spectrum settings come back in normalized form, so the expected side has to be
        // normalized too.
        QVERIFY(back.spectrum == s.spectrum.normalized());
        QVERIFY(back.callsignStyle == s.callsignStyle);

        // Each value keeps its kind in the file, and the secret stays out.
        const auto file = nlohmann::ordered_json::parse(readBytes(preferencesPath()).toStdString());
        QVERIFY(file.at("speakerVolume").is_number_float());
        // The value is a whole number, -30.0, but must be written as a float. Written as an
        // integer it would be refused by the type check on the next load.
        QVERIFY(file.at("dvbtAttenuationDb").is_number_float());
        QVERIFY(file.at("wpm").is_number_integer());
        QVERIFY(file.at("dvbtMode").is_boolean());
        // The transmit settings are stored as a string that itself contains JSON, so the exact
        // text matters, including the member order and the "1255.0" form.
        QCOMPARE(file.at("dvbtTx").get<std::string>(),
                 std::string(R"({"freq_mhz":1255.0,"bw_mhz":8.0,"fec_rate":"7/8","gi_str":"1/4","modulation":"64QAM","rf_port":2})"));
        QCOMPARE(file.at("micGainDb").get<std::string>(), std::string(R"({"alsa_input.usb":3.0})"));
        QCOMPARE(file.at("quality").get<std::string>(), std::string("high"));
        QVERIFY(!file.contains("dvbtFrequencyMhz"));
        QVERIFY(!file.contains("dvbtBandwidthMhz"));
        QVERIFY(!file.contains("streamKey"));
        QVERIFY(!readBytes(preferencesPath()).contains("live-key-77"));
        // The key must be missing from the file and present in the secure store; either check
        // alone would miss a lost key.
        QCOMPARE(m_secrets.entries.value(streamKeyEntry), QStringLiteral("live-key-77"));
        // Saving with a board uuid also removes the two legacy entries of that board. The uuid
        // goes into the entry name with its case unchanged.
        QVERIFY(m_secrets.removed.contains(QStringLiteral("tolvex.dvbt.Board-UUID-1.txToken")));
        QVERIFY(m_secrets.removed.contains(QStringLiteral("tolvex.dvbt.Board-UUID-1.rtmpKey")));
    }

    // Each row gives one set of inputs and the message of the first check that should fail. Rows
    // with several faults pin the order: the stream key comes before the board, the board before
    // the Morse speed, and the speed before the callsign. Changing the order changes which message
    // the operator sees.
    void validatesInOrderAndWritesNothingOnFailure_data()
    {
        QTest::addColumn<QString>("streamKey");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("dvbMode");
        QTest::addColumn<double>("rxFrequency");
        QTest::addColumn<int>("wpm");
        QTest::addColumn<bool>("cw");
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<QString>("failure");  // empty: the save succeeds

        const QString badHost = QStringLiteral("Enter a valid DVB board IP address or hostname.");
        const QString noBoard = QStringLiteral("Discover or enter a DVB board first.");
        const QString speed = QStringLiteral("Morse speed must be between 10 and 40 WPM.");
        //                                   key  uuid  host  dvb   rx MHz  wpm cw     callsign
        QTest::newRow("all valid") << "k1" << "u" << "10.0.0.2" << true << 1255.0 << 25 << true << "N0CALL" << "";
        // Blanks are refused while an empty key is accepted: empty means that no key is set,
        // whereas blanks are a key that is unusable.
        QTest::newRow("blank key") << "   " << "" << "" << false << 1255.0 << 25 << true << "N0CALL"
                                   << "Stream key is empty. Configure it in Settings.";
        QTest::newRow("key with fragment") << "a#b" << "" << "" << false << 1255.0 << 25 << true << "N0CALL"
                                           << "RTMP stream key must not contain a URL fragment.";
        // The host must be a bare name or address. This row and those that follow add a port,
        // path, user part, query, fragment, escape or inner blank, and each is refused although
        // DVB mode is off, because a board uuid is set.
        QTest::newRow("host with port") << "" << "u" << "10.0.0.2:8087" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("empty host") << "" << "u" << "  " << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("host with path") << "" << "u" << "a/b" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("host with credentials") << "" << "u" << "board@evil.example" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("host with query") << "" << "u" << "board?x" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("host with fragment") << "" << "u" << "board#x" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("host with escape") << "" << "u" << "board%2Fx" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        QTest::newRow("host with blank") << "" << "u" << "my board" << false << 1255.0 << 25 << true << "N0CALL" << badHost;
        // Surrounding blanks do not matter, and an underscore is allowed in a host name.
        QTest::newRow("host name") << "" << "u" << " pluto_2.local " << false << 1255.0 << 25 << true << "N0CALL" << "";
        // With DVB mode on, a host alone is not enough; the board's uuid is required.
        QTest::newRow("dvb without board") << "" << "" << "10.0.0.2" << true << 1255.0 << 25 << true << "N0CALL" << noBoard;
        // Without a uuid and with DVB mode off the host is not checked, so even a malformed one
        // does not block the save.
        QTest::newRow("no board, dvb off") << "" << "" << "a/b" << false << 1255.0 << 25 << true << "N0CALL" << "";
        // 10 MHz is below the lower limit of 24 MHz, but this counts only in DVB mode; the next
        // row saves the same value with the mode off.
        QTest::newRow("rx checked in dvb mode") << "" << "u" << "h" << true << 10.0 << 25 << true << "N0CALL"
                                                << "Enter a DVB receive frequency between 24 and 6000 MHz.";
        QTest::newRow("rx ignored otherwise") << "" << "u" << "h" << false << 10.0 << 25 << true << "N0CALL" << "";
        QTest::newRow("wpm 9") << "" << "" << "" << false << 1255.0 << 9 << true << "N0CALL" << speed;
        QTest::newRow("wpm 41") << "" << "" << "" << false << 1255.0 << 41 << true << "N0CALL" << speed;
        // Both limits belong to the allowed range: 10 and 40 pass, while 9 and 41 fail.
        QTest::newRow("wpm 10") << "" << "" << "" << false << 1255.0 << 10 << true << "N0CALL" << "";
        QTest::newRow("wpm 40") << "" << "" << "" << false << 1255.0 << 40 << true << "N0CALL" << "";
        QTest::newRow("unsendable callsign") << "" << "" << "" << false << 1255.0 << 25 << true << "N0CALL~"
                                             << "Unsupported Morse character: ~";
        // The callsign has to be sendable in Morse only when CW is enabled.
        QTest::newRow("unsendable, cw off") << "" << "" << "" << false << 1255.0 << 25 << false << "N0CALL~" << "";
        QTest::newRow("first failure wins") << " " << "" << "" << true << 10.0 << 9 << true << "~"
                                            << "Stream key is empty. Configure it in Settings.";
        QTest::newRow("board before speed") << "" << "" << "" << true << 1255.0 << 9 << true << "~" << noBoard;
        QTest::newRow("speed before callsign") << "" << "" << "" << false << 1255.0 << 9 << true << "~" << speed;
    }
    void validatesInOrderAndWritesNothingOnFailure()
    {
        QFETCH(QString, streamKey);
        QFETCH(QString, uuid);
        QFETCH(QString, host);
        QFETCH(bool, dvbMode);
        QFETCH(double, rxFrequency);
        QFETCH(int, wpm);
        QFETCH(bool, cw);
        QFETCH(QString, callsign);
        QFETCH(QString, failure);

        // An entry that already exists would reveal a failing save that overwrites or deletes the
        // key before validation is complete.
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("stored-key"));
        StationSettings s = settings();
        s.streamKey = streamKey;
        s.dvbtUuid = uuid;
        s.dvbtHost = host;
        s.dvbtMode = dvbMode;
        s.dvbtRx = DvbIqReceive({.frequencyMhz = rxFrequency});
        s.wpm = wpm;
        s.cwEnabled = cw;
        s.callsign = callsign;

        // Successful rows check only that something was written; the contents are covered by the
        // round-trip test.
        if (failure.isEmpty()) {
            awaitTask(s.save());
            QVERIFY(QFile::exists(preferencesPath()));
            return;
        }
        QCOMPARE(failureOf<FormatError>(s.save()), failure);
        // Nothing was stored beforehand in this test, so the mere existence of the file would
        // prove a write.
        QVERIFY(!QFile::exists(preferencesPath()));
        QCOMPARE(m_secrets.entries.value(streamKeyEntry), QStringLiteral("stored-key"));
        QVERIFY(m_secrets.removed.isEmpty());
    }

    // Each of the three save operations reports a refused write with its own message, so the
    // operator learns which part was not stored.
    void reportsARefusedPreferenceWrite_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("failure");
        QTest::newRow("save") << 0 << "Could not persist station settings.";
        QTest::newRow("saveDvbTx") << 1 << "Could not persist DVB transmit settings.";
        QTest::newRow("saveVideoText") << 2 << "Could not persist the video text.";
    }
    void reportsARefusedPreferenceWrite()
    {
        QFETCH(int, operation);
        QFETCH(QString, failure);
        // A folder in the file's place: the atomic rename fails, even for root.
        QVERIFY(QDir(m_dir->path()).mkdir(QString::fromLatin1(JsonPreferencesStore::fileName)));
        StationSettings s = valid();
        s.videoText = QStringLiteral("hello");
        // Only the selected branch is evaluated, so just one of the operations is started.
        QCoro::Task<> task = operation == 0   ? s.save()
                             : operation == 1 ? s.saveDvbTx()
                                              : s.saveVideoText();
        QCOMPARE(failureOf<StateError>(std::move(task)), failure);
        // A refused write must not remain in the store's memory either, or later reads would show
        // a value that is not on disk.
        QVERIFY(!m_preferences->contains(QStringLiteral("videoText")));
    }

    // A save touches two stores, so either can fail while the other works. Both rows expect the
    // old key and the old callsign afterwards, which means that a save may not leave one store new
    // and the other old.
    void aFailedSaveLeavesBothStoresAsTheyWere_data()
    {
        QTest::addColumn<bool>("keyringFails");  // else the preferences file cannot be replaced
        QTest::newRow("keyring refuses the key") << true;
        QTest::newRow("preferences cannot be written") << false;
    }
    void aFailedSaveLeavesBothStoresAsTheyWere()
    {
        QFETCH(bool, keyringFails);
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("old-key"));
        store({{QStringLiteral("callsign"), QStringLiteral("N0OLD")}});
        const QByteArray before = readBytes(preferencesPath());
        // Loading first makes the stored key known to the object, so the new key is an ordinary
        // replacement.
        StationSettings s = loaded();
        s.callsign = QStringLiteral("N0NEW");
        s.streamKey = QStringLiteral("new-key");
        if (keyringFails) {
            m_secrets.failWrites = true;
            // The message from the keyring must be part of the reported error, so the cause is not
            // lost.
            QVERIFY(failureOf<StateError>(s.save()).contains(m_secrets.failureMessage));
        } else {
            // The file has to go first, because a folder cannot be created under a name that is
            // taken. The folder then blocks the write.
            QVERIFY(QFile::remove(preferencesPath()));
            QVERIFY(QDir(m_dir->path()).mkdir(QString::fromLatin1(JsonPreferencesStore::fileName)));
            QCOMPARE(failureOf<StateError>(s.save()), QStringLiteral("Could not persist station settings."));
            QVERIFY(QDir(m_dir->path()).rmdir(QString::fromLatin1(JsonPreferencesStore::fileName)));
        }
        QCOMPARE(m_secrets.entries.value(streamKeyEntry), QStringLiteral("old-key"));
        // The store is asked, not the file, because the other branch has deleted the file.
        QCOMPARE(std::get<QString>(*m_preferences->value(QStringLiteral("callsign"))), QStringLiteral("N0OLD"));
        // The comparison is between parsed values, so differences in formatting do not matter. It
        // is skipped when the test itself removed the file.
        if (keyringFails)
            QVERIFY(nlohmann::json::parse(readBytes(preferencesPath()).toStdString())
                    == nlohmann::json::parse(before.toStdString()));
    }

    // Follows one operator session: the keyring cannot be read at start, other settings are saved,
    // a new key is typed and later cleared. The stored key may change only in the last two steps,
    // when the object knows what an empty field means.
    void keepsTheStoredKeyAfterAFailedSecureStoreRead()
    {
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("real-key-9"));
        store({{QStringLiteral("callsign"), QStringLiteral("N0CALL")},
               {QStringLiteral("streamKey"), QStringLiteral("older-plain-key")}});
        m_secrets.failReads = true;
        m_secrets.failureMessage = QStringLiteral("The keyring is locked");

        StationSettings s = settings();
        const QString failure = failureOf<StateError>(s.load());
        // The keyring's own message is appended to a fixed introduction.
        QCOMPARE(failure, QStringLiteral("Could not read the stream key from the secure store: "
                                         "The keyring is locked"));
        QVERIFY(!s.streamKeyKnown());
        QCOMPARE(s.streamKey, QString());
        // The load throws, yet the ordinary preferences have been taken over, so the operator can
        // go on working with them.
        QCOMPARE(s.callsign, QStringLiteral("N0CALL"));
        // The legacy plain-text key is not dropped while its successor is unknown.
        QVERIFY(m_preferences->contains(QStringLiteral("streamKey")));

        // The keyring opens again; the operator saves other settings.
        m_secrets.failReads = false;
        StationSettings copy = s;  // the settings dialog works on a copy
        copy.wpm = 30;
        awaitTask(copy.save());
        // The copy has an empty key field but inherited the unknown state, so its save leaves the
        // entry alone.
        QCOMPARE(m_secrets.entries.value(streamKeyEntry), QStringLiteral("real-key-9"));
        QVERIFY(!m_secrets.removed.contains(streamKeyEntry));
        // A working load prefers the secure store, so the older plain-text key does not replace
        // the real one.
        QCOMPARE(loaded().streamKey, QStringLiteral("real-key-9"));

        // A key typed after the failure is written, and from then on an empty
        // field means the operator cleared it.
        copy.streamKey = QStringLiteral("new-key-10");
        awaitTask(copy.save());
        // Saving a typed key settles the state: the object now knows what is stored.
        QVERIFY(copy.streamKeyKnown());
        copy.streamKey.clear();
        awaitTask(copy.save());
        // The same empty field that was harmless before the key was known now deletes the entry.
        QVERIFY(!m_secrets.entries.contains(streamKeyEntry));
    }

    // An object marked as unread holds defaults, not the operator's values. A full save would
    // overwrite everything stored with them, so it is refused, while a write of the receive
    // settings alone remains possible.
    void unreadSettingsAreNotSavedWhole()
    {
        store({{QStringLiteral("callsign"), QStringLiteral("N0CALL")}, {QStringLiteral("wpm"), qint64(30)}});
        StationSettings s = settings();
        s.markUnread();
        s.callsign = QStringLiteral("K1ABC");
        QCOMPARE(failureOf<StateError>(s.save()), QStringLiteral("Could not persist station settings."));
        // The stored 30 survives; a full save would have replaced it with the default of 25.
        QCOMPARE(loaded().wpm, 30);

        // The receive port is written on its own, and nothing else with it.
        s.dvbtRx = s.dvbtRx.copyWith(2);
        awaitTask(s.saveDvbRx());
        const StationSettings after = loaded();
        QCOMPARE(after.dvbtRx.rfPort(), std::optional<int>(2));
        // The callsign changed in memory must not be written along with the receive settings.
        QCOMPARE(after.callsign, QStringLiteral("N0CALL"));

        // A fresh object filled from it inherits the refusal; a load lifts it.
        StationSettings fresh = settings();
        // Despite its name, the call also carries over the unread mark, so a copy cannot get round
        // the refusal.
        fresh.takeStreamKeyStateFrom(s);
        QVERIFY(fresh.unread());
        awaitTask(s.load());
        QVERIFY(!s.unread());
        // A refusal would throw here and fail the test, so no further check is needed.
        awaitTask(s.save());
    }

    // A fresh object with an empty key may delete the entry only if it took its state from an
    // object that had loaded successfully. Without a load, or after a failed one, the entry stays.
    void freshObjectDeletesTheKeyOnlyWithAKnownState_data()
    {
        QTest::addColumn<int>("source");  // 0 none, 1 loaded, 2 failed read
        QTest::addColumn<bool>("deletes");
        QTest::newRow("never loaded") << 0 << false;
        QTest::newRow("state of a loaded object") << 1 << true;
        QTest::newRow("state of a failed read") << 2 << false;
    }
    void freshObjectDeletesTheKeyOnlyWithAKnownState()
    {
        QFETCH(int, source);
        QFETCH(bool, deletes);
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("real-key-9"));
        StationSettings live = settings();
        if (source == 2)
            m_secrets.failReads = true;
        // The failure is expected only for source 2. For source 1 the helper returns its marker
        // text; both results are ignored, since only the state left in the object matters.
        if (source != 0)
            (void)failureOf<StateError>(live.load());
        // Reads work again before the save, so the outcome depends on the state that was taken
        // over and not on the store.
        m_secrets.failReads = false;

        // The settings dialog fills a fresh object and saves it with the
        // stream-key field emptied.
        StationSettings fresh = settings();
        fresh.takeStreamKeyStateFrom(live);
        fresh.callsign = QStringLiteral("N0CALL");
        awaitTask(fresh.save());
        // The absence of the entry is compared with the expected deletion.
        QCOMPARE(!m_secrets.entries.contains(streamKeyEntry), deletes);
    }

    void deletesTheStreamKeyOnlyWhenCleared()
    {
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("real-key-9"));
        StationSettings s = loaded();
        s.callsign = QStringLiteral("N0CALL");
        awaitTask(s.save());
        // A save with the loaded key unchanged keeps the entry; only the later save with an
        // emptied field deletes it.
        QCOMPARE(m_secrets.entries.value(streamKeyEntry), QStringLiteral("real-key-9"));
        s.streamKey.clear();
        awaitTask(s.save());
        QVERIFY(!m_secrets.entries.contains(streamKeyEntry));
    }

    // Loading with a stored board uuid deletes that board's legacy entries. One particular error
    // text is tolerated, because the load must still succeed there; any other removal failure
    // fails the load and keeps its message.
    void deletesLegacyBoardEntries_data()
    {
        QTest::addColumn<QString>("removeFailure");  // empty: removals succeed
        QTest::addColumn<bool>("loads");
        QTest::newRow("removed") << "" << true;
        QTest::newRow("missing entitlement ignored") << "OSStatus error -34018" << true;
        QTest::newRow("other failure passed on") << "The keyring is locked" << false;
    }
    void deletesLegacyBoardEntries()
    {
        QFETCH(QString, removeFailure);
        QFETCH(bool, loads);
        store({{QStringLiteral("dvbtUuid"), QStringLiteral("AbC-1")}});
        m_secrets.entries.insert(QStringLiteral("tolvex.dvbt.AbC-1.txToken"), QStringLiteral("x"));
        // The flag follows from the text, so an empty column leaves removals working.
        m_secrets.failRemoves = !removeFailure.isEmpty();
        m_secrets.failureMessage = removeFailure;
        StationSettings s = settings();
        if (loads) {
            awaitTask(s.load());
        } else {
            QCOMPARE(failureOf<StateError>(s.load()), removeFailure);
            return;
        }
        if (removeFailure.isEmpty()) {
            // Both names are removed in this order, although only the first was stored, so the
            // load does not look first whether an entry exists.
            QCOMPARE(m_secrets.removed, QStringList({QStringLiteral("tolvex.dvbt.AbC-1.txToken"),
                                                     QStringLiteral("tolvex.dvbt.AbC-1.rtmpKey")}));
            QVERIFY(!m_secrets.entries.contains(QStringLiteral("tolvex.dvbt.AbC-1.txToken")));
        }
    }

    // Goes through the life of a pairing: absent, saved, loaded, cleared. The entry name contains
    // the uuid, so each board has its own pairing.
    void roundTripsBoardPairings()
    {
        const SdrPairing pairing{token, QStringLiteral("0A1b2C3d"), QStringLiteral("Station 1")};
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(m_secrets, QStringLiteral("Uuid-1"))),
                 std::nullopt);
        awaitTask(StationSettings::saveBoardPairing(m_secrets, QStringLiteral("Uuid-1"), pairing));
        // The stored text is compared literally, which fixes the member order and shows that the
        // case of token and id is kept.
        QCOMPARE(m_secrets.entries.value(QStringLiteral("tolvex.board.Uuid-1.pairing")),
                 QStringLiteral(R"({"token":")") + token
                     + QStringLiteral(R"(","id":"0A1b2C3d","name":"Station 1"})"));
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(m_secrets, QStringLiteral("Uuid-1"))),
                 std::optional<SdrPairing>(pairing));
        // The uuid is used exactly as given.
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(m_secrets, QStringLiteral("uuid-1"))),
                 std::nullopt);

        awaitTask(StationSettings::clearBoardPairing(m_secrets, QStringLiteral("Uuid-1")));
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(m_secrets, QStringLiteral("Uuid-1"))),
                 std::nullopt);
        // Clearing without a uuid does nothing: the list of removals still holds only the earlier
        // one.
        awaitTask(StationSettings::clearBoardPairing(m_secrets, QString()));
        QCOMPARE(m_secrets.removed, QStringList({QStringLiteral("tolvex.board.Uuid-1.pairing")}));
    }

    void readsOnlyValidPairings_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not json") << "{\"token\":";
        QTest::newRow("short token")
            << QStringLiteral(R"({"token":"%1","id":"0a1b2c3d","name":""})").arg(token.left(63));
        QTest::newRow("numeric id")
            << QStringLiteral(R"({"token":"%1","id":12345678,"name":""})").arg(token);
    }
    // A damaged pairing is treated as no pairing, so the load returns an empty optional and does
    // not throw.
    void readsOnlyValidPairings()
    {
        QFETCH(QString, stored);
        m_secrets.entries.insert(QStringLiteral("tolvex.board.u.pairing"), stored);
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(m_secrets, QStringLiteral("u"))),
                 std::nullopt);
    }

    // An empty uuid would give an entry that belongs to no board. Saving therefore fails before
    // anything is written, while loading just finds nothing.
    void refusesToPairWithoutABoard()
    {
        const SdrPairing pairing{token, QStringLiteral("0a1b2c3d"), QString()};
        QCOMPARE(failureOf<FormatError>(
                     StationSettings::saveBoardPairing(m_secrets, QString(), pairing)),
                 QStringLiteral("Connect to the board before pairing."));
        QVERIFY(m_secrets.entries.isEmpty());
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(m_secrets, QString())), std::nullopt);
    }

    // An unreadable store must not look like a missing pairing, so the error reaches the caller
    // instead of an empty optional.
    void passesOnSecureStoreFailuresOfPairings()
    {
        m_secrets.failReads = true;
        QVERIFY_THROWS_EXCEPTION(
            SecureStoreError,
            awaitTask(StationSettings::loadBoardPairing(m_secrets, QStringLiteral("u"))));
    }

    // Compares three ways to ask for the key. readStreamKey trims blanks and gives empty text when
    // nothing is stored, hasStreamKey answers yes or no, and load takes the text unchanged.
    void readsTheStreamKey()
    {
        QCOMPARE(awaitTask(StationSettings::readStreamKey(m_secrets)), QString());
        QVERIFY(!awaitTask(StationSettings::hasStreamKey(m_secrets)));
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("  spaced-key \n"));
        QCOMPARE(awaitTask(StationSettings::readStreamKey(m_secrets)),
                 QStringLiteral("spaced-key"));
        QVERIFY(awaitTask(StationSettings::hasStreamKey(m_secrets)));
        // A failed existence query falls back to reading the key.
        m_secrets.failContains = true;
        QVERIFY(awaitTask(StationSettings::hasStreamKey(m_secrets)));
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("   "));
        // In the fallback the key is read and trimmed, so an entry of blanks counts as no key.
        QVERIFY(!awaitTask(StationSettings::hasStreamKey(m_secrets)));
        // Load uses the key as stored, not trimmed.
        m_secrets.failContains = false;
        m_secrets.entries.insert(streamKeyEntry, QStringLiteral(" k "));
        QCOMPARE(loaded().streamKey, QStringLiteral(" k "));
    }

    // Loading a stream key and saving a pairing each make the log hide that secret from then on.
    // The log line is therefore written after both, and the file is read back to see what reached
    // the disk.
    void keepsTheStreamKeyAndPairingTokensOutOfTheLog()
    {
        AppLogEnvironment env;
        // The log goes into the test's temporary folder, so it disappears with it.
        env.folder = m_dir->filePath(QStringLiteral("log"));
        AppLog::replaceFile(std::make_unique<AppLogFile>(env));
        AppLog::open();

        m_secrets.entries.insert(streamKeyEntry, QStringLiteral("live-key-42"));
        // The returned object is dropped at once; the hiding of its key must outlast it.
        loaded();
        const SdrPairing pairing{token, QStringLiteral("0a1b2c3d"), QString()};
        awaitTask(StationSettings::saveBoardPairing(m_secrets, QStringLiteral("u"), pairing));
        AppLog::log(QStringLiteral("t"), QStringLiteral("publishing to live-key-42 with ") + token);

        const QByteArray text = readBytes(QDir(env.folder).filePath(QStringLiteral("app.log")));
        // The exact line proves that only the secrets were replaced and the rest of the message
        // was kept.
        QVERIFY(text.contains("[t] publishing to [redacted] with [redacted]\n"));
        QVERIFY(!text.contains("live-key-42"));
        QVERIFY(!text.contains(token.toUtf8()));
        // The log file is shared by the whole process, so it is detached here before the temporary
        // folder is replaced.
        AppLog::replaceFile(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
