/*
 * A CameraFeed runs against a ScriptedHost on the same Messenger: the script sets how each host
 * method answers, and the host records the calls it gets. Geometry reaches the feed through
 * preview events, while the texture id comes with the answer to previewStart, so several tests
 * check how the two are matched. Host errors may end as an error text, as a plain false or as a
 * failed task, depending on the call. The remaining tests cover the zoom range, the device list
 * and the choice of a saved speaker by name.
 */
#include "foundation/errors.h"
#include "scripted_host.h"
#include "task_outcome.h"
#include "transmit/camera_feed.h"
#include "transmit/host_publisher.h"

#include <QTest>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// The messenger is declared first because host and feed are built with it; it is also destroyed
// last, after both of them.
struct Preview {
    Messenger messenger;
    ScriptedHost host{messenger, publisherMethodChannelName, {publisherPreviewChannelName}};
    CameraFeed feed{&messenger};

    // settle runs after the send, so a caller can check the feed right away.
    void event(const QVariant &value)
    {
        host.send(publisherPreviewChannelName, value);
        ScriptedHost::settle();
    }
};

const QString dimensions = QStringLiteral("Camera preview dimensions are unavailable. Restart the camera.");

}  // namespace

class TestCameraFeed : public QObject {
    Q_OBJECT

private slots:
    void geometry_data()
    {
        QTest::addColumn<QVariant>("event");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("composited");
        // A missing composited means false and 1 means true, while 2 is refused and not read as
        // true. Sides must be above 0, and a width of 8.0 is refused for its type although it is a
        // whole number.
        QTest::newRow("plain") << QVariant(QVariantMap{{"textureId", 3}, {"width", 1280}, {"height", 720}}) << true << false;
        QTest::newRow("composited") << QVariant(QVariantMap{{"textureId", 3}, {"width", 8}, {"height", 8}, {"composited", 1}}) << true << true;
        QTest::newRow("composited 2") << QVariant(QVariantMap{{"textureId", 3}, {"width", 8}, {"height", 8}, {"composited", 2}}) << false << false;
        QTest::newRow("width 0") << QVariant(QVariantMap{{"textureId", 3}, {"width", 0}, {"height", 8}}) << false << false;
        QTest::newRow("negative texture") << QVariant(QVariantMap{{"textureId", -1}, {"width", 8}, {"height", 8}}) << false << false;
        QTest::newRow("width as double") << QVariant(QVariantMap{{"textureId", 3}, {"width", 8.0}, {"height", 8}}) << false << false;
        QTest::newRow("not a map") << QVariant(3) << false << false;
    }
    void geometry()
    {
        QFETCH(QVariant, event);
        QFETCH(bool, valid);
        QFETCH(bool, composited);
        // A bad event is tried twice: parsed directly, where it throws, and sent to a feed, which
        // must keep no geometry and set its error text. The return is needed because the line
        // after this block parses the event again.
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(FormatError, CameraPreviewGeometry::fromEvent(event));
            Preview preview;
            // No texture is scripted, so this start ends in the StateError that noTexture checks.
            // The outcome is ignored, as the feed handles events all the same.
            finish(preview.feed.start());
            preview.event(event);
            QVERIFY(!preview.feed.geometry());
            QCOMPARE(*preview.feed.error(), dimensions);
            return;
        }
        QCOMPARE(CameraPreviewGeometry::fromEvent(event).composited, composited);
    }

    // While no texture is known, an event for texture 3 is accepted. The answer then names texture
    // 4; from there on an event for 3 is ignored, and one for 4 replaces the size.
    void geometryFollowsTexture()
    {
        Preview preview;
        // The held answer leaves the start pending, so an event can arrive before the feed knows
        // its texture. For that reason the task is launched and not finished here.
        preview.host.script["previewStart"].hold = true;
        auto started = launch(preview.feed.start(false));
        ScriptedHost::settle();
        QCOMPARE(preview.host.last("previewStart")->arguments, QVariant(QVariantMap{{"frontCamera", false}}));
        const QVariantMap event{{"textureId", 3}, {"width", 1280}, {"height", 720}};
        preview.event(event);
        QCOMPARE(preview.feed.geometry()->size, QSizeF(1280, 720));
        QVERIFY(preview.host.answerHeld("previewStart", 4));
        QTRY_VERIFY(started->done);
        QCOMPARE(*preview.feed.textureId(), 4);
        preview.event(QVariantMap{{"textureId", 3}, {"width", 640}, {"height", 480}});
        QCOMPARE(preview.feed.geometry()->size, QSizeF(1280, 720));
        preview.event(QVariantMap{{"textureId", 4}, {"width", 640}, {"height", 480}});
        QCOMPARE(preview.feed.geometry()->size, QSizeF(640, 480));

        finish(preview.feed.stop());
        // The full list of methods shows that events and the stop caused no further host calls.
        QCOMPARE(preview.host.methods(), (QStringList{"previewStart", "previewStop"}));
        QVERIFY(!preview.feed.textureId());
        QVERIFY(!preview.feed.geometry());
    }

    // A refusal by the host does not fail the start task. The task ends normally and the reason is
    // found in feed.error().
    void previewRefused()
    {
        Preview preview;
        preview.host.script["previewStart"].errorMessage = QStringLiteral("busy");
        auto started = finish(preview.feed.start());
        QVERIFY(!started->error);
        QVERIFY(preview.feed.error()->startsWith(QStringLiteral("Camera permission or capture unavailable.")));
        QVERIFY(!finish(preview.feed.switchDevice(true))->value.value());
    }

    // The host answers previewStart without a value. Unlike a refusal, this makes the task itself
    // fail.
    void noTexture()
    {
        Preview preview;
        auto started = finish(preview.feed.start());
        QCOMPARE(started->failure<StateError>()->message(), QStringLiteral("Native preview unavailable."));
    }

    void zoom_data()
    {
        QTest::addColumn<double>("asked");
        QTest::addColumn<double>("sent");
        QTest::newRow("above") << 12.0 << 8.0;
        QTest::newRow("below") << 0.5 << 1.0;
        QTest::newRow("inside") << 2.5 << 2.5;
    }
    void zoom()
    {
        QFETCH(double, asked);
        QFETCH(double, sent);
        Preview preview;
        // The factor is limited to 1.0 to 8.0 before it is sent. No preview is started first, so
        // the call does not depend on one.
        finish(preview.feed.setZoom(asked));
        QCOMPARE(preview.host.last("zoom")->arguments, QVariant(QVariantMap{{"factor", sent}}));
    }

    void switchDevice()
    {
        Preview preview;
        preview.host.script["previewStart"].value = 1;
        // Without a running preview, switchDevice starts one and the host sees previewStart alone.
        // Once it runs, the next call goes out as switchCamera.
        QVERIFY(finish(preview.feed.switchDevice(false))->value.value());
        QCOMPARE(preview.host.methods(), QStringList{"previewStart"});
        QVERIFY(finish(preview.feed.switchDevice(true))->value.value());
        QCOMPARE(preview.host.last("switchCamera")->arguments, QVariant(QVariantMap{{"frontCamera", true}}));
        preview.host.script["switchCamera"].errorMessage = QStringLiteral("no camera");
        // value.value() would throw if the task had failed, so the host's error comes back as a
        // plain false.
        QVERIFY(!finish(preview.feed.switchDevice(false))->value.value());
    }

    // Neither function takes a channel or a feed; fixed answers are expected, whatever cameras the
    // test machine has.
    void devices()
    {
        const auto list = finish(cameraDevices())->value.value();
        QCOMPARE(list, (QList<CaptureDevice>{{"front", "Built-in camera"}, {"back", "External camera"}}));
        QCOMPARE(ffmpegExecutable(), QStringLiteral("/usr/bin/ffmpeg"));
    }

    void speaker_data()
    {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QString>("match");
        // The saved name is trimmed and compared without regard to case, and it may be a part of
        // the device name.
        QTest::newRow("contained in the second") << " usb " << QStringList{"Built-in", "Front USB Audio"} << "Front USB Audio";
        // A blank name must match nothing. Without that rule it would be contained in every device
        // name and pick the first.
        QTest::newRow("empty") << "  " << QStringList{"Built-in"} << "";
        // HDMI 2 merely contains the saved name, so the later full match wins. It is returned as
        // listed, with its spaces.
        QTest::newRow("exact later wins") << "hdmi" << QStringList{"HDMI 2", " HDMI "} << " HDMI ";
        QTest::newRow("none") << "speaker" << QStringList{"Headset", ""} << "";
    }
    void speaker()
    {
        QFETCH(QString, saved);
        QFETCH(QStringList, devices);
        QFETCH(QString, match);
        // An empty expected match stands for no result, which value_or turns into an empty string.
        QCOMPARE(matchSpeaker(saved, devices).value_or(QString()), match);
    }
};

QTEST_GUILESS_MAIN(TestCameraFeed)
#include "tst_camera_feed.moc"
