// Push-to-talk end to end: the controller and publisher client drive the
// real host engine (synthetic camera and tone) over its channels, towards a
// local nginx-rtmp or the simulated board.

#include "peer_process.h"
#include "ptt_station.h"

#include "board/dvb_client.h"
#include "board/dvb_tx_heartbeat.h"
#include "board_sim.h"

#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "task_outcome.h"
#include "transmit/broadcast_data_decoder.h"
#include "transmit/broadcast_data_receiver.h"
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
#include <QtTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

const QHostAddress boardAddress(QStringLiteral("127.0.9.51"));
// Enough of the board's receive stream for a few seconds of the programme.
constexpr qsizetype playedEnough = 512 * 1024;

// This process's resident memory, from the system's account of it.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // The wanted line reads like "VmRSS:   123456 kB": mid(6) drops the label, trimmed() the
    // padding, and the first word times 1024 gives 126,418,944 bytes. A result of 0 stands for a
    // figure that could not be read.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

PublishRequest request(const QString &endpoint)
{
    return repeaterRequest(QUrl(endpoint));
}

// Runs ffprobe with JSON output and returns its "streams" array. A program that does not start,
// takes longer than 20 seconds or prints no valid JSON gives an empty array, so callers find out
// through the sizes and values they compare.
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
    // Qt Test runs this before the first test. The log file is replaced before the log is opened,
    // so what the tests log goes to the temporary folder.
    void initTestCase()
    {
        QVERIFY(m_logDir.isValid());
        AppLogEnvironment environment;
        environment.folder = m_logDir.path();
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
        AppLog::open();
    }
    // Lets go of the log file while its folder still exists; m_logDir removes the folder when the
    // test object is destroyed.
    void cleanupTestCase() { AppLog::replaceFile(nullptr); }

    void repeaterPlaysInMpv()
    {
        RtmpIngest ingest;
        QVERIFY(ingest.start());
        PttStation station;
        // launch() does not wait for the start to finish. The test follows the controller's state
        // from here, with the event loop running inside the QTRY macros.
        launch(station.ptt.start(request(QString("rtmp://127.0.0.1:%1/live/programme").arg(ingest.port))));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        // The server writes the playlist on its own schedule, possibly some time after the
        // controller reports streaming. mpv would end with an error if it were started before the
        // file is there.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ingest.playlist("programme")); }, 15000));

        QProcess mpv;
        // Null outputs let mpv run without a display or sound device, and --frames=1 makes it quit
        // after one video frame. Exit code 0 therefore means that the programme was opened and
        // played, not merely that a playlist was served.
        mpv.start("mpv", {"--no-config", "--vo=null", "--ao=null", "--frames=1", "--really-quiet",
                          ingest.playlistUrl("programme")});
        QVERIFY(QTest::qWaitFor([&] { return mpv.state() == QProcess::NotRunning; }, 30000));
        // Checked before the exit code, which has a meaning only after a normal exit.
        QCOMPARE(mpv.exitStatus(), QProcess::NormalExit);
        QCOMPARE(mpv.exitCode(), 0);
        QCOMPARE(station.ptt.state(), Connection::streaming);

        auto stopped = launch(station.ptt.stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
        // The stop task and the teardown are waited for separately, so that the final state and
        // the list of transmit calls are read once nothing is going on any more.
        QTRY_VERIFY_WITH_TIMEOUT(!station.ptt.tearingDown(), 20000);
        QCOMPARE(station.ptt.state(), Connection::idle);
        // The transmitter was keyed once and released once; a repeated or missing call in either
        // direction would change this list.
        QCOMPARE(station.transmitCalls, (QList<bool>{true, false}));
    }

    // A repeater that hangs keeps its connection open and takes nothing
    // more: the station notices within seconds, says so as it says a lost
    // connection, and holds no growing backlog meanwhile.
    void stalledRepeaterEndsTheTransmission()
    {
        RtmpIngest ingest;
        QVERIFY(ingest.start());
        PttStation station;
        launch(station.ptt.start(request(QString("rtmp://127.0.0.1:%1/live/stalled").arg(ingest.port))));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        // Five seconds of normal streaming come before the baseline, so buffers allocated at the
        // start are not counted as growth during the stall.
        QTest::qWait(5000);
        const qint64 residentBefore = residentBytes();
        ingest.freeze();
        QElapsedTimer frozen;
        frozen.start();
        // Kept in a variable and checked after thaw(). A failing QVERIFY returns from the test at
        // once and would leave the server frozen.
        const bool noticed = QTest::qWaitFor([&] { return station.ptt.state() != Connection::streaming; }, 10000);
        const qint64 noticedAfter = frozen.elapsed();
        // Measuring two seconds after the notice also catches a backlog that goes on growing once
        // the state has changed.
        QTest::qWait(2000);
        const qint64 grown = residentBytes() - residentBefore;
        qInfo() << "noticed after" << noticedAfter << "ms; resident memory grew by" << grown / 1024 << "KiB";
        ingest.thaw();
        QVERIFY(noticed);
        QCOMPARE(station.ptt.state(), Connection::failed);
        QCOMPARE(station.ptt.message(), std::optional<QString>(QStringLiteral("Publisher disconnected.")));
        QVERIFY2(grown < 32 * 1024 * 1024, qPrintable(QString("grew by %1 bytes").arg(grown)));
        // "failed" is reached before the cleanup is over. The transmit list is complete once the
        // controller is neither busy nor stopping.
        QTRY_VERIFY_WITH_TIMEOUT(!station.ptt.busy() && !station.ptt.stopping(), 20000);
        QCOMPARE(station.transmitCalls, (QList<bool>{true, false}));
    }

    // Every start the repeater turns down ends before "streaming": the
    // operator is told the start failed, never that a connection dropped.
    void refusedStartSaysSo_data()
    {
        // The word in each row selects a branch in refusedStartSaysSo, which prepares the server
        // or changes the endpoint to bring that refusal about.
        QTest::addColumn<QString>("refusal");
        QTest::newRow("publishing denied") << "deny";
        QTest::newRow("stream name in use") << "taken";
        QTest::newRow("no such application") << "application";
        QTest::newRow("closed port") << "closed";
        QTest::newRow("server never answers") << "silent";
    }
    void refusedStartSaysSo()
    {
        QFETCH(QString, refusal);
        RtmpIngest ingest;
        if (refusal == "deny")
            ingest.applicationRules = QStringLiteral("deny publish all;");
        QVERIFY(ingest.start());
        QString endpoint = QString("rtmp://127.0.0.1:%1/live/N0CALL").arg(ingest.port);
        // Both this process and the silent server are declared outside the branches because they
        // must outlast them: the first keeps the stream name occupied, the second keeps its port
        // listening while the station tries to start.
        std::unique_ptr<test::PeerProcess> otherStation;
        QTcpServer silent;
        if (refusal == "taken") {
            otherStation = std::make_unique<test::PeerProcess>(
                "ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                      "testsrc2=size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                                      "-f", "flv", endpoint});
            // The playlist shows that ffmpeg is really publishing. Without this wait the station
            // could get the name first and the start would succeed.
            QVERIFY(QTest::qWaitFor([&] { return QFile::exists(ingest.playlist("N0CALL")); }, 30000));
        } else if (refusal == "application") {
            endpoint = QString("rtmp://127.0.0.1:%1/elsewhere/N0CALL").arg(ingest.port);
        } else if (refusal == "closed") {
            // Port 0 lets the system pick a free port. The number is read while the server
            // listens; the server then goes out of scope and closes, which leaves an endpoint
            // where nobody answers.
            QTcpServer released;
            QVERIFY(released.listen(QHostAddress::LocalHost, 0));
            endpoint = QString("rtmp://127.0.0.1:%1/live/N0CALL").arg(released.serverPort());
        } else if (refusal == "silent") {
            // The port accepts TCP connections but no code ever writes a reply, so the connection
            // opens and the RTMP handshake gets no answer. The start has to give up by itself
            // within the 20 seconds allowed below.
            QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
            endpoint = QString("rtmp://127.0.0.1:%1/live/N0CALL").arg(silent.serverPort());
        }

        PttStation station;
        bool streamed = false;
        // Looks at the state on each change and remembers a "streaming" however brief. Polling
        // could miss one that came and went between two looks.
        connect(&station.ptt, &PttController::changed, &station.ptt,
                [&] { streamed = streamed || station.ptt.state() == Connection::streaming; });
        launch(station.ptt.start(request(endpoint)));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::failed, 20000);
        qInfo().noquote() << "the operator sees:" << station.ptt.message().value_or(QString());
        QVERIFY(!streamed);
        QCOMPARE(station.ptt.message(),
                 std::optional<QString>(QStringLiteral("Could not start transmission. Check devices and server settings.")));
        QTRY_VERIFY_WITH_TIMEOUT(!station.ptt.busy() && !station.ptt.stopping(), 20000);
        // Even a refused start keys the transmitter first, so the release has to follow here as it
        // does after a normal stop.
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
        // A DVB profile together with an rtmp endpoint leads through the proxy, as hasProxy()
        // confirms below. The same profile with the board's UDP endpoint leads through the bridge
        // in dvbUdpThroughTheBoard.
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
        // Leaves the server a moment to finish the recording before ffprobe opens it.
        QTest::qWait(300);

        const QJsonArray streams =
            probe({"-select_streams", "v", "-show_streams", ingest.recording("board")});
        QCOMPARE(streams.size(), 1);
        const QJsonObject video = streams.first().toObject();
        QCOMPARE(video.value("codec_name").toString(), QString("h264"));
        // ffprobe gives the rate as a fraction in text, so the comparison is exact; a plain 30 or
        // a rounded 29.97 would not match.
        QCOMPARE(video.value("r_frame_rate").toString(), QString("30000/1001"));
    }

    // The station arms the board for its UDP input over HTTP, the bridge
    // sends the programme there, and the board's own receiver plays it back:
    // its receive stream holds the programme's video and audio, and the
    // station's reader of that stream rebuilds the broadcast message.
    void dvbUdpThroughTheBoard()
    {
        SteadyClock clock;
        sim::BoardSimOptions options;
        options.address = boardAddress;
        options.rxStageMs = 1;
        sim::BoardSim board(options, clock, clock);
        QString error;
        QVERIFY2(board.start(&error), qPrintable(error));
        DvbClient client(clock, clock);
        // The token from the pairing is stored under the board's host before the first request, so
        // that connect() and the later calls can use it.
        client.setToken(board.host(), board.addPairing(QStringLiteral("station")));
        auto described = finish(client.connect(board.descriptionUrl()));
        QVERIFY2(described->value, qPrintable(described->errorText()));
        const DvbDevice device = *described->value;

        auto armed = finish(client.startTx(device, QStringLiteral("N0CALL"), DvbTxConfig{}, true, 0, 0));
        QVERIFY2(armed->value, qPrintable(armed->errorText()));
        // The lambdas hold client, device and clock by reference, so these are declared earlier
        // and outlive the heartbeat. Its callbacks are empty because the test judges the outcome
        // by the board's state.
        const auto heartbeat = std::make_shared<DvbTxHeartbeat>(
            [&] { return client.txHeartbeat(device); }, [] {}, [](const std::exception &, int) {},
            std::make_unique<DvbDeadmanWarning>([&] { return clock.now(); }, [] {}, clock), clock);
        heartbeat->start();
        QVERIFY(board.onAir());
        const QByteArray startBody = board.controlServer().requestsTo(QStringLiteral("/api/tx/start")).last().body;
        QCOMPARE(QJsonDocument::fromJson(startBody).object().value("source").toString(), QString("udp"));
        QTRY_VERIFY(board.rxLocked());

        // Both readers follow the receive stream before the programme starts,
        // so what they read begins with the programme's first key frame.
        QList<BroadcastMessage> received;
        BroadcastDataDecoder decoder([&](const BroadcastMessage &message) { received << message; }, [] {}, clock);
        BroadcastDataReceiver dataReceiver(decoder, [](const StationError &) {}, clock);
        // Launched, not finished: reading goes on until close() near the end of the test. The
        // player below is handled the same way and keeps the raw bytes for ffprobe.
        launch(dataReceiver.start(device.rxStream(), client.authHeaders(device.rxStream())));
        HttpRequest play;
        play.url = device.rxStream();
        play.headers = client.authHeaders(play.url);
        HttpExchange player(clock);
        QByteArray played;
        auto playing = launch(player.stream(play, {}, [&](const QByteArray &piece) { played += piece; }));
        QTRY_COMPARE(board.rxStreamClients(), 2);

        PttStation station;
        PublishRequest dvb = request(device.udpEndpoint().toString());
        dvb.dvbProfile = DvbProfile::software480;
        dvb.muxBitrate = 4'976'470;
        const BroadcastMessage message(QStringLiteral("CQ CQ de N0CALL"), std::nullopt);
        dvb.message = message;
        QVERIFY(dvb.broadcastDataFits());
        launch(station.ptt.start(dvb));
        QTRY_COMPARE_WITH_TIMEOUT(station.ptt.state(), Connection::streaming, 20000);
        QVERIFY(station.publisher.hasBridge());
        QVERIFY(QTest::qWaitFor([&] { return !received.isEmpty(); }, 20000));
        QCOMPARE(received.first().text(), message.text());
        // Equal ids besides equal text show that this very message came back through the
        // multiplex.
        QCOMPARE(received.first().id(), message.id());
        QVERIFY(QTest::qWaitFor([&] { return played.size() >= playedEnough; }, 20000));
        QCOMPARE(station.ptt.state(), Connection::streaming);

        // The programme stops first, while the heartbeat still runs, then the heartbeat, then the
        // transmission. The unkey reason "stop" confirms that the board went off the air on
        // request.
        auto stopped = launch(station.ptt.stop());
        QTRY_VERIFY_WITH_TIMEOUT(stopped->done, 20000);
        QCOMPARE(station.ptt.state(), Connection::idle);
        QVERIFY(!station.publisher.hasBridge());
        heartbeat->stop();
        QVERIFY(finish(client.stopTx(device))->value);
        QCOMPARE(board.unkeyReason(), QString("stop"));
        finish(dataReceiver.close());
        player.close();
        // The stream callback appends to played by reference, so its task must be over before the
        // bytes are written out.
        QTRY_VERIFY(playing->done);

        QTemporaryDir dir;
        QFile file(dir.filePath("received.ts"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(played);
        file.close();
        QMap<QString, QJsonObject> streams;
        // -count_frames makes ffprobe read the streams through and fill in nb_read_frames, so a
        // stream that is announced but empty fails. That count and the sample rate arrive as
        // strings, the picture size as numbers, hence the different conversions.
        for (const QJsonValue &stream : probe({"-count_frames", "-show_streams", file.fileName()}))
            streams.insert(stream["codec_type"].toString(), stream.toObject());
        QCOMPARE(streams["video"]["codec_name"].toString(), QString("h264"));
        QCOMPARE(streams["video"]["width"].toInt(), 854);
        QCOMPARE(streams["video"]["height"].toInt(), 480);
        QVERIFY(streams["video"]["nb_read_frames"].toString().toInt() > 0);
        QCOMPARE(streams["audio"]["codec_name"].toString(), QString("aac"));
        QCOMPARE(streams["audio"]["sample_rate"].toString(), QString("48000"));
        QVERIFY(streams["audio"]["nb_read_frames"].toString().toInt() > 0);
    }

private:
    QTemporaryDir m_logDir;
};

QTEST_MAIN(TestPttPeer)
#include "tst_ptt_peer.moc"
