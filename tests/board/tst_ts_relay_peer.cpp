/*
 * Runs the relay between real programs: ffmpeg feeds its UDP port, then ffprobe and mpv read its
 * HTTP stream one after the other. The sender has to outlast both readers, and the relay must have
 * received data before the first one starts. Success is judged by the codecs ffprobe reports and
 * by mpv finishing.
 */
#include "board/ts_relay.h"
#include "peer_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace tolvex;
using tolvex::test::PeerProcess;

namespace {

// ffmpeg sends a short test programme as transport stream over UDP, in
// datagrams of seven packets, as the receiver program does.
QStringList senderArguments(quint16 port, int seconds)
{
    // -re paces the output at playback speed, so the programme lasts as long as seconds says. The
    // packet size of 1316 is 7 × 188.
    return {"-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
            "-t", QString::number(seconds),
            "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
            "-f", "mpegts", QStringLiteral("udp://127.0.0.1:%1?pkt_size=1316").arg(port)};
}

// Sorted so that the order of the streams does not matter. Output that is not JSON gives an empty
// list, which then fails the comparison.
QStringList codecsOf(const QByteArray &probeJson)
{
    QStringList codecs;
    for (const QJsonValue &stream : QJsonDocument::fromJson(probeJson)["streams"].toArray())
        codecs << stream["codec_name"].toString();
    codecs.sort();
    return codecs;
}

}  // namespace

class TestTsRelayPeer : public QObject {
    Q_OBJECT

private slots:
    void ffprobeAndMpvReadTheRelay()
    {
        TsRelay relay;
        relay.bind();
        PeerProcess sender(QStringLiteral("ffmpeg"), senderArguments(relay.udpPort(), 20));
        QVERIFY(tolvex::test::waitUntil([&] { return relay.receivedWithin(); }, 10'000));

        PeerProcess probe(QStringLiteral("ffprobe"),
                          {"-v", "error", "-rw_timeout", "10000000", "-probesize", "2000000",
                           "-show_streams", "-of", "json", relay.streamUri().toString()});
        QVERIFY2(probe.finishedWithin(20'000), probe.errors().constData());
        QCOMPARE(codecsOf(probe.output()), (QStringList{"aac", "h264"}));

        PeerProcess player(QStringLiteral("mpv"),
                           {"--no-config", "--vo=null", "--ao=null", "--really-quiet", "--frames=25",
                            "--network-timeout=10", relay.streamUri().toString()});
        // mpv ends by itself after 25 frames, one second of the 25 fps picture.
        QVERIFY2(player.finishedWithin(20'000), player.errors().constData());
        QVERIFY(relay.receivedWithin());
        relay.close();
    }
};

QTEST_GUILESS_MAIN(TestTsRelayPeer)
#include "tst_ts_relay_peer.moc"
