#include <foundation/errors.h>
#include <taskmanager/board_perf_sample.h>

#include <QTest>

using namespace tolvex;

namespace {

Json parse(const char *text)
{
    return Json::parse(text);
}

BoardPerfSample sample(const char *text)
{
    return BoardPerfSample::fromJson(parse(text));
}

OptInt badPackets(const BoardPerfSample &s)
{
    return s.rx ? s.rx->badPkts : std::nullopt;
}

}  // namespace

class TestBoardPerfSample : public QObject {
    Q_OBJECT

private slots:
    void timeStamp_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("tMs");  // -1: rejected
        QTest::newRow("rounds down") << QByteArray(R"({"t_ms":1000.4})") << qint64(1000);
        QTest::newRow("half rounds away") << QByteArray(R"({"t_ms":1000.5})") << qint64(1001);
        QTest::newRow("largest signed") << QByteArray(R"({"t_ms":9223372036854775807})")
                                        << qint64(9223372036854775807);
        QTest::newRow("beyond 64 bits") << QByteArray(R"({"t_ms":9223372036854775808})") << qint64(-1);
        QTest::newRow("real beyond 64 bits") << QByteArray(R"({"t_ms":1e19})") << qint64(-1);
        QTest::newRow("string") << QByteArray(R"({"t_ms":"1000"})") << qint64(-1);
        QTest::newRow("missing") << QByteArray(R"({"cpu":{"total_pct":5},"mem":{},"net":[]})") << qint64(-1);
    }
    void timeStamp()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, tMs);
        const Json value = Json::parse(json.toStdString());
        const auto parsed = BoardPerfSample::tryParse(value);
        QCOMPARE(parsed.has_value(), tMs >= 0);
        if (parsed) {
            QCOMPARE(parsed->tMs, tMs);
            return;
        }
        try {
            BoardPerfSample::fromJson(value);
            QFAIL("accepted a sample without a usable t_ms");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), QStringLiteral("Performance sample without t_ms."));
        }
    }

    void onlyTimeStampGivesEmptyParts()
    {
        const BoardPerfSample s = sample(R"({"t_ms":1000.4})");
        QVERIFY(!s.intervalMs && !s.fpga && !s.rx && !s.tx && !s.tempC);
        QVERIFY(s.cpu.cores.isEmpty() && !s.cpu.totalPct && !s.mem.usedPct);
        QVERIFY(s.net.isEmpty() && s.procs.isEmpty());
        QVERIFY(!BoardPerfSample::tryParse(parse("[1]")));
        QVERIFY(!BoardPerfSample::tryParse(parse("null")));
    }

    void cores()
    {
        const BoardPerfSample s = sample(R"({"t_ms":1,"cpu":{"cores":[12.5,null,"x",40]}})");
        QCOMPARE(s.cpu.cores, (QList<OptReal>{12.5, std::nullopt, std::nullopt, 40.0}));
        QCOMPARE(s.cpu.coreCount(), qint64(4));
        QCOMPARE(sample(R"({"t_ms":1,"cpu":{"cores":[1,2],"ncores":3}})").cpu.coreCount(), qint64(3));
        QCOMPARE(sample(R"({"t_ms":1,"cpu":{"ncores":0}})").cpu.coreCount(), qint64(1));
        QCOMPARE(sample(R"({"t_ms":1,"cpu":{"cores":"four"}})").cpu.cores.size(), 0);
    }

    void placeholders_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<OptReal>("snr");
        QTest::addColumn<OptReal>("ber");
        QTest::addColumn<OptReal>("payload");
        QTest::newRow("no estimate") << QByteArray(R"({"rx":{"snr_est_db":-99,"pre_vit_ber":-1},"tx":{"payload_pct":-0.1}})")
                                     << OptReal() << OptReal() << OptReal();
        QTest::newRow("real values") << QByteArray(R"({"rx":{"snr_est_db":-98.9,"pre_vit_ber":0},"tx":{"payload_pct":0}})")
                                     << OptReal(-98.9) << OptReal(0.0) << OptReal(0.0);
    }
    void placeholders()
    {
        QFETCH(QByteArray, json);
        QFETCH(OptReal, snr);
        QFETCH(OptReal, ber);
        QFETCH(OptReal, payload);
        Json value = Json::parse(json.toStdString());
        value["t_ms"] = 5;
        const BoardPerfSample s = BoardPerfSample::fromJson(value);
        QCOMPARE(s.rx->snrEstDb, snr);
        QCOMPARE(s.rx->preVitBer, ber);
        QCOMPARE(s.tx->payloadPct, payload);
    }

    void wrongTypesReadAsAbsent()
    {
        const BoardPerfSample s = sample(
            R"({"t_ms":1,"rx":{"stale":"yes","ts_locked":1,"ok_pkts":18446744073709551615,"bad_pkts":2.5},)"
            R"("net":[3,{"rx_mbps":1.5}],"mem":{"total_kb":100,"available_kb":40},"temp_c":"hot"})");
        QVERIFY(!s.rx->stale);
        QVERIFY(!s.rx->tsLocked);
        QVERIFY(!s.rx->okPkts);
        QCOMPARE(s.rx->badPkts, OptInt(3));
        QCOMPARE(s.net.size(), 1);
        QCOMPARE(s.net[0].iface, QStringLiteral("?"));
        QCOMPARE(s.mem.usedKb(), OptReal(60.0));
        QVERIFY(!s.tempC);
        QVERIFY(!BoardMemory{}.usedKb());
    }

    void interfaceLookup()
    {
        const BoardPerfSample s = sample(
            R"({"t_ms":1,"net":[{"iface":"eth0","rx_mbps":1},{"iface":"eth0","rx_mbps":2},{"iface":"usb0"}]})");
        QCOMPARE(s.interface(QStringLiteral("eth0"))->rxMbps, OptReal(1.0));
        QVERIFY(s.interface(QStringLiteral("usb0")));
        QVERIFY(!s.interface(QStringLiteral("wlan0")));
    }

    void counterRate_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<OptReal>("rate");
        QTest::newRow("falling counter") << QByteArray(R"({"t_ms":0,"rx":{"bad_pkts":500}})")
                                         << QByteArray(R"({"t_ms":1000,"rx":{"bad_pkts":400}})") << OptReal(0.0);
        QTest::newRow("per second") << QByteArray(R"({"t_ms":0,"rx":{"bad_pkts":100}})")
                                    << QByteArray(R"({"t_ms":2000,"rx":{"bad_pkts":250}})") << OptReal(75.0);
        QTest::newRow("same time, board interval")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":10,"interval_ms":500,"rx":{"bad_pkts":130}})") << OptReal(60.0);
        QTest::newRow("time went back, no interval")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":5,"rx":{"bad_pkts":130}})") << OptReal(30.0);
        QTest::newRow("zero interval gives none")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":10,"interval_ms":0,"rx":{"bad_pkts":130}})") << OptReal();
        QTest::newRow("negative interval gives none")
            << QByteArray(R"({"t_ms":10,"rx":{"bad_pkts":100}})")
            << QByteArray(R"({"t_ms":10,"interval_ms":-5,"rx":{"bad_pkts":130}})") << OptReal();
        QTest::newRow("counter missing") << QByteArray(R"({"t_ms":0})")
                                         << QByteArray(R"({"t_ms":1000,"rx":{"bad_pkts":400}})") << OptReal();
        QTest::newRow("span beyond 64 bits")
            << QByteArray(R"({"t_ms":0,"rx":{"bad_pkts":-9223372036854775807}})")
            << QByteArray(R"({"t_ms":1000,"rx":{"bad_pkts":9223372036854775807}})") << OptReal();
    }
    void counterRate()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(OptReal, rate);
        const BoardPerfSample a = BoardPerfSample::fromJson(Json::parse(first.toStdString()));
        const BoardPerfSample b = BoardPerfSample::fromJson(Json::parse(second.toStdString()));
        QCOMPARE(tolvex::counterRate(&a, b, badPackets), rate);
        QCOMPARE(counterRates({a, b}, badPackets), (QList<OptReal>{std::nullopt, rate}));
        QVERIFY(!tolvex::counterRate(nullptr, b, badPackets));
    }

    void sampleRate_data()
    {
        QTest::addColumn<QByteArray>("tx");
        QTest::addColumn<bool>("wrong");
        QTest::newRow("within tolerance") << QByteArray(R"({"on_air":true,"hw_fs_mhz":6.8574})") << false;
        QTest::newRow("6.858 on air") << QByteArray(R"({"on_air":true,"hw_fs_mhz":6.858})") << true;
        QTest::newRow("off air") << QByteArray(R"({"on_air":false,"hw_fs_mhz":6.858})") << false;
        QTest::newRow("no rate") << QByteArray(R"({"on_air":true})") << false;
    }
    void sampleRate()
    {
        QFETCH(QByteArray, tx);
        QFETCH(bool, wrong);
        QCOMPARE(BoardTx::fromJson(Json::parse(tx.toStdString())).wrongSampleRate(), wrong);
    }

    void resources()
    {
        const BoardFpga known = BoardFpga::fromJson(parse(R"({"part":"XC7Z020-CLG400","util":{"lut_pct":10}})"));
        const FpgaResources r = known.util->resources(known.part);
        QCOMPARE(r.lut.total, OptReal(53200.0));
        QCOMPARE(r.lut.used, OptReal(5320.0));
        QCOMPARE(r.lut.percent, OptReal(10.0));
        QCOMPARE(r.dsp.total, OptReal(220.0));
        QVERIFY(!r.dsp.used);

        const BoardFpgaUtil sent = BoardFpgaUtil::fromJson(parse(R"({"lut_pct":10,"lut_total":1000,"lut_used":7})"));
        QCOMPARE(sent.resources(QStringLiteral("xc7z010")).lut.used, OptReal(7.0));
        QCOMPARE(sent.resources(QStringLiteral("xc7z010")).lut.total, OptReal(1000.0));

        const FpgaResources unknown = BoardFpgaUtil::fromJson(parse(R"({"ff_pct":3})")).resources(QStringLiteral("xc7a35t"));
        QVERIFY(!unknown.ff.total && !unknown.ff.used);
        QCOMPARE(unknown.ff.percent, OptReal(3.0));
        QVERIFY(!BoardFpgaUtil{}.resources(std::nullopt).lut.total);
    }

    void processRows()
    {
        const BoardFpga rxOnly = BoardFpga::fromJson(parse(R"({"blocks":[],"dma_rx_mbps":12,"overflows":2})"));
        const auto rows = rxOnly.processRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].name, QStringLiteral("RX DMA \u2190 AD9363"));
        QCOMPARE(rows[0].mbps, OptReal(12.0));
        QCOMPARE(rows[0].errors, OptInt(2));

        const BoardFpga both = BoardFpga::fromJson(parse(R"({"tx_fifo_pct":5,"rx_fifo_pct":6})"));
        QCOMPARE(both.processRows().size(), 2);
        QCOMPARE(both.processRows()[0].name, QStringLiteral("TX DMA \u2192 AD9363"));
        QVERIFY(BoardFpga{}.processRows().isEmpty());

        const BoardFpga blocks = BoardFpga::fromJson(parse(R"({"dma_rx_mbps":1,"blocks":[{"busy_pct":3},7]})"));
        QCOMPARE(blocks.processRows().size(), 1);
        QCOMPARE(blocks.processRows()[0].name, QStringLiteral("?"));
    }
};

QTEST_GUILESS_MAIN(TestBoardPerfSample)
#include "tst_board_perf_sample.moc"
