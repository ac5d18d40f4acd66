// The media controls on the station screen: slides, the camera switch, the
// speaker and its list, the volume preview, the recording time and window
// sharing with its preview.

#include "messages_station.h"
#include "picture_fixtures.h"

#include "station/window_preview.h"

using namespace tolvex;
using namespace tolvex::testing;
using namespace std::chrono_literals;

// Each test builds its own station, so settings, log and clock start afresh and the order of the
// tests does not matter.
class StationMediaTest : public QObject {
    Q_OBJECT
private slots:
    void slides_data();
    void slides();
    void cameraSwitchCyclesAndRollsBack_data();
    void cameraSwitchCyclesAndRollsBack();
    void unknownSpeakerFallsBackToAuto();
    void speakerListWaitsForMoreThanOneDevice_data();
    void speakerListWaitsForMoreThanOneDevice();
    void volumePreview();
    void recordingElapsed_data();
    void recordingElapsed();
    void sharedWindowHasAPreviewUntilStopped();
    void cancelledPickerSharesNothing();
};

// The first two rows sit on either side of the limit of 20. In the failing rows nothing is loaded,
// as one bad picture among three refuses the whole choice.
void StationMediaTest::slides_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("broken");  // "", "undecodable", "empty file"
    QTest::addColumn<int>("loaded");
    QTest::addColumn<QString>("toast");
    QTest::newRow("20 pictures") << 20 << "" << 20 << "";
    QTest::newRow("21 pictures") << 21 << "" << 0 << "Choose at most 20 slideshow images.";
    QTest::newRow("undecodable picture") << 3 << "undecodable" << 0 << "Could not decode slideshow image.";
    QTest::newRow("empty file") << 3 << "empty file" << 0 << "Could not load slideshow images.";
}

void StationMediaTest::slides()
{
    QFETCH(int, count);
    QFETCH(QString, broken);
    QFETCH(int, loaded);
    QFETCH(QString, toast);
    MessagesStation station;
    station.start();
    // Each picture is one pixel wider than the one before, starting at 64, so no two are the same
    // size.
    QList<PickedFile> files;
    for (int i = 0; i < count; ++i)
        files << PickedFile{QStringLiteral("slide%1.jpg").arg(i), jpegPicture(64 + i, 48)};
    if (broken == "undecodable") {
        // The broken picture is the second of three, with good ones around it, so neither a check
        // of the first nor of the last alone would find it.
        files[1].contents = QByteArray("not a picture at all");
    } else if (broken == "empty file") {
        // This one exists on disk with no bytes and is handed over by path, with no contents,
        // unlike the other picks.
        const QString path = station.folder.filePath(QStringLiteral("empty.png"));
        QFile empty(path);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        files[2] = PickedFile{path, std::nullopt};
    }
    station.slides = files;
    test::awaitTask(station.state->pickSlides());
    QCOMPARE(station.state->media->slides().size(), loaded);
    // No message and an empty one compare alike here, so the successful rows need no branch of
    // their own.
    QCOMPARE(station.state->message.value_or(QString()), toast);
    if (loaded) {
        // Each slide is a normalised PNG.
        QVERIFY(station.state->media->slides().first().startsWith("\x89PNG"));
        // The button now stops the slideshow.
        test::awaitTask(station.state->pickSlides());
        QVERIFY(station.state->media->slides().isEmpty());
    }
}

// A camera that is not in the list leads to the first one, the front camera. In the refused row
// the stored camera is front, so back is asked for and the state must end at front again.
void StationMediaTest::cameraSwitchCyclesAndRollsBack_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("front");
    QTest::newRow("back to front") << "back" << false << "front" << true;
    QTest::newRow("front to back") << "front" << false << "back" << false;
    QTest::newRow("unknown device selects the first") << "/dev/video9" << false << "front" << true;
    QTest::newRow("refused switch rolls back") << "front" << true << "front" << true;
}

void StationMediaTest::cameraSwitchCyclesAndRollsBack()
{
    QFETCH(QString, stored);
    QFETCH(bool, refused);
    QFETCH(QString, after);
    QFETCH(bool, front);
    MessagesStation station;
    station.start();
    if (refused)
        station.host.script[QStringLiteral("switchCamera")] = {{}, QStringLiteral("camera busy")};
    station.state->settings.videoDevice = stored;
    // The flag is set to match the stored device, since a rollback is expected to restore both.
    station.state->frontCamera = stored == "front";
    test::awaitTask(station.state->switchCamera());
    QCOMPARE(station.state->settings.videoDevice, after);
    QCOMPARE(station.state->frontCamera, front);
    QVERIFY(!station.state->switchingCamera);
    const auto asked = station.host.last(QStringLiteral("switchCamera"));
    QVERIFY(asked);
    // What was asked for differs from where the state ends when the switch is refused: the host
    // was asked for the back camera, while frontCamera is true again.
    QCOMPARE(asked->arguments.toMap().value(QStringLiteral("frontCamera")).toBool(), refused ? false : front);
    QCOMPARE(station.state->message.value_or(QString()),
             refused ? QStringLiteral("Could not switch to that camera. Check it is connected and not in use by "
                                      "another app.")
                     : QString());
}

void StationMediaTest::unknownSpeakerFallsBackToAuto()
{
    MessagesStation station;
    station.start();
    // Cleared so that the exact comparison of the audio lines below sees this selection alone.
    station.log.clear();
    test::awaitTask(station.state->selectSpeaker(QStringLiteral("USB Headset")));
    QCOMPARE(station.player->device, QStringLiteral("auto"));
    QCOMPARE(station.effects->device, QStringLiteral("auto"));
    QCOMPARE(station.logged(QStringLiteral("audio: ")),
             (QStringList{"audio: speaker USB Headset",
                          "audio: speaker \"USB Headset\" not found; using system default"}));
    // The chosen name is kept although the default device plays, so the choice is not lost while
    // the device is away.
    QCOMPARE(station.state->settings.speakerDevice, QStringLiteral("USB Headset"));

    // The device returns: the next application finds it, by part of its name.
    station.player->devices << QStringLiteral("USB Headset Analog Stereo");
    station.log.clear();
    // Lower case and without the words "Analog Stereo", so the match has to ignore case and accept
    // a part of the name. Both players must then get the full name.
    auto second = launch(station.state->selectSpeaker(QStringLiteral("usb headset")));
    QTRY_VERIFY(second->done);
    QVERIFY2(!second->error, qPrintable(second->errorText()));
    QCOMPARE(station.player->device, QStringLiteral("USB Headset Analog Stereo"));
    QCOMPARE(station.effects->device, QStringLiteral("USB Headset Analog Stereo"));
    QCOMPARE(station.logged(QStringLiteral("audio: ")), QStringList{"audio: speaker usb headset"});
}

void StationMediaTest::speakerListWaitsForMoreThanOneDevice_data()
{
    QTest::addColumn<bool>("reported");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("the player reports its devices") << true << QStringList{"Speakers", "HDMI"};
    QTest::newRow("nothing within 2 s") << false << QStringList{};
}

void StationMediaTest::speakerListWaitsForMoreThanOneDevice()
{
    QFETCH(bool, reported);
    QFETCH(QStringList, names);
    MessagesStation station;
    station.start();
    // With nothing but "auto" the list does not count as reported, so the task has to wait.
    station.player->devices = {QStringLiteral("auto")};
    auto outcome = launch(station.state->speakerNames());
    // The station's clock moves by hand: 1999 ms is one short of the limit, and the 1 ms in the
    // other branch completes the 2 s without real waiting.
    station.clock.advance(1999ms);
    QVERIFY(!outcome->done);
    if (reported) {
        // Four entries, yet two names are expected: "auto" is left out and the second "Speakers"
        // is dropped, with the order kept.
        station.player->devices = {QStringLiteral("auto"), QStringLiteral("Speakers"), QStringLiteral("HDMI"),
                                   QStringLiteral("Speakers")};
        // A list of one is not what is waited for.
        emit station.player->audioOutputsChanged(1);
        QVERIFY(!outcome->done);
        emit station.player->audioOutputsChanged(4);
    } else {
        station.clock.advance(1ms);
    }
    QTRY_VERIFY(outcome->done);
    QVERIFY(!outcome->error);
    // Running out of time gives an empty list and no error.
    QCOMPARE(*outcome->value, names);
}

void StationMediaTest::volumePreview()
{
    MessagesStation station;
    station.start();
    // The preview is scaled by the receive level: 50 percent of 80 gives 40. Once muted, the same
    // preview must leave the player at 0.
    station.state->receiveLevel = 80;
    station.state->previewSpeakerVolume(50);
    QCOMPARE(station.player->volume, 40.0);
    test::awaitTask(station.state->toggleSpeaker());
    QVERIFY(station.state->speakerMuted);
    QVERIFY(station.logged("audio: ").contains("audio: speaker muted"));
    station.state->previewSpeakerVolume(50);
    QCOMPARE(station.player->volume, 0.0);
}

// Minutes run on past an hour: 4502 s is 75 times 60 plus 2, shown as 75:02. A clock set back
// makes the difference negative, which is shown as zero.
void StationMediaTest::recordingElapsed_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("7 s") << qint64(7) << "0:07";
    QTest::newRow("59 s") << qint64(59) << "0:59";
    QTest::newRow("60 s") << qint64(60) << "1:00";
    QTest::newRow("4502 s") << qint64(4502) << "75:02";
    QTest::newRow("clock set back") << qint64(-90) << "0:00";
}

void StationMediaTest::recordingElapsed()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    const QDateTime start(QDate(2026, 12, 17), QTime(13, 0));
    QCOMPARE(StationScreenState::recordingElapsedText(start, start.addSecs(seconds)), text);
}

void StationMediaTest::sharedWindowHasAPreviewUntilStopped()
{
    MessagesStation station;
    station.start();
    const CaptureWindow window{0x2a00007, QStringLiteral("Log book: QSO <list>"), QStringLiteral("xterm")};
    station.windowChoice = WindowChoice{window};
    test::awaitTask(station.state->shareWindow());
    QCOMPARE(station.state->media->videoPath(), window.path());
    QVERIFY(station.state->sharingWindow());
    // The window number is written in decimal, so 0x2a00007 appears in the log as 44040199.
    QVERIFY(station.logged("share: ").contains(
        QStringLiteral("share: window chosen hwnd=%1 app=xterm minimized=false on_air=idle").arg(window.id)));
    QVERIFY(station.state->windowPreview);
    QCOMPARE(station.state->windowPreview->window().id, window.id);

    // The same window again keeps the running preview.
    const std::shared_ptr<WindowPreview> first = station.state->windowPreview;
    station.state->media->changed();
    QCOMPARE(station.state->windowPreview, first);

    // While a window is shared, the same call ends the sharing instead of opening the picker,
    // although the fixture still has a choice ready.
    test::awaitTask(station.state->shareWindow());
    QVERIFY(!station.state->sharingWindow());
    QVERIFY(station.logged("share: ").contains("share: stop sharing requested"));
    QVERIFY(!station.state->windowPreview);
    QVERIFY(first->stopped());
}

void StationMediaTest::cancelledPickerSharesNothing()
{
    MessagesStation station;
    station.start();
    // An empty choice stands for a picker closed without a selection. The exact list below shows
    // that nothing else is logged under "share: ".
    station.windowChoice.reset();
    test::awaitTask(station.state->shareWindow());
    QVERIFY(!station.state->media->videoPath());
    QCOMPARE(station.logged("share: "), (QStringList{"share: window picker opened", "share: window picker cancelled"}));
}

QTEST_MAIN(StationMediaTest)
#include "tst_station_media.moc"
