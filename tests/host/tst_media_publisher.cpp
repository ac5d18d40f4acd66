/*
 * Exercises the publisher from outside: a test sends method calls over a channel, the publisher
 * passes them to a media engine built on recording fakes, and the test compares what came back. A
 * Rig owns one such setup, and tests that use one build their own, so no state passes between
 * them. Time is virtual and moves when the rig advances its clock, which is why waits go through
 * call, awaitReply or settle. Checks combine three views: the journal for order, the publisher
 * state for what is still held, and rendered pixels or mixer settings for the effect.
 */
#include "camera_texture.h"
#include "identification_audio.h"
#include "media_publisher_engine.h"
#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "publisher_channels.h"
#include "recording_media.h"

#include "latency_stamp_code.h"

#include "app_view.h"
#include "event_channel.h"
#include "method_channel.h"
#include "texture_registry.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Flattens a reply into the text the tests compare. A reply without a value gives "answer", while
// one that carries the boolean false gives "answer:false", so the two stay distinguishable.
QString describe(const MethodReply &reply)
{
    switch (reply.kind) {
    case MethodReply::Kind::Success:
        return reply.value.isValid() ? "answer:" + reply.value.toString() : "answer";
    case MethodReply::Kind::Error:
        return "error:" + reply.message;
    case MethodReply::Kind::NotImplemented:
        return "notImplemented";
    }
    // No case falls through to here; it covers a kind outside the three enumerators, since the
    // switch has no default.
    return {};
}

// Builds the same "error:" text as describe, so an expected error can be compared directly with
// what call returns.
QString errorOf(NativeError::Case which)
{
    return "error:" + NativeError::messageOf(which);
}

// Encodes a one-colour picture in memory. The alpha channel of ARGB32 survives PNG, so
// Qt::transparent really yields a see-through overlay.
QByteArray png(QSize size, QColor colour)
{
    QImage picture(size, QImage::Format_ARGB32);
    picture.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

// Makes a raw picture for use as a camera frame, in contrast to png, which yields encoded bytes
// for a channel argument.
QImage solid(QSize size, QColor colour)
{
    QImage picture(size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(colour);
    return picture;
}

// Starts from a complete set that the publisher accepts, so a test names just what it varies. A
// valid value replaces or adds its key and an invalid QVariant removes it: {"overlay", QVariant()}
// gives a map without any overlay entry.
QVariantMap startArguments(std::initializer_list<std::pair<const QString, QVariant>> changes = {})
{
    QVariantMap arguments{{"endpoint", QString("rtmp://127.0.0.1/live/key")},
                          {"width", 1280},
                          {"height", 720},
                          {"bitrate", 1500000},
                          {"frameRate", 29.97},
                          {"audioSampleRate", 44100},
                          {"camera", true},
                          {"frontCamera", true},
                          {"slideshow", false},
                          {"overlay", png({1280, 720}, Qt::transparent)}};
    for (const auto &[key, value] : changes) {
        // A null pointer wrapped in a QVariant still counts as valid, so it is inserted as a null
        // value rather than dropping the key.
        if (value.isValid())
            arguments.insert(key, value);
        else
            arguments.remove(key);
    }
    return arguments;
}

// The operator's audio output, noting what it was asked to play.
struct FakeLocalAudio : LocalAudioOutput {
    struct Player : AudioPlayer {
        void stop() override { stopped = true; }
        bool stopped = false;
    };
    std::shared_ptr<AudioPlayer> play(const QByteArray &wav, double volume) override
    {
        // The request is noted before the outcome is decided, so a refused playback also shows up
        // in the lists.
        played << wav;
        volumes << volume;
        if (!starts)
            return nullptr;
        return std::make_shared<Player>();
    }
    QList<QByteArray> played;
    QList<double> volumes;
    bool starts = true;
};

// A stamp that ends flush with the right edge of a 1280 wide picture: 1076 + 204 = 1280. The 19
// entries are cell boundaries relative to x, so they enclose 18 cells, with a 10 pixel strip left
// over at either end.
QVariantMap appStamp()
{
    return {{"x", 1076},
            {"y", 89},
            {"width", 204},
            {"height", 17},
            {"cellWidth", 10},
            {"cells", QVariantList{10, 20, 30, 41, 51, 61, 71, 82, 92, 102, 112, 122, 133, 143, 153, 163, 174, 184, 194}}};
}

// The numbers agree with each other: 32 bars of 6 + 2 pixels make the width of 256. A test that
// breaks one value gets a map that is unusable for that single reason.
QVariantMap appSpectrum()
{
    return {{"bars", 32},          {"barWidth", 6},       {"barGap", 2},           {"width", 256},
            {"height", 100},       {"segmented", true},   {"segmentHeight", 3},    {"segmentGap", 1},
            {"segments", 20},      {"mirror", false},     {"logScale", true},      {"color", qint64(0xFF00FF00)},
            {"minHz", 50.0},       {"maxHz", 16000.0},    {"sensitivityDb", 0.0},  {"smoothing", 0.8},
            {"dynamicRangeDb", 60.0}, {"x", 20},          {"y", 600},              {"fps", 30}};
}

// Packs samples as raw native floats of four bytes, repeating the whole list. For example
// floats({0.25f}, 1025) gives 4100 bytes.
QByteArray floats(std::initializer_list<float> samples, int repeat = 1)
{
    QByteArray bytes;
    for (int i = 0; i < repeat; ++i)
        bytes.append(reinterpret_cast<const char *>(samples.begin()), qsizetype(samples.size() * 4));
    return bytes;
}

// A publisher with the media engine over the recording library, wired to
// its channels as the main window wires it. Library calls, state events and
// answers all land in one journal, in the order they happened.
struct Rig {
    Rig()
        : script{journal, {}, {}},
          mixer(std::make_shared<RecordingMixer>(script)),
          sessions(std::make_shared<RecordingSessions>(script)),
          devices(std::make_shared<FakeDevices>())
    {
        // One device of each sort, the first marked as built-in by the flag, so both values of
        // frontCamera find a match.
        devices->list = {std::make_shared<FakeDevice>("built-in", true), std::make_shared<FakeDevice>("usb", false)};
        devices->fallback = devices->list.front();
        publisher = std::make_unique<NativePublisher>(
            &registry, &preview,
            [this](NativePublisher &owner) {
                // The wall clock goes in as a function that reads wallMs at the time it is called,
                // so a test can change the value later and the engine sees it. The virtual clock
                // is separate and does not move wallMs.
                auto made = std::make_unique<MediaPublisherEngine>(
                    owner, MediaLibrary{mixer, sessions, devices, localAudio, {}, [this] { return wallMs; }}, clock,
                    clock);
                // Keeps a plain pointer for tests that call the engine directly; ownership leaves
                // with the return value.
                engine = made.get();
                return made;
            },
            CapturePermission(emptyDevices.path()));
        PluginRegistrar registrar(publisherPluginKey, &messenger, &registry);
        openPublisherChannels(registrar, publisher.get(), &preview);
        stateEvents = EventChannel(&messenger, publisherStateChannel).listen([this](const QVariant &event) {
            journal << "state:" + event.toString();
        });
        // Lets the event loop run until the publisher holds its event sink. Without the wait, a
        // test could start a transmission before the listener is connected and miss the first
        // state event.
        QTRY_VERIFY(publisher->state().events.has_value());
    }

    // Sends a call without waiting, for tests that need two calls in flight. Replies are stored in
    // the order they arrive, which need not be the order of the calls.
    void invoke(const QString &method, const QVariant &arguments = {})
    {
        MethodChannel(&messenger, publisherMethodChannel).invokeMethod(method, arguments, [this, method](const MethodReply &reply) {
            replies << reply;
            journal << method + " " + describe(reply);
        });
    }

    // Answers the call's reply, letting virtual time run while it waits.
    QString call(const QString &method, const QVariant &arguments = {})
    {
        // The count is taken before the call goes out, because it is the index at which this
        // call's reply will land, even if the reply comes at once.
        const int before = replies.size();
        invoke(method, arguments);
        return awaitReply(before);
    }

    // Waits for the reply with index `before`, for at most 500 rounds of 10 ms, which is 5 seconds
    // of virtual time. A call that hangs ends as the text "no answer" and fails the comparison
    // instead of blocking the run.
    QString awaitReply(int before)
    {
        for (int round = 0; round < 500 && replies.size() <= before; ++round) {
            // Events run on both sides of the clock step: first so that pending work can set its
            // timers, then so that whatever the step woke up can finish.
            QCoreApplication::processEvents();
            clock.advance(std::chrono::milliseconds(10));
            QCoreApplication::processEvents();
        }
        return replies.size() > before ? describe(replies[before]) : "no answer";
    }

    // Runs 20 rounds of 10 ms, 200 ms of virtual time, without expecting a reply. Tests use it to
    // let late events appear before they assert that none did.
    void settle()
    {
        for (int round = 0; round < 20; ++round) {
            QCoreApplication::processEvents();
            clock.advance(std::chrono::milliseconds(10));
        }
        QCoreApplication::processEvents();
    }

    // The journal's entries from `from` on that `keep` lets through.
    QStringList since(int from, const QStringList &keep) const
    {
        QStringList picked;
        for (const QString &entry : journal.mid(from))
            for (const QString &prefix : keep)
                if (entry.startsWith(prefix)) {
                    // Matching is by prefix from the start of the entry, so "audioMix" does not
                    // pick up "setAudioMix 44100/1"; tests that want both list both.
                    picked << entry;
                    // One match is enough; going on would add an entry twice when two prefixes fit
                    // it.
                    break;
                }
        return picked;
    }

    PublisherState &state() { return publisher->state(); }
    // Refers to the session made last, so it may be used only after a start has got as far as
    // making one. After a second start it names the new session.
    RecordingSession &session() { return *sessions->last; }
    // Renders the current screen with the given picture as the frame of track 0. A null picture
    // serves when the camera is off.
    QImage programme(const QImage &camera) { return mixer->compositor.render({{0, camera}}); }

    // Gives CapturePermission an empty directory of the test's own to work with; it is deleted
    // together with the rig.
    QTemporaryDir emptyDevices;
    // The order of these members matters. The journal comes before the script that is built on it,
    // and the script before the mixer and sessions that take it, because members are initialised
    // in the order of declaration.
    QStringList journal;
    MediaScript script;
    std::shared_ptr<RecordingMixer> mixer;
    std::shared_ptr<RecordingSessions> sessions;
    std::shared_ptr<FakeDevices> devices;
    std::shared_ptr<FakeLocalAudio> localAudio = std::make_shared<FakeLocalAudio>();
    VirtualClock clock;
    qint64 wallMs = 0;  // the wall clock the latency stamp reads
    Messenger messenger;
    QList<MethodReply> replies;
    TextureRegistry registry;
    PreviewEvents preview;
    MediaPublisherEngine *engine = nullptr;
    // Declared after the registry, the preview, the clock and the messenger so that it is
    // destroyed before them; the publisher and its engine were given pointers or references into
    // the rig.
    std::unique_ptr<NativePublisher> publisher;
    EventSubscription stateEvents;
};

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table first, and its
// namesake then runs once for each row, fetching the columns by name.
class MediaPublisherTest : public QObject {
    Q_OBJECT
private slots:
    void repeaterStartRunsItsStepsInOrder();
    void dvbStartConnectsBeforeAddingTheOutput();
    void encoderSettingsFollowTheArguments_data();
    void encoderSettingsFollowTheArguments();
    void refusedArgumentsSendNothing_data();
    void refusedArgumentsSendNothing();
    void badOverlayAtStartEndsWithFailed();
    void startWithoutMicrophoneEndsWithFailed();
    void releaseDuringStartCancelsWithoutFailed();
    void disconnectionReportsOnlyForTheCurrentTransmission_data();
    void disconnectionReportsOnlyForTheCurrentTransmission();
    void teardownOrderFollowsTheMode_data();
    void teardownOrderFollowsTheMode();
    void releaseAnswersWhetherASessionExisted();
    void closeFailureIsReportedOnceByFinish();
    void failedMicrophoneDetachLeavesNoBusyPublisher();
    void dvbStopDuringStartLeavesNothingBehind();
    void cornerPictureSitsBottomRightAboveTheOverlay();
    void badOverlayKeepsTheOldPicture();
    void slideshowIsRefusedOutsideATransmission();
    void cameraChoice_data();
    void cameraChoice();
    void previewKeepsOneTextureAndAnnouncesGeometryChanges();
    void frameAfterPreviewStopProducesNothing();
    void previewStopDuringTransmissionKeepsTheCamera();
    void overlaysLiveAsLongAsTheTransmission();
    void stampTellsTheTimeEachFrameIsComposed();
    void unusableOverlayMapsAreLeftOut_data();
    void unusableOverlayMapsAreLeftOut();
    void identificationMutesTheMicrophoneUntilItsTailHasPlayed();
    void identificationEndsWhenTheMixerStopsReading();
    void cancelledIdentificationRestoresTheMicrophone();
    void refusedIdentificationsChangeNothing();
    void clicksSoundLocally();
    void videoPlaybackRefusals();
};

// Pins the full sequence of library calls for an ordinary start, then the state it leaves behind.
// For this mode the output is added before connect.
void MediaPublisherTest::repeaterStartRunsItsStepsInOrder()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    const QStringList expected{"registerRtmp", "attachAudio 0 mic", "setAudioMix 44100/1",
                               "attachVideo 0 built-in", "videoMix", "setVideoMix composited", "screen", "screen",
                               "setFrameRate", "startRunning", "session", "stream.video", "stream.audio",
                               "addOutput stream", "connect"};
    QStringList calls = rig.journal;
    // The trailing space in "start " matters: it drops the reply entry "start answer" but leaves
    // the library call "startRunning" in the list.
    calls.removeIf([](const QString &entry) { return entry.startsWith("state:") || entry.startsWith("start "); });
    QCOMPARE(calls, expected);
    // State events and the reply are compared apart from the library calls, so the test fixes
    // their order among themselves but not where they fall between those calls.
    QCOMPARE(rig.since(0, {"state:", "start "}), (QStringList{"state:connecting", "state:streaming", "start answer"}));
    QCOMPARE(rig.sessions->endpoints, QList<QUrl>{QUrl("rtmp://127.0.0.1/live/key")});
    QCOMPARE(rig.session().retries, 0);
    QCOMPARE(rig.mixer->audioMixSettings, audioSettings(false, false));
    QCOMPARE(rig.mixer->audioMixSettings.tracks[2].volume, 0.2);
    QCOMPARE(rig.mixer->frameRate, 29.97);
    // No audioBitrate was passed, so the 64000 here is what the publisher fills in, together with
    // the sample rate from the arguments.
    QCOMPARE(rig.session().recording().audio, (AudioEncoderSettings{64000, 44100, true}));
    QVERIFY(rig.state().session && rig.state().micAttached && rig.state().transmittingCamera);
    QVERIFY(!rig.state().starting);
    // Counts up from 0 with an accepted start; a start refused for its arguments leaves it at 0.
    QCOMPARE(rig.state().generation, 1);
}

// The same start with dvb set turns the last two steps round: connect comes first and the output
// is added afterwards. The audio mix also changes, from 44100/1 to 48000/2.
void MediaPublisherTest::dvbStartConnectsBeforeAddingTheOutput()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments({{"dvb", true}, {"camera", false}, {"audioBitrate", 96000},
                                               {"audioSampleRate", 48000}})),
             QString("answer"));
    // "attachVideo" is in the filter although nothing is expected from it: with camera false, no
    // device may be attached.
    QCOMPARE(rig.since(0, {"setAudioMix", "attachVideo", "addOutput", "connect"}),
             (QStringList{"setAudioMix 48000/2", "connect", "addOutput stream"}));
    // Here the bitrate was passed and is used as given, and the last field is false where the
    // ordinary start has true.
    QCOMPARE(rig.session().recording().audio, (AudioEncoderSettings{96000, 48000, false}));
    // Without the camera the camera object exists but is not on the screen.
    QCOMPARE(rig.mixer->compositor.objects().size(), size_t(2));
}

// Each row changes a little from the default arguments and states the codec, level and latency
// mode that must follow.
void MediaPublisherTest::encoderSettingsFollowTheArguments_data()
{
    QTest::addColumn<QVariantMap>("arguments");
    QTest::addColumn<bool>("hevc");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("lowLatency");

    QTest::newRow("repeater 720") << startArguments() << false << 31 << false;
    // Heights 1079 and 1080 pin the boundary: the level stays 31 up to 1079 and becomes 41 from
    // 1080 on.
    QTest::newRow("height 1079") << startArguments({{"height", 1079}}) << false << 31 << false;
    QTest::newRow("height 1080") << startArguments({{"height", 1080}, {"width", 1920}}) << false << 41 << false;
    QTest::newRow("low latency") << startArguments({{"lowLatency", true}}) << false << 31 << true;
    // The number 1 is not taken as true; the flag has to be a real boolean.
    QTest::newRow("low latency not a flag") << startArguments({{"lowLatency", 1}}) << false << 31 << false;
    // Without dvb the hevc wish is ignored and the start still succeeds.
    QTest::newRow("hevc without dvb") << startArguments({{"hevc", true}}) << false << 31 << false;
    // Low latency comes with dvb by itself, without the lowLatency argument.
    QTest::newRow("dvb") << startArguments({{"dvb", true}}) << false << 31 << true;
    QTest::newRow("dvb hevc") << startArguments({{"dvb", true}, {"hevc", true}}) << true << 31 << true;
    QTest::newRow("whole frame rate") << startArguments({{"frameRate", 30.0}}) << false << 31 << false;
}

void MediaPublisherTest::encoderSettingsFollowTheArguments()
{
    QFETCH(QVariantMap, arguments);
    QFETCH(bool, hevc);
    QFETCH(int, level);
    QFETCH(bool, lowLatency);
    Rig rig;
    QCOMPARE(rig.call("start", arguments), QString("answer"));
    const VideoEncoderSettings &video = rig.session().recording().video;
    // Comparing two booleans lets the table use a plain bool column instead of the codec type.
    QCOMPARE(video.codec == VideoCodec::hevc, hevc);
    QCOMPARE(video.level, level);
    QCOMPARE(video.lowLatency, lowLatency);
    QCOMPARE(video.size, QSize(arguments["width"].toInt(), arguments["height"].toInt()));
    QCOMPARE(video.bitrate, 1500000);
    QCOMPARE(video.maxKeyFrameIntervalSeconds, 1.0);
    QVERIFY(!video.allowFrameReordering);
    // The rate must arrive unrounded, so 29.97 stays 29.97 and does not become 30.
    QCOMPARE(video.expectedFrameRate, arguments["frameRate"].toDouble());
}

// Every row must be turned down by the check of the arguments themselves: missing keys, a wrong
// scheme or host, numbers that are zero, negative or not finite, and a value of the wrong type.
void MediaPublisherTest::refusedArgumentsSendNothing_data()
{
    QTest::addColumn<QVariantMap>("arguments");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("empty map") << QVariantMap();
    QTest::newRow("no overlay") << startArguments({{"overlay", QVariant()}});
    QTest::newRow("other scheme") << startArguments({{"endpoint", QString("http://127.0.0.1/live/key")}});
    QTest::newRow("no host") << startArguments({{"endpoint", QString("rtmp:///live/key")}});
    QTest::newRow("width zero") << startArguments({{"width", 0}});
    QTest::newRow("height negative") << startArguments({{"height", -720}});
    QTest::newRow("bitrate zero") << startArguments({{"bitrate", 0}});
    QTest::newRow("frame rate NaN") << startArguments({{"frameRate", nan}});
    QTest::newRow("frame rate infinite") << startArguments({{"frameRate", std::numeric_limits<double>::infinity()}});
    QTest::newRow("frame rate zero") << startArguments({{"frameRate", 0.0}});
    // Text is refused even though "30" could be converted to a number.
    QTest::newRow("frame rate as text") << startArguments({{"frameRate", QString("30")}});
    QTest::newRow("sample rate negative") << startArguments({{"audioSampleRate", -44100}});
    QTest::newRow("camera missing") << startArguments({{"camera", QVariant()}});
}

void MediaPublisherTest::refusedArgumentsSendNothing()
{
    QFETCH(QVariantMap, arguments);
    Rig rig;
    QCOMPARE(rig.call("start", arguments), errorOf(NativeError::invalidArguments));
    // The whole journal is compared, so the refusal must come before any library call and before
    // "state:connecting" is announced.
    QCOMPARE(rig.journal, QStringList{"start " + errorOf(NativeError::invalidArguments)});
    QCOMPARE(rig.state().generation, 0);
    QVERIFY(!rig.state().starting);
}

// The overlay here is present and made of bytes, so the start gets past the first check and fails
// when the picture is decoded. The error is the same as for refused arguments, but listeners have
// already seen "connecting" and must therefore see "failed".
void MediaPublisherTest::badOverlayAtStartEndsWithFailed()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments({{"overlay", QByteArray("not a picture")}})),
             errorOf(NativeError::invalidArguments));
    rig.settle();
    // "close" is in the filter to show that no session was closed, since the start failed before
    // one was made.
    QCOMPARE(rig.since(0, {"state:", "start ", "close"}),
             (QStringList{"state:connecting", "state:failed", "start " + errorOf(NativeError::invalidArguments)}));
    QVERIFY(!rig.state().overlayObject);
    QVERIFY(!rig.state().micAttached);
    QVERIFY(rig.mixer->compositor.objects().empty());
}

void MediaPublisherTest::startWithoutMicrophoneEndsWithFailed()
{
    Rig rig;
    rig.devices->microphone = nullptr;
    QCOMPARE(rig.call("start", startArguments()), errorOf(NativeError::deviceUnavailable));
    rig.settle();
    QCOMPARE(rig.since(0, {"state:", "start "}),
             (QStringList{"state:connecting", "state:failed", "start " + errorOf(NativeError::deviceUnavailable)}));
    QVERIFY(!rig.state().micAttached);
    // A second attempt must meet the same device error again. An answer of busy would mean that
    // the failed start had left the publisher occupied.
    QCOMPARE(rig.call("start", startArguments()), errorOf(NativeError::deviceUnavailable));
}

// Stops a start halfway with a gate, releases the publisher meanwhile, and then lets the start go
// on. A cancelled start answers with an error of its own but must not announce "failed", because
// the operator asked for the end.
void MediaPublisherTest::releaseDuringStartCancelsWithoutFailed()
{
    Rig rig;
    Gate gate;
    rig.script.holds["session"] = &gate;
    rig.invoke("start", startArguments());
    // The entry is in the journal while the step is held at the gate, so from here the start is
    // known to be waiting inside it.
    QTRY_VERIFY(rig.journal.contains("session"));
    rig.invoke("release");
    rig.settle();
    gate.open();
    // The start's reply has index 0 because it arrives first; the release answers only after the
    // start has given up.
    QCOMPARE(rig.awaitReply(0), errorOf(NativeError::cancelled));
    // The answer is false because the start was cancelled before its session counted as existing.
    QCOMPARE(rig.awaitReply(1), QString("answer:false"));
    QCOMPARE(rig.since(0, {"state:", "start ", "release "}),
             (QStringList{"state:connecting", "start " + errorOf(NativeError::cancelled), "release answer:false"}));
    // After the finish the publisher has to accept a new start, which shows that the cancelled one
    // left nothing held.
    QCOMPARE(rig.call("finish"), QString("answer"));
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
}

void MediaPublisherTest::disconnectionReportsOnlyForTheCurrentTransmission_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("failed");
    QTest::newRow("current") << "" << true;
    QTest::newRow("after release") << "release" << false;
    QTest::newRow("after a newer start") << "restart" << false;
}

void MediaPublisherTest::disconnectionReportsOnlyForTheCurrentTransmission()
{
    QFETCH(QString, before);
    QFETCH(bool, failed);
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    // Copies the callback out of the first session. In the restart row session() would later
    // return the new session, and the test needs the late notice of the old one.
    const std::function<void()> lost = rig.session().disconnected;
    QVERIFY(lost);
    if (before == "release") {
        QCOMPARE(rig.call("release"), QString("answer:true"));
    } else if (before == "restart") {
        QCOMPARE(rig.call("finish"), QString("answer"));
        QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    }
    // Taken after the release or restart, so the state events of those steps do not count and only
    // the effect of the lost connection is left.
    const int from = rig.journal.size();
    lost();
    rig.settle();
    QCOMPARE(rig.since(from, {"state:"}), failed ? QStringList{"state:failed"} : QStringList());
}

// The two orders differ at the front: the ordinary mode closes the session and then removes its
// output, while dvb stops the mixer and removes the output before it closes. From detaching the
// microphone on, the rows are alike.
void MediaPublisherTest::teardownOrderFollowsTheMode_data()
{
    QTest::addColumn<bool>("dvb");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("repeater") << false
                              << QStringList{"release answer:true", "close", "removeOutput stream",
                                             "attachAudio 0 none", "attachVideo 0 none", "stopRunning", "screen",
                                             "videoMix", "setVideoMix passThrough", "setAudioMix 44100/1", "finish answer"};
    QTest::newRow("dvb") << true
                         << QStringList{"stopRunning", "removeOutput stream", "close", "attachAudio 0 none",
                                        "attachVideo 0 none", "stopRunning", "screen", "videoMix", "setVideoMix passThrough",
                                        "setAudioMix 44100/1", "finish answer"};
}

void MediaPublisherTest::teardownOrderFollowsTheMode()
{
    QFETCH(bool, dvb);
    QFETCH(QStringList, order);
    Rig rig;
    QCOMPARE(rig.call("start", startArguments({{"dvb", dvb}})), QString("answer"));
    const int from = rig.journal.size();
    // Only the ordinary mode is released first; dvb goes straight to finish, so the order without
    // a preceding release is covered too.
    if (!dvb)
        QCOMPARE(rig.call("release"), QString("answer:true"));
    const int finishing = rig.journal.size();
    QCOMPARE(rig.call("finish"), QString("answer"));
    QStringList seen = rig.journal.mid(finishing);
    if (!dvb) {
        // Release by itself does no more than mute the audio mix and answer. The session is closed
        // later, by finish.
        QCOMPARE(rig.journal.mid(from, finishing - from), (QStringList{"setAudioMix 44100/1 muted", "release answer:true"}));
        seen.prepend("release answer:true");
    }
    QCOMPARE(seen, order);
    QVERIFY(!rig.state().session && !rig.state().micAttached && !rig.state().tearingDown);
    QVERIFY(!rig.state().overlayObject && !rig.state().cameraObject && !rig.state().backgroundObject);
    QVERIFY(rig.mixer->compositor.objects().empty());
    // Finish must undo the mute set by release, or the next transmission would begin silent.
    QCOMPARE(rig.mixer->audioMixSettings, audioSettings(false, false));
    QCOMPARE(rig.mixer->videoMixSettings.mode, VideoMixMode::passThrough);
}

void MediaPublisherTest::releaseAnswersWhetherASessionExisted()
{
    Rig rig;
    QCOMPARE(rig.call("release"), QString("answer:false"));
    // Even without a session, release marks the teardown as begun, and it stays so until finish
    // has run.
    QVERIFY(rig.state().tearingDown);
    QCOMPARE(rig.call("finish"), QString("answer"));
    QVERIFY(!rig.state().tearingDown);

    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    QCOMPARE(rig.call("release"), QString("answer:true"));
    // A repeated release still answers true, because the session remains until finish or stop
    // takes it down.
    QCOMPARE(rig.call("release"), QString("answer:true"));
    QCOMPARE(rig.call("stop"), QString("answer"));
    QCOMPARE(rig.call("release"), QString("answer:false"));
}

// A step that fails during teardown must not keep the later steps from running. The error is held
// back until they are done and then becomes the answer to finish.
void MediaPublisherTest::closeFailureIsReportedOnceByFinish()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    rig.script.fails.insert("close");
    QCOMPARE(rig.call("finish"), "error:" + NativeError::genericMessage());
    // The rest of the teardown still ran.
    QVERIFY(!rig.state().micAttached);
    QVERIFY(rig.mixer->compositor.objects().empty());
    // The scripted failure was not cleared by the test, yet this finish succeeds: the error
    // belongs to the earlier teardown and is not reported again.
    QCOMPARE(rig.call("finish"), QString("answer"));
}

void MediaPublisherTest::failedMicrophoneDetachLeavesNoBusyPublisher()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    // The key is the full journal entry, so only the detaching fails; "attachAudio 0 mic" during
    // the start is a different entry.
    rig.script.fails.insert("attachAudio 0 none");
    QCOMPARE(rig.call("finish"), "error:" + NativeError::genericMessage());
    // The state must say detached even though the library call failed, otherwise the next start
    // would be based on a microphone that is no longer meant to be there.
    QVERIFY(!rig.state().micAttached);
    rig.script.fails.clear();
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
}

// Holds a dvb start at its first library steps, stops the publisher completely, and only then lets
// the start go on. The resumed start has to notice that it is out of date before it touches the
// mixer again.
void MediaPublisherTest::dvbStopDuringStartLeavesNothingBehind()
{
    Rig rig;
    Gate gate;
    rig.script.holds["attachAudio 0 mic"] = &gate;
    rig.invoke("start", startArguments({{"dvb", true}}));
    QTRY_VERIFY(rig.journal.contains("attachAudio 0 mic"));
    // Set by hand while the start is still held, so that stop finds the state marked as dvb
    // whatever the start has stored so far.
    rig.state().dvb = true;
    QCOMPARE(rig.call("stop"), QString("answer"));
    rig.settle();
    // Opened only after the stop has answered and settled, so everything the start does from here
    // on would come after the teardown.
    gate.open();
    rig.settle();
    QCOMPARE(rig.since(0, {"start "}), QStringList{"start " + errorOf(NativeError::cancelled)});
    // The start gave up at once: no camera, no composition, no running
    // mixer, no output after the teardown (the dispatcher's own clean-up
    // after the cancelled start is a second teardown).
    QCOMPARE(rig.since(0, {"setAudioMix 48000", "attachVideo 0 built-in", "setVideoMix composited", "startRunning",
                           "addOutput", "session"}),
             QStringList());
    QVERIFY(!rig.state().overlayObject && !rig.state().tearingDown && !rig.state().starting);
    QVERIFY(rig.mixer->compositor.objects().empty());
    QVERIFY(!rig.mixer->running);
    // The gate is open by now, so the same held step lets this start through and the publisher
    // proves usable again.
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
}

void MediaPublisherTest::cornerPictureSitsBottomRightAboveTheOverlay()
{
    Rig rig;
    // The overlay is blue on the left half only, so the full-frame camera
    // shows beside it and the corner picture lies on top of nothing but it.
    QImage overlay(1280, 720, QImage::Format_ARGB32);
    overlay.fill(Qt::transparent);
    // Paints columns 900 to 1279 over the full height and leaves the rest transparent. The corner
    // picture covers columns 1016 to 1255, so it lies wholly on blue and its edges can be told
    // apart.
    for (int y = 0; y < 720; ++y)
        for (int x = 900; x < 1280; ++x)
            overlay.setPixelColor(x, y, Qt::blue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    overlay.save(&buffer, "PNG");
    QCOMPARE(rig.call("start", startArguments({{"slideshow", true}, {"overlay", bytes}})), QString("answer"));

    const QImage camera = solid({640, 360}, Qt::red);
    QImage shown = rig.programme(camera);
    // The probes fix the corner picture at 1016 to 1255 by 516 to 695, which is 240 by 180 with 24
    // pixels free to the right and below. The camera is 640 by 360, a wider shape, yet both
    // opposite corners are red, so it fills the box without bars.
    QCOMPARE(shown.pixelColor(1016, 516), QColor(Qt::red));
    QCOMPARE(shown.pixelColor(1255, 695), QColor(Qt::red));
    QCOMPARE(shown.pixelColor(1015, 516), QColor(Qt::blue));
    QCOMPARE(shown.pixelColor(1016, 515), QColor(Qt::blue));
    QCOMPARE(shown.pixelColor(1256, 696), QColor(Qt::blue));
    // Outside the corner and the overlay the picture is black: with the slideshow on, the camera
    // is not also shown full size.
    QCOMPARE(shown.pixelColor(400, 360), QColor(Qt::black));

    QCOMPARE(rig.call("slideshow", QVariantMap{{"enabled", false}}), QString("answer"));
    shown = rig.programme(solid({640, 480}, Qt::red));
    // Aspect fit of 4:3 in 16:9: 960 wide, letterboxed at the sides; the
    // overlay lies above the camera.
    QCOMPARE(shown.pixelColor(159, 360), QColor(Qt::black));
    // Height 720 / 480 scales by 1.5, so 640 becomes 960 and the left bar is (1280 - 960) / 2 =
    // 160 pixels wide. Column 159 is the last black one and 160 the first of the camera.
    QCOMPARE(shown.pixelColor(160, 360), QColor(Qt::red));
    QCOMPARE(shown.pixelColor(899, 360), QColor(Qt::red));
    QCOMPARE(shown.pixelColor(1000, 700), QColor(Qt::blue));
}

// A new overlay has to be decoded before it replaces the current one, so that broken bytes lead to
// an error and leave the transmitted picture as it was.
void MediaPublisherTest::badOverlayKeepsTheOldPicture()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments({{"camera", false}, {"overlay", png({1280, 720}, Qt::green)}})),
             QString("answer"));
    QCOMPARE(rig.call("overlay", QByteArray("\x89PNG broken")), errorOf(NativeError::invalidArguments));
    QCOMPARE(rig.programme(QImage()).pixelColor(640, 360), QColor(Qt::green));
    QCOMPARE(rig.call("overlay", png({1280, 720}, Qt::yellow)), QString("answer"));
    QCOMPARE(rig.programme(QImage()).pixelColor(640, 360), QColor(Qt::yellow));
}

// The slideshow switch needs a running transmission. The same call is refused with busy before the
// start and again after the finish.
void MediaPublisherTest::slideshowIsRefusedOutsideATransmission()
{
    Rig rig;
    const QVariantMap on{{"enabled", true}};
    QCOMPARE(rig.call("slideshow", on), errorOf(NativeError::busy));
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    QCOMPARE(rig.call("slideshow", on), QString("answer"));
    QCOMPARE(rig.call("finish"), QString("answer"));
    QCOMPARE(rig.call("slideshow", on), errorOf(NativeError::busy));
}

// The match goes by the built-in flag and not by the position in the list: in the first row the
// built-in camera comes second. When no listed camera fits the wish, the fallback device is used,
// even if another camera is present.
void MediaPublisherTest::cameraChoice_data()
{
    QTest::addColumn<QStringList>("cameras");
    QTest::addColumn<bool>("front");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("front of both") << QStringList{"usb", "built-in"} << true << "built-in";
    QTest::newRow("other of both") << QStringList{"built-in", "usb"} << false << "usb";
    QTest::newRow("other, built-in only") << QStringList{"built-in"} << false << "default";
    QTest::newRow("front, external only") << QStringList{"usb"} << true << "default";
}

void MediaPublisherTest::cameraChoice()
{
    QFETCH(QStringList, cameras);
    QFETCH(bool, front);
    QFETCH(QString, chosen);
    Rig rig;
    rig.devices->list.clear();
    for (const QString &name : cameras)
        rig.devices->list.push_back(std::make_shared<FakeDevice>(name, name == "built-in"));
    // The fallback is a device of its own that is not in the list, so falling back can be told
    // apart from picking a listed camera.
    rig.devices->fallback = std::make_shared<FakeDevice>("default", false);
    QCOMPARE(rig.engine->camera(front)->uniqueId(), chosen);
}

void MediaPublisherTest::previewKeepsOneTextureAndAnnouncesGeometryChanges()
{
    Rig rig;
    QList<QVariant> events;
    EventSubscription previews = EventChannel(&rig.messenger, publisherPreviewChannel).listen([&](const QVariant &event) {
        events << event;
    });
    QSignalSpy frames(&rig.registry, &TextureRegistry::frameAvailable);
    const QString first = rig.call("previewStart", QVariantMap{{"frontCamera", true}});
    QVERIFY(first.startsWith("answer:"));
    // Asking again for the camera already shown gives the same texture and does not attach the
    // device a second time, as the count on the next line shows.
    QCOMPARE(rig.call("previewStart", QVariantMap{{"frontCamera", true}}), first);
    QCOMPARE(rig.journal.count("attachVideo 0 built-in"), 1);
    // Changing the camera swaps the device but keeps the texture, so whoever displays it need not
    // learn a new id.
    QCOMPARE(rig.call("previewStart", QVariantMap{{"frontCamera", false}}), first);
    QCOMPARE(rig.journal.count("attachVideo 0 usb"), 1);
    // Takes the id out of the reply text: "answer:7" gives 7.
    const qint64 id = first.section(':', 1).toLongLong();

    rig.mixer->deliver(0, solid({640, 480}, Qt::red));
    // Two frames of one size announce the geometry once but signal a new frame twice, and the
    // registry then shows the later, green one.
    rig.mixer->deliver(0, solid({640, 480}, Qt::green));
    rig.settle();
    const QVariantMap expected{{"textureId", id}, {"width", qint64(640)}, {"height", qint64(480)}, {"composited", qint64(0)}};
    QCOMPARE(events, QList<QVariant>{expected});
    QCOMPARE(frames.count(), 2);
    QCOMPARE(rig.registry.frame(id).pixelColor(0, 0), QColor(Qt::green));
    // Only the size differs from before, and that is what brings the second geometry event.
    rig.mixer->deliver(0, solid({1280, 720}, Qt::red));
    rig.settle();
    QCOMPARE(events.size(), 2);
    QVERIFY(rig.mixer->running);
}

void MediaPublisherTest::frameAfterPreviewStopProducesNothing()
{
    Rig rig;
    QSignalSpy frames(&rig.registry, &TextureRegistry::frameAvailable);
    const QString answer = rig.call("previewStart", QVariantMap{{"frontCamera", true}});
    const qint64 id = answer.section(':', 1).toLongLong();
    // This copy keeps the texture alive after the preview lets go of it, so that a frame can still
    // be handed to it below.
    const std::shared_ptr<CameraTexture> texture = rig.state().texture;
    // One frame whose notice is still queued when the preview stops, one
    // that arrives afterwards.
    rig.mixer->deliver(0, solid({640, 480}, Qt::red));
    QCOMPARE(rig.call("previewStop"), QString("answer"));
    // Given to the texture directly, as a frame already on its way would be. It must not reach the
    // registry, the preview events or copyFrame any more.
    texture->acceptVideo({solid({640, 480}, Qt::red), 0});
    rig.settle();
    QCOMPARE(frames.count(), 0);
    QVERIFY(!rig.preview.latest());
    QVERIFY(!rig.registry.contains(id));
    QVERIFY(texture->copyFrame().isNull());
    QVERIFY(!rig.mixer->running);
    QCOMPARE(rig.mixer->video[0], nullptr);
    const QString again = rig.call("previewStart", QVariantMap{{"frontCamera", true}});
    // After a real stop the next preview gets a fresh texture, unlike a repeated previewStart,
    // which keeps the old one.
    QVERIFY(again != answer);
}

void MediaPublisherTest::previewStopDuringTransmissionKeepsTheCamera()
{
    Rig rig;
    QVERIFY(rig.call("previewStart", QVariantMap{{"frontCamera", true}}).startsWith("answer:"));
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    const int from = rig.journal.size();
    QCOMPARE(rig.call("previewStop"), QString("answer"));
    // Only the texture's own output goes. Detaching the camera or stopping the mixer would cut the
    // picture of the running transmission.
    QCOMPARE(rig.since(from, {"attachVideo", "stopRunning", "removeOutput"}), QStringList{"removeOutput texture"});
    QVERIFY(rig.mixer->running);
    QVERIFY(rig.state().captureDevice);
}

void MediaPublisherTest::overlaysLiveAsLongAsTheTransmission()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments({{"spectrum", appSpectrum()}, {"latencyStamp", appStamp()}})),
             QString("answer"));
    rig.settle();
    // A reference, not a copy, so the checks after the new spectrum and after the finish read the
    // state as it then is.
    const PublisherState &state = rig.state();
    QVERIFY(state.spectrumObject && state.latencyObject && state.spectrumTap);
    QCOMPARE(state.spectrumObject->size, QSize(256, 100));
    // The x and y of the map become the left and top margins.
    QCOMPARE(state.spectrumObject->margins, QMargins(20, 600, 0, 0));
    const auto objects = rig.mixer->compositor.objects();
    // A start without extras has three objects on the screen; the spectrum and the stamp follow as
    // numbers four and five, with the stamp on top.
    QCOMPARE(objects.size(), size_t(5));
    QCOMPARE(objects[3], std::shared_ptr<ScreenObject>(state.spectrumObject));
    QCOMPARE(objects[4], std::shared_ptr<ScreenObject>(state.latencyObject));
    QCOMPARE(std::count(rig.mixer->outputs.begin(), rig.mixer->outputs.end(),
                        std::shared_ptr<MixerOutput>(state.spectrumTap)),
             1);
    const QImage shown = rig.programme(solid({1280, 720}, Qt::red));
    // The first and last pixel of the stamp: 1076 + 204 - 1 = 1279 and 89 + 17 - 1 = 105. Both lie
    // in the strips outside the cells, and their colours do not depend on the time shown.
    QCOMPARE(shown.pixelColor(1076, 89), QColor(0, 255, 255));
    QCOMPARE(shown.pixelColor(1279, 105), QColor(255, 0, 255));

    // A new spectrum replaces the old one rather than adding a second.
    const std::shared_ptr<ImageObject> firstSpectrum = state.spectrumObject;
    // Calls the engine directly and waits for the coroutine to end. Dereferencing the result of
    // fromMap is valid because appSpectrum is a usable map.
    QCoro::waitFor(rig.engine->startSpectrum(*SpectrumConfig::fromMap(appSpectrum())));
    QVERIFY(state.spectrumObject != firstSpectrum);
    QCOMPARE(rig.mixer->compositor.objects().size(), size_t(5));
    // The spectrum tap is the output that takes no video, so counting such outputs shows whether
    // the old tap was removed along with its object.
    QCOMPARE(std::count_if(rig.mixer->outputs.begin(), rig.mixer->outputs.end(),
                           [](const auto &output) { return !output->takesVideo(); }),
             1);

    // A slideshow restacks the screen with the stamp still on top.
    QCOMPARE(rig.call("slideshow", QVariantMap{{"enabled", true}}), QString("answer"));
    QCOMPARE(rig.mixer->compositor.objects().back(), std::shared_ptr<ScreenObject>(state.latencyObject));

    // Held here because finish clears the state's pointer, and the test still has to look for this
    // very tap among the outputs.
    const std::shared_ptr<SpectrumTap> tap = state.spectrumTap;
    QCOMPARE(rig.call("finish"), QString("answer"));
    QVERIFY(!state.spectrumObject && !state.latencyObject && !state.spectrumTap);
    QVERIFY(!state.spectrumTask);
    QVERIFY(rig.mixer->compositor.objects().empty());
    QCOMPARE(std::count(rig.mixer->outputs.begin(), rig.mixer->outputs.end(), std::shared_ptr<MixerOutput>(tap)), 0);
}

// The value the stamp's cells carry in a composed programme, or -1.
int stampValue(const QImage &programme)
{
    const QVariantList cells = appStamp().value("cells").toList();
    std::uint32_t code = 0;
    for (int p = 0; p < latency_stamp::cellCount; ++p) {
        // Samples the centre of a cell: for the first one 1076 + (10 + 20) / 2 = 1091. Row 97 is
        // the middle of the stamp's 17 rows from 89.
        const int middle = 1076 + (cells[p].toInt() + cells[p + 1].toInt()) / 2;
        // White is a one and any other colour a zero. The code shifts left before each cell, so
        // the leftmost cell ends up as the highest bit.
        code = code << 1 | (programme.pixelColor(middle, 97) == QColor(Qt::white) ? 1 : 0);
    }
    return latency_stamp::valueOf(code);
}

void MediaPublisherTest::stampTellsTheTimeEachFrameIsComposed()
{
    Rig rig;
    rig.wallMs = 12'345'670;
    QCOMPARE(rig.call("start", startArguments({{"latencyStamp", appStamp()}})), QString("answer"));
    // 12,345,670 ms are 1,234,567 hundredths of a second; less 150 times 8192, which is 1,228,800,
    // that leaves 5767.
    QCOMPARE(stampValue(rig.programme(solid({1280, 720}, Qt::red))), 5767);
    // The next frames, without any timer of the publisher running between
    // them: each shows the clock as it was composed.
    rig.wallMs += 10;
    QCOMPARE(stampValue(rig.programme(solid({1280, 720}, Qt::red))), 5768);
    rig.wallMs += 1'230;
    // 1,230 ms more are 123 hundredths, and 5768 + 123 = 5891.
    QCOMPARE(stampValue(rig.programme(solid({1280, 720}, Qt::red))), 5891);
}

void MediaPublisherTest::unusableOverlayMapsAreLeftOut_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QVariantMap noBars = appSpectrum();
    noBars["bars"] = 0;
    QVariantMap shortStamp = appStamp();
    // One entry fewer than the 19 boundaries of a usable stamp.
    shortStamp["cells"] = QVariantList(18, 10);
    QVariantMap nanStamp = appStamp();
    nanStamp["x"] = std::nan("");
    QTest::newRow("spectrum without bars") << "spectrum" << QVariant(noBars);
    // A null value that is present under its key, which is different from leaving the key out.
    QTest::newRow("spectrum null") << "spectrum" << QVariant::fromValue(nullptr);
    QTest::newRow("stamp of 18 cells") << "latencyStamp" << QVariant(shortStamp);
    QTest::newRow("stamp at NaN") << "latencyStamp" << QVariant(nanStamp);
    QTest::newRow("stamp as text") << "latencyStamp" << QVariant(QString("yes"));
}

void MediaPublisherTest::unusableOverlayMapsAreLeftOut()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    Rig rig;
    // The extras are optional, so an unusable map must not prevent the transmission; it merely
    // starts without that picture.
    QCOMPARE(rig.call("start", startArguments({{key, value}})), QString("answer"));
    QVERIFY(!rig.state().spectrumObject && !rig.state().latencyObject);
    QCOMPARE(rig.mixer->compositor.objects().size(), size_t(3));
}

// Follows one identification from muting to restoring, with the test itself playing the mixer that
// reads the tone. The microphone opens again once the tone and its silent tail have been read, not
// when the computed time is over.
void MediaPublisherTest::identificationMutesTheMicrophoneUntilItsTailHasPlayed()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    // A microphone the operator had muted stays muted afterwards.
    AudioMixSettings before = audioSettings(false, false);
    // Muted and at an unusual volume, so that restoring the saved settings can be told apart from
    // going back to the defaults.
    before.tracks[0].muted = true;
    before.tracks[0].volume = 0.5;
    rig.mixer->audioMixSettings = before;
    const int from = rig.journal.size();
    const int replies = rig.replies.size();
    rig.invoke("identification", floats({0.5f}));
    // Its time (3,072 frames, 70 ms) has passed, but the mixer has not read
    // the tone yet: the microphone stays muted.
    rig.settle();
    QCOMPARE(rig.replies.size(), replies);
    QCOMPARE(rig.since(from, {"audioMix", "setAudioMix", "playSound"}),
             (QStringList{"audioMix", "setAudioMix 44100/1 muted", "playSound 1 on"}));

    // The mixer reads the sample, then the rest of the block and two blocks
    // of silence, in frames of its own length.
    std::vector<float> heard;
    // Three reads of 1470 frames make 4410, enough to pass the 3,072 frames of tone and tail.
    for (int frame = 0; frame < 3; ++frame) {
        const std::optional<std::vector<float>> piece = rig.mixer->readSound(1, 1470);
        QVERIFY(piece);
        heard.insert(heard.end(), piece->begin(), piece->end());
    }
    QCOMPARE(heard[0], 0.5f);
    QVERIFY(std::all_of(heard.begin() + 1, heard.end(), [](float sample) { return sample == 0.0f; }));
    QCOMPARE(rig.awaitReply(replies), QString("answer"));
    QCOMPARE(rig.since(from, {"audioMix", "setAudioMix", "playSound", "identification"}),
             (QStringList{"audioMix", "setAudioMix 44100/1 muted", "playSound 1 on", "playSound 1 off",
                          "setAudioMix 44100/1 muted", "identification answer"}));
    QCOMPARE(rig.mixer->audioMixSettings, before);
    // Once the sound has been switched off, a read gives nothing at all rather than more silence.
    QVERIFY(!rig.mixer->readSound(1, 1470));

    // The next one carries on from the first one's end, not from the clock.
    const qint64 afterFirst = *rig.state().cwSampleTime;
    rig.clock.advance(std::chrono::seconds(30));
    // 1025 samples are one more than a block of 1024 and so take up two blocks, 2048 frames. With
    // two blocks of silence the sample time moves on by 4096, and the 30 seconds on the clock add
    // nothing.
    rig.invoke("identification", floats({0.25f}, 1025));
    rig.settle();
    QVERIFY(rig.mixer->readSound(1, 4096));
    QCOMPARE(rig.awaitReply(replies + 1), QString("answer"));
    QCOMPARE(*rig.state().cwSampleTime, afterFirst + 2048 + 2048);
}

// Covers a mixer that takes no samples at all: the identification has to end on its own, or the
// microphone would stay muted for the rest of the transmission.
void MediaPublisherTest::identificationEndsWhenTheMixerStopsReading()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    const int from = rig.journal.size();
    // Nothing reads the tone: a short while past its end the microphone
    // opens again all the same.
    QCOMPARE(rig.call("identification", floats({0.5f})), QString("answer"));
    QCOMPARE(rig.since(from, {"setAudioMix", "playSound"}),
             (QStringList{"setAudioMix 44100/1 muted", "playSound 1 on", "playSound 1 off", "setAudioMix 44100/1"}));
}

void MediaPublisherTest::cancelledIdentificationRestoresTheMicrophone()
{
    Rig rig;
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    const int from = rig.journal.size();
    const int replies = rig.replies.size();
    // 44100 samples last one second at the sample rate of this start, so after the 200 ms of
    // settle the identification is still under way.
    rig.invoke("identification", floats({0.1f}, 44100));
    rig.settle();
    QVERIFY(rig.state().identifying);
    rig.invoke("release");
    // Waits for the second of the two replies; the cancelled identification has answered by then
    // as well.
    rig.awaitReply(replies + 1);
    QCOMPARE(rig.since(from, {"identification"}), QStringList{"identification " + errorOf(NativeError::cancelled)});
    // Muted for the identification, open again once it gave up, then muted
    // with everything else by the release; the tone stops at once.
    QCOMPARE(rig.since(from, {"setAudioMix", "playSound"}),
             (QStringList{"setAudioMix 44100/1 muted", "playSound 1 on", "playSound 1 off", "setAudioMix 44100/1",
                          "setAudioMix 44100/1 muted"}));
    QVERIFY(!rig.state().identifying);
    QVERIFY(!rig.mixer->readSound(1, 1470));
}

void MediaPublisherTest::refusedIdentificationsChangeNothing()
{
    Rig rig;
    QCOMPARE(rig.call("identification", floats({0.5f})), errorOf(NativeError::busy));
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    const int from = rig.journal.size();
    // Six bytes are not a whole number of four-byte samples.
    QCOMPARE(rig.call("identification", QByteArray(6, '\0')), errorOf(NativeError::invalidArguments));
    // A single NaN is enough to refuse the whole tone, even when the other samples are good.
    QCOMPARE(rig.call("identification", floats({0.5f, std::nanf("")})), errorOf(NativeError::invalidArguments));
    // The nearest float to this number is the next one above 1, so it tests the upper limit as
    // closely as a float can.
    QCOMPARE(rig.call("identification", floats({1.0000001f})), errorOf(NativeError::invalidArguments));
    // The refusals come before the microphone is touched, so there is no mute that would have to
    // be undone.
    QCOMPARE(rig.since(from, {"audioMix", "setAudioMix", "playSound"}), QStringList());
    QVERIFY(!rig.state().cwSampleTime);
}

void MediaPublisherTest::clicksSoundLocally()
{
    Rig rig;
    // A click needs no transmission: it goes to the operator's own output and not into the
    // programme.
    QCOMPARE(rig.call("click", QVariantMap{{"on", true}}), QString("answer"));
    QCOMPARE(rig.localAudio->played, QList<QByteArray>{clickWave(true)});
    QCOMPARE(rig.localAudio->volumes, QList<double>{0.7});
    QVERIFY(rig.state().initialized);
    QVERIFY(!rig.state().clickPlayer);

    QCOMPARE(rig.call("deadmanWarning"), QString("answer"));
    // Outside a transmission the warning is answered as a success but plays nothing, so the list
    // still holds just the click.
    QCOMPARE(rig.localAudio->played.size(), 1);
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    QCOMPARE(rig.call("deadmanWarning"), QString("answer"));
    QCOMPARE(rig.localAudio->played.last(), clickWave(false));

    // From now on the fake output returns no player, which the publisher has to report as an error
    // instead of answering as if the click had sounded.
    rig.localAudio->starts = false;
    QCOMPARE(rig.call("click", QVariantMap{{"on", false}}), errorOf(NativeError::deviceUnavailable));
}

void MediaPublisherTest::videoPlaybackRefusals()
{
    Rig rig;
    // Stopping when nothing plays is not an error.
    QCOMPARE(rig.call("stopVideo"), QString("answer"));
    QCOMPARE(rig.call("playVideo", QVariantMap{{"path", QString("/tmp/clip.mp4")}, {"loop", true}}),
             errorOf(NativeError::busy));
    QCOMPARE(rig.call("start", startArguments()), QString("answer"));
    // Keeps the object pointers themselves, so the later comparison notices a replaced object even
    // if the number stays the same.
    const auto before = rig.mixer->compositor.objects();

    QTemporaryDir folder;
    QFile text(folder.filePath("notes.txt"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a video\n");
    // Closing writes the text out to disk before the publisher opens the file by its name.
    text.close();
    QCOMPARE(rig.call("playVideo", QVariantMap{{"path", text.fileName()}, {"loop", true}}),
             errorOf(NativeError::unreadableMedia));
    // A path of this form is judged as an argument: the answer is invalidArguments and not
    // unreadableMedia as for the text file.
    QCOMPARE(rig.call("playVideo", QVariantMap{{"path", QString("tolvex-capture:window:abc:Title")}, {"loop", true}}),
             errorOf(NativeError::invalidArguments));
    QCOMPARE(rig.mixer->compositor.objects(), before);
    QVERIFY(!rig.state().clip && !rig.state().clipObject);
    // Neither refusal may have pushed a picture into the mixer, not even for a moment before the
    // error.
    QVERIFY(rig.mixer->videoPushed().empty());
}

// Provides the program's main function. Because the test class is declared in a source file and
// not in a header, its meta-object code has to be included here as well.
QTEST_MAIN(MediaPublisherTest)
#include "tst_media_publisher.moc"
