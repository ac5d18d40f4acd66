/*
 * Drives the publisher end to end through its method and event channels, as the application would,
 * and judges the result from outside. Rig puts the real engine and mixer behind those channels
 * with a synthetic camera; a call goes in by name, is answered through a callback, and state
 * changes gather in a list. What is published goes to a local RTMP ingest or through the bridge to
 * a UDP socket, and is then examined with ffprobe, ffmpeg or pixel checks. Three tests use
 * RtmpPublishSession alone against awkward servers. Nearly all waiting keeps the event loop
 * running, because sessions, replies and servers in this process depend on it.
 */
#include "engine_mixer.h"
#include "media_publisher_engine.h"
#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "publisher_channels.h"
#include "rtmp_publish_session.h"
#include "rtmp_ts_bridge.h"
#include "latency_stamp_code.h"

#include "app_view.h"
#include "event_channel.h"
#include "method_channel.h"
#include "texture_registry.h"

#include "rtmp_ingest.h"
#include "scripted_rtmp_server.h"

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
using tolvex::testing::RtmpIngest;
using tolvex::testing::ScriptedRtmpServer;

namespace {

// Encodes a fully transparent picture of the programme's size, so the overlay takes part in a
// start without altering the picture.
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

// How many PES packets begin on `pid` in a transport stream.
int pesStarts(const QByteArray &transportStream, int pid)
{
    int starts = 0;
    // Transport stream packets are 188 bytes long. The stream is taken to begin on a packet
    // border, and an incomplete packet at the end is left out.
    for (qsizetype at = 0; at + 188 <= transportStream.size(); at += 188) {
        const auto *packet = reinterpret_cast<const uchar *>(transportStream.constData() + at);
        // Tests the sync byte, the flag that a new payload unit begins here, and the 13-bit PID
        // spread over two bytes. For PID 0x641 the low five bits of the first are 0x06 and the
        // second is 0x41, which join to 0x641.
        if (packet[0] == 0x47 && (packet[1] & 0x40) && ((packet[1] & 0x1F) << 8 | packet[2]) == pid)
            ++starts;
    }
    return starts;
}

// Returns the streams ffprobe finds, or an empty array when it takes over 20 seconds or prints
// nothing usable, so callers see a failed probe as missing streams.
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
    // Unlike probeStreams(), this blocks without an event loop, so it suits a recording whose
    // publish has ended. A timeout gives -1, which the caller must tell from a real time.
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
        // The publisher gets a factory and not a finished engine, because the engine needs a
        // reference to the publisher that owns it.
        publisher = std::make_unique<NativePublisher>(
            &registry, &preview,
            [this](NativePublisher &owner) {
                // One synthetic camera is the whole device list, so the tests need no hardware and
                // always find the same picture source.
                auto devices = std::make_shared<SyntheticDevices>(std::vector<std::shared_ptr<CaptureDevice>>{
                    std::make_shared<SyntheticCamera>("synthetic", true)});
                return std::make_unique<MediaPublisherEngine>(
                    owner, MediaLibrary{mixer, std::make_shared<RtmpSessionRegistry>(), devices, {}, {}, {}}, clock, clock);
            },
            CapturePermission(emptyDevices.path()));
        // The channels must be open before anything listens or calls on them, hence the order of
        // these steps.
        PluginRegistrar registrar(publisherPluginKey, &messenger, &registry);
        openPublisherChannels(registrar, publisher.get(), &preview);
        stateEvents = EventChannel(&messenger, publisherStateChannel).listen([this](const QVariant &event) {
            states << event.toString();
        });
        // Waits until the publisher has its event sink. A start sent before that could lose the
        // "connecting" state that tests expect first.
        QTRY_VERIFY(publisher->state().events.has_value());
    }

    // Sends a call whose answer lands in the returned text once it comes.
    std::shared_ptr<QString> invoke(const QString &method, const QVariant &arguments = {})
    {
        // Shared with the callback, because the reply can come long after this method has
        // returned. An empty text means that no answer has come yet, which is what the tests poll
        // for.
        auto answer = std::make_shared<QString>();
        MethodChannel(&messenger, publisherMethodChannel).invokeMethod(method, arguments, [answer](const MethodReply &reply) {
            *answer = reply.kind == MethodReply::Kind::Success ? "answer" : "error:" + reply.message;
        });
        return answer;
    }

    // Sends a call and runs the event loop until its reply. The result is "answer", "error:" with
    // the message, or "no answer" after the timeout, so one comparison in a test covers all three
    // outcomes.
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

    // Members are destroyed in reverse order, so the publisher goes before the preview, the
    // registry, the messenger, the clock and the mixer it was given. Keep it declared after them.
    QTemporaryDir emptyDevices;
    std::shared_ptr<EngineMixer> mixer = std::make_shared<EngineMixer>();
    SteadyClock clock;
    Messenger messenger;
    TextureRegistry registry;
    PreviewEvents preview;
    std::unique_ptr<NativePublisher> publisher;
    EventSubscription stateEvents;
    // State names in order of arrival; tests compare the whole list or look for one name in it.
    QStringList states;
};

// Connects `session` and keeps in `failure` the sentence of a connection
// that did not come about, in `lost` whether an established one was lost.
QCoro::Task<> connectSession(RtmpPublishSession &session, bool &connected, QString &failure, bool &lost)
{
    // The task is started and not awaited by its callers, so the references must stay valid for as
    // long as the session may still report. Callers keep them as locals beside the session.
    try {
        // Returns once the connection stands; the callback can fire later, when that connection is
        // lost.
        co_await session.connect([&lost] { lost = true; });
        connected = true;
    } catch (const MediaFailure &refused) {
        failure = refused.message();
    }
}

// Arguments for an ordinary start, which tests copy and change key by key. The name becomes the
// last part of the endpoint, and the ingest's playlist and recording are looked up by the same
// name.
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
    void serverOpeningThousandsOfChunkStreamsIsRefused();
    void backlogForASlowServerStaysBounded();
    void dvbThroughTheBridgeDecodes_data();
    void dvbThroughTheBridgeDecodes();
    void overlaysReachTheRecording();
    void clipsTakeTheProgrammeAndGiveItBack();
};

void EnginePublishTest::repeaterStartPublishesMainLevel31AndMonoAac()
{
    RtmpIngest ingest;
    QVERIFY(ingest.start());
    Rig rig;
    QCOMPARE(rig.call("start", repeaterStart(ingest.port, "programme")), QString("answer"));
    // The list is compared as a whole, so by the time start is answered both states must have
    // arrived, in this order and with nothing else.
    QCOMPARE(rig.states, (QStringList{"connecting", "streaming"}));
    // Lets enough programme go out for a playlist and a recording worth probing.
    QTest::qWait(3000);
    // Viewers receive it from the repeater's HLS while it is on air.
    QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ingest.playlist("programme")); }, 10000));
    QStringList served;
    // Probed while still publishing, which works because probeStreams() keeps the event loop
    // turning.
    for (const QJsonValue &value : probeStreams(ingest.playlistUrl("programme")))
        served << value.toObject().value("codec_name").toString();
    // Sorted because the order of the streams is of no interest here.
    served.sort();
    QCOMPARE(served, (QStringList{"aac", "h264"}));
    // The transmission is ended by two calls, release first and then finish, and both must be
    // answered without an error.
    QCOMPARE(rig.call("release"), QString("answer"));
    QCOMPARE(rig.call("finish"), QString("answer"));
    // Gives the ingest a moment after the end before its recording is read.
    QTest::qWait(300);

    const QJsonArray streams = probeStreams(ingest.recording("programme"));
    QCOMPARE(streams.size(), 2);
    // Sound and picture begin together.
    const double firstAudio = firstPacketTime(ingest.recording("programme"), "a");
    // Both first times must be present, since -1 marks a failed probe, and they may lie at most
    // 0.1 s apart. Two failures would differ by zero, which is why each is also checked for being
    // at least 0.
    const double firstVideo = firstPacketTime(ingest.recording("programme"), "v");
    QVERIFY2(firstAudio >= 0 && firstVideo >= 0 && std::abs(firstAudio - firstVideo) < 0.1,
             qPrintable(QString("audio %1 s, video %2 s").arg(firstAudio).arg(firstVideo)));
    for (const QJsonValue &value : streams) {
        const QJsonObject stream = value.toObject();
        if (stream.value("codec_type") == "video") {
            QCOMPARE(stream.value("codec_name").toString(), QString("h264"));
            QCOMPARE(stream.value("profile").toString(), QString("Main"));
            // ffprobe gives the level times ten, so 31 stands for level 3.1.
            QCOMPARE(stream.value("level").toInt(), 31);
            QCOMPARE(stream.value("width").toInt(), 1280);
            QCOMPARE(stream.value("height").toInt(), 720);
        } else {
            QCOMPARE(stream.value("codec_name").toString(), QString("aac"));
            // ffprobe writes the sample rate as a JSON string but the channel count as a number,
            // hence the two different conversions.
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
    // Leaves the stream running for a moment, so that the loss hits an established transmission
    // and not the start.
    QTest::qWait(500);
    ingest.stop();
    // The wait only bounds the test: how soon "failed" follows depends on
    // the machine's load, what is checked is that the loss is reported.
    QTRY_VERIFY_WITH_TIMEOUT(rig.states.contains("failed"), 10000);
    // After a failure finish must still be answered normally, so the publisher can be wound up.
    QCOMPARE(rig.call("finish"), QString("answer"));
}

void EnginePublishTest::rtmpsRefusesAnUnverifiedCertificate()
{
    // A loopback TLS server with a self-signed certificate: the session must
    // not speak RTMP to it.
    QTemporaryDir dir;
    QProcess openssl;
    // The key is written without a passphrase so it can be loaded directly, and the certificate's
    // name equals the address used. The name therefore gives no reason for refusal; being
    // self-signed does.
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
    // Port 0 lets the system choose a free port, which the session's address below then picks up.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    bool encrypted = false;
    connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QSslSocket *socket = qobject_cast<QSslSocket *>(server.nextPendingConnection())) {
            // Fires on the server's side only when the handshake is complete, which a client that
            // rejects the certificate prevents.
            connect(socket, &QSslSocket::encrypted, &server, [&] { encrypted = true; });
            // Collects whatever the client sends inside the TLS connection; a single byte would
            // mean RTMP had begun.
            connect(socket, &QSslSocket::readyRead, &server, [&, socket] { received += socket->readAll(); });
        }
    });

    // The scheme is written in capitals; QUrl stores schemes in lower case.
    RtmpPublishSession session(QUrl(QString("RTMPS://127.0.0.1:%1/live/key").arg(server.serverPort())));
    bool failed = false;
    // A coroutine lambda that is called at once. The closure is gone after this statement while
    // the coroutine may still be suspended, so session and flag are passed as parameters and not
    // captured.
    [](RtmpPublishSession &session, bool &failed) -> QCoro::Task<> {
        try {
            co_await session.connect([] {});
        } catch (const MediaFailure &) {
            failed = true;
        }
    }(session, failed);
    // A refusal must come as a MediaFailure; a session that connected or kept waiting would run
    // into the timeout.
    QTRY_VERIFY_WITH_TIMEOUT(failed, 15000);
    QVERIFY(!encrypted);
    QCOMPARE(received, QByteArray());
}

void EnginePublishTest::serverOpeningThousandsOfChunkStreamsIsRefused()
{
    // Each chunk stream begins a command it never finishes, so a client that
    // kept them all would hold every one.
    ScriptedRtmpServer server;
    // Ids 3 to 8194 each get the header and the first 128 payload bytes of a 60,000-byte message.
    // The header takes 12 bytes for ids below 64, 13 from 64 and 14 from 320, as the id needs more
    // room, so id 3 sends 140 bytes and id 320 sends 142. Some 1.16 MB of traffic thus announces
    // over 491 MB of messages.
    for (int id = 3; id < 3 + 8192; ++id)
        server.afterHandshake += rtmp::messageChunks(id, rtmp::type::amf0Command, 0, 0, QByteArray(60'000, 'x'))
                                     .first(12 + (id >= 320 ? 2 : id >= 64 ? 1 : 0) + 128);
    RtmpPublishSession session(server.url());
    bool connected = false;
    bool lost = false;
    QString failure;
    connectSession(session, connected, failure, lost);
    // Either outcome ends the wait, so a client that wrongly connects fails at the comparison
    // below at once and not after the full timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!failure.isEmpty() || connected, 5000);
    QCOMPARE(failure, QString("The RTMP server sent an invalid chunk."));
    // Reporting the failure is not enough; the session must also drop the connection.
    QTRY_VERIFY(server.closed);
}

void EnginePublishTest::backlogForASlowServerStaysBounded()
{
    // The server takes 20 kB a second while the programme needs far more:
    // what waits is bounded, and the connection counts as lost.
    ScriptedRtmpServer server;
    // Set before the session connects, so that the slow pace holds from the start.
    server.slowReading = true;
    RtmpPublishSession session(server.url());
    bool connected = false;
    bool lost = false;
    QString failure;
    connectSession(session, connected, failure, lost);
    // The backlog can only build up on an established connection, and a loss counts only after
    // that.
    QTRY_VERIFY_WITH_TIMEOUT(connected, 5000);
    const QByteArray picture(1024 * 1024, 'x');
    // Offers at most 64 pictures of 1 MiB, stamped 33 ms apart and so about two seconds of
    // programme. The loop stops as soon as the loss is reported; a session that queued everything
    // would reach the end with the flag still false.
    for (int frame = 0; frame < 64 && !lost; ++frame) {
        session.sendVideo(VideoCodec::h264, EncodedPacket{picture, frame * 33, frame * 33, true});
        QCoreApplication::processEvents();
    }
    QVERIFY(lost);
}

void EnginePublishTest::dvbThroughTheBridgeDecodes_data()
{
    QTest::addColumn<bool>("hevc");
    QTest::addColumn<QString>("codec");
    QTest::newRow("h264") << false << "h264";
    QTest::newRow("hevc") << true << "hevc";
}

// The programme travels from the rig over RTMP to the bridge, and from there as a transport stream
// over UDP to a local socket. What arrives is counted during the run and probed and decoded
// afterwards.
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
        // Qt does not signal further datagrams while earlier ones are unread, so the handler reads
        // until none is left.
        while (board.hasPendingDatagrams()) {
            QByteArray datagram(int(board.pendingDatagramSize()), Qt::Uninitialized);
            board.readDatagram(datagram.data(), datagram.size());
            transportStream += datagram;
        }
    });
    // Filled by the bridge's callback and expected to stay empty; comparing texts makes an
    // unexpected failure readable in the test's output.
    QStringList failures;
    RtmpTsBridge bridge([&](const MediaFailure &failure) { failures << failure.message(); }, false, !hevc);
    QUrl publishTo;
    bool started = false;
    // The bridge answers its start with the address to publish to, so the rig cannot be given its
    // endpoint before this task is done.
    [](RtmpTsBridge &bridge, quint16 port, bool hevc, QUrl &url, bool &done) -> QCoro::Task<> {
        url = co_await bridge.start(QUrl(QString("udp://127.0.0.1:%1").arg(port)), hevc, "TOLVEX");
        done = true;
    }(bridge, board.localPort(), hevc, publishTo, started);
    QTRY_VERIFY_WITH_TIMEOUT(started, 5000);

    Rig rig;
    // Port and name are placeholders, since the endpoint is replaced on the next line.
    QVariantMap arguments = repeaterStart(0, "unused");
    arguments["endpoint"] = publishTo.toString();
    arguments["dvb"] = true;
    arguments["hevc"] = hevc;
    // About 29.97 pictures a second, so a rate that is not a whole number goes through the whole
    // chain.
    arguments["frameRate"] = 30000.0 / 1001.0;
    arguments["audioSampleRate"] = 48000;
    QCOMPARE(rig.call("start", arguments), QString("answer"));
    // On air until the board has a couple of seconds of both (video 0x641,
    // audio 0x642): how long that takes depends on the machine's load.
    QVERIFY(QTest::qWaitFor(
        [&] { return pesStarts(transportStream, 0x641) >= 60 && pesStarts(transportStream, 0x642) >= 90; }, 60000));
    QCOMPARE(rig.call("finish"), QString("answer"));
    // Lets the last datagrams reach the socket before the bridge is closed.
    QTest::qWait(300);
    bridge.close();
    QCOMPARE(failures, QStringList());

    QTemporaryDir dir;
    QFile file(dir.filePath("programme.ts"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(transportStream);
    // Closed before probing, so that buffered data is on disk when ffprobe opens the file.
    file.close();
    const QJsonArray streams = probeStreams(file.fileName());
    QStringList kinds;
    for (const QJsonValue &value : streams) {
        const QJsonObject stream = value.toObject();
        kinds << stream.value("codec_name").toString();
        if (stream.value("codec_type") == "audio") {
            QCOMPARE(stream.value("sample_rate").toString(), QString("48000"));
            // Two channels here, where the plain start above yields one.
            QCOMPARE(stream.value("channels").toInt(), 2);
        } else if (stream.value("codec_type") == "video") {
            QCOMPARE(stream.value("width").toInt(), 1280);
            QCOMPARE(stream.value("height").toInt(), 720);
        }
    }
    // Asks that both codecs are present and not that they are the only streams, so an additional
    // stream does not fail the test.
    QVERIFY2(kinds.contains(codec) && kinds.contains("aac"), qPrintable(kinds.join(',')));

    // The stream decodes from start to end without an error.
    QProcess decode;
    // Decodes everything and discards the result; at this log level only errors are printed.
    decode.start("ffmpeg", {"-v", "error", "-i", file.fileName(), "-f", "null", "-"});
    QVERIFY(decode.waitForFinished(60000));
    QCOMPARE(decode.exitCode(), 0);
    // ffmpeg can report damaged frames and still exit with 0, so its error output has to be empty
    // as well.
    QCOMPARE(decode.readAllStandardError(), QByteArray());
}

void EnginePublishTest::overlaysReachTheRecording()
{
    RtmpIngest ingest;
    QVERIFY(ingest.start());
    Rig rig;
    // Nineteen edges, counted from the stamp's left side, enclose eighteen cells. The first cell
    // begins at 10 and the last ends at 194 of 204 pixels, which leaves ten pixels at either end
    // for the coloured marks checked below.
    const QVariantList cells{10, 20, 30, 41, 51, 61, 71, 82, 92, 102, 112, 122, 133, 143, 153, 163, 174, 184, 194};
    QVariantMap arguments = repeaterStart(ingest.port, "overlays");
    // No camera: the bars and the stamp stand on the black background.
    arguments["camera"] = false;
    arguments["slideshow"] = false;
    arguments["latencyStamp"] =
        QVariantMap{{"x", 1076}, {"y", 89}, {"width", 204}, {"height", 17}, {"cellWidth", 10}, {"cells", cells}};
    // Eight linear bands of about 2 kHz: the microphone's 1 kHz tone at a
    // quarter of full scale (-12 dB) lights the first bar to 80 of 100 pixels.
    arguments["spectrum"] = QVariantMap{
        {"bars", 8},         {"barWidth", 20},     {"barGap", 10},        {"width", 240},
        {"height", 100},     {"segmented", false}, {"segmentHeight", 3},  {"segmentGap", 1},
        {"segments", 10},    {"mirror", false},    {"logScale", false},   {"color", qint64(0xFFFF0000)},
        {"minHz", 50.0},     {"maxHz", 16000.0},   {"sensitivityDb", 0},  {"smoothing", 0.0},
        {"dynamicRangeDb", 60}, {"x", 100},        {"y", 500},            {"fps", 30}};
    QCOMPARE(rig.call("start", arguments), QString("answer"));
    // The recording must reach beyond the second from which a frame is taken below.
    QTest::qWait(3000);
    QCOMPARE(rig.call("release"), QString("answer"));
    QCOMPARE(rig.call("finish"), QString("answer"));

    QTemporaryDir dir;
    const QString framePath = dir.filePath("frame.png");
    QProcess decode;
    decode.start("ffmpeg", {"-v", "error", "-y", "-ss", "2", "-i", ingest.recording("overlays"), "-frames:v", "1",
                            framePath});
    QVERIFY(decode.waitForFinished(60000));
    // If ffmpeg wrote no frame, this image is null and the size check fails.
    const QImage frame(framePath);
    QCOMPARE(frame.size(), QSize(1280, 720));
    // The frame is kept outside the temporary directory, so it can be looked at after the run.
    QVERIFY(QDir().mkpath(SCREENSHOT_DIR));
    frame.save(QString(SCREENSHOT_DIR) + "/published_overlays.png");

    // Allows less than 60 levels of difference per channel, since lossy encoding and halved chroma
    // resolution shift colours, most of all in small areas.
    const auto near = [&](QPoint at, QColor expected) {
        const QColor seen = frame.pixelColor(at);
        return std::abs(seen.red() - expected.red()) < 60 && std::abs(seen.green() - expected.green()) < 60
            && std::abs(seen.blue() - expected.blue()) < 60;
    };
    // The two end marks, cyan on the left and magenta on the right, sampled near the middle row of
    // the 17-pixel stamp: 89 + 8 = 97.
    QVERIFY(near({1080, 97}, QColor(0, 255, 255)));
    QVERIFY(near({1276, 97}, QColor(255, 0, 255)));
    std::uint32_t code = 0;
    // Reads one bit from the middle of each cell, the leftmost as the highest bit. For the first
    // cell x is 1076 + (10 + 20) / 2 = 1091; a grey value above 128 counts as 1.
    for (int p = 0; p < 18; ++p) {
        const int x = 1076 + (cells[p].toInt() + cells[p + 1].toInt()) / 2;
        code = code << 1 | (qGray(frame.pixel(x, 97)) > 128 ? 1 : 0);
    }
    // The value changes with time and cannot be predicted, so the test asks only that the code
    // read back is a valid one. On failure the bits are printed.
    QVERIFY2(latency_stamp::valueOf(code) >= 0, qPrintable(QString::number(code, 2)));

    // The spectrum's box spans rows 500 to 600 and its first bar columns 100 to 120. A bar 80
    // pixels tall reaches up to about row 520, so rows 590 and 530 are red and row 505 is black.
    QVERIFY(near({110, 590}, QColor(255, 0, 0)));
    QVERIFY(near({110, 530}, QColor(255, 0, 0)));
    QVERIFY(near({110, 505}, Qt::black));
    // Column 140 is the middle of the second bar, which starts near 2 kHz and must stay dark for a
    // 1 kHz tone.
    QVERIFY(near({140, 590}, Qt::black));
}

void EnginePublishTest::clipsTakeTheProgrammeAndGiveItBack()
{
    RtmpIngest ingest;
    QVERIFY(ingest.start());
    QTemporaryDir dir;
    const QString clip = dir.filePath("clip.mkv");
    QProcess make;
    // Makes a clip of one second with red picture and a sine tone, short enough to be played to
    // its end within the test.
    make.start("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=640x360:rate=30", "-f", "lavfi",
                          "-i", "sine=sample_rate=48000", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast",
                          "-pix_fmt", "yuv420p", clip});
    QVERIFY(make.waitForFinished(60000));
    QCOMPARE(make.exitCode(), 0);

    Rig rig;
    QVariantMap arguments = repeaterStart(ingest.port, "clips");
    arguments["slideshow"] = false;
    QCOMPARE(rig.call("start", arguments), QString("answer"));
    // A reference, so the conditions below see the publisher's current state each time they are
    // evaluated.
    const PublisherState &state = rig.publisher->state();
    const QVariantMap once{{"path", clip}, {"loop", false}};
    const QVariantMap looped{{"path", clip}, {"loop", true}};

    // Played once: the camera moves to the corner while the clip shows, and
    // comes back when the clip has played out.
    const std::shared_ptr<QString> played = rig.invoke("playVideo", once);
    // The call is not answered until the clip ends, so its appearance is watched in the state
    // instead.
    QVERIFY(QTest::qWaitFor([&] { return state.clipObject != nullptr; }, 10000));
    // While the clip shows, the camera is reduced to a 240x180 inset.
    QCOMPARE(state.cameraObject->size, QSize(240, 180));
    QVERIFY(QTest::qWaitFor([&] { return !played->isEmpty(); }, 20000));
    QCOMPARE(*played, QString("answer"));
    // By the time of the answer the clip must already be cleared and, as checked next, the camera
    // back at full size.
    QVERIFY(!state.clip && !state.clipObject);
    QCOMPARE(state.cameraObject->size, QSize(1280, 720));

    // A newer clip answers the older one without an error; a stop answers the newer.
    const std::shared_ptr<QString> first = rig.invoke("playVideo", looped);
    // The first clip has to be showing before the second is requested, so that a running clip is
    // really replaced.
    QVERIFY(QTest::qWaitFor([&] { return state.clipObject != nullptr; }, 10000));
    const std::shared_ptr<QString> second = rig.invoke("playVideo", looped);
    QVERIFY(QTest::qWaitFor([&] { return !first->isEmpty(); }, 10000));
    QCOMPARE(*first, QString("answer"));
    // A clip must be showing again, and the second call still open, before the stop; otherwise its
    // answer could not be put down to stopVideo.
    QVERIFY(QTest::qWaitFor([&] { return state.clipObject != nullptr; }, 10000));
    QVERIFY(second->isEmpty());
    QCOMPARE(rig.call("stopVideo"), QString("answer"));
    QVERIFY(QTest::qWaitFor([&] { return !second->isEmpty(); }, 10000));
    QCOMPARE(*second, QString("answer"));

    // Ending the transmission ends a clip without an error.
    const std::shared_ptr<QString> last = rig.invoke("playVideo", looped);
    // The looped clip would not end by itself, so the answer awaited below can only come from
    // ending the transmission.
    QVERIFY(QTest::qWaitFor([&] { return state.clipObject != nullptr; }, 10000));
    QCOMPARE(rig.call("release"), QString("answer"));
    QCOMPARE(rig.call("finish"), QString("answer"));
    QVERIFY(QTest::qWaitFor([&] { return !last->isEmpty(); }, 10000));
    QCOMPARE(*last, QString("answer"));
    // Nothing of the clip may remain in the state, or a later start would find it there.
    QVERIFY(!state.clip && !state.clipObject);
}

// Supplies main() with an application object, whose event loop the waits above rely on.
QTEST_MAIN(EnginePublishTest)
#include "tst_engine_publish.moc"
