/*
 * Checks how a board's transmit status is read from JSON and how its figures become text. The
 * status helper parses a literal into a DvbTxStatus, which the later tests hand to the functions
 * for the stop message and the latency summary; the time-out length and the countdown take plain
 * seconds. Fields that are absent or of the wrong type do not fail the parse but fall back to a
 * default or to no value. The tests share no state, so their order does not matter.
 */
#include <board/dvb_tx_status.h>

#include <QTest>

using namespace tolvex;

namespace {

DvbTxStatus status(const char *json)
{
    return DvbTxStatus::fromJson(Json::parse(json));
}

}  // namespace

class TestDvbTxStatus : public QObject {
    Q_OBJECT

private slots:
    // The rows are valid JSON of the wrong shape: no object at all, or fields of the wrong type.
    // All must read like an empty status, without an exception. The text "-3" is not taken for a
    // number, so the attenuation stays 0.
    void parsesTotally_data()
    {
        QTest::addColumn<QString>("json");
        QTest::newRow("array") << "[1,2]";
        QTest::newRow("null") << "null";
        QTest::newRow("wrong types") << "{\"session\": 1, \"armed\": \"yes\", \"safety\": [], \"fpga\": true,"
                                        " \"summary\": 3, \"max_atten_db\": \"-3\", \"latency\": 5}";
    }
    void parsesTotally()
    {
        QFETCH(QString, json);
        // The temporary UTF-8 bytes last until the end of the full expression, which covers the
        // parse.
        const DvbTxStatus s = status(json.toUtf8().constData());
        QVERIFY(!s.session);
        QVERIFY(!s.armed);
        QVERIFY(!s.safety);
        QVERIFY(!s.fpgaV5);
        QCOMPARE(s.summary, QString());
        QCOMPARE(s.maxAttenDb, 0.0);
        QVERIFY(!s.ingestBacklogMs && !s.payloadPct && !s.keyupMs && !s.lastUnkeyMs);
        QCOMPARE(s.unkeyReason, QString());
    }

    void readsFigures()
    {
        const DvbTxStatus s = status(
            "{\"armed\": false, \"unkey_reason\": \"\", \"session\": {\"unkey_reason\": \"tot\", \"valid\": true,"
            " \"underruns\": -2.7, \"keyup_ms\": 120.5}, \"safety\": {\"deadman_sec\": 9.9, \"deadman_active\": true,"
            " \"tripped\": 2.2}, \"fpga\": {\"v5\": true}, \"max_atten_db\": -120, \"on_air\": 1,"
            " \"latency\": {\"ingest_backlog_ms\": 0, \"payload_pct\": -1}}");
        QCOMPARE(s.armed, std::optional<bool>(false));
        // The empty reason at the top level gives way to the one in the session.
        QCOMPARE(s.unkeyReason, QStringLiteral("tot"));
        QVERIFY(s.session && s.session->valid && !s.session->active);
        // Whole-number fields cut fractions toward zero: -2.7 gives -2, and 9.9 below gives 9.
        QCOMPARE(s.session->underruns, qint64(-2));
        QCOMPARE(s.session->keyupMs, 120.5);
        // Not in the session block, so it keeps its default of -1.
        QCOMPARE(s.session->payloadAvgPct, -1.0);
        QVERIFY(s.safety);
        QCOMPARE(s.safety->deadmanSec, qint64(9));
        QCOMPARE(s.safety->tripped, qint64(2));
        QCOMPARE(s.safety->deadmanRemS, -1.0);
        QVERIFY(s.fpgaV5);
        // The -120 in the text is raised to the lower limit of -89.
        QCOMPARE(s.maxAttenDb, -89.0);
        // The number 1 does not pass for true.
        QVERIFY(!s.onAir);
        // Zero is a real figure and is kept, while a payload of -1 reads as no figure.
        QCOMPARE(s.ingestBacklogMs, std::optional<double>(0));
        QVERIFY(!s.payloadPct);
    }

    void stopMessage_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("message");  // "-" for none
        const QString deadman15 = QStringLiteral("Transmit stopped: link to the board was lost for more than 15 s");
        const QString timeout = QStringLiteral("Transmit stopped: the time-out timer was reached");
        // Without a safety block the length falls back to 15 s.
        QTest::newRow("deadman without safety") << "{\"unkey_reason\": \"deadman\"}" << deadman15;
        QTest::newRow("deadman with 9 s") << "{\"unkey_reason\": \"deadman\", \"safety\": {\"deadman_sec\": 9}}"
                                          << "Transmit stopped: link to the board was lost for more than 9 s";
        // A limit of whole minutes is written in minutes, so 600 s gives 10 min while 90 s stays
        // in seconds. A limit of 0 adds no length.
        QTest::newRow("tot 600") << "{\"unkey_reason\": \"tot\", \"safety\": {\"max_tx_sec\": 600}}"
                                 << timeout + " (10 min)";
        QTest::newRow("tot 90") << "{\"unkey_reason\": \"tot\", \"safety\": {\"max_tx_sec\": 90}}"
                                << timeout + " (90 s)";
        QTest::newRow("tot 0") << "{\"unkey_reason\": \"tot\", \"safety\": {\"max_tx_sec\": 0}}" << timeout;
        QTest::newRow("tot from session") << "{\"unkey_reason\": \"\", \"session\": {\"unkey_reason\": \"tot\"}}"
                                          << timeout;
        QTest::newRow("inhibit") << "{\"unkey_reason\": \"inhibit\"}" << "Transmit inhibited on the board";
        // A plain stop gives no message even when a trip is flagged.
        QTest::newRow("stop beats tripped") << "{\"unkey_reason\": \"stop\", \"safety\": {\"tripped\": 1}}" << "-";
        // A trip goes before the DMA error: 1 gives the dead-man's message, and 2 in the next row
        // the time-out's.
        QTest::newRow("tripped 1") << "{\"unkey_reason\": \"dma_error\", \"safety\": {\"tripped\": 1}}" << deadman15;
        QTest::newRow("empty reason tripped 2") << "{\"safety\": {\"tripped\": 2}}" << timeout;
        QTest::newRow("dma error") << "{\"unkey_reason\": \"dma_error\"}"
                                   << "Transmit stopped: the board reported a DMA error";
        QTest::newRow("restart") << "{\"unkey_reason\": \"restart\"}"
                                 << "Transmit stopped: the board restarted its transmitter";
        QTest::newRow("disarm") << "{\"unkey_reason\": \"disarm\"}"
                                << "Transmit stopped: the board disarmed its transmitter";
        // A reason that is not known gives no message rather than a vague one.
        QTest::newRow("unknown") << "{\"unkey_reason\": \"sunspots\"}" << "-";
        QTest::newRow("nothing") << "{}" << "-";
    }
    void stopMessage()
    {
        QFETCH(QString, json);
        QFETCH(QString, message);
        const auto text = dvbTxStopMessage(status(json.toUtf8().constData()));
        QCOMPARE(text.value_or(QStringLiteral("-")), message);
    }

    // Zero and less read as off. 120 s divides into whole minutes; 150 s does not and stays in
    // seconds.
    void timeoutLength_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "off";
        QTest::newRow("-5") << qint64(-5) << "off";
        QTest::newRow("45") << qint64(45) << "45 s";
        QTest::newRow("120") << qint64(120) << "2 min";
        QTest::newRow("150") << qint64(150) << "150 s";
    }
    void timeoutLength()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(dvbTimeoutLength(seconds), text);
    }

    // Part seconds round up: 64.2 becomes 65 s, shown as 1:05, so 0:00 does not appear while time
    // is left. Negative values are held at 0:00, and large ones at 5999:59, which is 5999 * 60 +
    // 59 = 359999 s.
    void countdown_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("-3") << -3.0 << "0:00";
        QTest::newRow("64.2") << 64.2 << "1:05";
        QTest::newRow("59.0") << 59.0 << "0:59";
        QTest::newRow("a million") << 1e6 << "5999:59";
    }
    void countdown()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(dvbTotCountdown(seconds), text);
    }

    // Only usable figures get a part in the summary. Halves round up, so 12.5 gives 13 and 2.5
    // gives 3. A zero is shown, while -1 and a number written as text are left out; with no part
    // remaining there is no summary.
    void latency_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("summary");  // "-" for none
        QTest::newRow("all") << "{\"latency\": {\"ingest_backlog_ms\": 12.5, \"payload_pct\": 80.4,"
                                " \"keyup_ms\": 2.5, \"last_unkey_ms\": 0}}"
                             << QStringLiteral("Backlog 13 ms \u2022 Payload 80% \u2022 Key-up 3 ms \u2022 Unkey 0 ms");
        QTest::newRow("payload -1 left out") << "{\"latency\": {\"ingest_backlog_ms\": 4, \"payload_pct\": -1}}"
                                             << "Backlog 4 ms";
        QTest::newRow("nothing usable") << "{\"latency\": {\"payload_pct\": -1, \"keyup_ms\": \"3\"}}" << "-";
        QTest::newRow("no block") << "{}" << "-";
    }
    void latency()
    {
        QFETCH(QString, json);
        QFETCH(QString, summary);
        QCOMPARE(latencySummary(status(json.toUtf8().constData())).value_or(QStringLiteral("-")), summary);
    }
};

QTEST_GUILESS_MAIN(TestDvbTxStatus)
#include "tst_dvb_tx_status.moc"
