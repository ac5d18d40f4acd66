/*
 * Checks how a DVB receiver's JSON status is read, put into display text, and used to build or
 * send a new receive configuration. The first tests work on data alone: JSON goes through
 * DvbRxStatus::fromJson, dvbRxConfig or dvbRxTunedTo, and the result is compared with literals or
 * table rows. The later ones put a DvbClient in front of a simulated HTTP server, so that the
 * status read, the decision and the configuration post run as one task. Both groups build their
 * reports with receiveSettings. Client and server share one virtual clock, so a time limit is
 * reached only when a test advances it.
 */
#include <board/dvb_client.h>
#include <board/dvb_rx_status.h>

#include <board_fixtures.h>
#include <sim_http_server.h>
#include <task_outcome.h>

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using sim::Reply;

namespace {

// A loopback address, so the tests need no network. The port is not fixed here: the server is told
// to listen on port 0 and is asked for the real one afterwards.
const QHostAddress boardAddress(QStringLiteral("127.0.8.11"));

Json parse(const char *text)
{
    return Json::parse(text);
}

DvbRxStatus statusOf(const char *text)
{
    return DvbRxStatus::fromJson(parse(text));
}

// A receiver report with every receive setting a retune needs.
Json receiveSettings(double freqHz, double fsHz)
{
    Json status = Json::object();
    status["ok"] = true;
    status["ts_locked"] = true;
    status["freq_hz"] = freqHz;
    status["fs_hz"] = fsHz;
    status["fec_rate"] = "2/3";
    // The fractions are deliberate, because the two settings are converted differently: the
    // expected bodies show gi_sel cut from 2.9 to 2, and gain_db rounded from 10.5 to 11. Whole
    // numbers here would hide a mix-up of the two.
    status["gi_sel"] = 2.9;
    status["rf_port"] = 1;
    status["gain_mode"] = "manual";
    status["gain_db"] = 10.5;
    return status;
}

}  // namespace

// QtTest runs the private slots as tests, except those ending in _data: these fill the table for
// the slot of the same name, which then runs once per row and reads its columns with QFETCH.
// Column names and types must match between the two.
class TestDvbRxStatus : public QObject {
    Q_OBJECT

private slots:
    void readsReport()
    {
        // Without an "fpga" block ts_locked alone decides the lock, and eqLocked stays an empty
        // optional, which means not reported.
        const DvbRxStatus plain = statusOf(R"({"ts_locked": true})");
        QVERIFY(plain.locked);
        QVERIFY(!plain.merSupported);
        QVERIFY(!plain.eqLocked);

        // With the FPGA present, ts_locked is not enough: the equalizer flag is false, so the
        // receiver counts as unlocked although ts_locked is true.
        const DvbRxStatus fpga = statusOf(
            R"({"ts_locked": true, "fpga": {"present": true, "gi_locked": true, "eq_locked": false, "mer": true}})");
        QVERIFY(!fpga.locked);
        // Compared with optional(false), because a plain negation would also pass for an empty
        // optional.
        QCOMPARE(fpga.eqLocked, std::optional(false));
        QVERIFY(fpga.merSupported);

        // Values out of range read as missing and do not make the whole report fail: an SNR of
        // -95, a MER of -1, port 3, a negative packet count and an empty FEC rate. A negative
        // frequency offset is valid and kept, 12.9 packets are cut to 12, and a numeric device
        // name becomes the text "7".
        const DvbRxStatus odd = statusOf(
            R"({"ts_locked": false, "snr_est_db": -95, "mer_db": -1, "rf_port": 3, "locks": {"stage": "EQ"},
                "ok_pkts": 12.9, "bad_pkts": -1, "cfo_hz": -3, "device_name": 7, "fec_rate": ""})");
        QVERIFY(!odd.snrEstDb);
        QVERIFY(!odd.merDb);
        QVERIFY(!odd.rfPort);
        QCOMPARE(odd.lockStage, std::optional(DvbLockStage::eq));
        QCOMPARE(odd.okPackets, std::optional<qint64>(12));
        QVERIFY(!odd.badPackets);
        QCOMPARE(odd.cfoHz, std::optional(-3.0));
        QCOMPARE(odd.deviceName, std::optional(QStringLiteral("7")));
        QVERIFY(!odd.fecRate);
        // A port written as 2.0 is still a whole number and is accepted.
        QCOMPARE(statusOf(R"({"ts_locked": true, "rf_port": 2.0})").rfPort, std::optional(2));
        // An unknown stage name, or a "locks" member that is not an object, only leaves the stage
        // empty; the report is still read.
        QVERIFY(!statusOf(R"({"ts_locked": true, "locks": {"stage": "lock"}})").lockStage);
        QVERIFY(!statusOf(R"({"ts_locked": true, "locks": "ts"})").lockStage);
    }

    void refusesReport_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("message");
        // Both error rows carry a valid ts_locked, so they show that a reported error refuses the
        // report even when the lock status is usable. Either sign is enough: "ok" being false, or
        // an "error" text without "ok".
        QTest::newRow("ok false") << QByteArray(R"({"ok": false, "ts_locked": true})")
                                  << "The DVB receiver reported an error.";
        QTest::newRow("error text") << QByteArray(R"({"error": "tuner gone", "ts_locked": true})")
                                    << "The DVB receiver reported an error.";
        QTest::newRow("no lock") << QByteArray(R"({"ok": true})") << "The DVB receiver returned invalid lock status.";
        QTest::newRow("lock as text") << QByteArray(R"({"ts_locked": "yes"})")
                                      << "The DVB receiver returned invalid lock status.";
        // The equalizer flag is there but gi_locked is not. A present FPGA has to report it, so
        // the report is refused and not read as unlocked.
        QTest::newRow("fpga without gi")
            << QByteArray(R"({"ts_locked": true, "fpga": {"present": true, "eq_locked": true}})")
            << "The DVB receiver returned invalid FPGA lock status.";
    }
    void refusesReport()
    {
        QFETCH(QByteArray, report);
        QFETCH(QString, message);
        try {
            DvbRxStatus::fromJson(Json::parse(report.toStdString()));
            // QFAIL records the failure and returns from the slot; it throws nothing, so the
            // handler below does not see it.
            QFAIL("accepted");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), message);
        }
        // An FPGA block that is not present asks for no FPGA flags.
        QVERIFY(statusOf(R"({"ts_locked": true, "fpga": {"present": false}})").locked);
    }

    void writesTexts_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("details");  // "-" for none
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("quality");
        // The offset is rounded to whole hertz, but the plus sign follows the value before
        // rounding. So -12.6 gives "-13", 0.4 gives "+0", and -0.4 gives "0" with no sign at all.
        QTest::newRow("cfo -12.6") << QByteArray(R"({"ts_locked": false, "cfo_hz": -12.6})") << "CFO -13 Hz"
                                   << "CFO -13 Hz" << "-";
        QTest::newRow("cfo 0.4") << QByteArray(R"({"ts_locked": false, "cfo_hz": 0.4})") << "CFO +0 Hz"
                                 << "CFO +0 Hz" << "-";
        QTest::newRow("cfo -0.4") << QByteArray(R"({"ts_locked": false, "cfo_hz": -0.4})") << "CFO 0 Hz"
                                  << "CFO 0 Hz" << "-";
        // The decoder's frequency and bandwidth appear in the details only, so the summary has
        // nothing to show and is empty, not an empty string.
        QTest::newRow("decoder alone")
            << QByteArray(R"({"ts_locked": false, "decoder": {"freq_hz": 435250000, "bandwidth_hz": 2000000}})")
            << "Decoder: 435.250 MHz 2.0 MHz BW" << "-" << "-";
        QTest::newRow("stage") << QByteArray(R"({"ts_locked": false, "locks": {"stage": "EQ"}})")
                               << "Acquisition: equalizer" << "-" << "-";
        QTest::newRow("ber")
            << QByteArray(R"({"ts_locked": true, "pre_vit_ber": 0.00023})") << "-" << "-"
            << "Pre-Viterbi BER 2.3×10⁻⁴";
        // Zero has no power of ten, so it needs its own form without an exponent.
        QTest::newRow("ber zero") << QByteArray(R"({"ts_locked": true, "pre_vit_ber": 0})") << "-" << "-"
                                  << "Pre-Viterbi BER 0";
        // 0.000998 is 9.98×10⁻⁴, and one decimal would turn that into 10.0×10⁻⁴. The mantissa has
        // to be brought back below 10 after rounding, which raises the exponent to -3.
        QTest::newRow("ber rounds up a decade") << QByteArray(R"({"ts_locked": true, "pre_vit_ber": 0.000998})")
                                                << "-" << "-" << "Pre-Viterbi BER 1.0×10⁻³";
        // The same error rate as in the "ber" row and a good SNR, but without lock neither is
        // shown.
        QTest::newRow("unlocked has no quality")
            << QByteArray(R"({"ts_locked": false, "pre_vit_ber": 0.00023, "snr_est_db": 12})") << "-" << "-" << "-";
        // 12.25 is exact in binary, so it shows that halves round up to 12.3 and not to the even
        // 12.2. The error rate of 2 is printed as it came, with exponent 0, not limited to 1.
        QTest::newRow("snr and ber") << QByteArray(R"({"ts_locked": true, "snr_est_db": 12.25, "pre_vit_ber": 2})")
                                     << "-" << "-" << "SNR 12.3 dB • Pre-Viterbi BER 2.0×10⁰";
        // Fixes the order of the parts and their rounding: cell 5.7 is cut to 5, MER 14.25 becomes
        // 14.3, offset 120.5 becomes +121 and 2488320 bit/s becomes 2.49 Mb/s. The TPS rate 1/2
        // and the decoder rate 2/3 differ, so the summary names both. Quality stays empty despite
        // the lock, since the report has neither an SNR estimate nor a bit error rate.
        QTest::newRow("everything")
            << QByteArray(R"({"ts_locked": true, "device_name": "Board A", "locks": {"stage": "ts"},
                "tps": {"valid": true, "modulation": "QPSK", "code_rate": "1/2", "guard_interval": "1/32",
                        "mode": "2K", "hierarchy_text": "none", "cell_id": 5.7, "supported": false},
                "decoder": {"code_rate": "2/3", "code_rate_source": "tps", "guard_interval": "1/32",
                            "freq_hz": 1255000000, "bandwidth_hz": 1700000},
                "mer_db": 14.25, "cfo_hz": 120.5, "ts_bitrate_bps": 2488320})")
            << "Board: Board A\nAcquisition: transport stream\n"
               "TPS: valid · QPSK · rate 1/2 · GI 1/32 · 2K · hierarchy none · cell 5 · not supported by this receiver\n"
               "Decoder: rate 2/3 (tps) GI 1/32 1255.000 MHz 1.7 MHz BW\nMER 14.3 dB\nCFO +121 Hz\nTS 2.49 Mb/s"
            << "QPSK · 1/2 · GI 1/32 · 2K · decoding 2/3 · CFO +121 Hz · 2.49 Mb/s" << "-";
        // With TPS not valid its modulation still appears in the details, marked as not decoded,
        // but the summary takes rate and guard interval from the decoder. A bit rate of 0 is shown
        // in the details and left out of the summary.
        QTest::newRow("tps not decoded uses the decoder")
            << QByteArray(R"({"ts_locked": false, "tps": {"valid": false, "modulation": "QPSK"},
                "decoder": {"code_rate": "3/4", "guard_interval": "1/8"}, "ts_bitrate_bps": 0})")
            << "TPS: not decoded · QPSK\nDecoder: rate 3/4 GI 1/8\nTS 0.00 Mb/s" << "3/4 · GI 1/8" << "-";
        QTest::newRow("nothing") << QByteArray(R"({"ts_locked": true})") << "-" << "-" << "-";
    }
    void writesTexts()
    {
        QFETCH(QByteArray, report);
        QFETCH(QString, details);
        QFETCH(QString, summary);
        QFETCH(QString, quality);
        const DvbRxStatus status = DvbRxStatus::fromJson(Json::parse(report.toStdString()));
        // Keeps "no text" apart from an empty text: an optional that holds an empty string would
        // not match the "-" of the table.
        const auto orDash = [](const std::optional<QString> &text) { return text.value_or(QStringLiteral("-")); };
        QCOMPARE(orDash(status.signalDetails()), details);
        QCOMPARE(orDash(status.signalSummary()), summary);
        QCOMPARE(orDash(status.signalQuality()), quality);
    }

    void buildsConfiguration_data()
    {
        // An invalid QVariant stands for an argument the caller leaves out, which the test turns
        // into std::nullopt.
        QTest::addColumn<QVariant>("port");       // int or invalid
        QTest::addColumn<QVariant>("frequency");  // double or invalid
        QTest::addColumn<QVariant>("bandwidth");
        QTest::addColumn<double>("fsHz");
        QTest::addColumn<QByteArray>("body");
        // No port is given, so the body repeats the reported port 1. The bandwidth passed in wins
        // over the reported sample rate, which here belongs to 2 MHz.
        QTest::newRow("tune 1.7") << QVariant() << QVariant(1255.0) << QVariant(1.7) << 2285714.0
                                  << QByteArray(R"({"freq_mhz":1255.0,"bw_mhz":1.7,"fec_rate":"2/3","gi_sel":2,)"
                                                R"("rf_port":1,"gain_mode":"manual","gain_db":11})");
        // A whole bandwidth is written as the integer 8, while 1.7 keeps its fraction. The body is
        // compared as text, so 8.0 would fail.
        QTest::newRow("tune 8.0 on port 2")
            << QVariant(2) << QVariant(474.5) << QVariant(8.0) << 2285714.0
            << QByteArray(R"({"freq_mhz":474.5,"bw_mhz":8,"fec_rate":"2/3","gi_sel":2,)"
                          R"("rf_port":2,"gain_mode":"manual","gain_db":11})");
        // A port change keeps the bandwidth the board works at, 1.7 MHz included.
        QTest::newRow("port keeps 1.7") << QVariant(2) << QVariant() << QVariant() << 1942857.0
                                        << QByteArray(R"({"freq_mhz":435.25,"bw_mhz":1.7,"fec_rate":"2/3",)"
                                                      R"("gi_sel":2,"rf_port":2,"gain_mode":"manual","gain_db":11})");
        // The bandwidth comes from the sample rate, which is 8/7 of it: 2285714 × 7/8 is about
        // 2000000 Hz, so 2 MHz; the 1942857 of the row before gives 1.7 MHz. The frequency is the
        // reported 435250000 Hz in MHz.
        QTest::newRow("port keeps 2") << QVariant(1) << QVariant() << QVariant() << 2285714.0
                                      << QByteArray(R"({"freq_mhz":435.25,"bw_mhz":2,"fec_rate":"2/3",)"
                                                    R"("gi_sel":2,"rf_port":1,"gain_mode":"manual","gain_db":11})");
    }
    void buildsConfiguration()
    {
        QFETCH(QVariant, port);
        QFETCH(QVariant, frequency);
        QFETCH(QVariant, bandwidth);
        QFETCH(double, fsHz);
        QFETCH(QByteArray, body);
        const Json status = receiveSettings(435250000, fsHz);
        const auto optionalDouble = [](const QVariant &v) {
            return v.isValid() ? std::optional(v.toDouble()) : std::nullopt;
        };
        const Json config = dvbRxConfig(status, port.isValid() ? std::optional(port.toInt()) : std::nullopt,
                                        optionalDouble(frequency), optionalDouble(bandwidth));
        // Comparing the serialized bytes also checks the order of the members and how each number
        // is written.
        QCOMPARE(QByteArray::fromStdString(config.dump()), body);
    }

    void configurationNeedsSettings()
    {
        Json status = receiveSettings(435250000, 2285714);
        // One missing setting is enough to refuse, because a retune sends all of them and a gap
        // would leave the gain undefined.
        status.erase("gain_db");
        QVERIFY_THROWS_EXCEPTION(FormatError, dvbRxConfig(status, std::nullopt, 435.25, 2));
        try {
            dvbRxConfig(status, std::nullopt, 435.25, 2);
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("The DVB board did not report its receive settings."));
        }
        // The report is complete, so only port 3 can be at fault. A bad argument has its own
        // exception type, apart from a bad report.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, dvbRxConfig(receiveSettings(1, 1), 3));
        status = receiveSettings(435250000, 2285714);
        // The port is the exception among the settings: when neither the caller nor the board
        // names one, it is left out of the body and nothing is thrown.
        status.erase("rf_port");
        QVERIFY(!dvbRxConfig(status, std::nullopt).contains("rf_port"));
    }

    // A member that does not fit the board's integers reads as missing.
    void configurationRefusesNumbersThatDoNotFit_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::addColumn<double>("value");
        // A 64-bit integer ends near ±9.22e18, so 1e19 is just too large on either side.
        // Converting such a double to an integer is undefined in C++, so the range has to be
        // checked before the conversion.
        QTest::newRow("gain_db 1e19") << QByteArray("gain_db") << 1e19;
        QTest::newRow("gain_db -1e19") << QByteArray("gain_db") << -1e19;
        QTest::newRow("gi_sel 1e30") << QByteArray("gi_sel") << 1e30;
    }
    void configurationRefusesNumbersThatDoNotFit()
    {
        QFETCH(QByteArray, member);
        QFETCH(double, value);
        Json status = receiveSettings(435250000, 2285714);
        // Replaces one member and leaves the others valid, so the refusal can only come from this
        // value.
        status[member.toStdString()] = value;
        try {
            dvbRxConfig(status, std::nullopt, 435.25, 2);
            QFAIL("a configuration was built");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("The DVB board did not report its receive settings."));
        }
    }

    void knowsWhereItIsTuned()
    {
        // The frequency may be a little off: 300 Hz counts as tuned, 1 kHz does not. The sample
        // rate has to fit the bandwidth too, and a report without these members counts as tuned
        // elsewhere instead of throwing.
        QVERIFY(dvbRxTunedTo(receiveSettings(435250300, 2285714), 2, 435.25));
        QVERIFY(!dvbRxTunedTo(receiveSettings(435251000, 2285714), 2, 435.25));
        QVERIFY(!dvbRxTunedTo(receiveSettings(435250000, 1942857), 2, 435.25));
        QVERIFY(!dvbRxTunedTo(Json::object(), 2, 435.25));
    }

    // tuneRx reads the board's status, and posts to "config" beside it only
    // when the receiver works elsewhere.
    void tunesThroughTheBoard_data()
    {
        QTest::addColumn<double>("freqHz");
        QTest::addColumn<QVariant>("port");
        // Serves two checks: the value tuneRx returns, and whether a post reached the board.
        QTest::addColumn<bool>("sent");
        QTest::newRow("already there") << 435250300.0 << QVariant() << false;
        // The report names port 1, so asking for port 1 changes nothing, while port 2 forces a
        // post although the frequency fits.
        QTest::newRow("already there, same port") << 435250300.0 << QVariant(1) << false;
        QTest::newRow("other port") << 435250300.0 << QVariant(2) << true;
        QTest::newRow("1 kHz off") << 435251000.0 << QVariant() << true;
    }
    void tunesThroughTheBoard()
    {
        QFETCH(double, freqHz);
        QFETCH(QVariant, port);
        QFETCH(bool, sent);
        VirtualClock clock;
        // The virtual clock is passed twice, once to tell the time and once as the source of
        // timers.
        sim::SimHttpServer board(clock, clock);
        QVERIFY(board.listen(boardAddress, 0));
        board.route("GET", QStringLiteral("/rx/api/status"), [&](const sim::SeenRequest &) {
            return Reply::json(200, QByteArray::fromStdString(receiveSettings(freqHz, 2285714).dump()));
        });
        board.route("POST", QStringLiteral("/rx/api/config"),
                    [](const sim::SeenRequest &) { return Reply::json(200, R"({"ok":true})"); });
        DvbClient client(clock, clock);
        const DvbDevice device =
            boardAt(QUrl(QStringLiteral("http://%1:%2").arg(boardAddress.toString()).arg(board.port())));
        auto out = finish(client.tuneRx(device, port.isValid() ? std::optional(port.toInt()) : std::nullopt, 2,
                                        435.25));
        QVERIFY2(out->value, qPrintable(out->errorText()));
        QCOMPARE(*out->value, sent);
        const auto posts = board.requestsTo(QStringLiteral("/rx/api/config"));
        QCOMPARE(posts.size(), sent ? 1 : 0);
        if (sent) {
            const Json body = Json::parse(posts[0].body.toStdString());
            QCOMPARE(body["freq_mhz"].get<double>(), 435.25);
            // The bandwidth goes in as a double but has to leave as an integer, as in the table
            // for dvbRxConfig.
            QVERIFY(body["bw_mhz"].is_number_integer());
            QCOMPARE(body["bw_mhz"].get<int>(), 2);
        }
    }

    void reportsRefusedConfiguration_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("message");
        // Both replies come with HTTP status 200, so the refusal can only be read from the body.
        // The board's own text is used if there is one, otherwise a fixed message.
        QTest::newRow("with error") << QByteArray(R"({"ok":false,"error":"Port 2 has no antenna."})")
                                    << "Port 2 has no antenna.";
        QTest::newRow("without error") << QByteArray(R"({"ok":false})") << "The DVB board did not change the receive port.";
    }
    void reportsRefusedConfiguration()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, message);
        VirtualClock clock;
        sim::SimHttpServer board(clock, clock);
        QVERIFY(board.listen(boardAddress, 0));
        // setRxPort is given only a port; the other settings of the body have to come from this
        // report.
        board.route("GET", QStringLiteral("/rx/api/status"), [](const sim::SeenRequest &) {
            return Reply::json(200, QByteArray::fromStdString(receiveSettings(435250000, 2285714).dump()));
        });
        board.route("POST", QStringLiteral("/rx/api/config"),
                    [&](const sim::SeenRequest &) { return Reply::json(200, reply); });
        DvbClient client(clock, clock);
        const DvbDevice device =
            boardAt(QUrl(QStringLiteral("http://%1:%2").arg(boardAddress.toString()).arg(board.port())));
        auto out = finish(client.setRxPort(device, 2));
        const auto failure = out->failure<DvbApiException>();
        QVERIFY2(failure, qPrintable(out->errorText()));
        QCOMPARE(failure->message(), message);
        QCOMPARE(failure->statusCode(), 200);
        QVERIFY(!failure->authRequired());
    }

    // The status read gives up after 3 s as a whole, even while the board
    // keeps sending.
    void statusReadHasAWholeLimit()
    {
        VirtualClock clock;
        sim::SimHttpServer board(clock, clock);
        QVERIFY(board.listen(boardAddress, 0));
        board.route("GET", QStringLiteral("/rx/api/status"),
                    [](const sim::SeenRequest &) { return Reply::json(200, R"({"ts_locked":true})"); });
        // One byte every 500 ms: the 18-byte body alone would take about 9 s. Data keeps arriving
        // well within 3 s of the last piece, so a limit on silence would not end the read.
        sim::Fault dribble;
        dribble.pieceBytes = 1;
        dribble.pieceGap = std::chrono::milliseconds(500);
        board.setFault(QStringLiteral("/rx/api/status"), dribble);
        DvbClient client(clock, clock);
        const DvbDevice device =
            boardAt(QUrl(QStringLiteral("http://%1:%2").arg(boardAddress.toString()).arg(board.port())));
        auto out = launch(client.rxStatus(device));
        // At most 40 steps of 100 ms, or 4 s of virtual time, enough to pass the limit. The short
        // real wait lets the sockets deliver their data before time moves on.
        for (int step = 0; step < 40 && !out->done; ++step) {
            QTest::qWait(5);
            clock.advance(std::chrono::milliseconds(100));
        }
        QTRY_VERIFY(out->done);
        QVERIFY2(out->failure<HttpTimeout>(), qPrintable(out->errorText()));
        // Time moves in steps of 100 ms, so the bound allows one step beyond the 3 s.
        QVERIFY(clock.now() <= std::chrono::milliseconds(3100));
    }
};

QTEST_GUILESS_MAIN(TestDvbRxStatus)
#include "tst_dvb_rx_status.moc"
