/*
 * Checks the simulated board's receiver: how it gains lock, how it retunes and what its stream
 * carries. The lock and retune tests call the start helper, which builds a board and a connected
 * client on a virtual clock, and then read the state through the status helper after each advance.
 * The two streaming tests build their own board on a real clock, because live sockets and outside
 * programs such as ffprobe cannot follow a virtual one.
 */
#include <board/dvb_client.h>

#include <board_sim.h>
#include <task_outcome.h>

#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

const QHostAddress simAddress(QStringLiteral("127.0.8.21"));

// The base for every board here: a free UDP port chosen by the system, and no token, so the client
// can connect without pairing.
sim::BoardSimOptions simOptions()
{
    sim::BoardSimOptions options;
    options.address = simAddress;
    options.udpPort = 0;
    options.requireToken = false;
    return options;
}

}  // namespace

// The simulator's receiver, read through the station's own client.
class TestBoardSimReceiver : public QObject {
    Q_OBJECT

private slots:
    // Makes only the clock. The streaming tests put their own board on the same address, so a
    // board started here would be in their way.
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
    }
    // The client and the board were built on the clock, so it goes last. In tests that did not
    // call start the other two are null and the resets do nothing.
    void cleanup()
    {
        m_client.reset();
        m_sim.reset();
        m_clock.reset();
    }

    void acquiresStageByStage()
    {
        start(simOptions());
        // However long the band stays quiet, the receiver must remain in its first stage.
        m_clock->advance(5s);
        QCOMPARE(status().lockStage, std::optional(DvbLockStage::agc));  // a quiet band
        QVERIFY(!status().tps);
        m_sim->setRxSignal(true);
        QCOMPARE(status().lockStage, std::optional(DvbLockStage::agc));
        QVERIFY(!status().locked);
        // Counted from the moment the signal appeared: 1200 ms reaches the equalizer stage, and
        // 1300 ms more, 2500 ms in all, gives full lock.
        m_clock->advance(1200ms);
        QCOMPARE(status().lockStage, std::optional(DvbLockStage::eq));
        m_clock->advance(1300ms);
        const DvbRxStatus locked = status();
        QCOMPARE(locked.lockStage, std::optional(DvbLockStage::ts));
        QVERIFY(locked.locked);
        QVERIFY(locked.tps && locked.tps->valid);
        // The status reports whole hertz: 435.25 MHz is 435250000.
        QCOMPARE(locked.freqHz, std::optional<qint64>(435250000));
        QVERIFY(locked.signalQuality());
    }

    // A retune lands where asked, 1.7 MHz included, and starts acquiring again.
    void retunes()
    {
        start(simOptions());
        m_sim->setRxSignal(true);
        // 3 s is more than the 2.5 s a full acquisition takes.
        m_clock->advance(3s);
        QVERIFY(status().locked);
        auto tuned = finish(m_client->tuneRx(*m_device, 2, 1.7, 474.5));
        QVERIFY2(tuned->value, qPrintable(tuned->errorText()));
        // The value tells whether the call changed the tuning: true here, false when the same
        // settings are sent again below.
        QVERIFY(*tuned->value);
        QCOMPARE(m_sim->rxFrequencyMhz(), 474.5);
        // Compared with a small tolerance, because 1.7 has no exact binary form.
        QVERIFY(qAbs(m_sim->rxBandwidthMhz() - 1.7) < 1e-6);
        QCOMPARE(m_sim->rxPort(), 2);
        // The clock has not moved since the retune, so a receiver that kept its old lock would be
        // caught here.
        QVERIFY(!status().locked);
        auto again = finish(m_client->tuneRx(*m_device, 2, 1.7, 474.5));
        QVERIFY(again->value && !*again->value);

        // Switching the port keeps the narrow channel.
        auto port = finish(m_client->setRxPort(*m_device, 1));
        QVERIFY2(port->value, qPrintable(port->errorText()));
        const auto body = m_sim->controlServer().requestsTo(QStringLiteral("/rx/api/config")).last().body;
        // Comparing the number as text also catches a rounding tail that a numeric tolerance would
        // let through.
        QCOMPARE(Json::parse(body.toStdString())["bw_mhz"].dump(), std::string("1.7"));
        QVERIFY(qAbs(m_sim->rxBandwidthMhz() - 1.7) < 1e-6);
        QCOMPARE(m_sim->rxPort(), 1);
    }

    // While on air, the receive stream carries what the transmit input got.
    void loopsTransmitInputBack()
    {
        SteadyClock clock;
        sim::BoardSimOptions options = simOptions();
        options.udpPort = 5000;
        // Stages of 1 ms make the lock arrive almost at once in real time.
        options.rxStageMs = 1;
        sim::BoardSim board(options, clock, clock);
        QString error;
        QVERIFY2(board.start(&error), qPrintable(error));
        DvbClient client(clock, clock);
        auto device = finish(client.connect(board.descriptionUrl()));
        QVERIFY2(device->value, qPrintable(device->errorText()));
        auto keyed = finish(client.startTx(*device->value, QStringLiteral("DL0ABC"), DvbTxConfig{}, true, 0, 0));
        QVERIFY2(keyed->value, qPrintable(keyed->errorText()));
        // No signal was switched on for this board; it locks because it is transmitting itself.
        QTRY_VERIFY(board.rxLocked());

        HttpExchange http(clock);
        QByteArray received;
        // Launched rather than awaited, since the stream runs until it is closed.
        auto reading = launch(http.stream(HttpRequest{"GET", device->value->rxStream(), {}, std::nullopt}, {},
                                          [&](const QByteArray &piece) { received += piece; }));
        // Nothing is sent until the reader is attached, otherwise the first packets could be
        // missed.
        QTRY_COMPARE(board.rxStreamClients(), 1);
        QByteArray packets(7 * 188, '\x11');
        for (int i = 0; i < 7; ++i)
            packets[i * 188] = 0x47;
        QUdpSocket sender;
        sender.writeDatagram(packets, simAddress, board.udpPort());
        sender.writeDatagram(QByteArray(100, '\x47'), simAddress, board.udpPort());  // not whole packets
        sender.writeDatagram(packets, simAddress, board.udpPort());
        // Two datagrams of 1316 bytes make 2632. The second good one follows the 100-byte one, so
        // its arrival shows that the bad one was dropped without upsetting the stream.
        QTRY_COMPARE(received.size(), packets.size() * 2);
        QCOMPARE(received, packets + packets);
        // Closing ends the read, and the board must then notice that its listener has gone.
        http.close();
        QTRY_VERIFY(reading->done);
        QTRY_COMPARE(board.rxStreamClients(), 0);
    }

    // A programme made by ffmpeg, played by the simulated receiver, reads back
    // as a programme in ffprobe.
    void streamsAProgrammeFfprobeReads()
    {
        QTemporaryDir dir;
        const QString ts = dir.filePath(QStringLiteral("programme.ts"));
        QProcess ffmpeg;
        // Two seconds of test picture and tone. A key frame every 25 pictures, one a second, lets
        // a reader that joins midway start decoding soon.
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                      "sine=frequency=1000:sample_rate=48000", "-t", "2", "-c:v", "libx264", "-g", "25", "-c:a",
                      "aac", "-f", "mpegts", ts});
        // Blocking is fine here because no board is running yet. Once one is, it is served by this
        // thread's event loop, so the ffprobe runs are polled instead.
        QVERIFY(ffmpeg.waitForFinished(60000));
        QCOMPARE(ffmpeg.exitCode(), 0);
        QFile file(ts);
        QVERIFY(file.open(QIODevice::ReadOnly));

        SteadyClock clock;
        sim::BoardSimOptions options = simOptions();
        options.rxSignal = true;
        options.rxStageMs = 1;
        // The token check is on here, so the same stream can be tried with and without it.
        options.requireToken = true;
        sim::BoardSim board(options, clock, clock);
        const QString token = board.addPairing(QStringLiteral("station"));
        board.setRxStreamFile(file.readAll());
        QString error;
        QVERIFY2(board.start(&error), qPrintable(error));
        QTRY_VERIFY(board.rxLocked());
        const QString url = QStringLiteral("http://%1:%2/rx/stream.ts").arg(simAddress.toString()).arg(board.controlServer().port());

        QProcess ffprobe;
        // The header needs its own line ending, as ffprobe puts the text into the request as
        // given.
        ffprobe.start(QStringLiteral("ffprobe"), {"-v", "error", "-headers", "Authorization: Bearer " + token + "\r\n",
                                                  "-show_entries", "stream=codec_name", "-of", "csv=p=0", url});
        QVERIFY(ffprobe.waitForStarted());
        // The stream has no end: wait for the answer while the loop keeps running.
        QTRY_VERIFY_WITH_TIMEOUT(ffprobe.state() == QProcess::NotRunning, 30000);
        const QString out = QString::fromUtf8(ffprobe.readAllStandardOutput());
        QVERIFY2(out.contains(QStringLiteral("h264")) && out.contains(QStringLiteral("aac")),
                 qPrintable(out + QString::fromUtf8(ffprobe.readAllStandardError())));

        // Without the token the board refuses the stream.
        QProcess refused;
        refused.start(QStringLiteral("ffprobe"), {"-v", "error", url});
        QTRY_VERIFY_WITH_TIMEOUT(refused.state() == QProcess::NotRunning, 30000);
        QVERIFY(refused.exitCode() != 0);
    }

private:
    // A plain private method, not a slot, so Qt Test does not run it as a test.
    void start(sim::BoardSimOptions options)
    {
        m_sim = std::make_unique<sim::BoardSim>(options, *m_clock, *m_clock);
        QString error;
        QVERIFY2(m_sim->start(&error), qPrintable(error));
        m_client = std::make_unique<DvbClient>(*m_clock, *m_clock);
        auto device = finish(m_client->connect(m_sim->descriptionUrl()));
        QVERIFY2(device->value, qPrintable(device->errorText()));
        // Copied out of the outcome, which ends with this function.
        m_device = std::make_unique<DvbDevice>(*device->value);
    }
    DvbRxStatus status()
    {
        auto out = finish(m_client->rxStatus(*m_device));
        // QVERIFY expands to a plain return, which a function with a result cannot use, so a
        // failed read aborts the run instead.
        if (!out->value)
            qFatal("rx status: %s", qPrintable(out->errorText()));
        return *out->value;
    }

    // The clock is declared first so that it is destroyed after the board and the client.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<sim::BoardSim> m_sim;
    std::unique_ptr<DvbClient> m_client;
    std::unique_ptr<DvbDevice> m_device;
};

QTEST_GUILESS_MAIN(TestBoardSimReceiver)
#include "tst_board_sim_receiver.moc"
