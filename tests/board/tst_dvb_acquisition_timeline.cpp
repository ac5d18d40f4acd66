/*
 * Drives a DvbAcquisitionTimeline with hand-made times and receiver reports and compares the lines
 * it writes with expected text. A run starts with begin, takes in marks, status reports, stream,
 * video and picture events, and ends with a summary line. The caller passes the times in, so the
 * tests need no waiting. The lines arrive through a callback that appends to a list shared by the
 * test functions, which init empties first.
 */
#include <board/dvb_acquisition_timeline.h>

#include <QTest>

using namespace tolvex;

namespace {

Nanos ms(qint64 value)
{
    return std::chrono::milliseconds(value);
}

DvbRxStatus report(const char *json)
{
    return DvbRxStatus::fromJson(Json::parse(json));
}

}  // namespace

class TestDvbAcquisitionTimeline : public QObject {
    Q_OBJECT

private slots:
    void init() { m_lines.clear(); }

    // One push-to-talk acquisition from start to the own picture, line by line.
    void writesTheGoldenTranscript()
    {
        DvbAcquisitionTimeline timeline([this](const QString &line) { m_lines << line; });
        // The start is not zero, so absolute times would not match the transcript: the mark at
        // 100412 ms has to read +412 ms.
        const Nanos t0 = ms(100000);
        timeline.begin(QStringLiteral("PTT pressed"), t0, true, false);
        timeline.mark(QStringLiteral("board on air"), t0 + ms(412));
        // The first report is already at the equalizer. The stages before it, agc and gi, still
        // get lines of their own, with the same +1500 ms.
        timeline.status(report(R"({"ts_locked": false, "locks": {"stage": "eq"}})"), t0 + ms(1500));
        timeline.status(report(R"({"ts_locked": false, "locks": {"stage": "ts"},
            "tps": {"valid": true, "modulation": "QPSK", "code_rate": "1/2", "guard_interval": "1/32", "mode": "2K",
                    "cell_id": 0, "supported": true},
            "decoder": {"code_rate": "1/2", "code_rate_source": "tps", "guard_interval": "1/32",
                        "freq_hz": 1255000000, "bandwidth_hz": 2000000}})"),
                        t0 + ms(2750));
        // This report omits the rate source, guard interval and bandwidth, and the changed line
        // leaves them out too. 17.25 dB is written as 17.3 and 2488320 bit/s as 2.49 Mb/s.
        timeline.status(report(R"({"ts_locked": true, "locks": {"stage": "ts"}, "mer_db": 17.25,
            "ts_bitrate_bps": 2488320, "decoder": {"code_rate": "2/3", "freq_hz": 1255000000}})"),
                        t0 + ms(3001));
        timeline.status(report(R"({"ts_locked": true, "decoder": {"code_rate": "3/4"}})"), t0 + ms(3250));
        timeline.status(report(R"({"ts_locked": true, "decoder": {"code_rate": "3/4"}})"), t0 + ms(3500));
        timeline.streamOpened(t0 + ms(3999));
        timeline.videoPlaying(t0 + ms(4567));
        QVERIFY(timeline.isOpen());
        // begin was told to expect the own picture, so videoPlaying left the run open and this
        // call closes it. The mark at +6000 ms then adds no line.
        timeline.stampDecoded(t0 + ms(5006), 312);
        QVERIFY(!timeline.isOpen());
        timeline.mark(QStringLiteral("late"), t0 + ms(6000));

        // The summary's total runs to video playing, 4567 ms or 4.57 s, although the own picture
        // at 5006 ms closes the run. Changed parameters get their own lines but do not reappear in
        // the summary.
        const QStringList expected{
            "start: PTT pressed; receiver status unknown",
            "+412 ms board on air",
            "+1500 ms stage agc: AGC",
            "+1500 ms stage gi: guard interval",
            "+1500 ms stage eq: equalizer",
            "+2750 ms stage tps: TPS",
            "+2750 ms stage fec: FEC",
            "+2750 ms stage ts: transport stream",
            "+2750 ms TPS decoded: QPSK rate 1/2 GI 1/32 2K cell 0",
            "+2750 ms decoder parameters: rate 1/2 (tps) GI 1/32 1255.000 MHz BW 2.0 MHz",
            "+3001 ms decoder parameters changed: rate 2/3 1255.000 MHz",
            "+3001 ms receiver locked",
            "+3001 ms MER reading: 17.3 dB",
            "+3001 ms TS data: 2.49 Mb/s",
            "+3250 ms decoder parameters changed: rate 3/4",
            "+3999 ms receive stream opened",
            "+4567 ms video playing",
            "+5006 ms own picture received: latency stamp Δ 312 ms",
            "summary: PTT pressed to video 4.57 s (board on air 0.41 s, stage agc 1.50 s, stage gi 1.50 s, "
            "stage eq 1.50 s, stage tps 2.75 s, stage fec 2.75 s, stage ts 2.75 s, TPS decoded 2.75 s, "
            "decoder parameters 2.75 s, receiver locked 3.00 s, MER reading 3.00 s, TS data 3.00 s, "
            "receive stream opened 4.00 s, video playing 4.57 s, own picture received 5.01 s)",
        };
        QCOMPARE(m_lines, expected);
    }

    void streamAlreadyOpenFinishesAtOnce()
    {
        DvbAcquisitionTimeline timeline([this](const QString &line) { m_lines << line; });
        timeline.begin(QStringLiteral("signal appeared"), ms(0), false, true,
                       report(R"({"ts_locked": true, "locks": {"stage": "ts"}})"));
        timeline.videoPlaying(ms(10));
        QVERIFY(timeline.isOpen());  // ignored until the stream is reopened
        // The receiver is locked, the stream is open and no own picture is expected, so check ends
        // the run after 20 ms, without the "timed out" prefix.
        timeline.check(ms(20));
        QCOMPARE(m_lines, (QStringList{"start: signal appeared; receiver already locked (stage ts); "
                                       "receive stream already open",
                                       "summary: signal appeared to video not received"}));
    }

    void endsOtherwise()
    {
        DvbAcquisitionTimeline timeline([this](const QString &line) { m_lines << line; });
        timeline.begin(QStringLiteral("signal appeared"), ms(0), false, false,
                       report(R"({"ts_locked": false})"));
        timeline.status(report(R"({"ts_locked": true})"), ms(2000));
        timeline.check(ms(59999));
        QVERIFY(timeline.isOpen());
        timeline.check(ms(60000));
        QVERIFY(!timeline.isOpen());
        QCOMPARE(m_lines.last(), QStringLiteral("summary: timed out after 60 s; signal appeared to video not "
                                                "received (receiver locked 2.00 s)"));

        timeline.begin(QStringLiteral("PTT pressed"), ms(70000), true, false);
        // A begin during an open run closes the old one first, so its summary stands just before
        // the new start line. Times now count from 71000 ms: video at 72000 ms gives 1.00 s.
        timeline.begin(QStringLiteral("PTT pressed"), ms(71000), true, false);
        QCOMPARE(m_lines.at(m_lines.size() - 2),
                 QStringLiteral("summary: superseded; PTT pressed to video not received"));
        timeline.videoPlaying(ms(72000));
        QVERIFY(timeline.isOpen());  // the own picture is still expected
        timeline.cancel();
        QCOMPARE(m_lines.last(), QStringLiteral("summary: PTT released; PTT pressed to video 1.00 s "
                                                "(video playing 1.00 s)"));
        // The run is closed by now, so neither a second cancel nor a later report may add a line.
        const int count = m_lines.size();
        timeline.cancel();
        timeline.status(report(R"({"ts_locked": true})"), ms(80000));
        QCOMPARE(m_lines.size(), count);
    }

private:
    QStringList m_lines;
};

QTEST_GUILESS_MAIN(TestDvbAcquisitionTimeline)
#include "tst_dvb_acquisition_timeline.moc"
