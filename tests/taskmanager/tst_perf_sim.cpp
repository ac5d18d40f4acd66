/*
 * Runs the simulated board on a virtual clock and reads its performance history back through
 * BoardPerfSample. Each test starts with a new clock and board. The run helper sets the options,
 * lets the seconds pass without waiting and parses what the board has recorded. The tests then
 * look at the samples for moving figures, the FPGA variants, awkward data and a clock that jumps
 * back.
 */
#include <taskmanager/board_perf_sample.h>

#include <board_sim.h>

#include <QTest>

using namespace tolvex;
using namespace std::chrono_literals;
using Fpga = sim::PerfSimOptions::Fpga;

Q_DECLARE_METATYPE(tolvex::sim::PerfSimOptions::Fpga)

// The simulated board's samples carry each edge the task manager must show,
// and read back through the station's own sample model.
class TestPerfSim : public QObject {
    Q_OBJECT

private:
    // The board is built on references to this clock, so the clock has to outlive it. Declared
    // first, it is also destroyed last.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_board;

    // Samples made over `count` seconds with the given options.
    QList<BoardPerfSample> run(const sim::PerfSimOptions &options, int count)
    {
        m_board->perf().options() = options;
        // New options are followed by reconfigure before time moves, so the samples of the loop
        // are made with them.
        m_board->perf().reconfigure();
        for (int i = 0; i < count; ++i)
            m_clock->advance(options.period);
        QList<BoardPerfSample> out;
        for (const auto &json : m_board->perf().history()) {
            const auto sample = BoardPerfSample::tryParse(json);
            // One sample that cannot be parsed empties the whole result, so it cannot pass as a
            // slightly shorter history.
            if (!sample)
                return {};
            out.append(*sample);
        }
        return out;
    }

private slots:
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        sim::BoardSimOptions options;
        options.address = QHostAddress(QStringLiteral("127.0.7.62"));
        options.udpPort = 0;
        m_board = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
    }
    void cleanup()
    {
        m_board.reset();
        m_clock.reset();
    }

    void figuresMove()
    {
        const auto samples = run({}, 10);
        // Ten steps give eleven samples, because one already exists before the first step.
        QCOMPARE(samples.size(), 11);
        QCOMPARE(samples[1].tMs - samples[0].tMs, qint64(1000));
        QVERIFY(samples[0].cpu.totalPct != samples[5].cpu.totalPct);
        QVERIFY(samples[3].rx->okPkts > samples[2].rx->okPkts);
        QCOMPARE(samples[0].cpu.coreCount(), qint64(2));
        QVERIFY(!samples[0].tx->wrongSampleRate());
        QVERIFY(!samples[0].rx->stale);
    }

    void fpga_data()
    {
        QTest::addColumn<Fpga>("fpga");
        // -1 stands for no FPGA part at all, which is different from a part without rows.
        QTest::addColumn<int>("rows");
        QTest::addColumn<bool>("util");
        QTest::newRow("absent") << Fpga::Absent << -1 << false;
        QTest::newRow("DMA only") << Fpga::DmaOnly << 2 << false;
        QTest::newRow("part and blocks") << Fpga::Full << 2 << true;
    }
    void fpga()
    {
        QFETCH(Fpga, fpga);
        QFETCH(int, rows);
        QFETCH(bool, util);
        sim::PerfSimOptions options;
        options.fpga = fpga;
        const BoardPerfSample sample = run(options, 1).constLast();
        QCOMPARE(sample.fpga.has_value(), rows >= 0);
        if (!sample.fpga)
            return;
        QCOMPARE(sample.fpga->processRows().size(), rows);
        QCOMPARE(sample.fpga->util.has_value(), util);
        // Only the full variant has utilisation figures; the total is looked up by the part the
        // sample names.
        if (util)
            QCOMPARE(sample.fpga->util->resources(sample.fpga->part).lut.total, OptReal(53200.0));
        else
            QCOMPARE(sample.fpga->processRows()[0].name, QStringLiteral("TX DMA \u2192 AD9363"));
    }

    void edges()
    {
        sim::PerfSimOptions options;
        options.staleReceiver = true;
        options.wrongSampleRate = true;
        options.fallingCounters = true;
        options.changingLayout = true;
        const auto samples = run(options, 30);
        QVERIFY(samples.constLast().rx->stale);
        QVERIFY(!samples.constLast().rx->snrEstDb);
        QVERIFY(samples.constLast().tx->wrongSampleRate());
        // Rates come from differences between samples. With counters that fall at times, 0.0 has
        // to turn up at least twice among the steady 1300 packets a second. An absent rate equals
        // neither figure and is not counted.
        const auto rates = counterRates(samples, [](const BoardPerfSample &s) { return s.rx->okPkts; });
        QVERIFY(std::count(rates.begin(), rates.end(), OptReal(0.0)) >= 2);
        QVERIFY(std::count(rates.begin(), rates.end(), OptReal(1300.0)) >= 20);
        // The wider CPU and the second interface may appear in different samples, so each is
        // looked for over the whole run.
        bool wide = false;
        bool second = false;
        for (const BoardPerfSample &s : samples) {
            wide = wide || s.cpu.cores.size() == 4;
            second = second || s.interface(QStringLiteral("usb0"));
        }
        QVERIFY(wide && second);
        // The run starts with two cores, so the four found above show a change during it.
        QCOMPARE(samples.constFirst().cpu.cores.size(), 2);
    }

    void clockJumpForgetsHistory()
    {
        run({}, 3);
        const qint64 before = m_board->perf().history().back()["t_ms"].get<qint64>();
        m_board->perf().jumpClockBack(200000);
        QVERIFY(m_board->perf().history().empty());
        m_clock->advance(1s);
        // One second passes on the clock, but the reported time is also 200000 ms lower, so the
        // new sample is older than the last one before the jump.
        QCOMPARE(m_board->perf().history().back()["t_ms"].get<qint64>(), before + 1000 - 200000);
    }
};

QTEST_GUILESS_MAIN(TestPerfSim)
#include "tst_perf_sim.moc"
