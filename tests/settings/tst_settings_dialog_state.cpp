/*
 * Runs the settings dialog's state with no dialog window. A test loads live settings from a
 * preferences file in a temporary directory and a fake secure store, puts a SettingsDialogState
 * over them, and edits its working fields. It then runs the save, connect or start coroutine and
 * compares the state, the live settings, the file and the stored secrets. The fixture's stores are
 * rebuilt before each test and data row, so a failure staged in one row does not reach the next.
 */
#include <board/dvb_client.h>
#include <foundation/clock.h>
#include <foundation/number_text.h>
#include <foundation/settings.h>
#include <settings/settings_dialog_state.h>
#include <transmit/host_publisher.h>

#include <board_sim.h>

#include "board_fixtures.h"
#include "fake_secure_store.h"
#include "settings_dialog_fixtures.h"
#include "task_outcome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace tolvex;
using namespace tolvex::testing;
using tolvex::test::awaitTask;

namespace {

// The secure store's entry for the stream key. init() seeds it with "old-key", so a test can tell
// an untouched key from an overwritten one.
const QString keyEntry = QStringLiteral("tolvex.prototype.streamKey");
const QHostAddress simAddress(QStringLiteral("127.0.11.31"));

}  // namespace

// The dialog's state: working copies, the save and its failures, the rows
// that follow the radio source, the help text and the dialog's own board link.
class TestSettingsDialogState : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Declared after m_dir, so at the end of the fixture it is destroyed first, while the
    // directory still exists.
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    // Also holds the failWrites switch, with which a test makes key writes fail.
    FakeSecureStore m_secrets;
    // Passed for both clock arguments of the state and of the simulated board. init() does not
    // reset it, so it carries over from test to test.
    VirtualClock m_clock;

    // Builds new settings from what the two stores hold at the time of the call. Called again
    // after a save, it shows what the next start of the program would read.
    StationSettings loaded()
    {
        StationSettings s(*m_preferences, m_secrets);
        awaitTask(s.load());
        return s;
    }
    // Gives an empty string both for a missing key and for a value that is not text, so a match
    // with a non-empty string proves the value is stored as text.
    QString storedText(const QString &key) const
    {
        const auto value = m_preferences->value(key);
        return value && std::holds_alternative<QString>(*value) ? std::get<QString>(*value) : QString();
    }

private slots:
    // QtTest calls this before each test function and again before each data row.
    void init()
    {
        // Replacing the pointer deletes the previous directory, along with whatever a failure row
        // left in it.
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = JsonPreferencesStore::open(m_dir->path());
        // A whole new store also drops a failWrites flag set by the row before.
        m_secrets = FakeSecureStore();
        m_secrets.entries.insert(keyEntry, QStringLiteral("old-key"));
        QVERIFY(m_preferences->apply({{QStringLiteral("callsign"), QStringLiteral("N0OLD")}}));
    }

    // The rows differ in one respect at a time from a set that saves. Where an error is expected,
    // the test also checks that nothing was changed.
    void savesOnlyWhatPassesEveryCheck_data()
    {
        QTest::addColumn<QString>("callsign");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("wpm");
        QTest::addColumn<QString>("rxFrequency");
        QTest::addColumn<QString>("rxGain");
        QTest::addColumn<int>("storeFailure");  // 0 none, 1 preferences, 2 keyring
        QTest::addColumn<QString>("error");     // empty: saved

        // The key is trimmed as well, " new-key " becoming "new-key", but its case is kept. The
        // empty gain is valid and means no fixed gain.
        QTest::newRow("callsign trimmed and upper-cased") << " k1abc " << " new-key " << 25 << "1255.000" << "" << 0
                                                          << "";
        QTest::newRow("whole-number gain") << "K1ABC" << "new-key" << 25 << "1255" << "20" << 0 << "";
        QTest::newRow("receive frequency not a number")
            << "K1ABC" << "new-key" << 25 << "12x" << "" << 0 << "Enter the DVB receive frequency and gain as numbers.";
        QTest::newRow("receive gain not a number")
            << "K1ABC" << "new-key" << 25 << "1255" << "loud" << 0
            << "Enter the DVB receive frequency and gain as numbers.";
        // Number parsers commonly accept "inf", so this row needs a check for a finite value
        // beyond a successful parse.
        QTest::newRow("receive frequency not finite")
            << "K1ABC" << "new-key" << 25 << "inf" << "" << 0 << "Enter the DVB receive frequency and gain as numbers.";
        // 50 is above the limit of 40. The message stands without the "Could not save settings:"
        // prefix that the two store failures below carry.
        QTest::newRow("format error shown alone")
            << "K1ABC" << "new-key" << 50 << "1255" << "" << 0 << "Morse speed must be between 10 and 40 WPM.";
        QTest::newRow("preferences cannot be written")
            << "K1ABC" << "new-key" << 25 << "1255" << "" << 1
            << "Could not save settings: Could not persist station settings.";
        // Here the preferences file can be written but the key cannot, so the save must leave the
        // file with its old content too.
        QTest::newRow("keyring refuses the key")
            << "K1ABC" << "new-key" << 25 << "1255" << "" << 2
            << "Could not save settings: The secure store could not reach the Secret Service";
    }
    // Sets the working fields, stages the row's failure, saves once, and then checks one of two
    // outcomes: everything as it was, or everything changed with onSaved called once.
    void savesOnlyWhatPassesEveryCheck()
    {
        QFETCH(QString, callsign);
        QFETCH(QString, key);
        QFETCH(int, wpm);
        QFETCH(QString, rxFrequency);
        QFETCH(QString, rxGain);
        QFETCH(int, storeFailure);
        QFETCH(QString, error);

        StationSettings live = loaded();
        // A copy taken before the save. The state writes into live, so live cannot serve as its
        // own reference.
        const StationSettings before = live;
        // Read before any failure is staged, since the preferences row removes this file.
        const QByteArray fileBefore = [&] {
            QFile f(m_preferences->filePath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        int saved = 0;
        state.onSaved = [&] { ++saved; };
        state.callsign = callsign;
        state.key = key;
        state.wpm = wpm;
        state.rxFrequency = rxFrequency;
        state.rxGain = rxGain;
        // A successful save must bring this down to 1280, while a failed one must leave the live
        // spectrum as it was.
        state.spectrum.offsetX = 5000;  // the saved spectrum is normalized
        // A directory under the file's name makes the write fail whoever runs the test. Read-only
        // permissions would not stop root.
        if (storeFailure == 1) {
            QVERIFY(QFile::remove(m_preferences->filePath()));
            QVERIFY(QDir(m_dir->path()).mkdir(QString::fromLatin1(JsonPreferencesStore::fileName)));
        }
        // Set after loading and just before the save, so the refusal falls on the save's own
        // write.
        m_secrets.failWrites = storeFailure == 2;

        awaitTask(state.save());

        // Must hold on failure too, otherwise the dialog would stay locked after an error.
        QVERIFY(!state.saving);
        if (!error.isEmpty()) {
            // value_or turns a missing error into an empty string, so the comparison fails with a
            // readable message instead of dereferencing an empty optional.
            QCOMPARE(state.errorLine().value_or(QString()), error);
            QCOMPARE(saved, 0);
            QCOMPARE(live.callsign, before.callsign);
            QCOMPARE(live.streamKey, before.streamKey);
            QCOMPARE(live.wpm, before.wpm);
            QCOMPARE(live.spectrum, before.spectrum);
            QCOMPARE(m_secrets.entries.value(keyEntry), QStringLiteral("old-key"));
            // In the preferences row a directory now stands in the file's place, so there is
            // nothing to read back.
            if (storeFailure != 1) {
                QFile f(m_preferences->filePath());
                QVERIFY(f.open(QIODevice::ReadOnly));
                // Compared as parsed JSON, so a file written again with the same values but other
                // spacing or key order still passes.
                QVERIFY(nlohmann::json::parse(f.readAll().toStdString())
                        == nlohmann::json::parse(fileBefore.toStdString()));
            }
            return;
        }
        QVERIFY(!state.errorLine());
        QCOMPARE(saved, 1);
        QCOMPARE(live.callsign, QStringLiteral("K1ABC"));
        QCOMPARE(storedText(QStringLiteral("callsign")), QStringLiteral("K1ABC"));
        QCOMPARE(live.streamKey, QStringLiteral("new-key"));
        QCOMPARE(m_secrets.entries.value(keyEntry), QStringLiteral("new-key"));
        QCOMPARE(live.spectrum.offsetX, 1280);
        QCOMPARE(live.dvbtRx.frequencyMhz(), 1255.0);
        // The column's empty text must come back as no value, not as 0 dB; "20" must come back as
        // 20.0.
        QVERIFY(live.dvbtRx.gainDb() == (rxGain.isEmpty() ? std::nullopt : std::optional<double>(20.0)));
        // Loading afresh shows that the save reached the store and not just the live object.
        QCOMPARE(loaded().callsign, QStringLiteral("K1ABC"));
    }

    // The same bad key is tried with its field shown and with it hidden.
    void aLineBreakStopsTheSaveAtItsField_data()
    {
        QTest::addColumn<bool>("dvbtMode");
        QTest::addColumn<bool>("checked");  // the key field is shown, so checked
        QTest::newRow("repeater shows the key") << false << true;
        QTest::newRow("DVB mode hides it") << true << false;
    }
    void aLineBreakStopsTheSaveAtItsField()
    {
        QFETCH(bool, dvbtMode);
        QFETCH(bool, checked);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtMode = dvbtMode;
        // The break sits in the middle because trimming would remove one at either end.
        state.key = QStringLiteral("abc\ndef");
        awaitTask(state.save());
        // value() gives an empty string for a field without an error, which is what the hidden
        // case expects.
        QCOMPARE(state.fieldErrors.value(SettingsTextField::streamKey), checked ? QStringLiteral("Use a single line.")
                                                                                : QString());
        if (checked) {
            // The error belongs to the field, so the dialog's common error line stays empty.
            QVERIFY(!state.errorLine());
            QCOMPARE(m_secrets.entries.value(keyEntry), QStringLiteral("old-key"));
        } else {
            // The hidden field is not checked; the board check stops this save.
            QCOMPARE(*state.errorLine(), QStringLiteral("Connect to the selected DVB board before saving."));
        }
    }

    void matchesTheBoardAddressIgnoringCase_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error");
        // Differs from the connected device's host by case and by the spaces around it; both must
        // be ignored.
        QTest::newRow("same host, other case") << " BOARD-A.local " << "";
        QTest::newRow("another host") << "board-b.local" << "Connect to the selected DVB board before saving.";
    }
    void matchesTheBoardAddressIgnoringCase()
    {
        QFETCH(QString, address);
        QFETCH(QString, error);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.callsign = QStringLiteral("K1ABC");
        state.dvbtMode = true;
        state.key = QStringLiteral(" dvb-key ");  // hidden in DVB mode, saved all the same
        // The save compares the typed address with this device's host, so the device has to be set
        // before saving.
        state.device = boardAt(QUrl(QStringLiteral("http://board-a.local:8087")));
        state.boardHost = address;
        awaitTask(state.save());
        QCOMPARE(state.errorLine().value_or(QString()), error);
        if (error.isEmpty()) {
            // Trimmed but kept in the case typed: lower case serves the comparison and is not what
            // gets stored.
            QCOMPARE(live.dvbtHost, QStringLiteral("BOARD-A.local"));
            QCOMPARE(live.dvbtUuid, state.device->uuid());
            QCOMPARE(m_secrets.entries.value(keyEntry), QStringLiteral("dvb-key"));
        } else {
            QVERIFY(!live.dvbtMode);
        }
    }

    // The whole way from a stored host to a stored identity: start() connects by itself, the
    // buttons follow the progress, and the save records the UUID that the board reported.
    void connectsToTheSavedBoardAndSavesItsIdentity()
    {
        sim::BoardSimOptions options;
        options.address = simAddress;
        sim::BoardSim board(options, m_clock, m_clock);
        QString why;
        QVERIFY2(board.start(&why), qPrintable(why));
        // Paired earlier: the dialog's client reads the status with the stored token.
        const SdrPairing pairing{board.addPairing(QStringLiteral("station")), QStringLiteral("0a1b2c3d"), {}};
        awaitTask(StationSettings::saveBoardPairing(m_secrets, options.uuid, pairing));
        // Written before loaded(), because start() works from the loaded host and mode. No UUID is
        // stored, so the one found at the end must come from the connection.
        QVERIFY(m_preferences->apply({{QStringLiteral("dvbtHost"), board.host()},
                                      {QStringLiteral("dvbtMode"), true}}));
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.callsign = QStringLiteral("K1ABC");
        state.start();
        // These three checks must come before the event loop runs again, as the connection may
        // finish once it does.
        QVERIFY(state.connecting);
        QCOMPARE(state.mainActionText(), QStringLiteral("Connecting..."));
        QVERIFY(!state.mainActionEnabled());
        // Lets the event loop run, which the connection needs to make progress, until the attempt
        // ends or the wait times out.
        QTRY_VERIFY(!state.connecting);
        QVERIFY2(state.device, qPrintable(state.errorLine().value_or(QString())));
        QCOMPARE(state.boardHost, board.host());
        QCOMPARE(state.mainActionText(), QStringLiteral("Save"));
        QVERIFY(state.txStatus);

        awaitTask(state.save());
        QVERIFY(!state.errorLine());
        QCOMPARE(live.dvbtUuid, options.uuid);
        QCOMPARE(storedText(QStringLiteral("dvbtUuid")), options.uuid);
    }

    void refusesABadBoardAddressWithoutARequest()
    {
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtMode = true;
        // The IP address by itself is well formed; the port after it is what makes the entry bad.
        state.boardHost = QStringLiteral("192.0.2.1:8087");
        awaitTask(state.connectBoard());
        QVERIFY(!state.connecting);
        QCOMPARE(*state.errorLine(), QStringLiteral("Enter a board IP address or hostname."));
    }

    // Stops a save halfway, at the secure store, to look at the state in between and to try a
    // second save.
    void aSaveInFlightDisablesEverythingAndEndsOnce()
    {
        // Its writes wait for the gate to be opened. The settings are built by hand here because
        // loaded() would use m_secrets.
        HeldSecureStore held;
        StationSettings live(*m_preferences, held);
        awaitTask(live.load());
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        int saved = 0;
        state.onSaved = [&] { ++saved; };
        state.callsign = QStringLiteral("K1ABC");
        state.key = QStringLiteral("new-key");
        // A setting outside the state and the live settings. It starts false so that the change
        // made by the save can be seen.
        verboseDiagnosticsSetting = false;
        state.verboseDiagnostics = true;
        // launch() starts the task without waiting for it. awaitTask would wait for a write that
        // only the gate below lets finish.
        auto first = launch(state.save());
        // Proves that the save has reached the store and is waiting there, so the checks below see
        // it in flight.
        QVERIFY(held.gate.started);
        QVERIFY(state.saving);
        QCOMPARE(state.mainActionText(), QStringLiteral("Saving..."));
        QVERIFY(!state.mainActionEnabled());
        QVERIFY(!state.cancelEnabled());
        // The live settings must not change until the write has succeeded.
        QVERIFY(!live.verboseDiagnostics);
        auto second = launch(state.save());  // ignored while the first runs
        // The second call returns at once, without waiting at the gate; saved == 1 below shows
        // that it did not save again.
        QVERIFY(second->done);
        held.gate.succeed(true);
        QTRY_VERIFY(first->done);
        QCOMPARE(saved, 1);
        QVERIFY(live.verboseDiagnostics);
        QVERIFY(verboseDiagnosticsSetting);
        // The value outlives this test, so it is put back for those that follow.
        verboseDiagnosticsSetting = false;
    }

    // Walks one state through the sources in turn, so each step depends on the values left by the
    // one before.
    void rowsFollowTheRadioSource()
    {
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        QCOMPARE(state.radioSource(), RadioSource::hls);
        QVERIFY(state.shows(SettingsTextField::streamKey));
        QVERIFY(!state.shows(SettingsTextField::boardHost));

        // Choosing the RTL-SDR must replace this 6 MHz bandwidth with 2 MHz.
        state.rxBandwidthMhz = 6.0;
        state.setRadioSource(RadioSource::rtlSdr);
        QCOMPARE(state.rxSource, DvbRxSource::rtlSdr);
        QCOMPARE(state.rxBandwidthMhz, 2.0);
        QVERIFY(!state.shows(SettingsTextField::streamKey));
        QVERIFY(state.shows(SettingsTextField::boardHost));

        // Going to the board resets the receiver to automatic, and going back picks rtlSdr, so the
        // rtlTcp set here is not remembered.
        state.rxSource = DvbRxSource::rtlTcp;
        state.setRadioSource(RadioSource::board);
        QCOMPARE(state.rxSource, DvbRxSource::automatic);
        state.setRadioSource(RadioSource::rtlSdr);
        QCOMPARE(state.rxSource, DvbRxSource::rtlSdr);

        // In DVB mode the key field is hidden unless this flag is set.
        state.revealKey = true;
        QVERIFY(state.shows(SettingsTextField::streamKey));
        state.boardError = QStringLiteral("board trouble");
        QCOMPARE(*state.errorLine(), QStringLiteral("board trouble"));
        // The HLS source hides the board's error but leaves rxSource as it was.
        state.setRadioSource(RadioSource::hls);
        QVERIFY(!state.errorLine());
        QCOMPARE(state.rxSource, DvbRxSource::rtlSdr);
    }

    void listsASavedSpeakerThatIsNotConnected()
    {
        StationSettings live = loaded();
        // Set before the state is built, because the state takes its working copies from live at
        // that point.
        live.speakerDevice = QStringLiteral("USB headset");
        SettingsDialogInputs inputs = quietInputs();
        inputs.speakerNames = []() -> QCoro::Task<QStringList> {
            co_return QStringList{QStringLiteral("Built-in audio"), QStringLiteral("HDMI")};
        };
        // Outside the range of volumes, so it stands for a callback that was not called.
        double previewed = -1;
        inputs.previewSpeakerVolume = [&](double v) { previewed = v; };
        SettingsDialogState state(live, inputs, m_clock, m_clock);
        // The number grows with the list: 1 before the names arrive, 3 after the two names do.
        QCOMPARE(state.speakerPickerKey(), QStringLiteral("speaker-1"));
        state.start();
        QTRY_COMPARE(state.speakers.size(), 2);
        QCOMPARE(state.speakerPickerKey(), QStringLiteral("speaker-3"));
        // The system default comes first and the saved but missing speaker last, marked as such,
        // so opening the dialog does not lose the choice.
        const QList<SpeakerEntry> entries = state.speakerEntries();
        QCOMPARE(entries.first().text, QStringLiteral("System default"));
        QCOMPARE(entries.last().text, QStringLiteral("USB headset (not connected)"));
        state.setSpeakerVolume(35);
        QCOMPARE(previewed, 35.0);
        QCOMPARE(live.speakerVolume, 100.0);  // only a save changes the live settings
    }

    void helpTextFollowsTheWorkingCopies_data()
    {
        QTest::addColumn<bool>("dvbtMode");
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QString>("encoding");
        // The test gives the state an equal default configuration, so both sides work out the
        // label from the same mux rate.
        const DvbTxConfig tx;
        QTest::newRow("repeater") << false << "1280×720 at 30 fps / 1500 Kbps"
                                  << "H.264 Main / CBR, Software (x264), one-second keyframes, zerolatency; AAC at "
                                     "44.1 kHz.";
        QTest::newRow("DVB") << true
                             << DvbProfile(DvbProfile::software720).displayLabel(true, tx.muxrateBps())
                                    + " H.265 video + 96 Kbps audio"
                             << "DVB uses 48 kHz stereo AAC-LC; H.264 Main uses CBR, 29.97 fps, one-second keyframes, "
                                "no B-frames or lookahead, and at most one second of VBV buffering. PTT release "
                                "discards queued media and closes RTMP immediately.";
    }
    void helpTextFollowsTheWorkingCopies()
    {
        QFETCH(bool, dvbtMode);
        QFETCH(QString, quality);
        QFETCH(QString, encoding);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        // The DVB fields are set in the repeater row too, where the text must take no notice of
        // them.
        state.dvbtMode = dvbtMode;
        state.dvbtProfile = DvbProfile::software720;
        state.dvbtHevc = true;
        state.txConfig = DvbTxConfig();
        // The whole text is compared, so a change of wording must be made here as well. The
        // version and build number come from the build's macros and need no editing.
        const QString expected =
            "Configure your licensed callsign and destination credentials before transmitting. Repeater mode uses "
            "the secure stream key; DVB mode needs only a connected board.\n\n"
            "Tap PTT to start, then tap again to send the automatic CW ID and stop. Incoming audio is muted "
            "throughout transmission.\n\n"
            "Camera: toggle on/off or cycle discovered devices. Double-tap the preview to enlarge.\n\n"
            "Slideshow: choose up to 20 photos. They advance every five seconds with the real camera in a "
            "bottom-right PiP. Tap the slide badge to stop.\n\n"
            "Current quality: "
            + quality + ".\n" + encoding
            + "\n\n480p Low: 800 Kbps\n720p Medium: 1500 Kbps\n1080p High: 2500 Kbps\n\n"
              "Camera or microphone denied: allow your user to open the camera and audio devices (the video and "
              "audio groups), close other capture apps, and retry.\n\n"
              "Stream keys are held in the system credential store. Never share a key. v" TOLVEX_VERSION
              " (" TOLVEX_BUILD_NUMBER ")";
        QCOMPARE(state.helpText(), expected);
    }
};

// The .moc include below must stay: the Q_OBJECT class is declared in this source file, so its
// meta-object code has to be compiled here.
QTEST_MAIN(TestSettingsDialogState)
#include "tst_settings_dialog_state.moc"
