/*
 * Drives the push-to-talk controller and the publisher beneath it against a scripted host and a
 * virtual clock. Calls go down from the controller through the publisher to the host's method
 * channel; state events come back on a second channel and move the controller between idle,
 * connecting, streaming and failed. The tests follow that loop through start, time limit, failure,
 * stop and delayed teardown, checking the state, the sentence shown to the user, the host calls
 * made and whether receive audio was switched back. Others look at the request itself: the entries
 * sent with "start", the bitrates and the HEVC probe.
 */
#include "foundation/app_log.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "scripted_host.h"
#include "task_outcome.h"
#include "transmit/host_publisher.h"
#include "transmit/ptt_controller.h"
#include "transmit/publish_request.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

// A request without a DVB profile. hevc is set on purpose although the repeater's start entries
// leave it out, which goldenStartMaps checks.
PublishRequest repeaterRequest()
{
    PublishRequest request;
    request.endpoint = QUrl(QStringLiteral("rtmp://127.0.0.1:1935/live/key"));
    request.quality = Quality::medium;
    request.serviceName = QStringLiteral("N0CALL");
    request.overlay = QByteArray("png");
    request.lowLatency = true;
    request.hevc = true;
    return request;
}

PublishRequest dvbRequest(const QString &endpoint)
{
    // Builds on the repeater request, so the overlay, lowLatency and hevc carry over. A test that
    // depends on one of them has to look there.
    PublishRequest request = repeaterRequest();
    request.endpoint = QUrl(endpoint);
    request.dvbProfile = DvbProfile::software720;
    request.muxBitrate = 4'976'470;
    return request;
}

// One controller on a scripted host and virtual time.
struct Station {
    // The order of these members matters: host and publisher use the messenger, publisher and ptt
    // use the clock, and ptt uses the publisher. Members are destroyed in reverse, so each goes
    // before what it points to.
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherStateChannelName}};
    VirtualClock clock;
    HostPublisher publisher{&messenger, &clock};
    QList<bool> transmitCalls;
    // Makes switching back to receive throw. The call is noted in transmitCalls first, so a failed
    // restore still shows up there.
    bool restoreFails = false;
    PttController ptt{&publisher,
                      [this](bool on) -> QCoro::Task<> {
                          transmitCalls << on;
                          if (!on && restoreFails)
                              throw StateError(QStringLiteral("player gone"));
                          co_return;
                      },
                      &clock};

    Station() { ScriptedHost::settle(); }
    // Plays one event from the host and lets its consequences run, so a test can check the outcome
    // on the next line.
    void state(const QVariant &event)
    {
        host.send(publisherStateChannelName, event);
        ScriptedHost::settle();
    }
    // Only starts the transmission: the controller stays in connecting until the test sends
    // "streaming". An error from the start shows in the controller's state and message, as the
    // task's outcome is not kept here.
    void connect()
    {
        launch(ptt.start(repeaterRequest()));
        ScriptedHost::settle();
    }
    void advance(Nanos by)
    {
        clock.advance(by);
        ScriptedHost::settle();
    }
};

// Names the exact type held in a variant. An invalid QVariant has no type name, and the null
// pointer it gives becomes "null", which marks an entry that is present without a value.
QString kind(const QVariant &value)
{
    return QString::fromLatin1(value.metaType().name() ? value.metaType().name() : "null");
}

}  // namespace

class TestPttController : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The log goes to a temporary folder and takes its time from a virtual clock, so the run
        // leaves the user's own log alone.
        QVERIFY(m_logDir.isValid());
        AppLogEnvironment environment;
        environment.folder = m_logDir.path();
        environment.clock = &m_logClock;
        environment.timers = &m_logClock;
        AppLog::replaceFile(std::make_unique<AppLogFile>(environment));
        AppLog::open();
    }
    // Detaches the log file before the members go, since it holds pointers to m_logClock and
    // writes into m_logDir.
    void cleanupTestCase() { AppLog::replaceFile(nullptr); }

    void stateEvents_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QVariant>("event");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("message");
        const QString invalid = QStringLiteral("Native publisher reported a media error.");
        for (const char *state : {"connecting", "streaming"}) {
            const QString before = QString::fromLatin1(state);
            const auto row = [&](const char *event) { return QString(before + " / " + event).toUtf8(); };
            // An end before "streaming" is a start that did not come about,
            // not a connection that dropped.
            const QString ended = before == "connecting"
                ? QStringLiteral("Could not start transmission. Check devices and server settings.")
                : QStringLiteral("Publisher disconnected.");
            QTest::newRow(row("streaming")) << before << QVariant("streaming") << "streaming" << "";
            QTest::newRow(row("connecting")) << before << QVariant("connecting") << "connecting" << "";
            QTest::newRow(row("failed")) << before << QVariant("failed") << "failed" << ended;
            // The host going idle unasked is a failure while a transmission is wanted; after a
            // stop the same event changes nothing, as the last rows show.
            QTest::newRow(row("idle")) << before << QVariant("idle") << "failed" << ended;
            // A value that is no string, or a string that names no known state, ends the
            // transmission with its own sentence whatever the state before.
            QTest::newRow(row("7")) << before << QVariant(7) << "failed" << invalid;
            QTest::newRow(row("unknown name")) << before << QVariant("paused") << "failed" << invalid;
            // A map is a side message and not a state, so it leaves both the state and the message
            // alone.
            QTest::newRow(row("diagnostic")) << before << QVariant(QVariantMap{{"diagnostic", "x"}}) << before << "";
        }
        for (const char *event : {"streaming", "failed", "idle"})
            QTest::newRow(QByteArray("stopped / ") + event) << "idle" << QVariant(event) << "idle" << "";
    }
    void stateEvents()
    {
        QFETCH(QString, before);
        QFETCH(QVariant, event);
        QFETCH(QString, state);
        QFETCH(QString, message);
        Station station;
        station.connect();
        if (before == "streaming")
            station.state("streaming");
        // There is no direct way into a stopped controller that has run before, so these rows
        // start and then stop it.
        if (before == "idle") {
            launch(station.ptt.stop());
            ScriptedHost::settle();
        }
        QCOMPARE(station.ptt.state().name(), before);
        station.state(event);
        QCOMPARE(station.ptt.state().name(), state);
        QCOMPARE(station.ptt.message().value_or(QString()), message);
        // One finish per transmission: either the failure cleans up or the stop did. In the
        // stopped rows the one call stems from that stop, and the late event must not add a
        // second.
        QCOMPARE(station.host.methods().count("finish"), state == "failed" || before == "idle" ? 1 : 0);
    }

    void proxyFailureEndsTransmission()
    {
        Station station;
        station.connect();
        // Raised on the publisher itself with no host event, as a failure on this side of the
        // channel would be. Its text reaches the user unchanged.
        emit station.publisher.failed(MediaFailure(QStringLiteral("DVB output fell behind.")));
        ScriptedHost::settle();
        QCOMPARE(station.ptt.state(), Connection::failed);
        QCOMPARE(*station.ptt.message(), QStringLiteral("DVB output fell behind."));
    }

    void startLimit_data()
    {
        QTest::addColumn<bool>("streams");
        QTest::newRow("no streaming event") << false;
        QTest::newRow("streaming event") << true;
    }
    void startLimit()
    {
        QFETCH(bool, streams);
        Station station;
        station.connect();
        if (streams)
            station.state("streaming");
        // The limit is 15 s from the start, checked one millisecond before and then right on it.
        station.advance(14'999ms);
        QVERIFY(station.ptt.state() != Connection::failed);
        station.advance(1ms);
        if (streams) {
            // Well past the limit, to show that the streaming event lifted it for good and did not
            // just put it off.
            station.advance(60s);
            QCOMPARE(station.ptt.state(), Connection::streaming);
            return;
        }
        QCOMPARE(station.ptt.state(), Connection::failed);
        QCOMPARE(*station.ptt.message(),
                 QStringLiteral("Publisher timed out before sending video. Check devices and network."));
        QCOMPARE(station.host.methods().count("finish"), 1);
        // The failure also has to switch transmit off again, or the station would stay without
        // receive audio.
        QCOMPARE(station.transmitCalls, (QList<bool>{true, false}));
    }

    void startFailureSentences_data()
    {
        QTest::addColumn<bool>("notImplemented");
        QTest::addColumn<QString>("hostError");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown method") << true << "" << "Publishing is unavailable.";
        // The host's own text, "camera busy", is not passed on; the user gets the general
        // sentence.
        QTest::newRow("host error") << false << "camera busy"
                                    << "Could not start transmission. Check devices and server settings.";
    }
    void startFailureSentences()
    {
        QFETCH(bool, notImplemented);
        QFETCH(QString, hostError);
        QFETCH(QString, message);
        Station station;
        ScriptedHost::Answer answer;
        answer.notImplemented = notImplemented;
        if (!hostError.isEmpty())
            answer.errorMessage = hostError;
        // The answer has to be in place before connect(), which already sends "start".
        station.host.script["start"] = answer;
        station.connect();
        QCOMPARE(station.ptt.state(), Connection::failed);
        QCOMPARE(*station.ptt.message(), message);
        // A failed start must leave no flag set, otherwise the controller would still look
        // occupied.
        QVERIFY(!station.ptt.busy());
        QVERIFY(!station.ptt.starting());
    }

    // On a stop the host is first asked to release the devices. If it says it did, the slower
    // "finish" is put off for two seconds; if not, "finish" follows at once.
    void release_data()
    {
        QTest::addColumn<bool>("released");
        QTest::newRow("nothing released") << false;
        QTest::newRow("released") << true;
    }
    void release()
    {
        QFETCH(bool, released);
        Station station;
        station.host.script["release"].value = released;
        station.connect();
        station.state("streaming");
        auto stopped = launch(station.ptt.stop());
        ScriptedHost::settle();
        QVERIFY(stopped->done);
        // The user sees idle immediately in both cases. The pending teardown shows only in
        // tearingDown().
        QCOMPARE(station.ptt.state(), Connection::idle);
        QCOMPARE(station.host.methods().count("finish"), released ? 0 : 1);
        QCOMPARE(station.ptt.tearingDown(), released);
        station.advance(1'999ms);
        QCOMPARE(station.host.methods().count("finish"), released ? 0 : 1);
        station.advance(1ms);
        // Both rows end with exactly one finish: the delayed call came at 2000 ms, or the early
        // one was not repeated.
        QCOMPARE(station.host.methods().count("finish"), 1);
        QVERIFY(!station.ptt.tearingDown());
        QCOMPARE(station.transmitCalls, (QList<bool>{true, false}));
    }

    void finishErrorNeedsRestart()
    {
        Station station;
        station.host.script["finish"].errorMessage = QStringLiteral("engine stuck");
        station.connect();
        launch(station.ptt.stop());
        ScriptedHost::settle();
        QCOMPARE(station.ptt.state(), Connection::failed);
        QCOMPARE(*station.ptt.message(),
                 QStringLiteral("Could not stop the native publisher. Restart before transmitting."));
        QVERIFY(station.ptt.needsRestart());
        // Once a finish has failed, a new start does not reach the host: the count stays at the
        // one call from before.
        station.connect();
        QCOMPARE(station.host.methods().count("start"), 1);
    }

    void failureWithCleanupAndRestoreFailing()
    {
        Station station;
        station.host.script["finish"].errorMessage = QStringLiteral("engine stuck");
        station.restoreFails = true;
        station.connect();
        station.state("streaming");
        station.state("idle");
        // The cause comes first and the failed restore is added to it. The failed cleanup has no
        // sentence here and shows through needsRestart() instead.
        QCOMPARE(*station.ptt.message(),
                 QStringLiteral("Publisher disconnected. Receive audio could not be restored."));
        QVERIFY(station.ptt.needsRestart());
    }

    void startWaitsForTeardown_data()
    {
        QTest::addColumn<bool>("stopWhileWaiting");
        QTest::newRow("teardown ends") << false;
        QTest::newRow("stop while waiting") << true;
    }
    void startWaitsForTeardown()
    {
        QFETCH(bool, stopWhileWaiting);
        Station station;
        // A true answer to release leaves the finish pending for two seconds, which gives the
        // second start something to wait for.
        station.host.script["release"].value = true;
        station.connect();
        station.state("streaming");
        launch(station.ptt.stop());
        ScriptedHost::settle();
        QVERIFY(station.ptt.tearingDown());

        auto second = launch(station.ptt.start(repeaterRequest()));
        ScriptedHost::settle();
        // The waiting start already counts as busy although the host has not heard of it.
        QVERIFY(station.ptt.busy());
        QVERIFY(!second->done);
        if (stopWhileWaiting)
            launch(station.ptt.stop());
        station.advance(2s);
        // Advancing the virtual clock releases the wait, and the macro then runs the event loop in
        // real time until the task is through.
        QTRY_VERIFY_WITH_TIMEOUT(second->done, 5000);
        ScriptedHost::settle();
        QVERIFY(!station.ptt.busy());
        // A stop during the wait cancels the queued start, so the host has seen just the first
        // one.
        QCOMPARE(station.host.methods().count("start"), stopWhileWaiting ? 1 : 2);
        QCOMPARE(station.ptt.state(), stopWhileWaiting ? Connection::idle : Connection::connecting);
    }

    void goldenStartMaps_data()
    {
        QTest::addColumn<bool>("dvb");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("kinds");
        QTest::addColumn<QVariantList>("values");
        // There is no "hevc" key in this row although the request sets it. Spectrum and
        // latencyStamp are sent even when unused, as entries without a value.
        QTest::newRow("repeater")
            << false
            << QStringList{"endpoint", "dvb", "lowLatency", "width", "height", "bitrate", "fps", "frameRate",
                           "audioSampleRate", "audioBitrate", "audioChannels", "camera", "frontCamera",
                           "slideshow", "overlay", "spectrum", "latencyStamp"}
            << QStringList{"QString", "bool", "bool", "int", "int", "int", "int", "double", "int", "int", "int",
                           "bool", "bool", "bool", "QByteArray", "null", "null"}
            << QVariantList{"target", false, true, 1280, 720, Quality(Quality::medium).bitrate(), 30, 30.0, 44100,
                            64000, 1, false, true, false, QByteArray("png"), QVariant(), QVariant()};
        // lowLatency is false here although the request's lowLatency is true, so for DVB that
        // field does not decide. The exact rate 30000 / 1001 goes in frameRate, while fps stays a
        // whole 30.
        QTest::newRow("dvb")
            << true
            << QStringList{"endpoint", "dvb", "hevc", "lowLatency", "width", "height", "bitrate", "fps",
                           "frameRate", "audioSampleRate", "audioBitrate", "audioChannels", "camera",
                           "frontCamera", "slideshow", "overlay", "spectrum", "latencyStamp"}
            << QStringList{"QString", "bool", "bool", "bool", "int", "int", "int", "int", "double", "int", "int",
                           "int", "bool", "bool", "bool", "QByteArray", "QVariantMap", "QVariantMap"}
            << QVariantList{"target", true, true, false, 1280, 720,
                            int(dvbRequest("rtmp://board/live/x").videoBitrate()), 30, 30000.0 / 1001.0, 48000, 96000, 2,
                            false, true, false, QByteArray("png"), QVariant(), QVariant()};
    }
    void goldenStartMaps()
    {
        QFETCH(bool, dvb);
        QFETCH(QStringList, keys);
        QFETCH(QStringList, kinds);
        QFETCH(QVariantList, values);
        PublishRequest request = dvb ? dvbRequest("rtmp://board/live/x") : repeaterRequest();
        if (dvb) {
            request.spectrum = SpectrumSettings{};
            request.spectrum->enabled = true;
            request.latencyStamp = true;
        }
        const auto entries = HostPublisher::startEntries(request, QStringLiteral("target"));
        QStringList gotKeys, gotKinds;
        // Entries are pairs in a list, not a map, so the comparison covers their order too.
        for (const auto &[key, value] : entries) {
            gotKeys << key;
            gotKinds << kind(value);
        }
        // Keys and kinds are compared first. A difference in length ends the test here, before the
        // loop below uses the index in kinds and values.
        QCOMPARE(gotKeys, keys);
        QCOMPARE(gotKinds, kinds);
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (kinds[i] != "QVariantMap")
                QCOMPARE(entries[i].second, values[i]);
    }

    void videoBitrate_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<qint64>("mux");
        QTest::addColumn<bool>("lowLatency");
        QTest::addColumn<bool>("fits");
        QTest::newRow("udp, mux 1,811,600: carousel does not fit") << "udp://10.0.0.2:5000" << qint64(1'811'600) << false << false;
        QTest::newRow("udp, wide mux") << "udp://10.0.0.2:5000" << qint64(9'000'000) << false << true;
        // The same wide mux as the row above, so the endpoint alone makes the difference.
        QTest::newRow("rtmp never carries it") << "rtmp://10.0.0.2/live/a" << qint64(9'000'000) << false << false;
        QTest::newRow("low latency cap") << "rtmp://10.0.0.2/live/a" << qint64(20'000'000) << true << false;
    }
    void videoBitrate()
    {
        QFETCH(QString, endpoint);
        QFETCH(qint64, mux);
        QFETCH(bool, lowLatency);
        QFETCH(bool, fits);
        PublishRequest request = dvbRequest(endpoint);
        request.dvbProfile = DvbProfile::software1080;
        request.muxBitrate = mux;
        request.dvbLowLatency = lowLatency;
        QCOMPARE(request.broadcastDataFits(), fits);
        // The cap holds even with a 20 Mbit/s mux; the rate is not simply derived from what the
        // mux would allow.
        if (lowLatency)
            QVERIFY(request.videoBitrate() <= 1'350'000);
        const PublishRequest repeater = repeaterRequest();
        QVERIFY(!repeater.broadcastDataFits());
        // Without a DVB profile the rate is the one set by the quality, and no broadcast data is
        // carried.
        QCOMPARE(repeater.videoBitrate(), std::int64_t(Quality(Quality::medium).bitrate()));
    }

    // A stop while the bridge still looks up the board: the host never hears
    // "start" and the loopback server is gone.
    void stopDuringBridgeStart()
    {
        Station station;
        QUdpSocket board;
        QVERIFY(board.bind(QHostAddress::LocalHost, 0));
        // A host name and not an address, so the start has to wait for a look-up and the stop can
        // arrive in between. The bound socket provides a port that belongs to this test.
        const PublishRequest request = dvbRequest(QStringLiteral("udp://localhost:%1").arg(board.localPort()));
        auto started = launch(station.publisher.start(request));
        // The bridge exists as soon as start() first suspends, so the stop below really has
        // something to take down.
        QVERIFY(station.publisher.hasBridge());
        auto stopped = launch(station.publisher.stop());
        // The look-up runs in real time, which the virtual clock cannot hurry, hence the generous
        // limit.
        QTRY_VERIFY_WITH_TIMEOUT(started->done && stopped->done, 10000);
        ScriptedHost::settle();
        // A start cut short by a stop ends normally and does not report an error.
        QVERIFY(!started->error);
        QCOMPARE(station.host.methods(), QStringList{"finish"});
        QVERIFY(!station.publisher.hasBridge());
    }

    void hevcProbe()
    {
        Station station;
        station.host.script["supportsHevc"].value = true;
        PublishRequest request = dvbRequest("rtmp://board/live/x");
        QVERIFY(test::awaitTask(station.publisher.supportsHevc(request)));
        const QVariantMap arguments = station.host.last("supportsHevc")->arguments.toMap();
        QCOMPARE(arguments.value("width"), QVariant(1280));
        QCOMPARE(arguments.value("fps"), QVariant(30));
        // Only a true bool counts as support. The number 1 would convert to true, but is taken as
        // no.
        station.host.script["supportsHevc"].value = 1;
        QVERIFY(!test::awaitTask(station.publisher.supportsHevc(request)));
    }

    void playVideoFailure_data()
    {
        QTest::addColumn<QString>("hostMessage");
        QTest::addColumn<QString>("sentence");
        // Unlike a failed start, the host's sentence goes to the user as it stands; the general
        // one fills in when it is empty.
        QTest::newRow("host sentence") << "Unsupported file." << "Unsupported file.";
        QTest::newRow("no sentence") << "" << "Could not play the video file.";
    }
    void playVideoFailure()
    {
        QFETCH(QString, hostMessage);
        QFETCH(QString, sentence);
        Station station;
        station.host.script["playVideo"].errorMessage = hostMessage;
        // finish() here is the helper that runs a task to its end, unrelated to the host's
        // "finish" method.
        auto played = finish(station.publisher.playVideo("/tmp/a.mp4"));
        QCOMPARE(played->failure<MediaFailure>()->message(), sentence);
        QCOMPARE(station.host.last("playVideo")->arguments.toMap(),
                 (QVariantMap{{"path", "/tmp/a.mp4"}, {"loop", true}}));
    }

    void verboseDiagnosticsFlag()
    {
        // Clears whatever the shell running the tests has set. Either source switches diagnostics
        // on by itself, so the first check needs both off.
        qunsetenv("TOLVEX_VERBOSE_DIAGNOSTICS");
        verboseDiagnosticsSetting = false;
        QVERIFY(!verboseDiagnostics());
        qputenv("TOLVEX_VERBOSE_DIAGNOSTICS", "1");
        QVERIFY(verboseDiagnostics());
        qunsetenv("TOLVEX_VERBOSE_DIAGNOSTICS");
        verboseDiagnosticsSetting = true;
        QVERIFY(verboseDiagnostics());
        // The setting is global to the process, so it is put back for the tests that follow.
        verboseDiagnosticsSetting = false;
    }

private:
    QTemporaryDir m_logDir;
    // Separate from the clock in each Station and not advanced here, so moving a test's time does
    // not move the log's.
    VirtualClock m_logClock;
};

QTEST_GUILESS_MAIN(TestPttController)
#include "tst_ptt_controller.moc"
