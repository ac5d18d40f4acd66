// The clip player on files that ffmpeg makes for each test, paced on
// virtual time: every sleep moves the clock at once.

#include "clip_player.h"
#include "native_error.h"
#include "recording_media.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Time that moves only by the player's own sleeps. Past `limit` every sleep
// reports a stop, as a cancelled task would.
class VirtualPacer : public ClipPacer {
public:
    // Shares a lock with sleep(), so a reading never falls in the middle of an advance. The tests
    // touch `time` and `limit` directly, without the lock, but only before or after a run.
    double now() override
    {
        std::lock_guard locked(lock);
        return time;
    }
    // Returns without waiting and ignores the stop token; a stop comes only from `limit`. The
    // clock advances even on the sleep that reports the stop, and landing exactly on `limit`
    // already counts as one.
    bool sleep(double seconds, std::stop_token) override
    {
        std::lock_guard locked(lock);
        sleeps.push_back(seconds);
        time += seconds;
        return time < limit;
    }
    std::mutex lock;
    double time = 1000;
    double limit = 1e9;
    std::vector<double> sleeps;
};

// Notes the virtual time of every picture and buffer it is handed.
class TimedMixer : public RecordingMixer {
public:
    TimedMixer(MediaScript &script, VirtualPacer &pacer) : RecordingMixer(script), pacer(pacer) {}
    // The time is read before the picture is passed on, so it is the moment of the handover.
    void appendVideo(int track, QImage picture) override
    {
        videoTimes.push_back(pacer.now());
        RecordingMixer::appendVideo(track, std::move(picture));
    }
    VirtualPacer &pacer;
    std::vector<double> videoTimes;
};

// Member order matters: `journal` must exist before `script`, and `script` and `pacer` before
// `mixer`, whose constructor takes references to both.
struct Rig {
    Rig() : script{journal, {}, {}}, mixer(std::make_shared<TimedMixer>(script, *pacer)) {}

    // Makes `name` in the test's folder with ffmpeg's arguments `arguments`.
    QString make(const QString &name, const QStringList &arguments)
    {
        const QString path = folder.filePath(name);
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", QStringList{"-v", "error", "-y"} + arguments + QStringList{path});
        // A timeout, a failed start or an error exit only warns. The path is returned all the
        // same, so a missing file shows up in the calling test's own checks.
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            qWarning() << ffmpeg.readAllStandardError();
        return path;
    }

    // Players from one rig share its mixer, clock and pacer, so a second clip continues the first
    // one's sample time and its buffers join the same record.
    ClipPlayer player(const QString &path, bool loop = false)
    {
        return ClipPlayer(path, mixer, clock, loop, pacer);
    }

    // Sums over every run made with this rig. For mono sound at 44100 Hz, dividing by 44100 gives
    // seconds.
    qint64 audioSamples()
    {
        qint64 total = 0;
        for (const RecordingMixer::PushedAudio &buffer : mixer->audioPushed())
            total += qint64(buffer.samples.size());
        return total;
    }

    QTemporaryDir folder;
    QStringList journal;
    MediaScript script;
    std::shared_ptr<VirtualPacer> pacer = std::make_shared<VirtualPacer>();
    std::shared_ptr<TimedMixer> mixer;
    std::shared_ptr<ClipSampleClock> clock = std::make_shared<ClipSampleClock>();
};

// These sources have no end of their own, so each use needs a `-t`. Inputs go first when lists are
// joined, because ffmpeg applies options to the next file named.
const QStringList testPicture{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30"};
// The sine source is mono; `-ac 2` makes the file stereo, so the player has both channels to mix
// down and a rate to convert.
const QStringList tone48kStereo{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-ac", "2"};
const QStringList h264{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

}  // namespace

// Each test builds its own Rig, so no clock, folder or recording carries over between tests. An
// ffmpeg with libx264 must be on the path.
class ClipPlayerTest : public QObject {
    Q_OBJECT
private slots:
    void aLateFirstFramePlaysAtOnce();
    void aTurnedFileArrivesUpright();
    void soundArrivesAsMono44100();
    void loopsCarryTheSampleTimeOn();
    void soundPlaysOutBeforeTheEnd();
    void aVideoTrackWithoutFramesFailsAfterItsSound();
    void filesThatAreNoVideoAreRefused_data();
    void filesThatAreNoVideoAreRefused();
};

void ClipPlayerTest::aLateFirstFramePlaysAtOnce()
{
    Rig rig;
    // Half a second at 30 frames a second gives 15 frames, and the offset stamps the first at 5 s
    // instead of 0.
    const QString path = rig.make("late.mkv", testPicture + QStringList{"-t", "0.5", "-output_ts_offset", "5"} + h264);
    ClipPlayer player = rig.player(path);
    const double start = rig.pacer->time;
    player.run(std::stop_token());
    QVERIFY(!rig.mixer->videoTimes.empty());
    // Exact equality holds because nothing may sleep before the first picture. Waiting for its
    // stamp would put it at about 1005 instead of 1000.
    QCOMPARE(rig.mixer->videoTimes.front(), start);
    QCOMPARE(rig.mixer->videoPushed().size(), size_t(15));
    // Paced by the frames' own times: the last is due 14 frames after the first.
    QVERIFY(std::abs(rig.mixer->videoTimes.back() - start - 14.0 / 30) < 0.01);
}

void ClipPlayerTest::aTurnedFileArrivesUpright()
{
    Rig rig;
    const QString upright = rig.make("upright.mp4", QStringList{"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30",
                                                                "-t", "0.1"}
                                                        + h264);
    // The muxer writes the turn as the track's display matrix when copying.
    const QString path = rig.make("turned.mp4", {"-i", upright, "-c", "copy", "-metadata:s:v:0", "rotate=90"});
    // FFmpeg's own upright picture of the first frame is the reference.
    const QImage reference(rig.make("reference.png", {"-i", path, "-frames:v", "1"}));
    // Checks the test file itself: ffmpeg turns pictures by the display matrix when decoding, so a
    // swapped size proves that the turn was written.
    QCOMPARE(reference.size(), QSize(1080, 1920));
    ClipPlayer player = rig.player(path);
    player.run(std::stop_token());
    const auto frames = rig.mixer->videoPushed();
    QVERIFY(!frames.empty());
    for (const auto &[track, picture] : frames) {
        QCOMPARE(track, 1);
        QCOMPARE(picture.size(), QSize(1080, 1920));
    }
    const QImage first = frames.front().second;
    // A picture turned the wrong way round has the right size too, so points near the corners and
    // at the centre are compared. The margin of 24 allows for differences in colour conversion.
    for (const QPoint probe : {QPoint(100, 100), QPoint(980, 100), QPoint(100, 1820), QPoint(980, 1820), QPoint(540, 960)}) {
        const QColor ours = first.pixelColor(probe);
        const QColor theirs = reference.pixelColor(probe);
        QVERIFY2(std::abs(ours.red() - theirs.red()) < 24 && std::abs(ours.green() - theirs.green()) < 24
                     && std::abs(ours.blue() - theirs.blue()) < 24,
                 qPrintable(QString("at %1,%2: %3 against %4").arg(probe.x()).arg(probe.y()).arg(ours.name(), theirs.name())));
    }
}

void ClipPlayerTest::soundArrivesAsMono44100()
{
    Rig rig;
    const QString path = rig.make("tone.mkv", testPicture + tone48kStereo + QStringList{"-t", "1"} + h264);
    rig.player(path).run(std::stop_token());
    const auto buffers = rig.mixer->audioPushed();
    QVERIFY(!buffers.empty());
    for (const RecordingMixer::PushedAudio &buffer : buffers) {
        QCOMPARE(buffer.track, 2);
        QCOMPARE(buffer.sampleRate, 44100);
        QVERIFY(!buffer.samples.empty());
    }
    // Left at 48000 Hz the count would be off by 3900, and unmixed stereo would double it; both
    // exceed the margin.
    QVERIFY(std::abs(rig.audioSamples() - 44100) < 1200);
}

void ClipPlayerTest::loopsCarryTheSampleTimeOn()
{
    Rig rig;
    const QString path = rig.make("loop.mkv", testPicture + tone48kStereo + QStringList{"-t", "0.5"} + h264);
    // Passes of half a second end near 0.5 and 1.0, so the stop at 1.3 falls inside the third.
    rig.pacer->limit = rig.pacer->time + 1.3;
    ClipPlayer looping = rig.player(path, true);
    QVERIFY_THROWS_EXCEPTION(ClipCancelled, looping.run(std::stop_token()));
    const qint64 afterLoops = *rig.clock->next;
    QVERIFY(rig.audioSamples() > 44100);  // more than two passes of half a second

    // A later clip carries on from there, however much time has passed.
    rig.pacer->time += 100;
    // The clock is already past the old limit, so without this the next clip's first sleep would
    // report a stop.
    rig.pacer->limit = 1e9;
    rig.player(path).run(std::stop_token());
    const auto buffers = rig.mixer->audioPushed();
    // Starts from whatever time the first buffer carries, then demands that each buffer begin
    // where the last ended, across loop seams and the change of clip alike.
    qint64 expected = buffers.front().sampleTime;
    for (const RecordingMixer::PushedAudio &buffer : buffers) {
        QCOMPARE(buffer.sampleTime, expected);
        expected += qint64(buffer.samples.size());
    }
    QCOMPARE(*rig.clock->next, expected);
    QVERIFY(expected > afterLoops);
}

void ClipPlayerTest::soundPlaysOutBeforeTheEnd()
{
    Rig rig;
    const QString path = rig.make("outro.mkv", testPicture + tone48kStereo + QStringList{"-t", "1"} + h264);
    const double start = rig.pacer->time;
    rig.player(path).run(std::stop_token());
    const double played = double(rig.audioSamples()) / 44100;
    // The pass ends when its last sound has played, not when it was handed over.
    QVERIFY2(std::abs(rig.pacer->time - start - played) < 1e-6,
             qPrintable(QString("ended at %1 s with %2 s of sound").arg(rig.pacer->time - start).arg(played)));
}

void ClipPlayerTest::aVideoTrackWithoutFramesFailsAfterItsSound()
{
    Rig rig;
    const QString path = rig.make("empty.mkv", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=0", "-f",
                                                "lavfi", "-i", "sine=duration=0.5:sample_rate=48000", "-c:v", "libx264"});
    // Built outside the try block, because this file must open; the error is expected from run().
    ClipPlayer player = rig.player(path);
    try {
        player.run(std::stop_token());
        QFAIL("played a file without pictures");
    } catch (const NativeError &error) {
        QCOMPARE(error.which(), NativeError::unreadableMedia);
    }
    QVERIFY(rig.mixer->videoPushed().empty());
    // Half a second is 22050 samples, so nearly all the sound must have been handed over before
    // the failure.
    QVERIFY(rig.audioSamples() > 20000);
}

void ClipPlayerTest::filesThatAreNoVideoAreRefused_data()
{
    // Rows without arguments bypass ffmpeg: the text file is written by the test, and the missing
    // one is never created.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("text") << "notes.txt" << QStringList();
    QTest::newRow("sound only") << "tone.m4a" << QStringList{"-f", "lavfi", "-i", "sine", "-t", "0.5"};
    QTest::newRow("missing") << "missing.mp4" << QStringList();
}

void ClipPlayerTest::filesThatAreNoVideoAreRefused()
{
    QFETCH(QString, name);
    QFETCH(QStringList, arguments);
    Rig rig;
    QString path = rig.folder.filePath(name);
    if (name == "notes.txt") {
        QFile text(path);
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("CQ CQ de TOLVEX\n");
    } else if (!arguments.isEmpty()) {
        path = rig.make(name, arguments);
    }
    try {
        // The player is never run, so the refusal has to come from its construction.
        rig.player(path);
        QFAIL("opened a file that is no video");
    } catch (const NativeError &error) {
        QCOMPARE(error.which(), NativeError::unreadableMedia);
    }
}

// The guiless main needs no display; QImage works without a GUI application.
QTEST_GUILESS_MAIN(ClipPlayerTest)
#include "tst_clip_player.moc"
