// Push-to-talk end to end: the controller and publisher client drive the
// real host engine (synthetic camera and tone) over its channels, towards a
// local nginx-rtmp or a loopback board input.

#include "ptt_station.h"

#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "task_outcome.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/broadcast_message.h"
#include "transmit/broadcast_overlay.h"
#include "transmit/host_publisher.h"
#include "transmit/ptt_controller.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

PublishRequest request(const QString &endpoint)
{
    PublishRequest request;
    request.endpoint = QUrl(endpoint);
    request.quality = Quality::low;
    request.serviceName = QStringLiteral("N0CALL");
    request.camera = true;
    OverlayContent overlay;
    overlay.callsign = QStringLiteral("N0CALL");
    request.overlay = renderBroadcastOverlay(overlay);
    return request;
}

QJsonArray probe(const QStringList &arguments)
{
    QProcess ffprobe;
    ffprobe.start("ffprobe", QStringList{"-v", "error", "-of", "json"} + arguments);
    if (!QTest::qWaitFor([&] { return ffprobe.state() == QProcess::NotRunning; }, 20000))
        return {};
    return QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object().value("streams").toArray();
}

}  // namespace

class TestPttPeer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        AppLogEnvironment environment;
        environment.folder = m_logDir.path();
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
        AppLog::open();
    }
    void cleanupTestCase() { AppLog::replaceFile(nullptr); }

    void repeaterPlaysInMpv()
    {
        RtmpIngest ingest;
        QVERIFY(ingest.start());
        PttStation station;
        launch(station.ptt.start(request(QString("rtmp://127.0.0.1:%1/live/programme").arg(ingest.port))));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ingest.playlist("programme")); }, 15000));

        QProcess mpv;
        mpv.start("mpv", {"--no-config", "--vo=null", "--ao=null", "--frames=1", "--really-quiet",
                          ingest.playlistUrl("programme")});
        QVERIFY(QTest::qWaitFor([&] { return mpv.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(mpv.exitStatus(), QProcess::NormalExit);
        QCOMPARE(mpv.exitCode(), 0);
        QCOMPARE(station.ptt.state(), Connection::streaming);

        auto stopped = launch(station.ptt.stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!station.ptt.tearingDown(), 20000);
        QCOMPARE(station.ptt.state(), Connection::idle);
        QCOMPARE(station.transmitCalls, (QList<bool>{true, false}));
    }

    // The pacing proxy stands in front of the board's ingest (nginx here) and
    // gives H.264 its fixed 30000/1001 timing.
    void dvbRtmpThroughTheProxy()
    {
        RtmpIngest ingest;
        QVERIFY(ingest.start());
        PttStation station;
        PublishRequest dvb = request(QString("rtmp://127.0.0.1:%1/live/board").arg(ingest.port));
        dvb.dvbProfile = DvbProfile::software480;
        dvb.muxBitrate = 4'976'470;
        launch(station.ptt.start(dvb));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        QVERIFY(station.publisher.hasProxy());
        QTest::qWait(3000);
        QCOMPARE(station.ptt.state(), Connection::streaming);
        auto stopped = launch(station.ptt.stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!station.ptt.tearingDown(), 20000);
        QTest::qWait(300);

        const QJsonArray streams =
            probe({"-select_streams", "v", "-show_streams", ingest.recording("board")});
        QCOMPARE(streams.size(), 1);
        const QJsonObject video = streams.first().toObject();
        QCOMPARE(video.value("codec_name").toString(), QString("h264"));
        QCOMPARE(video.value("r_frame_rate").toString(), QString("30000/1001"));
    }

    // Over the board's UDP input the bridge carries the broadcast message in
    // the transport stream, and the station's decoder rebuilds it.
    void dvbUdpCarriesTheMessage()
    {
        QUdpSocket board;
        QVERIFY(board.bind(QHostAddress::LocalHost, 0));
        SteadyClock clock;
        QList<BroadcastMessage> received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &message) { received << message; }, [] {}, clock);
        QByteArray transportStream;
        connect(&board, &QUdpSocket::readyRead, &board, [&] {
            while (board.hasPendingDatagrams()) {
                QByteArray datagram(int(board.pendingDatagramSize()), Qt::Uninitialized);
                board.readDatagram(datagram.data(), datagram.size());
                transportStream += datagram;
                decoder.add(datagram);
            }
        });

        PttStation station;
        PublishRequest dvb = request(QString("udp://127.0.0.1:%1").arg(board.localPort()));
        dvb.dvbProfile = DvbProfile::software480;
        dvb.muxBitrate = 4'976'470;
        const BroadcastMessage message(QStringLiteral("CQ CQ de N0CALL"), std::nullopt);
        dvb.message = message;
        QVERIFY(dvb.broadcastDataFits());
        launch(station.ptt.start(dvb));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        QVERIFY(station.publisher.hasBridge());
        QVERIFY(QTest::qWaitFor([&] { return !received.isEmpty(); }, 15000));
        QCOMPARE(received.first().text(), message.text());
        QCOMPARE(received.first().id(), message.id());
        auto stopped = launch(station.ptt.stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
        QCOMPARE(station.ptt.state(), Connection::idle);
        QVERIFY(!station.publisher.hasBridge());
    }

private:
    QTemporaryDir m_logDir;
};

QTEST_MAIN(TestPttPeer)
#include "tst_ptt_peer.moc"
