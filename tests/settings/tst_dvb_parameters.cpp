/*
 * Checks the decisions and texts of the settings dialog state and the pairing panel state without
 * any board: devices and statuses are parsed from small JSON objects or set as fields, then the
 * resulting rows, labels and errors are compared. All tests but the last run from tables, in which
 * plain integers stand for enum values or numbered cases. The RTL-SDR searches do start a real
 * child process, a fake tool steered through environment variables. init() resets those variables
 * before each row, and a test sets its own before it launches the search.
 */
#include <foundation/clock.h>
#include <foundation/platform_text.h>
#include <foundation/settings.h>
#include <settings/sdr_pairing_panel_state.h>
#include <settings/settings_dialog_state.h>

#include "fake_secure_store.h"
#include "settings_dialog_fixtures.h"
#include "task_outcome.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;
using tolvex::test::awaitTask;

namespace {

// The path comes from the build as a string literal, which QStringLiteral requires.
const QString fakeTool = QStringLiteral(FAKE_ONAIR_CLI);

// A board description with the parts a test cares about.
DvbDevice boardWith(bool receiver, bool transmitter, const QString &model)
{
    const std::string root = "http://board-a.local:8088";
    Json json = Json::object();
    json["uuid"] = "0f0e0d0c-0b0a-4908-8706-050403020100";
    json["friendly_name"] = "Test board";
    json["ip"] = "board-a.local";
    json["model"] = model.toStdString();
    // The addresses are there even when present is false, so a missing receiver or transmitter has
    // to be recognised by the flag and not by an absent entry.
    json["services"]["rx"] = {{"present", receiver}, {"status", root + "/rx/api/status"}, {"stream", root + "/rx/stream.ts"}};
    json["services"]["tx"] = {{"present", transmitter}, {"status", root + "/api/tx/status"}, {"api_base", root + "/api/tx/"}};
    json["services"]["ingest"] = {{"rtmp", "rtmp://board-a.local/live"}};
    // The same host that tests put into boardHost, so the device and the address field agree.
    return DvbDevice::fromJson(json, QStringLiteral("board-a.local"));
}

// Fills in two fields and leaves out the rest of a status, which the parser has to accept.
// rf_port_select decides whether the transmit port row may show.
DvbTxStatus statusWith(bool rfPortSelect, bool fpgaV5 = true)
{
    Json json = Json::object();
    json["rf_port_select"] = rfPortSelect;
    json["fpga"] = {{"v5", fpgaV5}};
    return DvbTxStatus::fromJson(json);
}

// The rows that show, by name, for comparing in a table.
QString shownRows(const DvbPanelRows &rows)
{
    QStringList names;
    // The joined names follow this order, so the expected strings in the row table must use it
    // too. The two warnings are optional texts, and just their presence counts here.
    const std::pair<const char *, bool> flags[] = {
        {"boardLine", rows.boardLine},         {"pairing", rows.pairing},
        {"discovered", rows.discoveredBoards}, {"rxWarning", rows.receiverWarning.has_value()},
        {"txWarning", rows.transmitterWarning.has_value()},
        {"transmitter", rows.transmitterSection},
        {"status", rows.statusLine},           {"txPort", rows.txPort},
        {"timeout", rows.timeoutControls},     {"sliders", rows.gainSliders},
        {"inhibit", rows.inhibit},             {"stop", rows.stopButton},
        {"rxPort", rows.rxPort},               {"rxGain", rows.rxGain},
        {"rtlDevice", rows.rtlDevice},         {"rtlTcp", rows.rtlTcp},
        {"eightBit", rows.eightBit},
    };
    for (const auto &[name, shown] : flags)
        if (shown)
            names.append(QString::fromLatin1(name));
    return names.join(u' ');
}

// Signal 0 delivers nothing and merely asks whether the process exists. A child that has exited
// but was not yet reaped still counts as alive, so a false result also shows that it was
// collected. The pid must be positive: 0 would address the test's own process group and report
// true.
bool processAlive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

}  // namespace

// The board panel's editors: the capacity check, the profiles, the transmit
// frequency, which rows show, the RTL-SDR search and the pairing panel's texts.
class TestDvbParameters : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<JsonPreferencesStore> m_preferences;
    FakeSecureStore m_secrets;
    VirtualClock m_clock;

    // Reads the stores afresh on each call, so two calls in one test give two independent sets of
    // settings.
    StationSettings loaded()
    {
        StationSettings s(*m_preferences, m_secrets);
        awaitTask(s.load());
        return s;
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_preferences = JsonPreferencesStore::open(m_dir->path());
        m_secrets = FakeSecureStore();
        QVERIFY(m_preferences->apply({{QStringLiteral("callsign"), QStringLiteral("N0CALL")}}));
        // The child process inherits the environment of the test, so this and the variables below
        // must be right before a search starts. Clearing them here keeps a slow mode or a device
        // list from reaching the next row.
        qputenv("TOLVEX_ONAIR_CLI", fakeTool.toLocal8Bit());
        qunsetenv("FAKE_ONAIR_MODE");
        qunsetenv("FAKE_ONAIR_DEVICES");
        qunsetenv("FAKE_ONAIR_PIDFILE");
    }

    void capacityLineComparesBeforeRounding_data()
    {
        QTest::addColumn<double>("bandwidth");
        QTest::addColumn<QString>("fec");
        QTest::addColumn<int>("profile");
        QTest::addColumn<qint64>("capacityBps");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shortOfCapacity");
        const QString warning = " Choose a lower profile or a faster mode, or the picture will break up.";
        // 2,010,695 bit/s is shown as 2011 kbps, well above the 995 needed. With 1 MHz and rate
        // 1/2 the capacity drops to 754 kbps, and the same profile gets the warning.
        QTest::newRow("480 lines in 2 MHz") << 2.0 << "2/3" << int(DvbProfile::software480) << qint64(2010695)
                                            << "Channel capacity 2011 kbps; the selected profile needs about 995 kbps."
                                            << false;
        QTest::newRow("480 lines in 1 MHz") << 1.0 << "1/2" << int(DvbProfile::software480) << qint64(754010)
                                            << "Channel capacity 754 kbps; the selected profile needs about 995 kbps."
                                                   + warning
                                            << true;
        // 1,508,021 bit/s carries a need of 1,507,680 bit/s, though both read 1508.
        QTest::newRow("720 lines just fit") << 2.0 << "1/2" << int(DvbProfile::software720) << qint64(1508021)
                                            << "Channel capacity 1508 kbps; the selected profile needs about 1508 kbps."
                                            << false;
    }
    void capacityLineComparesBeforeRounding()
    {
        QFETCH(double, bandwidth);
        QFETCH(QString, fec);
        QFETCH(int, profile);
        QFETCH(qint64, capacityBps);
        QFETCH(QString, text);
        QFETCH(bool, shortOfCapacity);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        // The capacities in the table hold for a guard interval of 1/32, so it is set here and not
        // left to a default.
        state.txConfig = DvbTxConfig({.bandwidthMhz = bandwidth, .fecRate = fec, .guardInterval = "1/32"});
        state.dvbtProfile = DvbProfile::Value(profile);
        // Allows for rounding in the rate calculation. The tightest row has 341 bit/s to spare
        // (1,508,021 less 1,507,680), so a difference of 10 cannot turn its result round.
        QVERIFY(qAbs(state.txConfig.muxrateBps() - capacityBps) <= 10);
        const DvbCapacityLine line = state.capacityLine();
        QCOMPARE(line.text, text);
        QCOMPARE(line.shortOfCapacity, shortOfCapacity);
    }

    // Six entries are on offer when the chosen profile is a software one. A chosen profile of
    // another encoder is added as a seventh, so opening the dialog does not lose it, and Quick
    // Sync is marked as unavailable. An empty lastText skips the label check.
    void profilesOfferSoftwareAndKeepTheChosenOne_data()
    {
        QTest::addColumn<int>("chosen");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("lastText");
        QTest::newRow("software") << int(DvbProfile::softwareAuto480) << 6 << "";
        // The expected label is worked out for 2,010,695 bit/s, the rate of the 2 MHz, 2/3 row in
        // the capacity table. The test never sets txConfig, so this relies on the default giving
        // that rate.
        QTest::newRow("another encoder stays")
            << int(DvbProfile::nvidia720) << 7 << DvbProfile(DvbProfile::nvidia720).displayLabel(false, 2010695);
        QTest::newRow("quick sync is unavailable")
            << int(DvbProfile::intelQsv480) << 7
            << DvbProfile(DvbProfile::intelQsv480).displayLabel(false, 2010695) + " (unavailable)";
    }
    void profilesOfferSoftwareAndKeepTheChosenOne()
    {
        QFETCH(int, chosen);
        QFETCH(int, count);
        QFETCH(QString, lastText);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtProfile = DvbProfile::Value(chosen);
        const QList<DvbProfileItem> items = state.profileItems();
        QCOMPARE(items.size(), count);
        // Searched by profile, so the order of the list may change without breaking the test.
        const auto autoItem = std::find_if(items.cbegin(), items.cend(), [](const DvbProfileItem &item) {
            return item.profile == DvbProfile::softwareAuto480;
        });
        QVERIFY(autoItem != items.cend());
        QVERIFY2(autoItem->text.endsWith(" (830 kbps)"), qPrintable(autoItem->text));
        QVERIFY(autoItem->text.startsWith(platformEncoderName(false)));
        if (!lastText.isEmpty()) {
            QCOMPARE(items[std::find_if(items.cbegin(), items.cend(),
                                        [&](const DvbProfileItem &item) { return item.profile == chosen; })
                           - items.cbegin()]
                         .text,
                     lastText);
        }
    }

    // Both limits are included and surrounding blanks are allowed. NaN and inf have rows of their
    // own because Qt converts both texts to a double without an error, and NaN compares false with
    // either limit, so a plain test for too low or too high would let it through.
    void txFrequencyMustBeAFiniteNumberInRange_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("70") << "70" << true;
        QTest::newRow("6000") << " 6000 " << true;
        QTest::newRow("69.99") << "69.99" << false;
        QTest::newRow("6000.5") << "6000.5" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("letters") << "abc" << false;
        QTest::newRow("not a number") << "NaN" << false;
        QTest::newRow("infinity") << "inf" << false;
    }
    // Takes each text through three stages: the bare check, a save while the field shows, and a
    // save while it is hidden. A bad text has to stop the second but not the third.
    void txFrequencyMustBeAFiniteNumberInRange()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const std::optional<QString> error = SettingsDialogState::txFrequencyError(text);
        QCOMPARE(!error.has_value(), accepted);
        if (error)
            QCOMPARE(*error, QStringLiteral("Enter 70-6000 MHz."));

        // Shown: a refused text stops the save at its field.
        StationSettings live = loaded();
        SettingsDialogState shown(live, quietInputs(), m_clock, m_clock);
        shown.dvbtMode = true;
        shown.device = boardWith(true, true, QStringLiteral("sim"));
        shown.boardHost = QStringLiteral("board-a.local");
        shown.editFrequency(text);
        awaitTask(shown.save());
        // value() gives an empty string for a field without an error, so this one line covers
        // accepted and refused texts.
        QCOMPARE(shown.fieldErrors.value(SettingsTextField::frequency), error.value_or(QString()));
        // A refused text must leave the loaded default of 435.25 MHz alone; accepted ones arrive
        // trimmed, so the row with blanks gives 6000.
        QCOMPARE(live.dvbtTx.frequencyMhz(), accepted ? text.trimmed().toDouble() : 435.25);

        // Hidden (repeater mode): no message, and still only a valid
        // frequency reaches the settings.
        StationSettings again = loaded();
        SettingsDialogState hidden(again, quietInputs(), m_clock, m_clock);
        hidden.dvbtMode = false;
        // Chosen before the edit, because choosing a channel writes the frequency field. It also
        // gives a fallback of its own: after a refused text the settings end at 437.75, which
        // cannot be mistaken for the default of 435.25.
        hidden.chooseChannel(SettingsDialogState::upperChannelMhz);
        QCOMPARE(hidden.frequency, QStringLiteral("437.750"));
        hidden.editFrequency(text);
        awaitTask(hidden.save());
        QVERIFY(hidden.fieldErrors.isEmpty());
        QVERIFY2(!hidden.errorLine(), qPrintable(hidden.errorLine().value_or(QString())));
        QCOMPARE(again.dvbtTx.frequencyMhz(), accepted ? text.trimmed().toDouble() : 437.75);
    }

    // Unlike the transmit frequency, these numbers stop the save in repeater mode as well, hence
    // the loop over both modes, which makes eight rows. Mixed case and the long and signed forms
    // of infinity are covered.
    void receiveNumbersRefuseNanAndInfinityInEveryMode_data()
    {
        QTest::addColumn<bool>("dvbtMode");
        QTest::addColumn<QString>("frequency");
        QTest::addColumn<QString>("gain");
        for (bool dvb : {false, true}) {
            const char *mode = dvb ? "DVB" : "repeater";
            QTest::addRow("%s, frequency nan", mode) << dvb << "nan" << "";
            QTest::addRow("%s, frequency -inf", mode) << dvb << "-inf" << "20";
            QTest::addRow("%s, gain NaN", mode) << dvb << "1255" << "NaN";
            QTest::addRow("%s, gain infinity", mode) << dvb << "1255" << "infinity";
        }
    }
    void receiveNumbersRefuseNanAndInfinityInEveryMode()
    {
        QFETCH(bool, dvbtMode);
        QFETCH(QString, frequency);
        QFETCH(QString, gain);
        StationSettings live = loaded();
        // Compared as a whole after the save, so a good value beside a bad one must not be stored
        // either: in the gain rows 1255 is a valid frequency and still has to be dropped.
        const DvbIqReceive before = live.dvbtRx;
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtMode = dvbtMode;
        state.device = boardWith(true, true, QStringLiteral("sim"));
        state.boardHost = QStringLiteral("board-a.local");
        state.rxFrequency = frequency;
        state.rxGain = gain;
        awaitTask(state.save());
        QCOMPARE(state.errorLine().value_or(QString()),
                 QStringLiteral("Enter the DVB receive frequency and gain as numbers."));
        QVERIFY(live.dvbtRx == before);
    }

    void rowsFollowSourceBoardAndStatus_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("board");  // 0 none, 1 full, 2 Pluto+ without receiver, 3 without transmitter
        QTest::addColumn<int>("status");  // 0 none, 1 ports fixed, 2 ports selectable
        QTest::addColumn<int>("txPort");
        QTest::addColumn<QString>("rows");
        const int automatic = int(DvbRxSource::automatic);
        // Without a status nobody knows whether the board can switch ports, so the transmit port
        // row shows only when the configured port is not 1. Once a status is there, its flag
        // decides.
        QTest::newRow("no board, port 1") << automatic << 0 << 0 << 1 << "transmitter rxPort";
        QTest::newRow("no board, port 2") << automatic << 0 << 0 << 2 << "transmitter txPort rxPort";
        // Port 2 is configured, but the status says the ports are fixed, so the txPort row stays
        // away. The status also brings the time-out, slider and inhibit rows, which are absent in
        // the rows without one.
        QTest::newRow("board with status")
            << automatic << 1 << 1 << 2 << "boardLine pairing transmitter status timeout sliders inhibit stop rxPort";
        QTest::newRow("status allows port choice")
            << automatic << 1 << 2 << 1
            << "boardLine pairing transmitter status txPort timeout sliders inhibit stop rxPort";
        // With the automatic source and no receiver on the board, the same gain and eight-bit rows
        // appear as when board IQ is chosen outright, together with a warning.
        QTest::newRow("Pluto+ without receiver")
            << automatic << 2 << 1 << 1
            << "boardLine pairing rxWarning transmitter status timeout sliders inhibit stop rxGain eightBit";
        QTest::newRow("board without transmitter")
            << automatic << 3 << 0 << 1 << "boardLine pairing txWarning transmitter rxPort";
        // An RTL-SDR source hides the whole transmitter section. The board here has no transmitter
        // and a status is present, yet neither a warning nor a status line shows.
        QTest::newRow("RTL-SDR on USB") << int(DvbRxSource::rtlSdr) << 3 << 1 << 2
                                        << "boardLine pairing rxGain rtlDevice";
        QTest::newRow("rtl_tcp") << int(DvbRxSource::rtlTcp) << 0 << 0 << 1 << "rxGain rtlTcp";
        // The stop button needs a board with a transmitter but no status, so transmission can be
        // stopped even when the status could not be read.
        QTest::newRow("board IQ") << int(DvbRxSource::boardIq) << 1 << 0 << 1
                                  << "boardLine pairing transmitter stop rxGain eightBit";
    }
    void rowsFollowSourceBoardAndStatus()
    {
        QFETCH(int, source);
        QFETCH(int, board);
        QFETCH(int, status);
        QFETCH(int, txPort);
        QFETCH(QString, rows);
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.dvbtMode = true;
        state.rxSource = DvbRxSource(source);
        state.txConfig = DvbTxConfig({.rfPort = txPort});
        if (board == 1)
            state.device = boardWith(true, true, QStringLiteral("sim-dvbt"));
        else if (board == 2)
            state.device = boardWith(false, true, QStringLiteral("Pluto+"));
        else if (board == 3)
            state.device = boardWith(true, false, QStringLiteral("sim-dvbt"));
        if (status)
            state.txStatus = statusWith(status == 2);
        QCOMPARE(shownRows(state.panelRows()), rows);
        QVERIFY(state.panelRows().panel);
        // The transmit frequency is checked exactly while its field shows.
        QCOMPARE(state.shows(SettingsTextField::frequency), rows.contains("transmitter"));
        // Repeater mode hides the panel whatever the source, board and status are, and with it the
        // check on the transmit frequency.
        state.dvbtMode = false;
        QVERIFY(!state.panelRows().panel);
        QVERIFY(!state.shows(SettingsTextField::frequency));
    }

    // Devices are separated by semicolons, each a name and a serial, with a dash for no serial. A
    // device without a serial is identified by its position, counted from 0: alone it becomes 0,
    // as the second of two it becomes 1. A single device is taken without asking, so its options
    // column is empty.
    void findsRtlSdrsThroughTheTool_data()
    {
        QTest::addColumn<QByteArray>("devices");  // FAKE_ONAIR_DEVICES
        QTest::addColumn<int>("choice");          // -1: dismissed
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << QByteArray("") << -1 << "" << "kept" << noRtlSdrFoundText();
        QTest::newRow("one with a serial") << QByteArray("Generic RTL2832U OEM|00000001") << -1 << "" << "00000001"
                                           << "";
        QTest::newRow("one without a serial") << QByteArray("Generic RTL2832U OEM|-") << -1 << "" << "0" << "";
        QTest::newRow("two, second chosen")
            << QByteArray("Generic RTL2832U OEM|00000001;NooElec NESDR SMArt|-") << 1
            << "Generic RTL2832U OEM (00000001)|NooElec NESDR SMArt (1)" << "1" << "";
        QTest::newRow("two, dismissed") << QByteArray("Generic RTL2832U OEM|00000001;NooElec NESDR SMArt|-") << -1
                                        << "Generic RTL2832U OEM (00000001)|NooElec NESDR SMArt (1)" << "kept" << "";
    }
    void findsRtlSdrsThroughTheTool()
    {
        QFETCH(QByteArray, devices);
        QFETCH(int, choice);
        QFETCH(QString, options);
        QFETCH(QString, device);
        QFETCH(QString, error);
        qputenv("FAKE_ONAIR_DEVICES", devices);
        StationSettings live = loaded();
        SettingsDialogInputs inputs = quietInputs();
        QString offered;
        inputs.choose = [&](QString title, QStringList list) -> QCoro::Task<std::optional<int>> {
            // QCOMPARE leaves with a plain return on failure, which a coroutine does not allow, so
            // it sits in a small lambda of its own.
            [&] { QCOMPARE(title, QStringLiteral("RTL-SDR")); }();
            offered = list.join(u'|');
            co_return choice < 0 ? std::nullopt : std::optional<int>(choice);
        };
        SettingsDialogState state(live, inputs, m_clock, m_clock);
        // A marker that no search can produce, which shows whether the field was written: finding
        // nothing or dismissing the choice must leave it as it was.
        state.rtlDevice = QStringLiteral("kept");
        auto search = launch(state.findRtlSdrs());
        QVERIFY(state.findingRtlSdrs);
        QTRY_VERIFY(search->done);
        QVERIFY(!state.findingRtlSdrs);
        QCOMPARE(offered, options);
        QCOMPARE(state.rtlDevice, device);
        QCOMPARE(state.dialogError.value_or(QString()), error);
    }

    // Both cases must end in the same message, with the device field untouched.
    void aMissingOrHangingToolIsReported_data()
    {
        QTest::addColumn<bool>("hangs");
        QTest::newRow("missing") << false;
        QTest::newRow("hangs past 20 s") << true;
    }
    void aMissingOrHangingToolIsReported()
    {
        QFETCH(bool, hangs);
        QTemporaryDir dir;
        const QString pidFile = dir.filePath(QStringLiteral("pids"));
        if (hangs) {
            qputenv("FAKE_ONAIR_MODE", "slow-list");
            qputenv("FAKE_ONAIR_PIDFILE", pidFile.toLocal8Bit());
        } else {
            // The directory was created a moment ago and is empty, so nothing can exist at this
            // path.
            qputenv("TOLVEX_ONAIR_CLI", dir.filePath(QStringLiteral("no-such-tool")).toLocal8Bit());
        }
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        state.rtlDevice = QStringLiteral("kept");
        auto search = launch(state.findRtlSdrs());
        qint64 pid = 0;
        if (hangs) {
            // The fake tool writes its process id here. Waiting for content proves that it is
            // running before the clock moves; otherwise the time could pass before the search has
            // started counting.
            QTRY_VERIFY(QFile(pidFile).size() > 0);
            QFile file(pidFile);
            QVERIFY(file.open(QIODevice::ReadOnly));
            pid = file.readAll().trimmed().toLongLong();
            QVERIFY(processAlive(pid));
            // The limit is 20 s on the virtual clock. At 19 s the search must still be waiting,
            // and the short real pause lets a timer that fired too early show itself; one more
            // second ends it.
            m_clock.advance(19s);
            QTest::qWait(20);
            QVERIFY(!search->done);
            m_clock.advance(1s);
        }
        QTRY_VERIFY(search->done);
        QCOMPARE(state.dialogError.value_or(QString()),
                 QStringLiteral("Could not list RTL-SDRs. The OnAir receiver (onair-cli) is missing; set "
                                "TOLVEX_ONAIR_CLI."));
        QCOMPARE(state.rtlDevice, QStringLiteral("kept"));
        QVERIFY(!state.findingRtlSdrs);
        // Reporting the time-out is not enough: the hanging child must have been killed and reaped
        // by the time the search is done.
        if (hangs)
            QVERIFY(!processAlive(pid));
    }

    void pairingPanelTexts_data()
    {
        QTest::addColumn<int>("status");   // 0 unknown, 1 pairing off, 2 enforced, 3 enforced with a code
        QTest::addColumn<int>("pairing");  // 0 none, 1 named, 2 without a name
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("shows");  // fields and the button
        using Icon = SdrPairingPanelState::Icon;
        // As long as the status is unknown, neither a field nor a button is offered, since it is
        // not yet clear what the board wants.
        QTest::newRow("loading") << 0 << 0 << "Not paired" << int(Icon::linkOff) << "";
        QTest::newRow("pairing off") << 1 << 0 << "Pairing not required" << int(Icon::link) << "";
        QTest::newRow("not paired") << 2 << 0 << "Not paired" << int(Icon::linkOff) << "name pair";
        QTest::newRow("code required") << 3 << 0 << "Not paired" << int(Icon::linkOff) << "name code pair";
        QTest::newRow("paired") << 2 << 1 << "Paired as Shack PC" << int(Icon::paired) << "unpair";
        // Without a name the second field of the pairing is shown instead. The board asks for a
        // code in this row, but a paired panel has no use for one and offers unpairing alone.
        QTest::newRow("paired without a name") << 3 << 2 << "Paired as 0a1b2c3d" << int(Icon::paired) << "unpair";
    }
    void pairingPanelTexts()
    {
        QFETCH(int, status);
        QFETCH(int, pairing);
        QFETCH(QString, text);
        QFETCH(int, icon);
        QFETCH(QString, shows);
        SdrPairingPanelState panel(QUrl(QStringLiteral("http://192.0.2.7:8088/api/tx/status")),
                                   QStringLiteral("uuid-1"), m_secrets, m_clock, {});
        // The default device name contains the platform, so this expectation holds on Linux.
        QCOMPARE(panel.name, QStringLiteral("TOLVEX on Linux"));
        // The page keeps the host and port of the status address and replaces its path.
        QCOMPARE(panel.pairPage(), QStringLiteral("http://192.0.2.7:8088/pair"));
        // Case 0 leaves pairStatus empty, which is different from a status that says pairing is
        // off.
        if (status) {
            SdrPairStatus known;
            known.pairing = status != 1;
            known.codeRequired = status == 3;
            panel.pairStatus = known;
        }
        if (pairing)
            panel.pairing = SdrPairing{QString(64, u'a'), QStringLiteral("0a1b2c3d"),
                                       pairing == 1 ? QStringLiteral("Shack PC") : QString()};
        QCOMPARE(panel.stateText(), text);
        QCOMPARE(int(panel.icon()), icon);
        QStringList shown;
        if (panel.showsNameField())
            shown << "name";
        if (panel.showsCodeField())
            shown << "code";
        if (panel.action() == SdrPairingPanelState::Action::pair)
            shown << "pair";
        if (panel.action() == SdrPairingPanelState::Action::unpair)
            shown << "unpair";
        QCOMPARE(shown.join(u' '), shows);
    }

    // The panel sends device names in ASCII, so a purely Greek name counts as no name at all; its
    // code is well formed, which leaves the name as the one thing to refuse. The two bad codes
    // come with a good name, one too short and one with a letter in it.
    void pairingRefusesWhatCannotBeSent_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("no ASCII in the name") << "Ωμέγα" << "123456" << "Enter a device name.";
        QTest::newRow("five digits") << "Shack PC" << "12345"
                                     << "Enter the 6-digit code from http://192.0.2.7/pair.";
        QTest::newRow("letters") << "Shack PC" << "12a456" << "Enter the 6-digit code from http://192.0.2.7/pair.";
    }
    void pairingRefusesWhatCannotBeSent()
    {
        QFETCH(QString, name);
        QFETCH(QString, code);
        QFETCH(QString, error);
        int changes = 0;
        // Port 80 is the default for HTTP, so the page named in the error is expected without a
        // port, unlike the one with 8088 in pairingPanelTexts.
        SdrPairingPanelState panel(QUrl(QStringLiteral("http://192.0.2.7:80")), QStringLiteral("uuid-1"), m_secrets,
                                   m_clock, [&](const std::optional<SdrPairing> &) { ++changes; });
        SdrPairStatus status;
        // Needed for the code rows: the panel asks for a code when it knows that the board
        // requires one.
        status.codeRequired = true;
        panel.pairStatus = status;
        panel.name = name;
        panel.code = code;
        auto attempt = launch(panel.pair());
        QVERIFY(attempt->done);  // refused before any request
        QVERIFY(!panel.busy);
        QCOMPARE(panel.errorText.value_or(QString()), error);
        QCOMPARE(changes, 0);
    }

    // Milliseconds are first rounded up to whole seconds, so 89,001 ms gives 90 s. Results below
    // 120 s stay in seconds, and from 120 s on they are rounded up to minutes, which turns 121 s
    // into 3 min while 120 s is exactly 2 min.
    void waitTexts_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("90 s") << qint64(90000) << "90 s";
        QTest::newRow("rounded up") << qint64(89001) << "90 s";
        QTest::newRow("just under two minutes") << qint64(119000) << "119 s";
        QTest::newRow("two minutes") << qint64(120000) << "2 min";
        QTest::newRow("121 s") << qint64(121000) << "3 min";
        QTest::newRow("600 s") << qint64(600000) << "10 min";
    }
    void waitTexts()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, text);
        QCOMPARE(SdrPairingPanelState::wait(std::chrono::milliseconds(milliseconds)), text);
    }

    void timeoutChoicesAndNote()
    {
        StationSettings live = loaded();
        SettingsDialogState state(live, quietInputs(), m_clock, m_clock);
        // 90 s is not a whole number of minutes, so it joins the sixty regular choices at its
        // sorted place between 1 and 2 min. That makes 61 and keeps the board's present value
        // selectable.
        state.txTimeoutSeconds = 90;
        QList<DvbTimeoutChoice> choices = state.timeoutChoices();
        QCOMPARE(choices.size(), 61);
        QCOMPARE(choices[0].text, QStringLiteral("1 min"));
        QCOMPARE(choices[1].text, QStringLiteral("90 s"));
        QCOMPARE(choices[2].text, QStringLiteral("2 min"));
        QCOMPARE(choices.last().text, QStringLiteral("60 min"));
        Json json = Json::object();
        // 245 s is four minutes and five seconds, shown as 4:05 in the note.
        json["safety"] = {{"tot_rem_s", 245.0}};
        state.txStatus = DvbTxStatus::fromJson(json);
        QCOMPARE(state.timeoutNote(), QStringLiteral("The board stops transmitting after this long on the air. "
                                                     "Applies immediately. Time left now: 4:05."));
        QCOMPARE(state.timeoutPickerKey(), QStringLiteral("dvb-tx-timeout-90-false-0"));

        // Now the extra entry is Off, placed before the sixty minutes, so the count is 61 again.
        // The status still reports 245 s left, but with the time-out off the note must not mention
        // a remaining time.
        state.txTimeoutSeconds = 0;
        state.allowTimeoutOff = true;
        choices = state.timeoutChoices();
        QCOMPARE(choices.size(), 61);
        QCOMPARE(choices[0].text, QStringLiteral("Off"));
        QCOMPARE(state.timeoutNote(), QStringLiteral("The board transmits until you stop it."));
    }
};

QTEST_MAIN(TestDvbParameters)
#include "tst_dvb_parameters.moc"
