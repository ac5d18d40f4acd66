/*
 * Drives a DVB receive controller and its MER monitor with a scripted station and made-up times,
 * so seconds of reception run without waiting. A test sets the status the station will return,
 * polls the receiver at a chosen second, then checks which stream opens and stops were asked for,
 * the log, and the state shown to the operator. Playback progress, errors and transmission changes
 * are fed in directly between polls. The last tests skip the receiver and feed status samples
 * straight to the monitor. Times have to rise from call to call, because the limits under test are
 * differences between them.
 */
#include <board/dvb_receiver.h>

#include <foundation/completion.h>
#include <task_outcome.h>

#include <QTest>

#include <stdexcept>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// Converting through double truncates toward zero. The steps of 0.5 and 1.5 s used by the loops
// are exact in binary, so repeated additions stay exact and compare equal to literals such as
// 16.5.
Nanos at(double seconds)
{
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(seconds));
}

DvbRxStatus lockedStatus(bool locked = true)
{
    DvbRxStatus status;
    status.locked = locked;
    return status;
}

// The station screen's side of one reception, scripted by the test.
struct FakeStation {
    // The fields down to stopFails are inputs that a test may change between polls; the rest
    // records what the receiver asked for. The callbacks read the inputs when they run, so a
    // change takes effect at the next call.
    DvbRxStatus next = lockedStatus();
    std::exception_ptr readFailure;
    Completion *readGate = nullptr;  // when set, reads wait for it
    bool transmitting = false;
    bool openFails = false;
    bool stopFails = false;
    int reads = 0;
    int changes = 0;
    QList<Nanos> opens;
    int stops = 0;
    QStringList log;
    // openStream gets no time of its own, so pollAt leaves the current one here for it to record.
    Nanos now{};

    // The callbacks capture this, so the station must stay at one address and outlive the
    // receiver; each test therefore declares it first. The coroutine lambdas also reach the
    // captured pointer through their closure, which has to live until they finish.
    DvbReceiver::Operations operations()
    {
        DvbReceiver::Operations ops;
        ops.readStatus = [this]() -> QCoro::Task<DvbRxStatus> {
            // Counted before the gate, so a read that is still waiting already shows in the count.
            // The failure and the status are looked up after the gate, as they stand when the read
            // resumes.
            ++reads;
            if (readGate)
                co_await *readGate;
            if (readFailure)
                std::rethrow_exception(readFailure);
            co_return next;
        };
        ops.openStream = [this]() -> QCoro::Task<> {
            // Recorded before the throw, so failed attempts count too; the back-off test depends
            // on this. stopStream counts the same way.
            opens.append(now);
            if (openFails)
                throw std::runtime_error("player refused");
            co_return;
        };
        ops.stopStream = [this]() -> QCoro::Task<> {
            ++stops;
            if (stopFails)
                throw std::runtime_error("player stuck");
            co_return;
        };
        ops.onChanged = [this] { ++changes; };
        ops.isTransmitting = [this] { return transmitting; };
        ops.log = [this](const QString &line) { log.append(line); };
        return ops;
    }
};

// Runs one poll to its end. Without a gate the fake operations never suspend for long work, so the
// poll must be done when launch returns, with no event loop turning. A failed QVERIFY here leaves
// just this helper: the calling test goes on, though it is marked as failed.
void pollAt(DvbReceiver &receiver, FakeStation &station, double seconds)
{
    station.now = at(seconds);
    auto out = launch(receiver.poll(at(seconds)));
    QVERIFY(out->done);
}

// A status that yields a measured value: MER supported, equaliser locked and a number present. The
// defaults describe a steady 1/2 signal without bad packets, so a test names just what it varies.
// The fec text is copied, so a temporary buffer may be passed.
DvbRxStatus merStatus(double mer, const char *fec = "1/2", qint64 bad = 0, qint64 good = 100,
                      qint64 freqHz = 435250000)
{
    DvbRxStatus status = lockedStatus();
    status.merSupported = true;
    status.eqLocked = true;
    status.merDb = mer;
    status.fecRate = QString::fromLatin1(fec);
    status.badPackets = bad;
    status.okPackets = good;
    status.freqHz = freqHz;
    return status;
}

}  // namespace

// Qt Test calls each private slot as a test, and one with a matching _data slot once per row.
// Every test builds its own station and receiver or monitor, so nothing carries over between them.
class TestDvbReceiver : public QObject {
    Q_OBJECT

private slots:
    void closesAfterFiveSecondsUnlocked()
    {
        FakeStation station;
        DvbReceiver receiver(station.operations());
        pollAt(receiver, station, 0);
        QCOMPARE(station.opens.size(), 1);
        QVERIFY(receiver.streamOpen());
        QCOMPARE(station.log, QStringList{"rx stream opened"});

        station.next = lockedStatus(false);
        // The count runs from the first unlocked poll, not the last locked one: at 6 s the lock
        // has been missing for 4.5 s, under the limit of 5. The poll at 7.5 s makes it 6 s, which
        // is the figure in the log line.
        for (double t : {1.5, 3.0, 4.5, 6.0}) {
            pollAt(receiver, station, t);
            QVERIFY2(receiver.streamOpen(), qPrintable(QString::number(t)));
        }
        pollAt(receiver, station, 7.5);
        QVERIFY(!receiver.streamOpen());
        QCOMPARE(station.stops, 1);
        // Comparing the whole list also proves that repeated unlocked polls add no lines; just the
        // changes are logged.
        QCOMPARE(station.log,
                 (QStringList{"rx stream opened", "rx lock lost", "rx stream closed: unlocked for 6 s"}));

        station.next = lockedStatus();
        // A closed stream opens again on the first locked poll, here 1.5 s after closing.
        pollAt(receiver, station, 9);
        QCOMPARE(station.log.at(3), QStringLiteral("rx lock regained"));
        QCOMPARE(station.opens.size(), 2);
    }

    void holdsThroughTransmissions_data()
    {
        QTest::addColumn<bool>("transmitting");
        QTest::addColumn<double>("closesAt");
        QTest::addColumn<QString>("line");
        // The hold of a transmission change lasts 15 s from the change at 1 s.
        QTest::newRow("transmission change") << false << 16.5 << "rx stream closed: unlocked for 15 s";
        // A negative closesAt means the stream must stay open to the end of the loop, as the
        // transmission never stops.
        QTest::newRow("transmitting") << true << -1.0 << "";
    }
    void holdsThroughTransmissions()
    {
        QFETCH(bool, transmitting);
        QFETCH(double, closesAt);
        QFETCH(QString, line);
        FakeStation station;
        DvbReceiver receiver(station.operations());
        pollAt(receiver, station, 0);
        station.transmitting = transmitting;
        receiver.transmissionChanged(at(1));
        QCOMPARE(station.log.last(), QStringLiteral("rx holding stream through transmission change"));
        station.next = lockedStatus(false);
        // The hold ends at 16 s, between the polls at 15 and 16.5. By then the lock has been gone
        // since 1.5 s, well past the 5 s limit, so the first poll after the hold closes at once
        // and reports 15 s.
        for (double t = 1.5; t <= 30; t += 1.5) {
            pollAt(receiver, station, t);
            const bool shouldBeOpen = closesAt < 0 || t < closesAt;
            QVERIFY2(receiver.streamOpen() == shouldBeOpen, qPrintable(QString::number(t)));
            // From 6 s on the unlocked limit is near or past, so an open stream must be explained
            // by a hold. Earlier the short outage would be enough.
            if (shouldBeOpen)
                QVERIFY(receiver.holding() || t < 6);
        }
        if (!line.isEmpty())
            QCOMPARE(station.log.last(), line);
    }

    void reopensStalledStream_data()
    {
        QTest::addColumn<bool>("transmitting");
        QTest::newRow("free") << false;
        QTest::newRow("held") << true;
    }
    void reopensStalledStream()
    {
        QFETCH(bool, transmitting);
        FakeStation station;
        DvbReceiver receiver(station.operations());
        pollAt(receiver, station, 0);
        // Progress changes the state by itself, without waiting for the next poll.
        receiver.playbackProgress(0.5, at(1));
        QCOMPARE(receiver.state(), DvbReceiveState::receiving);
        receiver.playbackProgress(0.5, at(2));  // the same position is no progress
        station.transmitting = transmitting;
        // 9.5 s after the progress at 1 s, still within the limit. At 12 s it is 11 s. Had the
        // repeated position at 2 s counted, 12 s would be exactly 10 s later, which does not yet
        // reopen, as the poll at 22 s below shows.
        pollAt(receiver, station, 10.5);
        QCOMPARE(station.stops, 0);
        pollAt(receiver, station, 12);
        if (transmitting) {
            QCOMPARE(station.stops, 0);
            QCOMPARE(station.opens.size(), 1);
            // Once the hold ends, the 10 s count from the last held poll.
            station.transmitting = false;
            // Exactly 10 s after the held poll at 12 s is not enough; 22.5 s is the first poll
            // beyond it.
            pollAt(receiver, station, 22);
            QCOMPARE(station.stops, 0);
            pollAt(receiver, station, 22.5);
        }
        // Reopening stops the old stream and opens the new one within the same poll.
        QCOMPARE(station.stops, 1);
        QCOMPARE(station.opens.size(), 2);
        QVERIFY(station.log.contains(QStringLiteral("rx stream reopening: no data for 10 s")));
    }

    // Failed opens wait 1, 2, 4, 8, then 16 s between attempts.
    void backsOffFailedOpens()
    {
        FakeStation station;
        station.openFails = true;
        DvbReceiver receiver(station.operations());
        // Polls come far more often than attempts, so the gaps between the recorded opens are set
        // by the back-off and not by the polling.
        for (double t = 0; t <= 40; t += 0.5)
            pollAt(receiver, station, t);
        const QList<Nanos> expected{at(0), at(1), at(3), at(7), at(15), at(31)};
        QCOMPARE(station.opens, expected);
        QCOMPARE(receiver.message(), QStringLiteral("DVB board playback failed while the receiver was locked."));
        QCOMPARE(receiver.state(), DvbReceiveState::failed);
        QVERIFY(station.log.contains(QStringLiteral("rx stream reopening: playback failed while locked")));

        // Progress of a working stream resets the back-off.
        station.openFails = false;
        // 16 s after the attempt at 31 s, so this is the first moment another open is allowed.
        pollAt(receiver, station, 47);
        QCOMPARE(station.opens.size(), 7);
        receiver.playbackProgress(1, at(48));
        QCOMPARE(receiver.state(), DvbReceiveState::receiving);
        receiver.playbackError();
        pollAt(receiver, station, 49);
        QCOMPARE(station.opens.size(), 7);  // the open at 47 still set 16 s
        station.openFails = true;
        // 47 + 16 = 63. This attempt fails, and its wait shows whether the progress at 48 s
        // cleared the count: 1 s if so, otherwise no open could follow at 64 s.
        pollAt(receiver, station, 63);
        QCOMPARE(station.opens.size(), 8);
        pollAt(receiver, station, 63.5);
        pollAt(receiver, station, 64);  // 1 s later: the count began again
        QCOMPARE(station.opens.size(), 9);
    }

    void stopFailureKeepsTheStream()
    {
        FakeStation station;
        DvbReceiver receiver(station.operations());
        pollAt(receiver, station, 0);
        station.stopFails = true;
        station.next = lockedStatus(false);
        pollAt(receiver, station, 1);
        // Exactly 5 s after the first unlocked poll, which is enough to close: this limit is
        // inclusive.
        pollAt(receiver, station, 6);
        QCOMPARE(station.stops, 1);
        // The stop threw, so the player may still be running. The receiver goes on treating the
        // stream as open and tells the operator instead.
        QVERIFY(receiver.streamOpen());
        QCOMPARE(receiver.message(), QStringLiteral("Could not stop the previous DVB receive stream."));
    }

    void closeDuringPollNeitherOpensNorNotifies()
    {
        FakeStation station;
        Completion gate;
        station.readGate = &gate;
        DvbReceiver receiver(station.operations());
        // Suspends inside the status read, leaving a poll in flight for the calls that follow.
        auto first = launch(receiver.poll(at(0)));
        auto second = launch(receiver.poll(at(0.1)));
        QCOMPARE(station.reads, 1);  // the second shares the first
        auto closing = launch(receiver.close());
        // Closing waits for the poll in flight rather than returning while it could still act.
        QVERIFY(!closing->done);
        // Resumes the read with a locked status, which would normally open a stream. Since close
        // was already asked for, the result must lead to neither an open nor a notification.
        gate.finish();
        QVERIFY(first->done && second->done && closing->done);
        QCOMPARE(station.opens.size(), 0);
        QCOMPARE(station.changes, 0);
        auto after = launch(receiver.poll(at(2)));
        QVERIFY(after->done);
        // A poll after closing completes without reading the status.
        QCOMPARE(station.reads, 1);
    }

    void closeStopsTheStream()
    {
        FakeStation station;
        DvbReceiver receiver(station.operations());
        pollAt(receiver, station, 0);
        auto closing = launch(receiver.close());
        QVERIFY(closing->done);
        QCOMPARE(station.stops, 1);
        receiver.playbackProgress(3, at(1));
        // One notification in total across the poll, the close and the late progress, so progress
        // reported after closing does not reach the screen.
        QCOMPARE(station.changes, 1);
    }

    // A DvbStatusException carries a sentence fit for the operator and is shown as it is. Other
    // exceptions are replaced by a general one, so "connection refused" never appears.
    void statusFailures_data()
    {
        QTest::addColumn<bool>("ownSentence");
        QTest::addColumn<QString>("message");
        QTest::newRow("network") << false << "Could not read DVB receiver status. Check the board and network.";
        QTest::newRow("iq receiver") << true << "DVB-T IQ receiver: no device";
    }
    void statusFailures()
    {
        QFETCH(bool, ownSentence);
        QFETCH(QString, message);
        FakeStation station;
        station.next = merStatus(12);
        DvbReceiver receiver(station.operations());
        pollAt(receiver, station, 0);
        QCOMPARE(receiver.merMonitor().state(), std::optional(DvbMerState::value));
        station.readFailure = ownSentence
            ? std::make_exception_ptr(DvbStatusException(QStringLiteral("DVB-T IQ receiver: no device")))
            : std::make_exception_ptr(std::runtime_error("connection refused"));
        pollAt(receiver, station, 1.5);
        QCOMPARE(receiver.message(), message);
        QCOMPARE(receiver.state(), DvbReceiveState::failed);
        QVERIFY(receiver.status());  // the previous status stays
        // Unlike the status, the MER reading is dropped, so an old value is not shown as current.
        QVERIFY(!receiver.merMonitor().state());
        station.readFailure = nullptr;
        pollAt(receiver, station, 3);
        // The next good read clears the failure. The state is waiting and not receiving because no
        // playback progress was ever reported.
        QCOMPARE(receiver.state(), DvbReceiveState::waiting);
    }

    void tellsTheOperator_data()
    {
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<bool>("progress");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("ber");  // -1 none, else the grade
        QTest::newRow("no signal") << QByteArray(R"({"ts_locked": false})") << false
                                   << "Waiting for DVB signal - no transmission" << -1;
        // An AGC stage alone does not count as a signal. The next rows do, through valid TPS or a
        // locked equaliser, and the stage is named in brackets when the report gives one.
        QTest::newRow("agc without tps") << QByteArray(R"({"ts_locked": false, "locks": {"stage": "agc"}})")
                                         << false << "Waiting for DVB signal - no transmission" << -1;
        QTest::newRow("gi with tps")
            << QByteArray(R"({"ts_locked": false, "locks": {"stage": "gi"}, "tps": {"valid": true}})") << false
            << "DVB signal found - locking (guard interval)" << -1;
        QTest::newRow("eq locked, no stage")
            << QByteArray(R"({"ts_locked": false, "fpga": {"present": true, "gi_locked": true, "eq_locked": true}})")
            << false << "DVB signal found - locking" << -1;
        // Lock opens the stream, but the message speaks of receiving only after playback progress.
        QTest::newRow("locked, no picture") << QByteArray(R"({"ts_locked": true})") << false
                                            << "Waiting for DVB stream" << -1;
        QTest::newRow("receiving") << QByteArray(R"({"ts_locked": true})") << true << "Receiving DVB stream" << -1;
        QTest::newRow("good ber") << QByteArray(R"({"ts_locked": true, "pre_vit_ber": 0.0009})") << true
                                  << "Receiving DVB stream • Pre-Viterbi BER 9.0×10⁻⁴" << int(DvbBerGrade::good);
        QTest::newRow("marginal ber") << QByteArray(R"({"ts_locked": true, "pre_vit_ber": 0.01})") << true
                                      << "Receiving DVB stream • Pre-Viterbi BER 1.0×10⁻²"
                                      << int(DvbBerGrade::marginal);
        QTest::newRow("poor ber") << QByteArray(R"({"ts_locked": true, "pre_vit_ber": 0.02, "snr_est_db": 3})")
                                  << true << "Receiving DVB stream • SNR 3.0 dB • Pre-Viterbi BER 2.0×10⁻²"
                                  << int(DvbBerGrade::poor);
    }
    void tellsTheOperator()
    {
        QFETCH(QByteArray, report);
        QFETCH(bool, progress);
        QFETCH(QString, message);
        QFETCH(int, ber);
        FakeStation station;
        DvbReceiver receiver(station.operations());
        // Before the first poll there is no status to judge, so the receiver says it is checking.
        QCOMPARE(receiver.message(), QStringLiteral("Checking DVB receiver..."));
        QCOMPARE(receiver.state(), DvbReceiveState::checking);
        station.next = DvbRxStatus::fromJson(Json::parse(report.toStdString()));
        pollAt(receiver, station, 0);
        if (progress)
            receiver.playbackProgress(2, at(1));
        QCOMPARE(receiver.message(), message);
        QCOMPARE(receiver.berGrade() ? int(*receiver.berGrade()) : -1, ber);
        if (progress) {
            // A picture older than 3 s at the latest poll is no longer reception.
            pollAt(receiver, station, 4.5);
            QCOMPARE(receiver.state(), DvbReceiveState::waiting);
        }
    }

    void gradesMer_data()
    {
        QTest::addColumn<QList<double>>("mers");
        QTest::addColumn<QString>("fec");
        QTest::addColumn<int>("grade");  // -1 none
        // The grade comes from the mean MER less a figure for the code rate. For 1/2 that figure
        // is 5 dB: 7, 9 and 10 average 8.67, leaving 3.67.
        QTest::newRow("mean 3.67 good") << QList<double>{7, 9, 10} << "1/2" << int(DvbMerGrade::good);
        QTest::newRow("mean 2 marginal") << QList<double>{6, 7, 8} << "1/2" << int(DvbMerGrade::marginal);
        // The mean is 6.47 dB. At 1/2 that would leave 1.47, but 2/3 needs more than the mean
        // offers, so the margin turns negative.
        QTest::newRow("below zero poor") << QList<double>{6, 6.5, 6.9} << "2/3" << int(DvbMerGrade::poor);
        QTest::newRow("only the last three") << QList<double>{1, 9, 10, 11} << "1/2" << int(DvbMerGrade::good);
        // Without a figure for the rate there is no grade, however high the MER, yet the value and
        // label remain.
        QTest::newRow("3/4 has no margin") << QList<double>{20, 20, 20} << "3/4" << -1;
    }
    void gradesMer()
    {
        QFETCH(QList<double>, mers);
        QFETCH(QString, fec);
        QFETCH(int, grade);
        DvbMerMonitor monitor;
        double t = 0;
        for (double mer : mers)
            monitor.add(merStatus(mer, fec.toLatin1().constData()), at(t += 1.5));
        QCOMPARE(monitor.grade() ? int(*monitor.grade()) : -1, grade);
        QCOMPARE(monitor.state(), std::optional(DvbMerState::value));
        // The label shows the newest sample, not the mean used for grading: 10.0 dB in the first
        // row, where the mean is 8.67.
        QCOMPARE(monitor.label(), std::optional(QStringLiteral("%1 dB").arg(mers.last(), 0, 'f', 1)));
    }

    void badPacketsMakeItPoorForFiveSeconds()
    {
        DvbMerMonitor monitor;
        // The first sample is just a baseline: its 10 bad packets may be old and count as no rise.
        monitor.add(merStatus(12, "1/2", 10, 100), at(0));
        monitor.add(merStatus(12, "1/2", 10, 200), at(1));
        QCOMPARE(monitor.grade(), std::optional(DvbMerGrade::good));
        QCOMPARE(monitor.badPacketRate(), std::optional(0.0));
        // Four more bad packets in the 2 s since the last sample give 2.0 per second. They
        // override the MER, which alone would grade as good.
        monitor.add(merStatus(12, "1/2", 14, 300), at(3));
        QCOMPARE(monitor.grade(), std::optional(DvbMerGrade::poor));
        QCOMPARE(monitor.badPacketRate(), std::optional(2.0));
        // Exactly 5 s after the rise still counts as poor; 8.5 s is past it.
        monitor.add(merStatus(12, "1/2", 14, 400), at(8));
        QCOMPARE(monitor.grade(), std::optional(DvbMerGrade::poor));
        monitor.add(merStatus(12, "1/2", 14, 500), at(8.5));
        QCOMPARE(monitor.grade(), std::optional(DvbMerGrade::good));
        // A receiver that restarted its counters is no rise.
        monitor.add(merStatus(12, "1/2", 0, 5), at(10));
        QCOMPARE(monitor.grade(), std::optional(DvbMerGrade::good));
        QVERIFY(!monitor.badPacketRate());
    }

    void retuneClearsHistory()
    {
        DvbMerMonitor monitor;
        monitor.add(merStatus(12), at(0));
        monitor.add(merStatus(13), at(1));
        QCOMPARE(monitor.history(), (QList<double>{12, 13}));
        // A new frequency discards the samples of the old one before this one is stored, so 9
        // stands alone.
        monitor.add(merStatus(9, "1/2", 0, 100, 474500000), at(2));
        QCOMPARE(monitor.history(), QList<double>{9});
        // History keeps 30 s.
        monitor.add(merStatus(10, "1/2", 0, 100, 474500000), at(20));
        // The sample from 2 s is now 31 s old and drops out, while the one from 20 s stays.
        monitor.add(merStatus(11, "1/2", 0, 100, 474500000), at(33));
        QCOMPARE(monitor.history(), (QList<double>{10, 11}));
    }

    // Walks through the reasons for having no number, in order of precedence: no sample, no
    // firmware support, no equaliser lock, then locked but with no MER value yet.
    void namesMerStates()
    {
        DvbMerMonitor monitor;
        QVERIFY(!monitor.label());
        DvbRxStatus status = lockedStatus();
        monitor.add(status, at(0));
        QCOMPARE(monitor.label(), std::optional(QStringLiteral("MER: not supported by this board's firmware")));
        status.merSupported = true;
        status.eqLocked = false;
        monitor.add(status, at(1));
        QCOMPARE(monitor.label(), std::optional(QStringLiteral("No signal")));
        status.eqLocked = true;
        monitor.add(status, at(2));
        QCOMPARE(monitor.label(), std::optional(QStringLiteral("Measuring...")));
        QVERIFY(!monitor.grade());
    }
};

// Needs no display, since the player and screen are scripted. The class is declared in a .cpp, so
// its moc output has to be included below for the meta-object code to be built.
QTEST_GUILESS_MAIN(TestDvbReceiver)
#include "tst_dvb_receiver.moc"
