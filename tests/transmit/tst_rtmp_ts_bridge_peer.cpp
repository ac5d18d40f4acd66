/*
 * Runs the bridge against real programs: ffmpeg publishes a short test picture and tone over RTMP,
 * the bridge passes them on as an MPEG transport stream, and a local UDP socket in the board's
 * place collects the datagrams. The collected bytes are checked for packet layout and for the data
 * PID, then saved and read back by ffprobe and ffmpeg. Both programs must be installed. The socket
 * is bound before the bridge starts because its port goes into the target address.
 */
#include "rtmp_test_publisher.h"
#include "transmit/rtmp_ts_bridge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

using namespace tolvex;
using namespace tolvex::test;

namespace {

QStringList publisherArguments(const QUrl &uri, int seconds)
{
    // With -re the sources are read at real time, so 4 seconds of media take about that long to
    // publish; without it ffmpeg would send as fast as it can encode.
    return {"-hide_banner", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
            "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
            "-t", QString::number(seconds),
            "-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-b:a", "96k",
            "-f", "flv", uri.toString()};
}

QSet<int> pidsOf(const QByteArray &stream)
{
    QSet<int> pids;
    // A PID has 13 bits, the low five of byte 1 and all of byte 2: 0x46 0x43 gives 0x06 << 8 |
    // 0x43 = 0x643. The casts keep bytes from 0x80 up from turning negative. The data must begin
    // on a packet boundary, and a short tail is skipped.
    for (qsizetype at = 0; at + 188 <= stream.size(); at += 188)
        pids << ((static_cast<unsigned char>(stream[at + 1]) & 0x1F) << 8 | static_cast<unsigned char>(stream[at + 2]));
    return pids;
}

}  // namespace

class TestRtmpTsBridgePeer : public QObject {
    Q_OBJECT

private slots:
    void ffmpegPublishesThroughTheBridge_data()
    {
        QTest::addColumn<bool>("dataFits");
        QTest::newRow("with broadcast data") << true;
        QTest::newRow("broadcast data does not fit") << false;
    }
    void ffmpegPublishesThroughTheBridge()
    {
        QFETCH(bool, dataFits);
        QUdpSocket board;
        QVERIFY(board.bind(QHostAddress::LocalHost, 0));
        board.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
        QByteArray received;
        QList<qsizetype> sizes;
        connect(&board, &QUdpSocket::readyRead, this, [&] {
            while (board.hasPendingDatagrams()) {
                const QByteArray data = board.receiveDatagram().data();
                sizes << data.size();
                received += data;
            }
        });

        QStringList failures;
        RtmpTsBridge bridge([&](const MediaFailure &failure) { failures << failure.message(); }, dataFits, true);
        bridge.setMessage(BroadcastMessage(QStringLiteral("CQ DVB de DL0TV"), std::nullopt));
        const QUrl uri = awaitTask(bridge.start(QUrl(QStringLiteral("udp://127.0.0.1:%1").arg(board.localPort())),
                                             false, QStringLiteral("DL0TV")));

        PeerProcess publisher(QStringLiteral("ffmpeg"), publisherArguments(uri, 4));
        QVERIFY2(publisher.finishedWithin(30'000), publisher.errors().constData());
        QVERIFY(waitUntil([&] { return bridge.isClosed(); }, socketWaitMs));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        // The condition never holds, so this always waits the full 200 ms, and its result is of no
        // interest.
        waitUntil([] { return false; }, 200);  // the last datagrams

        QVERIFY(received.size() > 100'000);
        // A datagram carries one to seven whole packets, 7 * 188 = 1316, so joining the datagrams
        // keeps the packet boundaries pidsOf relies on.
        for (qsizetype size : sizes)
            QVERIFY(size > 0 && size <= 1316 && size % 188 == 0);
        QCOMPARE(pidsOf(received).contains(0x643), dataFits);

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("board.ts"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(received);
        out.close();

        PeerProcess probe(QStringLiteral("ffprobe"), {"-v", "error", "-show_streams", "-of", "json", file});
        QVERIFY2(probe.finishedWithin(20'000), probe.errors().constData());
        QStringList codecs;
        for (const QJsonValue &stream : QJsonDocument::fromJson(probe.output())["streams"].toArray())
            codecs << stream["codec_name"].toString();
        QVERIFY2(codecs.contains("h264") && codecs.contains("aac"), qPrintable(codecs.join(',')));

        PeerProcess check(QStringLiteral("ffmpeg"), {"-v", "warning", "-f", "mpegts", "-i", file, "-f", "null", "-"});
        QVERIFY(check.finishedWithin(20'000));
        // ffmpeg has no decoder for the station's data stream and says so once
        // when it opens the file; that line is no complaint about the stream.
        QString complaints = QString::fromUtf8(check.errors());
        static const QRegularExpression dataStream(
            R"(\[mpegts @ \w+\] Could not find codec parameters for stream 2 \(Unknown: none \(TLVX / 0x58564C54\)\): )"
            R"(unknown codec\nConsider increasing the value for the 'analyzeduration' \(\d+\) and 'probesize' \(\d+\) options\n)");
        // Only this exact text for stream 2 is taken out, so any other warning still fails the
        // comparison. Without broadcast data there may be nothing to remove, which is fine.
        complaints.remove(dataStream);
        QCOMPARE(complaints, QString());
    }
};

QTEST_GUILESS_MAIN(TestRtmpTsBridgePeer)
#include "tst_rtmp_ts_bridge_peer.moc"
