#include "foundation/clock.h"
#include "foundation/completion.h"
#include "scripted_host.h"
#include "task_outcome.h"
#include "transmit/broadcast_media.h"
#include "transmit/host_publisher.h"

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

namespace {

struct Media {
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {}};
    VirtualClock clock;
    HostPublisher publisher{&messenger, &clock};
    bool streaming = true;
    QStringList messages;
    QList<bool> slideshowCalls;
    bool slideshowFails = false;
    int overlays = 0;
    BroadcastMedia media{[this] { return streaming; },
                         [this](const QString &text) { messages << text; },
                         [this](bool on) -> QCoro::Task<> {
                             slideshowCalls << on;
                             if (slideshowFails)
                                 throw std::runtime_error("host gone");
                             co_return;
                         },
                         [this]() -> QCoro::Task<> {
                             ++overlays;
                             co_return;
                         },
                         &publisher, &clock};

    void run(QCoro::Task<> &&task)
    {
        launch(std::move(task));
        ScriptedHost::settle();
    }
};

const QList<QByteArray> threeSlides{"a", "b", "c"};

}  // namespace

class TestBroadcastMedia : public QObject {
    Q_OBJECT

private slots:
    void videoWaitsForStreaming()
    {
        Media m;
        m.streaming = false;
        m.run(m.media.chooseVideo("/v.mp4"));
        QVERIFY(m.host.calls.empty());
        QCOMPARE(*m.media.videoPath(), QStringLiteral("/v.mp4"));
        m.streaming = true;
        m.host.script["playVideo"].hold = true;
        m.run(m.media.playIfReady());
        QVERIFY(m.media.videoPlaying());
        QCOMPARE(m.host.methods(), QStringList{"playVideo"});
        // A normal end keeps the choice for the next transmission.
        QVERIFY(m.host.answerHeld("playVideo"));
        ScriptedHost::settle();
        QVERIFY(!m.media.videoPlaying());
        QCOMPARE(*m.media.videoPath(), QStringLiteral("/v.mp4"));
        QCOMPARE(m.host.methods(), QStringList{"playVideo"});
    }

    void secondChoicePlaysAfterFirst()
    {
        Media m;
        m.host.script["playVideo"].hold = true;
        m.run(m.media.chooseVideo("/one.mp4"));
        m.run(m.media.chooseVideo("/two.mp4"));
        QCOMPARE(m.host.methods(), QStringList{"playVideo"});
        QVERIFY(m.host.answerHeld("playVideo"));
        ScriptedHost::settle();
        QCOMPARE(m.host.methods(), (QStringList{"playVideo", "playVideo"}));
        QCOMPARE(m.host.last("playVideo")->arguments.toMap().value("path"), QVariant("/two.mp4"));
    }

    void stopVideo()
    {
        Media m;
        m.run(m.media.stopVideo());
        QVERIFY(m.host.calls.empty());
        m.host.script["playVideo"].hold = true;
        m.run(m.media.chooseVideo("/v.mp4"));
        m.run(m.media.stopVideo());
        // The host ends the playback when told to stop.
        QVERIFY(m.host.answerHeld("playVideo"));
        ScriptedHost::settle();
        m.run(m.media.stopVideo());
        QCOMPARE(m.host.methods().count("stopVideo"), 1);
        QVERIFY(!m.media.videoPath());
    }

    void failedPlayback_data()
    {
        QTest::addColumn<QString>("hostMessage");
        QTest::addColumn<QString>("shown");
        QTest::newRow("host sentence") << "Unsupported codec." << "Unsupported codec.";
        QTest::newRow("none") << "" << "Could not play the video file.";
    }
    void failedPlayback()
    {
        QFETCH(QString, hostMessage);
        QFETCH(QString, shown);
        Media m;
        m.host.script["playVideo"].errorMessage = hostMessage;
        m.run(m.media.chooseVideo("/v.mp4"));
        QCOMPARE(m.messages, QStringList{shown});
        QVERIFY(!m.media.videoPath());
        QVERIFY(!m.media.videoPlaying());
    }

    void slideshowSync()
    {
        Media m;
        m.media.setNativeSlideshow(false);
        m.run(m.media.showSlides(threeSlides));
        QCOMPARE(m.slideshowCalls, QList<bool>{true});
        m.run(m.media.showSlides({"d"}));
        QCOMPARE(m.slideshowCalls, QList<bool>{true});
        m.run(m.media.stopSlides());
        QCOMPARE(m.slideshowCalls, (QList<bool>{true, false}));
        m.media.endTransmission();
        m.run(m.media.showSlides(threeSlides));
        QCOMPARE(m.slideshowCalls, (QList<bool>{true, false}));
    }

    void failedSyncIsRetriedLater()
    {
        Media m;
        m.media.setNativeSlideshow(false);
        m.slideshowFails = true;
        m.run(m.media.showSlides(threeSlides));
        QVERIFY(m.messages.isEmpty());
        QCOMPARE(*m.media.nativeSlideshow(), false);
        m.slideshowFails = false;
        m.run(m.media.syncNativeLayout());
        QCOMPARE(*m.media.nativeSlideshow(), true);
    }

    void showingSlidesStopsVideo()
    {
        Media m;
        m.streaming = false;
        m.run(m.media.chooseVideo("/v.mp4"));
        m.run(m.media.showSlides(threeSlides));
        QVERIFY(!m.media.videoPath());
    }

    void tick()
    {
        Media m;
        m.run(m.media.showSlides(threeSlides));
        const int before = m.overlays;
        m.clock.advance(4s);
        m.run(m.media.tick());
        QCOMPARE(m.media.index(), 0);
        QCOMPARE(m.overlays, before);
        m.clock.advance(8s);
        m.run(m.media.tick());
        QCOMPARE(m.media.index(), slideIndex(12s, 3));
        QCOMPARE(m.overlays, before + 1);
    }
};

QTEST_GUILESS_MAIN(TestBroadcastMedia)
#include "tst_broadcast_media.moc"
