/*
 * Checks the receiver that runs the onair-cli tool on an IQ radio and relays its transport stream.
 * Some tests cover the plain functions for arguments, radio choice, output parsing and tool
 * lookup; others start a fake tool as a real child process, with its behaviour set through
 * environment variables before the start. Back-off, listing time-out and kill delay follow the
 * VirtualClock, while the process itself starts and ends in real time on the event loop, so a test
 * advances the one and waits for the other. cleanup closes the receiver before init replaces the
 * clock it refers to.
 */
#include <board/onair_dvb_receiver.h>

#include <board_fixtures.h>
#include <task_outcome.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// The macro has to expand to a string literal, as QStringLiteral needs one.
const QString fakeTool = QStringLiteral(FAKE_ONAIR_CLI);

// Takes the fields by value, so a test can change its own set and pass it again.
DvbIqReceive settings(DvbIqReceive::Fields fields)
{
    return DvbIqReceive(std::move(fields));
}

// Signal 0 sends nothing and only asks whether the process exists. A child that has ended but is
// not yet reaped still counts as alive. Zero and negative numbers are kept out because kill()
// would take them for process groups.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// Whether the process has set SIGTERM to be ignored, as its status in /proc says.
bool ignoresTerm(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return false;
    // Read in one go, since files in /proc report a size of 0.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigIgn:")) {
            bool ok = false;
            const qulonglong ignored = line.mid(7).trimmed().toULongLong(&ok, 16);
            // Bit n - 1 of the hexadecimal mask stands for signal n: SIGTERM is 15, so bit 14, or
            // 0x4000.
            return ok && (ignored & (1ULL << (SIGTERM - 1)));
        }
    }
    return false;
}

// Only the model and the presence of the receiver service vary, as these decide the default choice
// in selectsTheRadio. The host passed to fromJson is the one a chosen Pluto radio must carry.
DvbDevice boardWith(const QString &model, bool receiver)
{
    Json json = Json::object();
    json["uuid"] = "0f0e0d0c-0b0a-4908-8706-050403020100";
    json["friendly_name"] = "Board";
    json["model"] = model.toStdString();
    json["services"]["rx"] = {{"present", receiver}, {"status", "http://10.0.0.5/rx/api/status"},
                              {"stream", "http://10.0.0.5/rx/stream.ts"}};
    json["services"]["tx"] = {{"present", true}, {"status", "http://10.0.0.5/api/tx/status"},
                              {"api_base", "http://10.0.0.5/api/tx/"}};
    json["services"]["ingest"] = {{"rtmp", "rtmp://10.0.0.5/live"}};
    return DvbDevice::fromJson(json, QStringLiteral("10.0.0.5"));
}

}  // namespace

class TestOnAirDvbReceiver : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        // A new file for each test row, so that process numbers from an earlier one are not read.
        m_pidFile = m_dir.filePath(QStringLiteral("pids-%1").arg(++m_case));
        qputenv("FAKE_ONAIR_PIDFILE", m_pidFile.toLocal8Bit());
        // The default, which a test may replace before it starts the tool: a child gets its
        // environment at the start and does not see later changes.
        qputenv("FAKE_ONAIR_MODE", "stream");
        m_clock = std::make_unique<VirtualClock>();
    }
    void cleanup()
    {
        if (m_receiver) {
            auto closed = launch(m_receiver->close());
            // Each round gives the event loop 20 ms of real time to notice an exit and moves the
            // virtual clock by 1 s. Ten rounds pass the 5 s after which a tool that ignores
            // SIGTERM is killed.
            for (int i = 0; i < 10 && !closed->done; ++i) {
                QTest::qWait(20);
                m_clock->advance(1s);
            }
            // The receiver refers to the clock that the next init replaces, so it has to go first.
            m_receiver.reset();
        }
        // Otherwise the next search for the tool would still find the fake one.
        qunsetenv("TOLVEX_ONAIR_CLI");
    }

    void buildsArguments_data()
    {
        QTest::addColumn<int>("radio");  // 0 tcp, 1 usb, 2 board
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("eightBit");
        QTest::addColumn<double>("frequency");
        QTest::addColumn<QVariant>("gain");
        QTest::addColumn<QStringList>("arguments");
        // Ends the arguments of each row; the port is the 5555 that the test passes in.
        const QStringList tail{"--udp", "127.0.0.1:5555", "--secs", "1000000000"};
        // A host without a port gets 1234. A whole frequency is written without decimals, and
        // without a gain there is no --gain.
        QTest::newRow("rtl_tcp, bare host")
            << 0 << "sdr.local" << false << 1255.0 << QVariant()
            << QStringList{"--net-radio", "rtltcp,sdr.local,1234", "--standard", "dvbt", "--freq", "1255", "--bw", "6"} + tail;
        // An empty device becomes rtlsdr; the serial in the next row is trimmed and takes its
        // place.
        QTest::newRow("rtl-sdr, no device") << 1 << "" << false << 474.5 << QVariant()
                                            << QStringList{"--device", "rtlsdr", "--standard", "dvbt", "--freq", "474.5",
                                                           "--bw", "6"} + tail;
        QTest::newRow("rtl-sdr, serial trimmed")
            << 1 << " 00000001 " << false << 474.5 << QVariant(12.5)
            << QStringList{"--device", "00000001", "--standard", "dvbt", "--freq", "474.5", "--bw", "6", "--gain", "12.5"}
                + tail;
        // The 8-bit setting adds the sample format as an argument of its own.
        QTest::newRow("board, 8-bit") << 2 << "10.0.0.5" << true << 1255.0 << QVariant(40.0)
                                      << QStringList{"--net-radio", "pluto,10.0.0.5,0", "--radio", "iqformat=cs8",
                                                     "--standard", "dvbt", "--freq", "1255", "--bw", "6", "--gain",
                                                     "40"} + tail;
    }
    void buildsArguments()
    {
        QFETCH(int, radio);
        QFETCH(QString, text);
        QFETCH(bool, eightBit);
        QFETCH(double, frequency);
        QFETCH(QVariant, gain);
        QFETCH(QStringList, arguments);
        DvbIqReceive::Fields fields;
        fields.frequencyMhz = frequency;
        fields.eightBit = eightBit;
        if (gain.isValid())
            fields.gainDb = gain.toDouble();
        // The text is parsed as host and port only for rtl_tcp; the other radios take it as it
        // stands.
        IqRadio chosen = radio == 0 ? IqRadio(RtlTcpRadio{parseRtlTcp(text).host, parseRtlTcp(text).port})
            : radio == 1            ? IqRadio(RtlUsbRadio{text})
                                    : IqRadio(PlutoIqRadio{text, eightBit});
        QCOMPARE(onAirArguments(chosen, settings(fields), 5555), arguments);
    }

    // Follows one set of fields through the sources, changing it step by step, so the order of the
    // steps matters: eightBit, for one, stays set for the later choices.
    void selectsTheRadio()
    {
        DvbIqReceive::Fields fields;
        const DvbDevice pluto = boardWith(QStringLiteral("PlutoSDR DVB"), false);
        // With the source left at its default, there is no radio without a board, for a Pluto with
        // a receiver of its own, or for another model. Only the Pluto without a receiver is
        // chosen.
        QVERIFY(!selectIqRadio(std::nullopt, settings(fields)));
        QVERIFY(!selectIqRadio(boardWith(QStringLiteral("PlutoSDR"), true), settings(fields)));
        QVERIFY(!selectIqRadio(boardWith(QStringLiteral("other"), false), settings(fields)));
        fields.eightBit = true;
        QCOMPARE(selectIqRadio(pluto, settings(fields)), std::optional<IqRadio>(PlutoIqRadio{"10.0.0.5", true}));
        // Naming the board as the source skips the checks on model and receiver, but a board must
        // still be there.
        fields.source = DvbRxSource::boardIq;
        QCOMPARE(selectIqRadio(boardWith(QStringLiteral("other"), true), settings(fields)),
                 std::optional<IqRadio>(PlutoIqRadio{"10.0.0.5", true}));
        // Caught by hand because the message is checked as well as the type.
        try {
            selectIqRadio(std::nullopt, settings(fields));
            QFAIL("chose a radio without a board");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("Connect the DVB board to receive its IQ samples."));
        }
        // The RTL sources are chosen whether or not a board is connected.
        fields.source = DvbRxSource::rtlSdr;
        fields.rtlDevice = QStringLiteral("1");
        QCOMPARE(selectIqRadio(pluto, settings(fields)), std::optional<IqRadio>(RtlUsbRadio{"1"}));
        fields.source = DvbRxSource::rtlTcp;
        fields.rtlTcp = QStringLiteral("192.168.1.9:1235");
        QCOMPARE(selectIqRadio(std::nullopt, settings(fields)), std::optional<IqRadio>(RtlTcpRadio{"192.168.1.9", 1235}));
    }

    void readsStatusLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("state");  // -1: no status line
        QTest::addColumn<bool>("tps");
        QTest::addColumn<QVariant>("snr");
        QTest::newRow("locked") << "DVB-T state 2 (locked) | TPS 1 (QPSK) | data SNR   18.5 dB | packets 1204" << 2
                                << true << QVariant(18.5);
        // An SNR of nan leaves the value empty, but the rest of the line still counts.
        QTest::newRow("nan") << "DVB-T state 1 | TPS 0 | data SNR nan dB | packets 0" << 1 << false << QVariant();
        // TPS 10 must not pass for TPS 1 by its first digit.
        QTest::newRow("tps 10") << "DVB-T state 2 | TPS 10 | data SNR 3 dB | packets 5" << 2 << false << QVariant(3.0);
        // A packet count that is not a number rejects the whole line.
        QTest::newRow("no packets") << "DVB-T state 2 | TPS 1 | data SNR 3 dB | packets x" << -1 << false << QVariant();
        QTest::newRow("other") << "Tuning to 1255 MHz" << -1 << false << QVariant();
    }
    void readsStatusLines()
    {
        QFETCH(QString, line);
        QFETCH(int, state);
        QFETCH(bool, tps);
        QFETCH(QVariant, snr);
        const auto telemetry = OnAirTelemetry::parse(line);
        QCOMPARE(telemetry.has_value(), state >= 0);
        if (!telemetry)
            return;
        QCOMPARE(telemetry->state, state);
        QCOMPARE(telemetry->tps, tps);
        QCOMPARE(telemetry->snrDb.has_value(), snr.isValid());
        if (snr.isValid())
            QCOMPARE(*telemetry->snrDb, snr.toDouble());
    }

    // Wants four fields between tabs: index, driver, name and serial. A "-" becomes an empty
    // serial, and a carriage return or a fifth field does no harm. The heading, the other driver,
    // the index x and the line with three fields are skipped. The selector is the serial if there
    // is one, else the index.
    void readsDeviceLists()
    {
        const auto devices = parseRtlSdrDevices(QStringLiteral(
            "Found 2\n0\trtlsdr\tGeneric RTL2832U\t-\r\n7\trtlsdr\tNESDR\t0042\textra\n2\tairspy\tA\tB\nx\trtlsdr\tn\t-\n"
            "3\trtlsdr\tshort\n"));
        QCOMPARE(devices, (QList<OnAirDevice>{{0, "Generic RTL2832U", ""}, {7, "NESDR", "0042"}}));
        QCOMPARE(devices[0].selector(), QStringLiteral("0"));
        QCOMPARE(devices[1].selector(), QStringLiteral("0042"));
    }

    // The search goes from the environment variable, trimmed, to a copy beside the application,
    // and last to the bare name, which leaves the lookup to the PATH.
    void findsTheTool()
    {
        qputenv("TOLVEX_ONAIR_CLI", "  /opt/onair/bin/onair-cli ");
        QCOMPARE(findOnAirCli(), QStringLiteral("/opt/onair/bin/onair-cli"));
        qunsetenv("TOLVEX_ONAIR_CLI");
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/tools/onair/onair-cli");
        // A copy left by an interrupted run would be found before the bare name.
        QFile::remove(beside);
        QCOMPARE(findOnAirCli(), QStringLiteral("onair-cli"));
        QVERIFY(QDir().mkpath(QFileInfo(beside).path()));
        // Opening for writing creates an empty file, and that is enough to be found: the search
        // does not ask whether it can be run.
        QVERIFY(QFile(beside).open(QIODevice::WriteOnly));
        QCOMPARE(findOnAirCli(), beside);
        // Removes the whole tools directory beside the test program, so that later searches do not
        // find the empty file.
        QVERIFY(QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/tools")).removeRecursively());
    }

    void listsDevicesThroughTheTool()
    {
        qputenv("TOLVEX_ONAIR_CLI", fakeTool.toLocal8Bit());
        auto out = finish(listRtlSdrDevices(*m_clock));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(*out->value, (QList<OnAirDevice>{{0, "Generic RTL2832U OEM", "00000001"}, {1, "NooElec NESDR SMArt", ""}}));
    }

    // A listing that does not come in 20 s fails and leaves no process.
    void slowListingLeavesNothingBehind()
    {
        qputenv("TOLVEX_ONAIR_CLI", fakeTool.toLocal8Bit());
        qputenv("FAKE_ONAIR_MODE", "slow-list");
        auto out = launch(listRtlSdrDevices(*m_clock));
        // The process number appears in the file only once the child is running, so it has to be
        // waited for.
        QTRY_VERIFY(!pids().isEmpty());
        const qint64 pid = pids().first();
        QVERIFY(processAlive(pid));
        m_clock->advance(19s);
        // Gives the event loop real time to act, so that an early time-out at 19 s would show.
        QTest::qWait(50);
        QVERIFY(!out->done);
        m_clock->advance(1s);
        // The killed child is reaped on the event loop: the call does not
        // block the loop waiting for it.
        QVERIFY(!out->done);
        QTRY_VERIFY(out->done);
        QVERIFY2(out->failure<OnAirTimeout>(), qPrintable(out->errorText()));
        // Also shows that the child was reaped, as an unreaped one would still count as alive.
        QVERIFY(!processAlive(pid));
    }

    // start() itself succeeds without the tool; the failure comes with the status, where a poll
    // can report it.
    void reportsAMissingTool()
    {
        makeReceiver(m_dir.filePath(QStringLiteral("no-such-tool")));
        QVERIFY(status()->failure<DvbStatusException>());
        QCOMPARE(status()->failure<DvbStatusException>()->message(),
                 QStringLiteral("The OnAir DVB-T receiver (onair-cli) could not be started. Install OnAir, put "
                                "onair-cli on the PATH or set TOLVEX_ONAIR_CLI."));
    }

    // Each exit waits 1, 2, 4, 8, then 16 s before the next start.
    void restartsWithBackOff()
    {
        qputenv("FAKE_ONAIR_MODE", "quiet-exit");
        makeReceiver(fakeTool);
        QVERIFY(m_receiver->isRunning());
        QTRY_VERIFY(!m_receiver->isRunning());
        QCOMPARE(status()->failure<DvbStatusException>()->message(),
                 QStringLiteral("The DVB-T IQ receiver stopped (exit code 7)."));
        QList<int> startedAt{0};
        // The tool ends at once with exit code 7, so the starts show the waits alone: 0 + 1 = 1, +
        // 2 = 3, + 4 = 7, + 8 = 15, + 16 = 31. The loop runs to 32 to take in the last one. Each
        // round polls the status before it looks for a new run.
        for (int second = 1; second <= 32; ++second) {
            m_clock->advance(1s);
            auto out = status();
            if (m_receiver->isRunning())
                startedAt << second;
            // Each run ends within the same second of virtual time.
            QTRY_VERIFY(!m_receiver->isRunning());
        }
        QCOMPARE(startedAt, (QList<int>{0, 1, 3, 7, 15, 31}));

        // After a resume the next poll starts the tool at once.
        auto suspended = finish(m_receiver->suspend());
        QVERIFY(suspended->value);
        auto quiet = status();
        // While suspended the status is a quiet value, not the failure of the last exit.
        QVERIFY(quiet->value && !quiet->value->locked);
        m_receiver->resume();
        status();
        QVERIFY(m_receiver->isRunning());
    }

    // When the tool prints a reason before it fails, that line becomes the message in place of the
    // exit code.
    void keepsTheMeaningfulErrorLine()
    {
        qputenv("FAKE_ONAIR_MODE", "fail");
        makeReceiver(fakeTool);
        QTRY_VERIFY(!m_receiver->isRunning());
        auto out = status();
        QVERIFY(out->failure<DvbStatusException>());
        QCOMPARE(out->failure<DvbStatusException>()->message(),
                 QStringLiteral("DVB-T IQ receiver: Tuner failed: no device at that index"));
    }

    // Lock is the relay receiving the tool's transport stream.
    void locksOnRelayedData()
    {
        QTemporaryFile argumentsFile;
        // The file has no name until it is opened.
        QVERIFY(argumentsFile.open());
        qputenv("FAKE_ONAIR_ARGS", argumentsFile.fileName().toLocal8Bit());
        makeReceiver(fakeTool);
        // The running child keeps its own copy of the environment, so the name can go at once.
        qunsetenv("FAKE_ONAIR_ARGS");
        // Each try reads the status anew. The SNR has a wait of its own below because it comes
        // from the tool's printed status line, not from the relayed data.
        QTRY_VERIFY(status()->value && status()->value->locked);
        QTRY_VERIFY(status()->value->snrEstDb == 18.5);
        const QStringList arguments = QString::fromUtf8(argumentsFile.readAll()).trimmed().split('\n');
        const qsizetype udp = arguments.indexOf(QStringLiteral("--udp"));
        QVERIFY2(udp > 0, qPrintable(arguments.join(' ')));
        // The port is picked at run time, so only its form is checked. value() gives an empty
        // string if --udp came last, which fails the match.
        QVERIFY(QRegularExpression(QStringLiteral("^127\\.0\\.0\\.1:[0-9]+$")).match(arguments.value(udp + 1)).hasMatch());
        QCOMPARE(arguments.first(), QStringLiteral("--device"));
        QCOMPARE(m_receiver->streamUri().path(), QStringLiteral("/stream.ts"));
        QVERIFY(!m_receiver->message());

        // Suspended, it stops the tool and reports a quiet receiver.
        const qint64 pid = m_receiver->processId();
        auto suspended = launch(m_receiver->suspend());
        QTRY_VERIFY(suspended->done);
        QTRY_VERIFY(!processAlive(pid));
        QVERIFY(!m_receiver->isRunning());
        auto quiet = status();
        QVERIFY(quiet->value && !quiet->value->snrEstDb);
    }

    // A tool that ignores SIGTERM is killed 5 s later.
    void killsAToolThatIgnoresTerm()
    {
        qputenv("FAKE_ONAIR_MODE", "ignore-term");
        makeReceiver(fakeTool);
        QTRY_VERIFY(m_receiver->isRunning());
        const qint64 pid = m_receiver->processId();
        // Closed before the tool has set up, it would still end at the first signal.
        QTRY_VERIFY(ignoresTerm(pid));
        auto closing = launch(m_receiver->close());
        // Real time for SIGTERM to arrive and be ignored. The virtual clock stands still
        // meanwhile, so the kill is not yet due.
        QTest::qWait(200);
        QVERIFY(processAlive(pid));
        QVERIFY(!closing->done);
        m_clock->advance(5s);
        QTRY_VERIFY(closing->done);
        QTRY_VERIFY(!processAlive(pid));
        // Already closed, so cleanup has nothing left to do.
        m_receiver.reset();
    }

    void streamUriNeedsAStart()
    {
        OnAirDvbReceiver receiver(fakeTool, RtlUsbRadio{}, DvbIqReceive{}, *m_clock, *m_clock);
        QVERIFY_THROWS_EXCEPTION(StateError, receiver.streamUri());
        DvbIqReceive::Fields bad;
        bad.frequencyMhz = -1;
        // The exception may come from the settings or from the receiver; the check covers both
        // constructors.
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 OnAirDvbReceiver(fakeTool, RtlUsbRadio{}, DvbIqReceive(bad), *m_clock, *m_clock));
    }

private:
    // Uses the default settings and USB radio. The one virtual clock fills both clock parameters,
    // so back-off and kill delay advance together.
    void makeReceiver(const QString &tool)
    {
        m_receiver = std::make_unique<OnAirDvbReceiver>(tool, RtlUsbRadio{}, DvbIqReceive{}, *m_clock, *m_clock);
        auto started = finish(m_receiver->start());
        QVERIFY2(started->value, qPrintable(started->errorText()));
    }
    // One poll, run to its end; the outcome holds either a status or the failure.
    std::shared_ptr<Outcome<DvbRxStatus>> status()
    {
        return finish(m_receiver->readStatus());
    }
    // The numbers the fake tool has written, one to a line. The list is empty while there is no
    // file yet, so a test can call this until one appears.
    QList<qint64> pids() const
    {
        QFile file(m_pidFile);
        QList<qint64> list;
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : file.readAll().split('\n')) {
                if (!line.isEmpty())
                    list << line.toLongLong();
            }
        }
        return list;
    }
    QTemporaryDir m_dir;
    QString m_pidFile;
    int m_case = 0;
    std::unique_ptr<VirtualClock> m_clock;
    // Declared after the clock it refers to, so it is destroyed first.
    std::unique_ptr<OnAirDvbReceiver> m_receiver;
};

QTEST_GUILESS_MAIN(TestOnAirDvbReceiver)
#include "tst_onair_dvb_receiver.moc"
