#include <taskmanager/board_perf_csv.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;

namespace {

QList<BoardPerfSample> samples(std::initializer_list<const char *> texts)
{
    QList<BoardPerfSample> out;
    for (const char *text : texts)
        out.append(BoardPerfSample::fromJson(Json::parse(text)));
    return out;
}

// Three samples that touch every kind of cell: reals in each notation, flags,
// counters beyond 32 bits, cores and interfaces that come and go, missing
// parts, and interface names no spreadsheet should misread.
QList<BoardPerfSample> goldenSamples()
{
    return samples({
        R"({"t_ms":1000,"cpu":{"total_pct":12.25,"user_pct":3,"sys_pct":0.1,"cores":[12.5,40]},)"
        R"("mem":{"used_pct":50,"available_kb":1024},"temp_c":48,)"
        R"("net":[{"iface":"eth0","rx_mbps":1.5,"tx_mbps":0.0001}],)"
        R"("rx":{"ts_locked":false,"snr_est_db":12.5,"pre_vit_ber":1e-7,"ok_pkts":123456789012,"bad_pkts":0},)"
        R"("tx":{"on_air":true,"hw_fs_mhz":6.857,"underruns":-3,"payload_pct":2.5e21},)"
        R"("fpga":{"load_pct":33,"util":{"lut_pct":41.5}}})",
        R"({"t_ms":2000,"cpu":{"cores":[1,null,3,4]},)"
        R"("net":[{"iface":"usb0","rx_mbps":2},{"iface":"wl,\"an\"\n0","tx_mbps":1},)"
        "{\"iface\":\"=HYPERLINK(1)\"},{\"iface\":\"-2\"}],\"fpga\":{\"overflows\":2}}",
        R"({"t_ms":3000,"net":[{"iface":"eth0","rx_mbps":-0.0}]})",
    });
}

QString goldenPath()
{
    return QStringLiteral(GOLDEN_DIR "/board_perf_golden.csv");
}

}  // namespace

class TestBoardPerfCsv : public QObject {
    Q_OBJECT

private slots:
    void emptyListIsTheFixedHeader()
    {
        const QString csv = boardPerfCsv({});
        QVERIFY(csv.endsWith(QLatin1Char('\n')));
        QCOMPARE(csv.count(QLatin1Char('\n')), 1);
        const QStringList names = csv.trimmed().split(QLatin1Char(','));
        QCOMPARE(names.size(), 46);
        QCOMPARE(names.constFirst(), QStringLiteral("t_ms"));
        QCOMPARE(names[6], QStringLiteral("load1"));
        QCOMPARE(names[12], QStringLiteral("rx_ts_locked"));
        QCOMPARE(names.constLast(), QStringLiteral("fpga_util_dsp_pct"));
    }

    void golden()
    {
        QFile file(goldenPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(boardPerfCsv(goldenSamples()), QString::fromUtf8(file.readAll()));
    }

    // A spreadsheet's reader sees the same cells in every row: the header
    // names as the board sent them (made plain text where they would be
    // formulas), and a value or nothing in every column.
    void pythonReadsTheSameCells()
    {
        const QString csv = boardPerfCsv(goldenSamples());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("perf.csv")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(csv.toUtf8());
        file.close();

        QProcess python;
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import csv, json, sys\n"
                                     "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                     "    print(json.dumps(list(csv.reader(f))))\n"),
                      file.fileName()});
        QVERIFY(python.waitForFinished(30000));
        QCOMPARE(python.exitCode(), 0);
        const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();

        QStringList header = {u"t_ms"_qs, u"cpu_total_pct"_qs, u"cpu_user_pct"_qs, u"cpu_sys_pct"_qs,
                              u"cpu_irq_pct"_qs, u"cpu_iowait_pct"_qs, u"cpu_core0_pct"_qs, u"cpu_core1_pct"_qs,
                              u"cpu_core2_pct"_qs, u"cpu_core3_pct"_qs, u"load1"_qs, u"load5"_qs, u"load15"_qs,
                              u"mem_used_pct"_qs, u"mem_available_kb"_qs, u"temp_c"_qs,
                              u"eth0_rx_mbps"_qs, u"eth0_tx_mbps"_qs, u"usb0_rx_mbps"_qs, u"usb0_tx_mbps"_qs,
                              u"wl,\"an\"\n0_rx_mbps"_qs, u"wl,\"an\"\n0_tx_mbps"_qs,
                              u"'=HYPERLINK(1)_rx_mbps"_qs, u"'=HYPERLINK(1)_tx_mbps"_qs,
                              u"'-2_rx_mbps"_qs, u"'-2_tx_mbps"_qs};
        const QStringList fixedTail = boardPerfCsv({}).trimmed().split(QLatin1Char(',')).mid(12);
        header << fixedTail;
        QCOMPARE(rows.size(), 4);
        QStringList readHeader;
        for (const auto &cell : rows[0].toArray())
            readHeader << cell.toString();
        QCOMPARE(readHeader, header);
        // The data lines hold no quotes: each is its cells joined by commas.
        const QStringList lines = csv.split(QLatin1Char('\n'));
        for (int row = 1; row < 4; ++row) {
            QStringList readRow;
            for (const auto &cell : rows[row].toArray())
                readRow << cell.toString();
            QCOMPARE(readRow.size(), header.size());
            const QStringList expected = lines[lines.size() - 5 + row].split(QLatin1Char(','));
            QCOMPARE(readRow, expected);
        }
    }

    // A name that a spreadsheet would take for a formula is made plain text,
    // also when a tab or a carriage return comes first, as spreadsheets skip them.
    void formulaGuard_data()
    {
        QTest::addColumn<QString>("iface");
        QTest::addColumn<QString>("cell");  // the first interface column as written
        QTest::newRow("equals") << u"=cmd"_qs << u"'=cmd_rx_mbps"_qs;
        QTest::newRow("at sign") << u"@cmd"_qs << u"'@cmd_rx_mbps"_qs;
        QTest::newRow("tab first") << u"\t=cmd"_qs << u"'\t=cmd_rx_mbps"_qs;
        QTest::newRow("carriage return first") << u"\r=cmd"_qs << u"\"'\r=cmd_rx_mbps\""_qs;
        QTest::newRow("plain") << u"eth0"_qs << u"eth0_rx_mbps"_qs;
        QTest::newRow("tab later") << u"eth\t0"_qs << u"eth\t0_rx_mbps"_qs;
    }
    void formulaGuard()
    {
        QFETCH(QString, iface);
        QFETCH(QString, cell);
        BoardPerfSample sample;
        sample.tMs = 1;
        BoardNet net;
        net.iface = iface;
        sample.net.append(net);
        const QString header = boardPerfCsv({sample}).section(QLatin1Char('\n'), 0, 0);
        QVERIFY2(header.contains(QStringLiteral(",temp_c,") + cell + QLatin1Char(',')), qPrintable(header));
    }

    void cellsOfOneSample()
    {
        QList<BoardPerfSample> plain = goldenSamples();
        plain[1].net.resize(1);  // names that need no quoting, so lines are rows
        const QString csv = boardPerfCsv(plain);
        const QStringList header = csv.section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(','));
        const QStringList lines = csv.split(QLatin1Char('\n'));
        const QStringList first = lines[lines.size() - 4].split(QLatin1Char(','));
        const QStringList second = lines[lines.size() - 3].split(QLatin1Char(','));
        const auto at = [&](const QStringList &row, const char *name) {
            return row.value(header.indexOf(QString::fromUtf8(name)));
        };
        QCOMPARE(at(first, "t_ms"), u"1000"_qs);
        QCOMPARE(at(first, "temp_c"), u"48.0"_qs);
        QCOMPARE(at(first, "cpu_user_pct"), u"3.0"_qs);
        QCOMPARE(at(first, "cpu_core2_pct"), QString());
        QCOMPARE(at(first, "eth0_tx_mbps"), u"0.0001"_qs);
        QCOMPARE(at(first, "usb0_rx_mbps"), QString());
        QCOMPARE(at(first, "rx_ts_locked"), u"0"_qs);
        QCOMPARE(at(first, "rx_pre_vit_ber"), u"1e-7"_qs);
        QCOMPARE(at(first, "rx_ok_pkts"), u"123456789012"_qs);
        QCOMPARE(at(first, "tx_on_air"), u"1"_qs);
        QCOMPARE(at(first, "tx_underruns"), u"-3"_qs);
        QCOMPARE(at(first, "tx_payload_pct"), u"2.5e+21"_qs);
        QCOMPARE(at(first, "fpga_util_lut_pct"), u"41.5"_qs);
        QCOMPARE(at(second, "cpu_core1_pct"), QString());
        QCOMPARE(at(second, "cpu_core3_pct"), u"4.0"_qs);
        QCOMPARE(at(second, "rx_ts_locked"), QString());
        QCOMPARE(at(second, "tx_on_air"), QString());
        QCOMPARE(at(second, "fpga_overflows"), u"2"_qs);
        QCOMPARE(at(second, "fpga_util_lut_pct"), QString());
    }
};

QTEST_GUILESS_MAIN(TestBoardPerfCsv)
#include "tst_board_perf_csv.moc"
