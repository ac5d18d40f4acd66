/*
 * Drives the functions that turn board samples into view models and compares the texts, colours,
 * series and rows that come out, with no window involved. Samples start as JSON literals, are
 * parsed into a list ordered oldest to newest, and go to _performance, _pipeline, _processes or
 * _fpga. The newest sample supplies the current figures, while the earlier ones supply chart
 * history and the base for rates per second. Many tests find cards by position, so a change in
 * card order shows up in tests that are about something else. Each test builds its own samples and
 * shares no state with the others.
 */
#include <taskmanager/task_manager_format.h>
#include <taskmanager/task_manager_tabs.h>

#include <QTest>

using namespace tolvex;

// Qt Test stores column values in QVariant, so TableCell must be known to the meta-type system
// before fpgaErrorRates_data can add a column of it and QFETCH can read it back.
Q_DECLARE_METATYPE(tolvex::TableCell)

namespace {

// Parses each JSON text into one immutable shared sample and keeps the order given. Callers must
// list the samples oldest first with rising t_ms, since ages and rates come from the differences
// between them.
BoardPerfSamples samples(const QList<QByteArray> &jsons)
{
    BoardPerfSamples list;
    for (const QByteArray &json : jsons)
        list.append(std::make_shared<const BoardPerfSample>(BoardPerfSample::fromJson(Json::parse(json.toStdString()))));
    return list;
}

// Returns a pointer into the caller's list, or nullptr when no card has the title. The pointer is
// good only while that list lives, so the model must be kept in a variable or the result used
// within the same expression.
const ChartCardModel *cardTitled(const QList<ChartCardModel> &cards, const QString &title)
{
    for (const ChartCardModel &card : cards) {
        if (card.title == title)
            return &card;
    }
    return nullptr;
}

QStringList titles(const QList<ChartCardModel> &cards)
{
    QStringList list;
    for (const ChartCardModel &card : cards)
        list.append(card.title);
    return list;
}

QStringList labels(const PerfChartData &chart)
{
    QStringList list;
    for (const ChartSeries &s : chart.series)
        list.append(s.label);
    return list;
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table first, and the
// slot of the same name without the suffix then runs once for each row, so the two must agree on
// column names and types.
class TestTaskManagerTabs : public QObject {
    Q_OBJECT

private slots:
    void chartTabsWaitForData()
    {
        // No samples at all and samples without the wanted parts are different cases: an empty
        // list gives the waiting text, while a sample that has neither rx nor tx gets a text
        // saying that the board reports no such data.
        QCOMPARE(_performance({}).empty, waitingText);
        QCOMPARE(_pipeline({}).empty, waitingText);
        QCOMPARE(_pipeline(samples({R"({"t_ms":1})"})).empty,
                 QStringLiteral("The board reports no receiver or transmitter data."));
        QCOMPARE(_processes({}, 1, false).empty, noProcessesText);
    }

    void performanceCardsInOrder()
    {
        // Two samples 2 s apart with different interfaces and core counts, so that the test shows
        // which parts come from the newest sample and which from the whole history.
        const PerformanceModel model = _performance(samples({
            R"({"t_ms":1000,"cpu":{"total_pct":20,"cores":[1,2,3,4]},
                "net":[{"iface":"wlan0","rx_mbps":1},{"iface":"eth1","tx_mbps":2},{"iface":"idle","rx_mbps":0}]})",
            R"({"t_ms":3000,"cpu":{"total_pct":30,"load1":0.5,"load5":0.25,"load15":0.125,"uptime_s":93784,
                "cores":[5,6]},"mem":{"used_pct":40,"total_kb":1048576,"available_kb":262144},
                "net":[{"iface":"Eth9","rx_mbps":0.5},{"iface":"eth0","rx_mbps":123.456,"tx_mbps":1.234}]})",
        }));
        // Interfaces of the newest sample come first, sorted without regard to case (eth0 before
        // Eth9, though the JSON has them the other way round). Those seen only earlier follow,
        // sorted likewise: eth1, wlan0. The interface with a zero rate gets no card. A failed
        // comparison leaves the test here, so the positions used below can be relied on.
        QCOMPARE(titles(model.cards),
                 (QStringList{"ARM CPU", "FPGA (PL)", "Memory", "Network eth0", "Network Eth9", "Network eth1",
                              "Network wlan0", "Temperature"}));
        const ChartCardModel &cpu = model.cards[0];
        QCOMPARE(cpu.value, QStringLiteral("30.0 %"));
        // The third load, 0.125, rounds up to 0.13. The uptime of 93784 s is 86400 + 2 x 3600 + 3
        // x 60 + 4, hence 1d 2:03:04. The core count is that of the newest sample, 2, although the
        // chart below has series for 4.
        QCOMPARE(*cpu.subtitle, QStringLiteral("load 0.50 / 0.25 / 0.13  \u00B7  2 cores  \u00B7  up 1d 2:03:04"));
        const PerfChartData &chart = cpu.blocks[0].chart;
        // Ages are seconds before the newest sample: (3000 - 1000) / 1000 = 2 for the first and 0
        // for the last.
        QCOMPARE(chart.ages, (QList<double>{2, 0}));
        // The four overall series come first whether or not the board reports them, so core n is
        // at index 4 + n. The number of core series follows the sample with the most cores.
        QCOMPARE(labels(chart), (QStringList{"user", "system", "irq", "total", "core 0", "core 1", "core 2", "core 3"}));
        // The newest sample has two cores: cores 2 and 3 have a gap there.
        QCOMPARE(chart.series[6].values, (QList<OptReal>{3.0, std::nullopt}));
        QCOMPARE(chart.series[6].color, signalColor::amber);
        // The parts of the load are stacked on each other; the total must not be, or it would be
        // added on top of its own parts.
        QVERIFY(chart.series[0].stacked && !chart.series[3].stacked);
        QCOMPARE(chart.series[3].width, 2.0);

        QCOMPARE(model.cards[2].value, QStringLiteral("40.0 %"));
        // Used memory is total less available: 1048576 - 262144 = 786432 kB, which is 768 MB after
        // division by 1024.
        QCOMPARE(*model.cards[2].subtitle, QStringLiteral("768 / 1024 MB used"));
        // Rates are cut to about three significant digits: 123.456 shows as 123 and 1.234 as 1.23.
        QCOMPARE(model.cards[3].value, QStringLiteral("\u2193 123  \u2191 1.23 Mbit/s"));
        // Card 6 is wlan0, which only the older sample has. Its card stays for the sake of the
        // history, but the value shows dashes instead of repeating the old rate of 1.
        QCOMPARE(model.cards[6].value, QStringLiteral("\u2193 \u2013  \u2191 \u2013 Mbit/s"));
    }

    void temperature_data()
    {
        QTest::addColumn<QByteArray>("newest");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QColor>("color");  // invalid: none
        QTest::addColumn<QString>("subtitle");
        const QString limits = QStringLiteral("amber above 75 \u00B0C, red above 85 \u00B0C");
        // The limits are exclusive: exactly 75 keeps the plain colour, and 75.1 is the first row
        // to turn amber.
        QTest::newRow("75") << QByteArray(R"({"t_ms":2,"temp_c":75})") << "75.0 \u00B0C" << QColor() << limits;
        QTest::newRow("75.1") << QByteArray(R"({"t_ms":2,"temp_c":75.1})") << "75.1 \u00B0C" << signalColor::amber
                              << limits;
        QTest::newRow("85.1") << QByteArray(R"({"t_ms":2,"temp_c":85.1})") << "85.1 \u00B0C" << signalColor::red
                              << limits;
        // The sample before it, added in temperature(), has 50 degrees. The value must still be a
        // dash, because an old reading is not carried forward, while the subtitle keeps the limits
        // since the history has a temperature.
        QTest::newRow("newest lacks it") << QByteArray(R"({"t_ms":2})") << "\u2013" << QColor() << limits;
    }
    void temperature()
    {
        QFETCH(QByteArray, newest);
        QFETCH(QString, value);
        QFETCH(QColor, color);
        QFETCH(QString, subtitle);
        const PerformanceModel model = _performance(samples({R"({"t_ms":1,"temp_c":50})", newest}));
        const ChartCardModel *card = cardTitled(model.cards, "Temperature");
        QCOMPARE(card->value, value);
        QCOMPARE(card->valueColor.value_or(QColor()), color);
        QCOMPARE(*card->subtitle, subtitle);
        QCOMPARE(*card->blocks[0].chart.minTop, 90.0);
        QCOMPARE(card->blocks[0].chart.thresholds.size(), 2);
        // With no temperature in any sample the card remains, and its subtitle says why it has
        // nothing to show. The model here is a temporary, so the pointer from cardTitled is used
        // up within this one expression.
        QCOMPARE(*cardTitled(_performance(samples({R"({"t_ms":1})"})).cards, "Temperature")->subtitle,
                 QStringLiteral("This board does not report a temperature"));
    }

    void fpgaCard_data()
    {
        QTest::addColumn<QByteArray>("fpga");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("subtitle");  // empty: none
        QTest::addColumn<QString>("first");     // first block: a chart's series or a banner's text
        QTest::addColumn<int>("blocks");
        // An empty byte array stands for a sample with no fpga key at all, which fpgaCard() turns
        // into different JSON. That differs from the empty object below: here the value reads
        // Unavailable, there a dash.
        QTest::newRow("no fpga") << QByteArray() << "Unavailable" << "" << noFpgaLoadText << 1;
        // Without a load figure the busier of the two DMA directions stands in for it, so 40 and
        // 55 give 55.0 %, and the subtitle says that it is a proxy.
        QTest::newRow("dma busy only") << QByteArray(R"({"dma_tx_busy_pct":40,"dma_rx_busy_pct":55})") << "55.0 %"
                                       << "DMA busy (proxy for PL load)" << "DMA busy" << 1;
        QTest::newRow("nothing known") << QByteArray(R"({})") << "\u2013" << "" << noFpgaLoadText << 1;
        // One decimal is shown below 100 and none from there on: 100.4 reads 100 %, while 99.94 in
        // the next row reads 99.9 %. The throughput and the overflow counter add blocks after the
        // load chart, which makes 5.
        QTest::newRow("load over 100") << QByteArray(R"({"load_pct":100.4,"dma_tx_mbps":1.5,"overflows":3})")
                                       << "100 %" << "" << "PL load" << 5;
        // The extra readings go into the subtitle, one line for each group, and add no blocks.
        // Where only one half of a pair is reported, the other half shows a dash so that the line
        // keeps its form.
        QTest::newRow("load 99.94 with extras")
            << QByteArray(R"({"load_pct":99.94,"tx_fifo_pct":10,"xadc_temp_c":45,"vccint_v":1.0,
                             "util":{"lut_pct":50}})")
            << "99.9 %"
            << "FIFO TX 10.0 % / RX \u2013\nXADC 45.0 \u00B0C\nVCCINT 1.000 V / VCCAUX \u2013\n"
               "Static resources (not runtime load): LUT 50.0 %, FF \u2013, BRAM \u2013, DSP \u2013"
            << "PL load" << 1;
    }
    void fpgaCard()
    {
        QFETCH(QByteArray, fpga);
        QFETCH(QString, value);
        QFETCH(QString, subtitle);
        QFETCH(QString, first);
        QFETCH(int, blocks);
        const QByteArray json = fpga.isEmpty() ? QByteArray(R"({"t_ms":1})") : R"({"t_ms":1,"fpga":)" + fpga + "}";
        const BoardPerfSamples list = samples({json});
        const ChartCardModel card = _fpga(list, _ages(list));
        QCOMPARE(card.value, value);
        QCOMPARE(card.subtitle.value_or(QString()), subtitle);
        QCOMPARE(card.blocks.size(), blocks);
        const CardBlock &block = card.blocks[0];
        // The expected text is compared with the banner's text or with the first series' label,
        // depending on the kind of the block, so one column serves both sorts of row.
        QCOMPARE(block.kind == CardBlock::Kind::banner ? block.text : block.chart.series[0].label, first);
    }

    void fpgaOverflowLineTurnsRed()
    {
        // Between the samples, 1 s apart, overflows go from 1 to 4, which is 3.00/s, and
        // underflows stay at 5, which is 0.00/s. The counters' totals play no part, and one rate
        // above zero is enough for red.
        const BoardPerfSamples list = samples({R"({"t_ms":1000,"fpga":{"load_pct":1,"overflows":1,"underflows":5}})",
                                               R"({"t_ms":2000,"fpga":{"load_pct":1,"overflows":4,"underflows":5}})"});
        const ChartCardModel card = _fpga(list, _ages(list));
        QCOMPARE(card.blocks[1].text, QStringLiteral("3.00 overflows/s / 0.00 underflows/s"));
        QCOMPARE(card.blocks[1].color, std::optional<QColor>(signalColor::red));
    }

    void receiver_data()
    {
        QTest::addColumn<QByteArray>("rx");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<bool>("greyed");
        // Staleness takes precedence: a lock flag in a stale report may be out of date, so the
        // chip does not say locked and the section's charts go grey.
        QTest::newRow("stale but locked") << QByteArray(R"({"stale":true,"ts_locked":true})") << "receiver not updating"
                                          << true;
        QTest::newRow("locked") << QByteArray(R"({"ts_locked":true})") << "TS locked" << false;
        QTest::newRow("no lock reported") << QByteArray(R"({})") << "Not locked" << false;
    }
    void receiver()
    {
        QFETCH(QByteArray, rx);
        QFETCH(QString, chip);
        QFETCH(bool, greyed);
        const PipelineModel model = _pipeline(samples({R"({"t_ms":1,"rx":)" + rx + "}"}));
        // The sample has no tx part, so the transmitter gets no section and the receiver is at
        // index 0.
        QCOMPARE(model.sections.size(), 1);
        const PipelineSection &section = model.sections[0];
        QCOMPARE(section.title, QStringLiteral("Receiver"));
        QCOMPARE(section.chip.text, chip);
        QCOMPARE(section.greyed, greyed);
        // Grey tones: every colour's channels equal.
        const QColor snr = section.cards[0].blocks[0].chart.series[0].color;
        QCOMPARE(snr.red() == snr.green() && snr.green() == snr.blue(), greyed);
    }

    void receiverFiguresFromOneSample()
    {
        // A lone sample gives direct readings but no rates, since a rate needs an earlier counter
        // value. The capacity of 0 is there to check that the fill percentage becomes a dash
        // instead of a division by zero, while the subtitle still gives the raw counts.
        const PipelineModel model = _pipeline(samples({R"({"t_ms":1,"rx":{"freq_hz":474000000,"bw_hz":8000000,
            "gain_db":30,"pipe_used":5,"pipe_cap":0,"pipe_max":9,"ok_pkts":10,"pre_vit_ber":0.000123}})"}));
        const PipelineSection &rx = model.sections[0];
        QVERIFY(rx.detail.startsWith(QStringLiteral("474 MHz  \u00B7  BW 8.00 MHz  \u00B7  FEC \u2013  \u00B7  port \u2013")));
        // Error rates get two significant digits in scientific form, 0.000123 as 1.2e-4, and their
        // chart uses a logarithmic scale.
        QCOMPARE(rx.cards[1].value, QStringLiteral("1.2e-4"));
        QVERIFY(rx.cards[1].blocks[0].chart.logScale);
        QCOMPARE(rx.cards[3].value, QStringLiteral("\u2013"));
        QCOMPARE(*rx.cards[3].subtitle, QStringLiteral("5 of 0 (peak 9)"));
        QCOMPARE(rx.cards[4].value, QStringLiteral("\u2013"));
        QCOMPARE(rx.cards[5].value, QStringLiteral("\u2013"));
        QCOMPARE(rx.cards[6].value, QStringLiteral("\u2013 bad/s  \u00B7  \u2013 fixes/s"));
    }

    void receiverRates()
    {
        // The samples are 2 s apart, so stalls going from 1 to 3 make 1.00 /s and not 2. The fixes
        // counter is missing from both, so its rate stays a dash, unlike the falling bad_pkts.
        const PipelineModel model = _pipeline(samples({R"({"t_ms":1000,"rx":{"bad_pkts":500,"pipe_stalls":1}})",
                                                       R"({"t_ms":3000,"rx":{"bad_pkts":400,"pipe_stalls":3}})"}));
        const PipelineSection &rx = model.sections[0];
        QCOMPARE(rx.cards[4].value, QStringLiteral("1.00 /s"));
        QCOMPARE(rx.cards[4].valueColor, std::optional<QColor>(signalColor::red));
        // A counter that went down reads 0, not a burst.
        QCOMPARE(rx.cards[6].value, QStringLiteral("0 bad/s  \u00B7  \u2013 fixes/s"));
        // A rate clamped to 0 must not set off the warning colour either.
        QCOMPARE(rx.cards[6].valueColor, std::nullopt);
    }

    void transmitter_data()
    {
        QTest::addColumn<QByteArray>("tx");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<bool>("banner");
        // These two rows fix the edge of the sample rate check: 6.857 passes and 6.858 brings up
        // the banner. The two rows after them have the same wrong rate but no banner, because it
        // counts only while on air.
        QTest::newRow("on air at 6.857") << QByteArray(R"({"on_air":true,"hw_fs_mhz":6.857})") << "ON AIR" << false;
        QTest::newRow("on air at 6.858") << QByteArray(R"({"on_air":true,"hw_fs_mhz":6.858})") << "ON AIR" << true;
        QTest::newRow("armed at 6.858") << QByteArray(R"({"armed":true,"hw_fs_mhz":6.858})") << "Armed" << false;
        QTest::newRow("off air") << QByteArray(R"({"hw_fs_mhz":6.858})") << "Off air" << false;
    }
    void transmitter()
    {
        QFETCH(QByteArray, tx);
        QFETCH(QString, chip);
        QFETCH(bool, banner);
        const PipelineModel model = _pipeline(samples({R"({"t_ms":1,"tx":)" + tx + "}"}));
        const PipelineSection &section = model.sections[0];
        QCOMPARE(section.chip.text, chip);
        QCOMPARE(section.banner.has_value(), banner);
        if (banner)
            QCOMPARE(*section.banner,
                     QStringLiteral("The AD9363 sample rate is 6.858 MHz on air; it should be 6.857 MHz."));
    }

    void payloadAndDrops_data()
    {
        // The rows hold only the tx objects; the test wraps them with times of 1000 and 2000 ms,
        // so a counter's increase equals its rate per second. An empty second object means that
        // there is just one sample.
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<bool>("amber");
        QTest::addColumn<QString>("drops");
        QTest::addColumn<QString>("subtitle");
        // The ring counter is present, but with nothing to compare it with its rate is unknown.
        // The card must then say that the counters are unavailable and not that all is quiet. A
        // payload of exactly 100 is not yet amber.
        QTest::newRow("one sample") << QByteArray(R"({"payload_pct":100,"ring_drops":1})") << QByteArray() << "100 %"
                                    << false << "Counters unavailable"
                                    << "ring drops \u2013/s  \u00B7  catch-up drops \u2013/s  \u00B7  underruns "
                                       "\u2013/s  \u00B7  clips \u2013/s";
        // Unchanged counters give a known rate of 0, which is what permits "all 0". The payload
        // comes from the second sample, where 100.5 rounds to 101 % and, being above 100, turns
        // amber.
        QTest::newRow("all quiet")
            << QByteArray(R"({"ring_drops":1,"catchup_drops":1,"underruns":1,"clip_count":1})")
            << QByteArray(R"({"payload_pct":100.5,"ring_drops":1,"catchup_drops":1,"underruns":1,"clip_count":1})")
            << "101 %" << true << "all 0"
            << "ring drops 0/s  \u00B7  catch-up drops 0/s  \u00B7  underruns 0/s  \u00B7  clips 0/s";
        // One counter that rose from 1 to 3 is enough to report problems, even though the other
        // three are unknown. With no payload figure the value reads idle.
        QTest::newRow("a drop") << QByteArray(R"({"ring_drops":1})") << QByteArray(R"({"ring_drops":3})") << "idle"
                                << false << "problems in the last 2 min"
                                << "ring drops 2/s  \u00B7  catch-up drops \u2013/s  \u00B7  underruns \u2013/s  "
                                   "\u00B7  clips \u2013/s";
    }
    void payloadAndDrops()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QString, payload);
        QFETCH(bool, amber);
        QFETCH(QString, drops);
        QFETCH(QString, subtitle);
        QList<QByteArray> jsons{R"({"t_ms":1000,"tx":)" + first + "}"};
        if (!second.isEmpty())
            jsons.append(R"({"t_ms":2000,"tx":)" + second + "}");
        const PipelineSection section = _pipeline(samples(jsons)).sections[0];
        QCOMPARE(section.cards[1].value, payload);
        QCOMPARE(section.cards[1].valueColor.has_value(), amber);
        QCOMPARE(section.cards[3].value, drops);
        QCOMPARE(*section.cards[3].subtitle, subtitle);
    }

    void sortOrder_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<bool>("ascending");
        QTest::addColumn<QStringList>("names");
        // Column 0 is the name, 1 the CPU load and 2 the memory. Process "a" reports no load and
        // ranks below a true 0, so it comes last here and first in the ascending row.
        QTest::newRow("cpu, highest first") << 1 << false << QStringList{"b", "C", "zero", "a"};
        QTest::newRow("cpu ascending: missing below 0") << 1 << true << QStringList{"a", "zero", "C", "b"};
        // Case is ignored: "C" falls between "b" and "zero", whereas a plain comparison of
        // character codes would put it first.
        QTest::newRow("name A to Z, any case") << 0 << true << QStringList{"a", "b", "C", "zero"};
        QTest::newRow("name Z to A") << 0 << false << QStringList{"zero", "C", "b", "a"};
        QTest::newRow("memory") << 2 << false << QStringList{"C", "b", "zero", "a"};
    }
    void sortOrder()
    {
        QFETCH(int, column);
        QFETCH(bool, ascending);
        QFETCH(QStringList, names);
        const ProcessesModel model = _processes(
            samples({R"({"t_ms":1,"procs":[{"name":"zero","cpu_pct":0,"rss_kb":10},{"name":"a","rss_kb":1},
                {"name":"C","cpu_pct":5,"rss_kb":2048},{"name":"b","cpu_pct":50,"rss_kb":1024}]})"}),
            column, ascending);
        QStringList order;
        for (const QStringList &row : model.armRows)
            order.append(row[0]);
        QCOMPARE(order, names);
    }

    void armSummary()
    {
        const ProcessesModel model = _processes(
            samples({R"({"t_ms":1,"cpu":{"total_pct":95,"uptime_s":59},"mem":{"total_kb":1048576,"available_kb":262144},
                "procs":[{"name":"a","threads":3},{"name":"b","count":4,"cpu_pct":123.4,"rss_kb":2048}]})"}),
            1, false);
        QCOMPARE(model.armSummary.size(), 7);
        QCOMPARE(model.armSummary[0].value, QStringLiteral("768 MB"));
        // The fraction is used over total, 786432 / 1048576.
        QCOMPARE(*model.armSummary[0].fraction, 0.75);
        QCOMPARE(model.armSummary[1].value, QStringLiteral("256 MB"));
        QCOMPARE(model.armSummary[2].value, QStringLiteral("1024 MB"));
        QCOMPARE(model.armSummary[3].value, QStringLiteral("95.0 %"));
        QCOMPARE(model.armSummary[4].value, QStringLiteral("5"));  // a missing count counts 1
        QCOMPARE(model.armSummary[5].value, QStringLiteral("3"));  // a missing thread count counts 0
        QCOMPARE(model.armSummary[6].value, QStringLiteral("0:00:59"));
        // The process "b" leads because "a" has no CPU figure. Its missing thread count shows as a
        // dash in its row even though it counts as 0 in the total; 2048 kB reads 2.0 MB, and the
        // load of 123.4 is not capped at 100.
        QCOMPARE(model.armRows[0], (QStringList{"b", "123", "2.0", "\u2013", "4"}));
    }

    // Sums of a board's counts beyond what 64 bits hold are written out
    // exactly, never wrapped round to a negative figure.
    void armTotalsBeyond64Bits_data()
    {
        QTest::addColumn<QByteArray>("procs");
        QTest::addColumn<QString>("processes");
        QTest::addColumn<QString>("threads");
        const QByteArray largest = R"({"threads":9223372036854775807,"count":9223372036854775807})";
        const QByteArray smallest = R"({"threads":-9223372036854775808,"count":-9223372036854775808})";
        // Twice 2^63 - 1 is 2^64 - 2, beyond a signed 64-bit integer though still within an
        // unsigned one. The next row goes one below the smallest signed value, so neither 64-bit
        // type alone could hold the results of both.
        QTest::newRow("largest counts") << "[" + largest + "," + largest + "]" << "18446744073709551614"
                                        << "18446744073709551614";
        QTest::newRow("smallest counts") << "[" + smallest + R"(,{"threads":-1,"count":-1}])" << "-9223372036854775809"
                                         << "-9223372036854775809";
        // The default of 1 for a missing count is itself enough to pass the signed limit: 2^63 - 1
        // + 1 = 2^63. Threads are missing from both entries, so their total is 0.
        QTest::newRow("a missing count counts 1") << QByteArray(R"([{"count":9223372036854775807},{}])")
                                                  << "9223372036854775808" << "0";
    }
    void armTotalsBeyond64Bits()
    {
        QFETCH(QByteArray, procs);
        QFETCH(QString, processes);
        QFETCH(QString, threads);
        const ProcessesModel model = _processes(samples({R"({"t_ms":1,"procs":)" + procs + "}"}), 1, false);
        QCOMPARE(model.armSummary[4].value, processes);
        QCOMPARE(model.armSummary[5].value, threads);
    }

    // However much one sample holds, the tabs build at most so many cards,
    // series and rows, and say what they left out.
    void boardSampleCannotGrowTheView()
    {
        QByteArray net;
        QByteArray cores;
        QByteArray procs;
        QByteArray blocks;
        for (int i = 0; i < 2000; ++i) {
            // Padding to four digits makes the order by name the same as the order by number, so
            // the cards that are kept must be if0000 to if0015.
            const QByteArray n = QByteArray::number(i).rightJustified(4, '0');
            const QByteArray comma = i ? "," : "";
            net += comma + "{\"iface\":\"if" + n + "\",\"rx_mbps\":1}";
            cores += comma + QByteArray::number(i % 100);
            // The load equals the index, so the busiest process is the last in the JSON. Cutting
            // the list before sorting it would lose p1999, which the check on the first row would
            // catch.
            procs += comma + "{\"name\":\"p" + n + "\",\"cpu_pct\":" + QByteArray::number(i) + "}";
            blocks += comma + "{\"name\":\"b" + n + "\",\"errors\":1}";
        }
        const BoardPerfSamples list = samples({R"({"t_ms":1,"cpu":{"cores":[)" + cores + R"(]},"net":[)" + net
                                               + R"(],"procs":[)" + procs + R"(],"fpga":{"blocks":[)" + blocks + "]}}"});
        const PerformanceModel performance = _performance(list);
        // The 4 are the CPU, FPGA, memory and temperature cards. Three of them come before the
        // network cards, so the first network card is at 3 and the last at 3 + maxNetworkCards -
        // 1.
        QCOMPARE(performance.cards.size(), 4 + maxNetworkCards);
        QCOMPARE(performance.cards[3].title, QStringLiteral("Network if0000"));
        QCOMPARE(performance.cards[2 + maxNetworkCards].title, QStringLiteral("Network if0015"));
        QCOMPARE(labels(performance.cards[0].blocks[0].chart).size(), 4 + maxCoreSeries);
        QCOMPARE(performance.leftOut.value_or(QString()),
                 QStringLiteral("Only the first 16 of 2,000 network interfaces are shown. "
                                "Only the first 16 of 2,000 cores are charted."));
        const ProcessesModel processes = _processes(list, 1, false);
        QCOMPARE(processes.armRows.size(), maxProcessRows);
        QCOMPARE(processes.armRows[0][0], QStringLiteral("p1999"));  // the busiest first
        QCOMPARE(processes.processesLeftOut.value_or(QString()),
                 QStringLiteral("Only the first 200 of 2,000 processes are listed."));
        QCOMPARE(processes.armSummary[4].value, QStringLiteral("2000"));  // the totals count every process
        QCOMPARE(processes.blockRows.size(), maxBlockRows + 1);  // and "Whole PL"
        QCOMPARE(processes.blocksLeftOut.value_or(QString()), QStringLiteral("Only the first 64 of 2,000 blocks are listed."));
        // A board within the limits leaves nothing out.
        const BoardPerfSamples small = samples({R"({"t_ms":1,"net":[{"iface":"eth0","rx_mbps":1}],"procs":[{}],)"
                                                R"("fpga":{"blocks":[{}]}})"});
        QVERIFY(!_performance(small).leftOut);
        QVERIFY(!_processes(small, 1, false).processesLeftOut);
        QVERIFY(!_processes(small, 1, false).blocksLeftOut);
    }

    void fpgaErrorRates_data()
    {
        QTest::addColumn<QList<QByteArray>>("jsons");
        QTest::addColumn<TableCell>("cell");
        // Builds a sample at t milliseconds whose FPGA part holds only the given block list.
        const auto s = [](int t, const char *blocks) {
            return QByteArray(R"({"t_ms":)") + QByteArray::number(t) + R"(,"fpga":{"blocks":)" + blocks + "}}";
        };
        QTest::newRow("rose by 3 in a second") << QList<QByteArray>{s(1000, R"([{"name":"x","errors":7}])"),
                                                                    s(2000, R"([{"name":"x","errors":10}])")}
                                               << TableCell{"3", true, true};
        // A counter that fell, as after a restart, gives a rate of 0 and no error mark, not a
        // negative figure.
        QTest::newRow("fell") << QList<QByteArray>{s(1000, R"([{"name":"x","errors":7}])"),
                                                   s(2000, R"([{"name":"x","errors":2}])")}
                              << TableCell{"0", false, false};
        // Blocks are matched by name and not by position. "y" is no earlier reading of "x", so the
        // rate is unknown and shows as a dash, and "y" itself, gone from the newest sample, gets
        // no row.
        QTest::newRow("new block") << QList<QByteArray>{s(1000, R"([{"name":"y","errors":7}])"),
                                                        s(2000, R"([{"name":"x","errors":2}])")}
                                   << TableCell{"\u2013", false, false};
        QTest::newRow("one sample") << QList<QByteArray>{s(2000, R"([{"name":"x","errors":2}])")}
                                    << TableCell{"\u2013", false, false};
    }
    void fpgaErrorRates()
    {
        QFETCH(QList<QByteArray>, jsons);
        QFETCH(TableCell, cell);
        const ProcessesModel model = _processes(samples(jsons), 1, false);
        // One row for block "x" plus the closing row for the whole PL. Column 4 of a block's row
        // holds the error rate.
        QCOMPARE(model.blockRows.size(), 2);
        const TableCell &errors = model.blockRows[0][4];
        QCOMPARE(errors.text, cell.text);
        QCOMPARE(errors.bold, cell.bold);
        QCOMPARE(errors.error, cell.error);
        QCOMPARE(model.blockRows[1][0].text, QStringLiteral("Whole PL"));
        QVERIFY(model.blockRows[1][0].bold);
        QCOMPARE(model.noProcesses, std::optional<QString>(noProcessesText));
    }

    void fpgaSummary_data()
    {
        QTest::addColumn<QByteArray>("fpga");
        QTest::addColumn<QString>("lutValue");
        QTest::addColumn<QString>("ffLabel");
        QTest::addColumn<QString>("note");
        // For a part whose totals are known, the percentage becomes a count: 50 % of 53,200 is
        // 26,600. The percentage then moves into the label, as with the flip-flops' 25.0 %.
        QTest::newRow("known part") << QByteArray(R"({"part":"xc7z020","util":{"lut_pct":50,"ff_pct":25}})")
                                    << "26,600 / 53,200" << "Flip-flops (25.0 %)" << "Device xc7z020";
        QTest::newRow("unknown part")
            << QByteArray(R"({"part":"xc9","util":{"lut_pct":50}})") << "50.0 %" << "Flip-flops"
            << "The firmware does not report the FPGA part or resource totals, so usage is shown in percent.";
    }
    void fpgaSummary()
    {
        QFETCH(QByteArray, fpga);
        QFETCH(QString, lutValue);
        QFETCH(QString, ffLabel);
        QFETCH(QString, note);
        const ProcessesModel model = _processes(samples({R"({"t_ms":1,"fpga":)" + fpga + "}"}), 1, false);
        QCOMPARE(model.fpgaTiles.size(), 6);
        QCOMPARE(model.fpgaTiles[0].value, lutValue);
        // The fraction comes from the percentage alone, so it is 0.5 whether or not the part is
        // known.
        QCOMPARE(*model.fpgaTiles[0].fraction, 0.5);
        QCOMPARE(model.fpgaTiles[2].label, ffLabel);
        QCOMPARE(model.fpgaTiles[5].label, QStringLiteral("DMA busy (load proxy)"));
        QCOMPARE(model.fpgaNote.value_or(QString()), note);
    }
};

// Supplies main(), which creates the application object and runs the class. The .moc file must be
// included after the class because a Q_OBJECT class defined in a .cpp file has its meta-object
// code compiled in with it.
QTEST_MAIN(TestTaskManagerTabs)
#include "tst_task_manager_tabs.moc"
