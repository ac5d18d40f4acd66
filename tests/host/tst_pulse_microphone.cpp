// The microphone against a real PulseAudio server of the test's own. Its only
// source is the monitor of a null sink playing a sine tone, which delivers in
// small blocks as a capture card does (the server's own sine source sends
// seconds at a time).

#include "peer_process.h"
#include "sound_server.h"
#include "system_devices.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tolvex;
using tolvex::test::PeerProcess;
using tolvex::test::SoundServer;
using tolvex::test::waitUntil;

class PulseMicrophoneTest : public QObject {
    Q_OBJECT
private slots:
    void recordsTheDefaultSourceAtTheMixersRate();
    void noMicrophoneWithoutAServerOrASource_data();
    void noMicrophoneWithoutAServerOrASource();
};

void PulseMicrophoneTest::recordsTheDefaultSourceAtTheMixersRate()
{
    if (!SoundServer::available())
        QSKIP(SoundServer::missing);
    SoundServer server({"module-null-sink sink_name=air rate=48000", "module-sine sink=air frequency=440"});
    QVERIFY(server.ready());
    const std::shared_ptr<AudioDevice> device = SystemDevices(QTemporaryDir().path()).defaultMicrophone();
    QVERIFY(device);
    auto *microphone = dynamic_cast<SampleSource *>(device.get());
    QVERIFY(microphone);

    // Read as the mixer does, 100 ms at a time at 44,100 Hz. The tone
    // reaches the monitor only after the sink's latency, so the second
    // measured is the one after the first block that sounds.
    std::vector<float> recorded;
    std::vector<float> block(4410);
    int sounding = -1;
    for (int round = 0; round < 80 && (sounding < 0 || round < sounding + 11); ++round) {
        QTest::qWait(100);
        microphone->read(block.data(), int(block.size()), 44100);
        recorded.insert(recorded.end(), block.begin(), block.end());
        if (sounding < 0 && std::any_of(block.begin(), block.end(), [](float sample) { return sample != 0; }))
            sounding = round;
    }
    QVERIFY2(sounding >= 0, "the tone never arrived");
    QVERIFY(recorded.size() >= size_t(sounding + 11) * 4410);
    const std::vector<float> second(recorded.begin() + (sounding + 1) * 4410, recorded.begin() + (sounding + 11) * 4410);
    // Pitch and level are measured over the samples that arrived: how many
    // arrive in time for each read depends on the machine's load (a late one
    // is silence), what the microphone decides is the rate and the level.
    double power = 0;
    int soundingSamples = 0;
    std::vector<int> periods;  // samples between upward zero crossings
    int lastUpward = -1;
    for (int i = 0; i < int(second.size()); ++i) {
        if (second[i] != 0) {
            ++soundingSamples;
            power += double(second[i]) * second[i];
        }
        if (i > 0 && second[i - 1] < 0 && second[i] >= 0) {
            if (lastUpward >= 0)
                periods.push_back(i - lastUpward);
            lastUpward = i;
        }
    }
    QVERIFY2(soundingSamples > int(second.size()) / 2, qPrintable(QString("%1 samples sounded").arg(soundingSamples)));
    const double rms = std::sqrt(power / soundingSamples);
    QVERIFY2(rms > 0.01, qPrintable(QString("rms %1").arg(rms)));
    // 440 Hz at 44,100 Hz repeats every 100.2 samples; a wrong rate moves the
    // typical period far from that, a gap only the few periods around it.
    QVERIFY(periods.size() > 100);
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    const int period = periods[periods.size() / 2];
    QVERIFY2(period >= 99 && period <= 101, qPrintable(QString("a period of %1 samples").arg(period)));
}

void PulseMicrophoneTest::noMicrophoneWithoutAServerOrASource_data()
{
    QTest::addColumn<bool>("serverRuns");
    QTest::newRow("no server") << false;
    QTest::newRow("server without a source") << true;
}

void PulseMicrophoneTest::noMicrophoneWithoutAServerOrASource()
{
    QFETCH(bool, serverRuns);
    std::unique_ptr<SoundServer> server;
    if (serverRuns) {
        if (!SoundServer::available())
            QSKIP(SoundServer::missing);
        server = std::make_unique<SoundServer>(QStringList{});
        QVERIFY(server->ready());
    } else {
        QTemporaryDir nowhere;
        qputenv("PULSE_SERVER", ("unix:" + nowhere.filePath("native")).toUtf8());
    }
    QVERIFY(!SystemDevices(QTemporaryDir().path()).defaultMicrophone());
}

QTEST_GUILESS_MAIN(PulseMicrophoneTest)
#include "tst_pulse_microphone.moc"
