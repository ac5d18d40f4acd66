#include "engine_mixer.h"
#include "media_publisher_engine.h"
#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "publisher_channels.h"
#include "rtmp_publish_session.h"
#include "rtmp_ts_bridge.h"

#include "app_view.h"
#include "event_channel.h"
#include "method_channel.h"
#include "texture_registry.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QtTest>

using namespace tolvex;

namespace {

QByteArray overlayPng()
{
    QImage picture(1280, 720, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx with the RTMP module on a loopback port, recording every stream of
// the application "live" as FLV into its own temporary folder and serving it
// as HLS over HTTP on a second loopback port, as the repeater does.
class RtmpIngest {
public:
    bool start()
    {
        if (!m_dir.isValid())
            return false;
        port = freeLoopbackPort();
        httpPort = freeLoopbackPort();
        const QString conf = m_dir.filePath("nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QString("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "daemon off;\nmaster_process off;\nerror_log %1/error.log;\npid %1/nginx.pid;\n"
                           "events { worker_connections 64; }\n"
                           "rtmp { server { listen 127.0.0.1:%2; chunk_size 4096;\n"
                           "  application live { live on; record all; record_path %1; record_unique off;\n"
                           "    hls on; hls_path %1/hls; hls_fragment 1s; } } }\n"
                           "http { access_log off; server { listen 127.0.0.1:%3;\n"
                           "  location /hls { root %1; types { application/vnd.apple.mpegurl m3u8; video/mp2t ts; } } } }\n")
                       .arg(m_dir.path())
                       .arg(port)
                       .arg(httpPort)
                       .toUtf8());
        file.close();
        m_nginx.setProcessChannelMode(QProcess::ForwardedChannels);
        m_nginx.start("nginx", {"-p", m_dir.path(), "-c", conf});
        if (!m_nginx.waitForStarted(5000))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            if (probe.waitForConnected(200))
                return true;
            QTest::qWait(50);
        }
        return false;
    }
    void stop()
    {
        if (m_nginx.state() == QProcess::NotRunning)
            return;
        m_nginx.kill();
        m_nginx.waitForFinished(5000);
    }
    ~RtmpIngest() { stop(); }
    QString recording(const QString &name) const { return m_dir.filePath(name + ".flv"); }
    QString playlist(const QString &name) const { return m_dir.filePath("hls/" + name + ".m3u8"); }
    QString playlistUrl(const QString &name) const
    {
        return QString("http://127.0.0.1:%1/hls/%2.m3u8").arg(httpPort).arg(name);
    }

    quint16 port = 0;
    quint16 httpPort = 0;

private:
    QTemporaryDir m_dir;
    QProcess m_nginx;
};

QJsonArray probeStreams(const QString &path)
{
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-show_streams", "-of", "json", path});
    // The event loop keeps running so that a publish in progress goes on.
    if (!QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 20000))
        return {};
    return QJsonDocument::fromJson(probe.readAllStandardOutput()).object().value("streams").toArray();
}

// The time of the first packet of the file's first stream of `kind` ("a", "v").
double firstPacketTime(const QString &path, const QString &kind)
{
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-select_streams", kind, "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                            path});
    if (!probe.waitForFinished(20000))
        return -1;
    const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
    return lines.isEmpty() ? -1 : lines.first().trimmed().toDouble();
}

// A publisher over the real engine: the mixer with a synthetic camera and
// tone, RTMP sessions, the process's clock.
struct Rig {
    Rig()
    {
        publisher = std::make_unique<NativePublisher>(
            &registry, &preview,
            [this](NativePublisher &owner) {
                auto devices = std::make_shared<SyntheticDevices>(std::vector<std::shared_ptr<CaptureDevice>>{
                    std::make_shared<SyntheticCamera>("synthetic", true)});
                return std::make_unique<MediaPublisherEngine>(
                    owner, MediaLibrary{mixer, std::make_shared<RtmpSessionRegistry>(), devices}, clock);
            },
            CapturePermission(emptyDevices.path()));
        PluginRegistrar registrar(publisherPluginKey, &messenger, &registry);
        openPublisherChannels(registrar, publisher.get(), &preview);
        stateEvents = EventChannel(&messenger, publisherStateChannel).listen([this](const QVariant &event) {
            states << event.toString();
        });
        QTRY_VERIFY(publisher->state().events.has_value());
    }

    QString call(const QString &method, const QVariant &arguments = {}, int timeoutMs = 20000)
    {
        QString answer;
        bool answered = false;
        MethodChannel(&messenger, publisherMethodChannel).invokeMethod(method, arguments, [&](const MethodReply &reply) {
            answer = reply.kind == MethodReply::Kind::Success ? "answer" : "error:" + reply.message;
            answered = true;
        });
        if (!QTest::qWaitFor([&] { return answered; }, timeoutMs))
            return "no answer";
        return answer;
    }

    QTemporaryDir emptyDevices;
    std::shared_ptr<EngineMixer> mixer = std::make_shared<EngineMixer>();
    SteadyClock clock;
    Messenger messenger;
    TextureRegistry registry;
    PreviewEvents preview;
    std::unique_ptr<NativePublisher> publisher;
    EventSubscription stateEvents;
    QStringList states;
};

QVariantMap repeaterStart(quint16 port, const QString &name)
{
    return {{"endpoint", QString("rtmp://127.0.0.1:%1/live/%2").arg(port).arg(name)},
            {"width", 1280},
            {"height", 720},
            {"bitrate", 1500000},
            {"frameRate", 30.0},
            {"audioSampleRate", 44100},
            {"camera", true},
            {"frontCamera", true},
            {"slideshow", true},
            {"overlay", overlayPng()}};
}

}  // namespace

class EnginePublishTest : public QObject {
    Q_OBJECT
private slots:
    void repeaterStartPublishesMainLevel31AndMonoAac();
    void lostIngestSendsFailedAtOnce();
    void rtmpsRefusesAnUnverifiedCertificate();
    void dvbThroughTheBridgeDecodes_data();
    void dvbThroughTheBridgeDecodes();
};

void EnginePublishTest::repeaterStartPublishesMainLevel31AndMonoAac()
{
    RtmpIngest ingest;
    QVERIFY(ingest.start());
    Rig rig;
    QCOMPARE(rig.call("start", repeaterStart(ingest.port, "programme")), QString("answer"));
    QCOMPARE(rig.states, (QStringList{"connecting", "streaming"}));
    QTest::qWait(3000);
    // Viewers receive it from the repeater's HLS while it is on air.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ingest.playlist("programme")); }, 10000));
    QStringList served;
    for (const QJsonValue &value : probeStreams(ingest.playlistUrl("programme")))
        served << value.toObject().value("codec_name").toString();
    served.sort();
    QCOMPARE(served, (QStringList{"aac", "h264"}));
    QCOMPARE(rig.call("release"), QString("answer"));
    QCOMPARE(rig.call("finish"), QString("answer"));
    QTest::qWait(300);

    const QJsonArray streams = probeStreams(ingest.recording("programme"));
    QCOMPARE(streams.size(), 2);
    // Sound and picture begin together.
    const double firstAudio = firstPacketTime(ingest.recording("programme"), "a");
    const double firstVideo = firstPacketTime(ingest.recording("programme"), "v");
    QVERIFY2(firstAudio >= 0 && firstVideo >= 0 && std::abs(firstAudio - firstVideo) < 0.1,
             qPrintable(QString("audio %1 s, video %2 s").arg(firstAudio).arg(firstVideo)));
    for (const QJsonValue &value : streams) {
        const QJsonObject stream = value.toObject();
        if (stream.value("codec_type") == "video") {
            QCOMPARE(stream.value("codec_name").toString(), QString("h264"));
            QCOMPARE(stream.value("profile").toString(), QString("Main"));
            QCOMPARE(stream.value("level").toInt(), 31);
            QCOMPARE(stream.value("width").toInt(), 1280);
            QCOMPARE(stream.value("height").toInt(), 720);
        } else {
            QCOMPARE(stream.value("codec_name").toString(), QString("aac"));
            QCOMPARE(stream.value("sample_rate").toString(), QString("44100"));
            QCOMPARE(stream.value("channels").toInt(), 1);
        }
    }
}

void EnginePublishTest::lostIngestSendsFailedAtOnce()
{
    RtmpIngest ingest;
    QVERIFY(ingest.start());
    Rig rig;
    QCOMPARE(rig.call("start", repeaterStart(ingest.port, "lost")), QString("answer"));
    QTest::qWait(500);
    ingest.stop();
    // The wait only bounds the test: how soon "failed" follows depends on
    // the machine's load, what is checked is that the loss is reported.
    QTRY_VERIFY_WITH_TIMEOUT(rig.states.contains("failed"), 10000);
    QCOMPARE(rig.call("finish"), QString("answer"));
}

void EnginePublishTest::rtmpsRefusesAnUnverifiedCertificate()
{
    // A loopback TLS server with a self-signed certificate: the session must
    // not speak RTMP to it.
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                              "-keyout", dir.filePath("key.pem"), "-out", dir.filePath("cert.pem")});
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    QFile keyFile(dir.filePath("key.pem"));
    QFile certificateFile(dir.filePath("cert.pem"));
    QVERIFY(keyFile.open(QIODevice::ReadOnly) && certificateFile.open(QIODevice::ReadOnly));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(QSslCertificate(certificateFile.readAll()));
    configuration.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
    QSslServer server;
    server.setSslConfiguration(configuration);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    bool encrypted = false;
    connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&] {
        while (QSslSocket *socket = qobject_cast<QSslSocket *>(server.nextPendingConnection())) {
            connect(socket, &QSslSocket::encrypted, &server, [&] { encrypted = true; });
            connect(socket, &QSslSocket::readyRead, &server, [&, socket] { received += socket->readAll(); });
        }
    });

    RtmpPublishSession session(QUrl(QString("RTMPS://127.0.0.1:%1/live/key").arg(server.serverPort())));
    bool failed = false;
    [](RtmpPublishSession &session, bool &failed) -> QCoro::Task<> {
        try {
            co_await session.connect([] {});
        } catch (const MediaFailure &) {
            failed = true;
        }
    }(session, failed);
    QTRY_VERIFY_WITH_TIMEOUT(failed, 15000);
    QVERIFY(!encrypted);
    QCOMPARE(received, QByteArray());
}

void EnginePublishTest::dvbThroughTheBridgeDecodes_data()
{
    QTest::addColumn<bool>("hevc");
    QTest::addColumn<QString>("codec");
    QTest::newRow("h264") << false << "h264";
    QTest::newRow("hevc") << true << "hevc";
}

void EnginePublishTest::dvbThroughTheBridgeDecodes()
{
    QFETCH(bool, hevc);
    QFETCH(QString, codec);
    // The board's UDP input, played by a loopback socket that keeps the
    // transport stream.
    QUdpSocket board;
    QVERIFY(board.bind(QHostAddress::LocalHost, 0));
    QByteArray transportStream;
    connect(&board, &QUdpSocket::readyRead, &board, [&] {
        while (board.hasPendingDatagrams()) {
            QByteArray datagram(int(board.pendingDatagramSize()), Qt::Uninitialized);
            board.readDatagram(datagram.data(), datagram.size());
            transportStream += datagram;
        }
    });
    QStringList failures;
    RtmpTsBridge bridge([&](const MediaFailure &failure) { failures << failure.message(); }, false, !hevc);
    QUrl publishTo;
    bool started = false;
    [](RtmpTsBridge &bridge, quint16 port, bool hevc, QUrl &url, bool &done) -> QCoro::Task<> {
        url = co_await bridge.start(QUrl(QString("udp://127.0.0.1:%1").arg(port)), hevc, "TOLVEX");
        done = true;
    }(bridge, board.localPort(), hevc, publishTo, started);
    QTRY_VERIFY_WITH_TIMEOUT(started, 5000);

    Rig rig;
    QVariantMap arguments = repeaterStart(0, "unused");
    arguments["endpoint"] = publishTo.toString();
    arguments["dvb"] = true;
    arguments["hevc"] = hevc;
    arguments["frameRate"] = 30000.0 / 1001.0;
    arguments["audioSampleRate"] = 48000;
    QCOMPARE(rig.call("start", arguments), QString("answer"));
    QTest::qWait(3000);
    QCOMPARE(rig.call("finish"), QString("answer"));
    QTest::qWait(300);
    bridge.close();
    QCOMPARE(failures, QStringList());

    QTemporaryDir dir;
    QFile file(dir.filePath("programme.ts"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(transportStream);
    file.close();
    const QJsonArray streams = probeStreams(file.fileName());
    QStringList kinds;
    for (const QJsonValue &value : streams) {
        const QJsonObject stream = value.toObject();
        kinds << stream.value("codec_name").toString();
        if (stream.value("codec_type") == "audio") {
            QCOMPARE(stream.value("sample_rate").toString(), QString("48000"));
            QCOMPARE(stream.value("channels").toInt(), 2);
        } else if (stream.value("codec_type") == "video") {
            QCOMPARE(stream.value("width").toInt(), 1280);
            QCOMPARE(stream.value("height").toInt(), 720);
        }
    }
    QVERIFY2(kinds.contains(codec) && kinds.contains("aac"), qPrintable(kinds.join(',')));

    // The stream decodes from start to end without an error.
    QProcess decode;
    decode.start("ffmpeg", {"-v", "error", "-i", file.fileName(), "-f", "null", "-"});
    QVERIFY(decode.waitForFinished(60000));
    QCOMPARE(decode.exitCode(), 0);
    QCOMPARE(decode.readAllStandardError(), QByteArray());
}

QTEST_MAIN(EnginePublishTest)
#include "tst_engine_publish.moc"
