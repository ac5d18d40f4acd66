/*
 * Exercises the mixer, the compositor, the picture conversion, the encoders' settings and the
 * camera listing, with made-up sources in place of real devices. The mixer tests follow one
 * pattern: attach sources, set the mix or frame rate where it matters, add a Recorder as output,
 * start, wait for deliveries, stop, then inspect what was recorded. A Recorder is filled by the
 * mixer while the test's thread waits, so its lists are guarded by its mutex. The compositor tests
 * queue changes through perform() and wait for them before render(), then check single pixels. The
 * remaining tests call conversion, encoder and device code directly and compare the results with
 * fixed values or with libswscale.
 */
#include "compositor.h"
#include "encoders.h"
#include "picture_conversion.h"
#include "engine_mixer.h"
#include "identification_audio.h"
#include "system_devices.h"

#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>

extern "C" {
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

using namespace tolvex;

namespace {

// Device and sample source in one object, so a single attachAudio() argument supplies both. Each
// read gives the same level, so a mixed sample can be worked out by hand, whatever the block size
// or the position in the stream.
struct Constant : AudioDevice, SampleSource {
    explicit Constant(float level) : level(level) {}
    QString uniqueId() const override { return "constant"; }
    void read(float *out, int count, int) override { std::fill(out, out + count, level); }
    float level;
};

// Keeps what the mixer delivers, as the spectrum's tap or a stream would.
struct Recorder : MixerOutput {
    // The track decides which pictures arrive: a number asks for that camera track, while nullopt
    // asks for the programme.
    explicit Recorder(std::optional<int> track) : track(track) {}
    std::optional<int> videoTrack() const override { return track; }
    bool takesAudio() const override { return true; }
    void acceptVideo(const VideoFrame &frame) override
    {
        // Deliveries may come while the test is reading the lists, so each append holds the lock.
        std::lock_guard locked(lock);
        pictures.push_back(frame.picture);
    }
    void acceptAudio(const AudioBlock &block) override
    {
        std::lock_guard locked(lock);
        blocks.push_back(block);
    }
    // Returns a copy made under the lock, so the caller can go on using the block while newer ones
    // are appended. It is empty until the first delivery, which lets a test poll it.
    std::optional<AudioBlock> lastBlock()
    {
        std::lock_guard locked(lock);
        return blocks.empty() ? std::nullopt : std::optional(blocks.back());
    }
    std::optional<int> track;
    std::mutex lock;
    std::vector<QImage> pictures;
    std::vector<AudioBlock> blocks;
};

// Runs an engine call to its end; the engine's calls never wait.
template <typename T>
void run(QCoro::Task<T> task)
{
    // waitFor() runs a nested event loop until the task ends, so the steps of a test stay in order
    // without the test itself being a coroutine.
    QCoro::waitFor(std::move(task));
}

AudioMixSettings mix(int rate, int channels, bool muted)
{
    AudioMixSettings settings;
    settings.sampleRate = rate;
    settings.channels = channels;
    // Track 2 is the quiet one, at 0.2, while tracks 0 and 1 keep full volume. Unequal volumes
    // make a wrongly assigned track visible in the sum. Muting is applied to all three alike.
    settings.tracks = {{0, {1.0, muted, true}}, {1, {1.0, muted, true}}, {2, {0.2, muted, true}}};
    return settings;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills the table for the slot of the same name without the suffix, which then runs once per row
// and reads its values with QFETCH.
class EngineMixerTest : public QObject {
    Q_OBJECT
private slots:
    void mixesTracksAtTheirVolumes_data();
    void mixesTracksAtTheirVolumes();
    void playedSoundKeepsTheMixersTime_data();
    void playedSoundKeepsTheMixersTime();
    void deliversTheCameraTrackAndTheProgramme();
    void drawingIsClippedToTheCanvas_data();
    void drawingIsClippedToTheCanvas();
    void stackedPicturesKeepTheirPixels_data();
    void stackedPicturesKeepTheirPixels();
    void conversionMatchesSwscale();
    void encodersRefuseUnusableSettings();
    void lengthPrefixingAndAvcRecord();
    void camerasComeFromTheirStableNames();
};

void EngineMixerTest::mixesTracksAtTheirVolumes_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("muted");
    QTest::addColumn<float>("level");
    // The expected level is the sum over the attached tracks: 0.5 × 1.0 from track 0 plus 0.5 ×
    // 0.2 from track 2 gives 0.6.
    QTest::newRow("repeater") << 44100 << 1 << false << 0.6f;
    QTest::newRow("dvb") << 48000 << 2 << false << 0.6f;
    // With the tracks muted, blocks must still arrive with the right format and hold zeros; a
    // mixer that delivered nothing would fail at the wait for the first block.
    QTest::newRow("muted") << 44100 << 1 << true << 0.0f;
}

void EngineMixerTest::mixesTracksAtTheirVolumes()
{
    QFETCH(int, rate);
    QFETCH(int, channels);
    QFETCH(bool, muted);
    QFETCH(float, level);
    EngineMixer mixer;
    auto tap = std::make_shared<Recorder>(std::nullopt);
    // Track 1 is left without a source, so the mix also has to cope with a configured track that
    // contributes nothing.
    run(mixer.attachAudio(0, std::make_shared<Constant>(0.5f)));
    run(mixer.attachAudio(2, std::make_shared<Constant>(0.5f)));
    run(mixer.setAudioMix(mix(rate, channels, muted)));
    // The frame rate sets the block length: 44100 / 30 gives 1470 samples in mono, and 48000 × 2 /
    // 30 gives 3200 interleaved samples in stereo. The size check below allows one sample per
    // channel either way.
    run(mixer.setFrameRate(30.0));
    run(mixer.addOutput(tap));
    run(mixer.startRunning());
    // Polls with the event loop running; 5 seconds is only the limit for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(tap->lastBlock().has_value(), 5000);
    run(mixer.stopRunning());
    const AudioBlock block = *tap->lastBlock();
    QCOMPARE(block.sampleRate, rate);
    QCOMPARE(block.channels, channels);
    // One frame's worth of samples.
    QVERIFY(std::abs(int(block.samples.size()) - rate * channels / 30) <= channels);
    // The first and the last sample are both checked, so a block filled only in part would show.
    // QCOMPARE on floats allows for rounding, which the sum of products needs.
    QCOMPARE(block.samples.front(), level);
    QCOMPARE(block.samples.back(), level);
}

void EngineMixerTest::playedSoundKeepsTheMixersTime_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("repeater") << 44100;
    QTest::newRow("dvb") << 48000;
}

void EngineMixerTest::playedSoundKeepsTheMixersTime()
{
    QFETCH(int, rate);
    // Half a second of a rising ramp: any sample lost, repeated or moved
    // shows as a break in it.
    constexpr int length = 22050;
    // The ramp begins at 0.001 and not at zero, because the search below tells sound from silence
    // by comparing samples with exactly zero.
    std::vector<float> ramp(length);
    for (int i = 0; i < length; ++i)
        ramp[size_t(i)] = 0.001f + 0.4f * float(i) / length;
    const auto sound = std::make_shared<IdentificationSound>(ramp, identificationFrames(length));
    EngineMixer mixer;
    // No source is attached, so whatever is not silence in the recording must come from
    // playSound().
    auto tap = std::make_shared<Recorder>(std::nullopt);
    run(mixer.setAudioMix(mix(rate, 1, false)));
    run(mixer.setFrameRate(30.0));
    run(mixer.addOutput(tap));
    run(mixer.startRunning());
    // Played on track 1, whose volume is 1.0, so the samples should come through unscaled. The
    // mixer is already running, so the sound begins somewhere inside the recording.
    run(mixer.playSound(1, sound));
    // The thread that handed the sound over is held the whole time.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    // The sound lasts 500 ms and the pause 900 ms, so it must have been played to its end although
    // this thread ran no event loop meanwhile.
    QVERIFY(sound->finished());
    run(mixer.stopRunning());

    std::vector<float> heard;
    {
        // The blocks are joined into one run, so a break at the border between two blocks is found
        // like any other.
        std::lock_guard locked(tap->lock);
        for (const AudioBlock &block : tap->blocks)
            heard.insert(heard.end(), block.samples.begin(), block.samples.end());
    }
    // Cuts the sound out of the silence around it: from the first sample that is not zero up to
    // the next zero. A gap inside the sound would end the cut early and fail the length or content
    // check.
    const auto first = std::find_if(heard.begin(), heard.end(), [](float sample) { return sample != 0.0f; });
    QVERIFY(first != heard.end());
    const auto after = std::find_if(first, heard.end(), [](float sample) { return sample == 0.0f; });
    const std::vector<float> played(first, after);
    // At the sound's own rate nothing is resampled, so the samples have to be identical to the
    // ramp.
    if (rate == 44100) {
        QCOMPARE(played, ramp);
    } else {
        // At 48000 Hz the expected length is 22050 × 48000 / 44100 = 24000 samples, give or take
        // one for where resampling starts and ends. The product stays below the limit of a 32-bit
        // int.
        QVERIFY2(std::abs(int(played.size()) - length * rate / 44100) <= 1, qPrintable(QString::number(played.size())));
        // Rising throughout, but for the last sample, which falls halfway
        // towards the silence after it.
        for (size_t i = 1; i + 1 < played.size(); ++i)
            QVERIFY2(played[i] > played[i - 1], qPrintable(QString::number(i)));
    }
    // Silence must last to the end of the recording; a piece of the sound played again later would
    // show here.
    QVERIFY(std::all_of(after, heard.end(), [](float sample) { return sample == 0.0f; }));
}

void EngineMixerTest::deliversTheCameraTrackAndTheProgramme()
{
    EngineMixer mixer;
    // The camera's size differs from the 1280x720 canvas, so a picture that went through the
    // compositor would be recognised by its size.
    auto camera = std::make_shared<SyntheticCamera>("synthetic", true, QSize(640, 360));
    auto texture = std::make_shared<Recorder>(0);
    auto programme = std::make_shared<Recorder>(std::nullopt);
    run(mixer.attachVideo(0, camera));
    run(mixer.addOutput(texture));
    run(mixer.addOutput(programme));
    run(mixer.startRunning());
    // Takes both mutexes at once through scoped_lock, which avoids a deadlock whatever order
    // another thread locks them in. Waiting for both outputs matters because they need not receive
    // their first picture together.
    const auto bothSeen = [&] {
        std::scoped_lock locked(programme->lock, texture->lock);
        return !programme->pictures.empty() && !texture->pictures.empty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(bothSeen(), 5000);
    run(mixer.stopRunning());
    std::lock_guard locked(programme->lock);
    // Passed through while idle: the camera's own picture.
    QCOMPARE(programme->pictures.front().size(), QSize(640, 360));
    QCOMPARE(texture->pictures.front().size(), QSize(640, 360));
}

void EngineMixerTest::drawingIsClippedToTheCanvas_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<int>("scaling");
    // The one row whose box covers the top left corner, so the one where the camera's red is
    // expected there.
    QTest::newRow("larger than the canvas") << QSize(4000, 3000) << QMargins() << int(Scaling::aspectFill);
    QTest::newRow("pushed off the edge") << QSize(240, 180) << QMargins(0, 0, -200, -150) << int(Scaling::aspectFill);
    // An empty or negative box has nothing to show, so the canvas should stay black at the checked
    // corner.
    QTest::newRow("zero size") << QSize(0, 180) << QMargins() << int(Scaling::aspectFit);
    QTest::newRow("negative size") << QSize(-240, -180) << QMargins() << int(Scaling::stretch);
    QTest::newRow("huge margins") << QSize(240, 180) << QMargins(std::numeric_limits<int>::max() / 4, 0, 0, 0)
                                  << int(Scaling::aspectFit);
}

// The object is anchored at the bottom right, so pixel (0, 0) stays black unless the box is wider
// than the canvas. Beyond that pixel, the test requires that render() survives extreme geometry
// and returns a canvas of the usual size.
void EngineMixerTest::drawingIsClippedToTheCanvas()
{
    QFETCH(QSize, size);
    QFETCH(QMargins, margins);
    QFETCH(int, scaling);
    Compositor screen;
    auto object = std::make_shared<VideoObject>(0);
    object->size = size;
    object->margins = margins;
    object->scaling = Scaling(scaling);
    object->horizontal = HorizontalAlignment::right;
    object->vertical = VerticalAlignment::bottom;
    // The object is added through perform(), and the wait makes sure it is on the screen before
    // render() is called.
    QCoro::waitFor(screen.perform([&](Screen &s) { s.addObject(object); }));
    QImage camera(640, 480, QImage::Format_ARGB32_Premultiplied);
    camera.fill(Qt::red);
    const QImage shown = screen.render({{0, camera}});
    QCOMPARE(shown.size(), QSize(1280, 720));
    QCOMPARE(shown.pixelColor(0, 0), size.width() > 1280 ? QColor(Qt::red) : QColor(Qt::black));
}

// The canvas is drawn in place and covered or transparent parts are skipped;
// none of that may show in the pixels, nor touch a frame still held.
void EngineMixerTest::stackedPicturesKeepTheirPixels_data()
{
    QTest::addColumn<int>("cameraFormat");
    QTest::addColumn<int>("scaling");
    QTest::addColumn<QColor>("outsideBand");  // where the overlay is transparent
    QTest::newRow("opaque camera filling the canvas")
        << int(QImage::Format_RGB32) << int(Scaling::aspectFit) << QColor(Qt::red);
    QTest::newRow("camera with alpha") << int(QImage::Format_ARGB32_Premultiplied) << int(Scaling::aspectFill)
                                       << QColor(Qt::red);
    QTest::newRow("4:3 camera fitted between bars")
        << int(QImage::Format_RGB32) << int(Scaling::aspectFit) << QColor(Qt::green);
}

void EngineMixerTest::stackedPicturesKeepTheirPixels()
{
    QFETCH(int, cameraFormat);
    QFETCH(int, scaling);
    QFETCH(QColor, outsideBand);
    // The expected colour also picks the camera's shape. Green at the left edge means bars are
    // wanted, so the frame is 960x720; fitted into 1280x720 it leaves 320 columns to the
    // background.
    const bool narrow = outsideBand == QColor(Qt::green);
    Compositor screen;
    auto background = std::make_shared<ImageObject>();
    background->picture = QImage(1280, 720, QImage::Format_ARGB32_Premultiplied);
    background->picture.fill(Qt::green);
    auto camera = std::make_shared<VideoObject>(0);
    camera->scaling = Scaling(scaling);
    auto overlay = std::make_shared<ImageObject>();
    overlay->picture = QImage(1280, 720, QImage::Format_ARGB32_Premultiplied);
    overlay->picture.fill(Qt::transparent);
    // An opaque dark blue band fills rows 620 to 719; above it the overlay stays fully
    // transparent, so the camera must show through.
    for (int y = 620; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            overlay->picture.setPixel(x, y, qRgba(0, 0, 128, 255));
    // The order of adding is the order of stacking, from the background up to the overlay.
    QCoro::waitFor(screen.perform([&](Screen &s) {
        s.addObject(background);
        s.addObject(camera);
        s.addObject(overlay);
    }));
    const auto frame = [&](QColor colour) {
        QImage picture(narrow ? QSize(960, 720) : QSize(1280, 720), QImage::Format(cameraFormat));
        picture.fill(colour);
        return picture;
    };
    const QImage first = screen.render({{0, frame(Qt::red)}});
    // Rendered before the first result is examined, so the checks on it would also catch a
    // returned picture that shares its pixels with a canvas being drawn again.
    const QImage second = screen.render({{0, frame(Qt::white)}});
    QCOMPARE(first.pixelColor(0, 300), outsideBand);
    QCOMPARE(first.pixelColor(640, 300), QColor(Qt::red));
    // Rows 619 and 620 lie on either side of the band's upper edge, so an edge shifted by one row
    // fails.
    QCOMPARE(first.pixelColor(640, 619), QColor(Qt::red));
    QCOMPARE(first.pixelColor(640, 620), QColor(0, 0, 128));
    QCOMPARE(second.pixelColor(640, 300), QColor(Qt::white));
    QCOMPARE(second.pixelColor(640, 700), QColor(0, 0, 128));
    // A frame its source still holds is not drawn on.
    const QImage held = frame(Qt::red);
    QCOMPARE(screen.render({{0, held}}).pixelColor(640, 700), QColor(0, 0, 128));
    // QImage copies share their pixels, so drawing straight into the frame passed in would leave
    // the overlay's blue here.
    QCOMPARE(held.pixelColor(640, 700), QColor(Qt::red));
    // A picture that goes away leaves nothing behind.
    QCoro::waitFor(screen.perform([&](Screen &s) { s.removeObject(overlay); }));
    QCOMPARE(screen.render({{0, frame(Qt::white)}}).pixelColor(640, 700), QColor(Qt::white));
}

// Our conversion stands in for libswscale's on every picture: the same
// levels, within a step of rounding, on smooth pictures (on sharp ones the
// chroma filters differ: ours averages each 2x2 block) and on solid colours.
void EngineMixerTest::conversionMatchesSwscale()
{
    const int width = 70;  // not a multiple of any vector width
    const int height = 36;
    QImage picture(width, height, QImage::Format_RGB32);
    // Red rises along x, green along y and blue along the diagonal, each from 0 to 255, so
    // neighbouring pixels differ little and the chroma filters have hardly anything to disagree
    // about.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.setPixel(x, y, qRgb(x * 255 / (width - 1), y * 255 / (height - 1), (x + y) * 255 / (width + height - 2)));
    const int chroma = width / 2;
    // Room for I420: 70 × 36 = 2520 bytes of luma, then two chroma planes of 35 × 18 = 630 bytes
    // each, 3780 in all. The halving is exact because both sides are even.
    std::vector<uint8_t> ours(size_t(width * height + 2 * chroma * (height / 2)));
    std::vector<uint8_t> theirs(ours.size());
    // The three planes lie one after another in one buffer, at offsets 0, 2520 and 3150, so a
    // single loop can compare them later.
    const auto planes = [&](std::vector<uint8_t> &buffer) {
        return std::array<uint8_t *, 3>{buffer.data(), buffer.data() + width * height,
                                        buffer.data() + width * height + chroma * (height / 2)};
    };
    const auto mine = planes(ours);
    bgraToI420(picture.constBits(), int(picture.bytesPerLine()), width, height, mine[0], width, mine[1], chroma,
               mine[2], chroma);
    // Source and target have the same size, so the scaler changes only the pixel format. BGRA
    // names the byte order that Format_RGB32 has in memory on a little-endian machine.
    SwsContext *scaler = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
    QVERIFY(scaler);
    const auto reference = planes(theirs);
    const uint8_t *input[1] = {picture.constBits()};
    const int inputStride[1] = {int(picture.bytesPerLine())};
    const int strides[3] = {width, chroma, chroma};
    sws_scale(scaler, input, inputStride, 0, height, reference.data(), strides);
    sws_freeContext(scaler);
    // The index in the failure message tells the plane: below 2520 is luma, below 3150 the first
    // chroma plane, and the rest the second.
    for (size_t i = 0; i < ours.size(); ++i)
        QVERIFY2(std::abs(int(ours[i]) - int(theirs[i])) <= 1, qPrintable(QString::number(i)));
    // Expected luma and chroma in limited range: white is 235, black 16, and colours without hue
    // have both chroma values at 128.
    const std::array<std::tuple<QRgb, int, int, int>, 4> solids{
        {{qRgb(255, 255, 255), 235, 128, 128}, {qRgb(0, 0, 0), 16, 128, 128}, {qRgb(255, 0, 0), 82, 90, 240},
         {qRgb(0, 0, 255), 41, 240, 110}}};
    for (const auto &[colour, luma, blue, red] : solids) {
        QImage solid(2, 2, QImage::Format_RGB32);
        solid.fill(colour);
        uint8_t y[4];
        uint8_t u = 0;
        uint8_t v = 0;
        bgraToI420(solid.constBits(), int(solid.bytesPerLine()), 2, 2, y, 2, &u, 1, &v, 1);
        // The last of the four luma samples is checked, so the second row and column must have
        // been written.
        QCOMPARE(int(y[3]), luma);
        QCOMPARE(int(u), blue);
        QCOMPARE(int(v), red);
    }
}

void EngineMixerTest::encodersRefuseUnusableSettings()
{
    VideoEncoderSettings video;
    video.size = QSize(1280, 720);
    video.bitrate = 1500000;
    // Comparisons with NaN are false, so a plain test for a rate of zero or less would let this
    // value through.
    video.expectedFrameRate = std::numeric_limits<double>::quiet_NaN();
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, VideoEncoder{video});
    // Made valid again before the size is broken, so that the next refusal can only be due to the
    // size.
    video.expectedFrameRate = 30;
    video.size = QSize(0, 720);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, VideoEncoder{video});
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // the macro's arguments.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, (AudioEncoder{AudioEncoderSettings{64000, 0, true}, 1}));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, (AudioEncoder{AudioEncoderSettings{-1, 44100, true}, 1}));

    video.size = QSize(1280, 720);
    // The same settings with nothing broken must be accepted, and the configuration is there as
    // soon as the encoder is constructed.
    VideoEncoder encoder(video);
    QCOMPARE(encoder.configuration().at(0), char(1));
    QCOMPARE(int(quint8(encoder.configuration().at(1))), 77);  // Main
    QCOMPARE(int(quint8(encoder.configuration().at(3))), 31);  // level 3.1
}

void EngineMixerTest::lengthPrefixingAndAvcRecord()
{
    // Three units of four bytes each, behind start codes of four, three and four bytes, so both
    // forms of start code are covered.
    const QByteArray annexB = QByteArray::fromHex("00000001" "6742c01f" "000001" "68ce3c80" "00000001" "65888400");
    // Each start code, long or short, becomes a four-byte big-endian length, here 00000004, and
    // the units stay unchanged.
    QCOMPARE(lengthPrefixed(annexB).toHex(), QByteArray("000000046742c01f0000000468ce3c800000000465888400"));
    // The record takes up the first two units, each behind a two-byte length, and leaves out the
    // third, which holds picture data.
    QCOMPARE(avcConfiguration(annexB).toHex(), QByteArray("0142c01fffe100046742c01f010004" "68ce3c80"));
    // A stream with picture data alone has no parameter sets to build the record from, so it must
    // throw.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, avcConfiguration(QByteArray::fromHex("0000000165888400")));
}

void EngineMixerTest::camerasComeFromTheirStableNames()
{
    QTemporaryDir byId;
    // The links stand in for a system's directory of stable camera names; their common target is
    // /dev/null, so the listing cannot depend on a real camera.
    for (const char *name : {"usb-Vendor_Integrated_Camera-video-index0", "usb-Acme_Webcam_C1-video-index0",
                             "usb-Acme_Webcam_C1-video-index1"})
        QVERIFY(QFile::link("/dev/null", byId.filePath(name)));
    SystemDevices devices(byId.path());
    const std::vector<std::shared_ptr<CaptureDevice>> cameras = devices.cameras();
    // Three names give two cameras, since index1 of the same webcam is not listed as a camera of
    // its own.
    QCOMPARE(cameras.size(), size_t(2));
    // The Acme link was made after the Vendor one yet comes first, so the order does not follow
    // creation. The link's name serves as the identifier.
    QCOMPARE(cameras[0]->uniqueId(), QString("usb-Acme_Webcam_C1-video-index0"));
    QVERIFY(!cameras[0]->builtIn());
    QVERIFY(cameras[1]->builtIn());
    // The same camera object while it is in use.
    QCOMPARE(devices.cameras()[0], cameras[0]);
    // A directory that does not exist means no default camera, not an error.
    QCOMPARE(SystemDevices(byId.filePath("none")).defaultCamera(), nullptr);
}

// The moc output is included below because the class with Q_OBJECT is declared in this source file
// and not in a header.
QTEST_MAIN(EngineMixerTest)
#include "tst_engine_mixer.moc"
