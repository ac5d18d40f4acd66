/*
 * Sends method calls to a NativePublisher over its channel and checks the answers, the engine
 * operations and the state events they cause. Rig holds the whole setup: call() waits for an
 * answer, while invoke() returns at once so that a test can step in while the call is pending.
 * Tests prepare a case by scripting the engine or writing to the publisher's state directly, then
 * compare the journal. The table in methods_data() covers one call per row; the remaining tests
 * cover ordering, overlapping starts, teardown and lifetime.
 */
#include "native_error.h"
#include "native_publisher.h"
#include "preview_events.h"
#include "publisher_channels.h"
#include "scripted_engine.h"

#include "app_view.h"
#include "event_channel.h"
#include "method_channel.h"
#include "texture_registry.h"

#include <QtTest>

#include <QCoroTask>

#include <cmath>
#include <limits>

using namespace tolvex;
using namespace tolvex::testing;

namespace {

// Flattens a reply to text so that it fits in the journal. The value of a success and the details
// of an error are dropped, so a test that cares about them must check the reply itself.
QString describe(const MethodReply &reply)
{
    switch (reply.kind) {
    case MethodReply::Kind::Success:
        return "answer";
    case MethodReply::Kind::Error:
        return "error:" + reply.code + ":" + reply.message;
    case MethodReply::Kind::NotImplemented:
        return "notImplemented";
    }
    return {};
}

// Builds the same text as describe() does for an error reply, so the two formats must change
// together. Code and message come from NativeError, which keeps the expectations in step with its
// wording.
QString errorOf(NativeError::Case which)
{
    return "error:" + NativeError::codeOf(which) + ":" + NativeError::messageOf(which);
}

// A publisher wired to its channels as the main window wires it, with a
// scripted engine and a listener on the state channel. Engine operations,
// state events and answers all land in one journal, in the order they
// happened.
struct Rig {
    Rig()
        : publisher(new NativePublisher(&registry, &preview, [this](NativePublisher &owner) {
              auto made = std::make_unique<ScriptedEngine>(owner, journal, &messenger);
              // Only a borrowed pointer: ownership leaves with the return below, so engine is
              // valid just as long as the publisher keeps it.
              engine = made.get();
              return made;
          }))
    {
        PluginRegistrar registrar(publisherPluginKey, &messenger, &registry);
        openPublisherChannels(registrar, publisher.get(), &preview);
        stateEvents = EventChannel(&messenger, publisherStateChannel).listen([this](const QVariant &event) {
            journal << "state:" + event.toString();
        });
        // The subscription reaches the publisher through the event loop. Without this wait a test
        // could send its first state before anyone listens, and that state would be lost.
        QTRY_VERIFY(publisher->state().events.has_value());
    }

    // Returns before the answer exists. The callback holds this, so the Rig must stay in place
    // while a call is pending.
    void invoke(const QString &method, const QVariant &arguments = {})
    {
        MethodChannel(&messenger, publisherMethodChannel).invokeMethod(method, arguments, [this](const MethodReply &reply) {
            replies << reply;
            journal << describe(reply);
        });
    }

    // Waits until the number of replies grows and returns the newest one. Use it only when no
    // invoke() is still pending, since the first answer to arrive ends the wait. A timeout yields
    // an error with code test, which enters neither replies nor the journal.
    MethodReply call(const QString &method, const QVariant &arguments = {})
    {
        const int before = replies.size();
        invoke(method, arguments);
        if (!QTest::qWaitFor([&] { return replies.size() > before; }, 5000))
            return MethodReply::error("test", "no answer");
        return replies.last();
    }

    PublisherState &state() { return publisher->state(); }

    // Members are destroyed in reverse order: the state subscription goes first, then the
    // publisher, and the messenger they both work through goes last.
    Messenger messenger;
    QStringList journal;
    QList<MethodReply> replies;
    TextureRegistry registry;
    PreviewEvents preview;
    // Must stay above publisher: the factory passed to the publisher assigns it, and an
    // initializer running later would set it back to null.
    ScriptedEngine *engine = nullptr;
    std::unique_ptr<NativePublisher> publisher;
    EventSubscription stateEvents;
};

// A complete set of arguments for start. The refusal tests take a copy and remove overlay to get
// an invalid one.
const QVariantMap startArguments{{"endpoint", QString("rtmp://127.0.0.1/live/key")}, {"overlay", QByteArray("png")}};

}  // namespace

Q_DECLARE_METATYPE(MethodReply::Kind)

class PublisherDispatchTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void methods_data();
    void methods();
    void picturesDirectoryIsMadeAndAnswered();
    void freshPublisherIsIdle();
    void constructionNeedsRegistryAndPreviewEvents();
    void startFailureStopsThenFailsThenAnswers();
    void startRefusedBeforeItsGenerationSendsNothing_data();
    void startRefusedBeforeItsGenerationSendsNothing();
    void startOvertakenByTeardownIsOnlyAnswered();
    void busyStartLeavesTheOtherStartsTransmission();
    void initializeRegistersOnceUntilDispose();
    void disposeWaitsForTeardownAndDropsTheClickPlayer();
    void failedStepEndsFinish();
    void callAfterPublisherIsGoneGetsGenericError();
    void stateEventsOnlyReachAListener();
};

void PublisherDispatchTest::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
}

// Each row gives the method, its arguments, the setup words that methods() interprets, the reply
// as describe() prints it, the answer's value and the engine operations in order. State events are
// left out of the operations. Values must follow the column order and match the column types
// exactly.
void PublisherDispatchTest::methods_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariant>("arguments");
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QStringList>("operations");

    const QString invalid = errorOf(NativeError::invalidArguments);
    // Serves both as no arguments and as the value of an answer that carries none.
    const QVariant nil;
    // The cast comes before the addition, so the sum 2147483647 + 1 = 2147483648 is computed in 64
    // bits instead of overflowing.
    const qint64 beyond32 = qint64(std::numeric_limits<qint32>::max()) + 1;
    // Returns a QVariant rather than a map because the arguments column is declared as QVariant,
    // and QtTest rejects a row value of another type. The spelled-out parameter type is needed
    // because a lambda cannot deduce a braced list.
    auto map = [](std::initializer_list<std::pair<const QString, QVariant>> items) { return QVariant(QVariantMap(items)); };

    QTest::newRow("supportsHevc 1280x720") << "supportsHevc" << map({{"width", 1280}, {"height", 720}}) << QStringList()
                                           << "answer" << QVariant(true) << QStringList();
    QTest::newRow("supportsHevc 64-bit width in range")
        << "supportsHevc" << map({{"width", qint64(1280)}, {"height", 720}}) << QStringList() << "answer" << QVariant(true)
        << QStringList();
    // 2147483648 does not fit in 32 bits and has to be refused, not cut down to some other width.
    // The row above shows that a 64-bit value is fine as long as it is in range.
    QTest::newRow("supportsHevc width beyond 32 bits")
        << "supportsHevc" << map({{"width", beyond32}, {"height", 720}}) << QStringList() << invalid << nil << QStringList();
    QTest::newRow("supportsHevc without height") << "supportsHevc" << map({{"width", 1280}}) << QStringList() << invalid
                                                 << nil << QStringList();
    // A negative width is still a well-formed argument, so the answer is false and not an error.
    QTest::newRow("supportsHevc size that cannot open")
        << "supportsHevc" << map({{"width", -2}, {"height", 720}}) << QStringList() << "answer" << QVariant(false)
        << QStringList();
    QTest::newRow("initialize") << "initialize" << nil << QStringList() << "answer" << nil
                                << QStringList{"registerSessionFactory"};
    QTest::newRow("start") << "start" << QVariant(startArguments) << QStringList() << "answer" << nil
                           << QStringList{"start"};
    QTest::newRow("start not a map") << "start" << QVariant(QString("rtmp://x")) << QStringList() << invalid << nil
                                     << QStringList();
    QTest::newRow("overlay") << "overlay" << QVariant(QByteArray("png")) << QStringList() << "answer" << nil
                             << QStringList{"updateOverlay"};
    // This method takes the bytes themselves. The map form that start uses is refused here.
    QTest::newRow("overlay not bytes") << "overlay" << map({{"overlay", QByteArray("png")}}) << QStringList() << invalid
                                       << nil << QStringList();
    // The setup word scripts the engine to answer 7. The expected value is a qint64 because
    // methods() compares the metatype too.
    QTest::newRow("previewStart") << "previewStart" << map({{"frontCamera", true}}) << QStringList{"textureId:7"}
                                  << "answer" << QVariant(qint64(7)) << QStringList{"previewStart"};
    QTest::newRow("previewStart mistyped") << "previewStart" << map({{"frontCamera", QString("yes")}}) << QStringList()
                                           << invalid << nil << QStringList();
    QTest::newRow("previewStop") << "previewStop" << nil << QStringList() << "answer" << nil
                                 << QStringList{"previewStop"};
    QTest::newRow("switchCamera") << "switchCamera" << map({{"frontCamera", false}}) << QStringList() << "answer" << nil
                                  << QStringList{"attachCamera"};
    QTest::newRow("switchCamera without key") << "switchCamera" << map({}) << QStringList() << invalid << nil
                                              << QStringList();
    // The number at the end of a fail word is cast to NativeError::Case, so 2 has to stay the
    // value of cameraPermissionDenied. The operation is still listed, since the engine notes it
    // even when it fails.
    QTest::newRow("switchCamera failing") << "switchCamera" << map({{"frontCamera", true}})
                                          << QStringList{"fail:attachCamera:2"}
                                          << errorOf(NativeError::cameraPermissionDenied) << nil
                                          << QStringList{"attachCamera"};
    // A successful zoom leaves no engine operation behind; what it needs is the capture device in
    // the publisher's state.
    QTest::newRow("zoom with camera") << "zoom" << map({{"factor", 2.0}}) << QStringList{"camera"} << "answer" << nil
                                      << QStringList();
    QTest::newRow("zoom without camera") << "zoom" << map({{"factor", 2.0}}) << QStringList()
                                         << errorOf(NativeError::deviceUnavailable) << nil << QStringList();
    // A camera is present here and in the next two rows, so the factor alone can cause the
    // refusal.
    QTest::newRow("zoom NaN") << "zoom" << map({{"factor", std::nan("")}}) << QStringList{"camera"} << invalid << nil
                              << QStringList();
    QTest::newRow("zoom infinite") << "zoom" << map({{"factor", std::numeric_limits<double>::infinity()}})
                                   << QStringList{"camera"} << invalid << nil << QStringList();
    // The integer 2 is refused although 2.0 is accepted: the factor has to arrive as a double.
    QTest::newRow("zoom integer") << "zoom" << map({{"factor", 2}}) << QStringList{"camera"} << invalid << nil
                                  << QStringList();
    QTest::newRow("orientation") << "orientation" << map({{"portrait", true}}) << QStringList() << "answer" << nil
                                 << QStringList();
    QTest::newRow("orientation mistyped") << "orientation" << map({{"portrait", 1}}) << QStringList() << invalid << nil
                                          << QStringList();
    QTest::newRow("slideshow") << "slideshow" << map({{"enabled", true}}) << QStringList() << "answer" << nil
                               << QStringList{"setSlideshow"};
    QTest::newRow("slideshow busy") << "slideshow" << map({{"enabled", true}}) << QStringList{"fail:setSlideshow:1"}
                                    << errorOf(NativeError::busy) << nil << QStringList{"setSlideshow"};
    QTest::newRow("identification") << "identification" << QVariant(QByteArray(8, '\0')) << QStringList() << "answer"
                                    << nil << QStringList{"identification"};
    QTest::newRow("identification not bytes") << "identification" << QVariant(QVariantList{0.0}) << QStringList()
                                              << invalid << nil << QStringList();
    QTest::newRow("click") << "click" << map({{"on", true}}) << QStringList() << "answer" << nil << QStringList{"click"};
    QTest::newRow("click without arguments") << "click" << nil << QStringList() << invalid << nil << QStringList();
    // With no session there is nothing to warn about, so the call succeeds without a click.
    QTest::newRow("deadmanWarning without session") << "deadmanWarning" << nil << QStringList() << "answer" << nil
                                                    << QStringList();
    QTest::newRow("deadmanWarning with session") << "deadmanWarning" << nil << QStringList{"session"} << "answer" << nil
                                                 << QStringList{"playLocalClick"};
    // A session that is being torn down counts as none: the answer is still a success, but no
    // click is played.
    QTest::newRow("deadmanWarning during teardown")
        << "deadmanWarning" << nil << QStringList{"session", "tearingDown"} << "answer" << nil << QStringList();
    QTest::newRow("deadmanWarning click fails") << "deadmanWarning" << nil
                                                << QStringList{"session", "fail:playLocalClick:4"}
                                                << errorOf(NativeError::deviceUnavailable) << nil
                                                << QStringList{"playLocalClick"};
    QTest::newRow("playVideo") << "playVideo" << map({{"path", QString("/tmp/clip.mp4")}, {"loop", false}})
                               << QStringList() << "answer" << nil << QStringList{"playVideo"};
    QTest::newRow("playVideo empty path") << "playVideo" << map({{"path", QString()}, {"loop", true}}) << QStringList()
                                          << invalid << nil << QStringList();
    QTest::newRow("playVideo loop mistyped") << "playVideo" << map({{"path", QString("/x")}, {"loop", QString("no")}})
                                             << QStringList() << invalid << nil << QStringList();
    QTest::newRow("stopVideo") << "stopVideo" << nil << QStringList() << "answer" << nil << QStringList{"stopVideo"};
    // The value column does double duty: methods() scripts it as the engine's answer and also
    // expects it back, so the list has to pass through unchanged.
    QTest::newRow("listWindows") << "listWindows" << nil << QStringList{"windows"} << "answer"
                                 << QVariant(QVariantList{QVariantMap{{"id", 42}, {"title", QString("Editor")}, {"app", QString()}}})
                                 << QStringList{"windows"};
    // A negative number makes the engine fail with something other than a NativeError. For windows
    // such a failure is reported as captureFailed.
    QTest::newRow("listWindows failing") << "listWindows" << nil << QStringList{"fail:windows:-1"}
                                         << errorOf(NativeError::captureFailed) << nil << QStringList{"windows"};
    // The operation shows the timeout in seconds, so a call without arguments waits for 30.
    QTest::newRow("pickWindow default") << "pickWindow" << nil << QStringList() << "answer" << nil
                                        << QStringList{"pick:30"};
    // A timeout of the wrong type is not an error here, unlike mistyped arguments in other rows.
    // It falls back to the default of 30 seconds.
    QTest::newRow("pickWindow timeout as text") << "pickWindow" << map({{"timeoutMs", QString("500")}}) << QStringList()
                                                << "answer" << nil << QStringList{"pick:30"};
    // The argument is in milliseconds and the engine takes seconds: 500 / 1000 = 0.5.
    QTest::newRow("pickWindow timeout") << "pickWindow" << map({{"timeoutMs", 500}}) << QStringList() << "answer" << nil
                                        << QStringList{"pick:0.5"};
    QTest::newRow("picturesDirectory") << "picturesDirectory" << nil << QStringList() << "answer"
                                       << QVariant(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
                                       << QStringList();
    QTest::newRow("stop") << "stop" << nil << QStringList() << "answer" << nil << QStringList{"stop"};
    // The answer is whatever the engine's release returns. The setup word scripts true, and
    // without it the next row gets false.
    QTest::newRow("release with session") << "release" << nil << QStringList{"releases"} << "answer" << QVariant(true)
                                          << QStringList{"release"};
    QTest::newRow("release without session") << "release" << nil << QStringList() << "answer" << QVariant(false)
                                             << QStringList{"release"};
    QTest::newRow("finish") << "finish" << nil << QStringList() << "answer" << nil
                            << QStringList{"stop", "waitForTeardown"};
    // The stop succeeds and the foreign failure comes from waiting, so both operations are listed.
    // The expected text is what NativeError gives for the number -1.
    QTest::newRow("finish reports the teardown's failure")
        << "finish" << nil << QStringList{"fail:waitForTeardown:-1"} << errorOf(NativeError::Case(-1)) << nil
        << QStringList{"stop", "waitForTeardown"};
    // A session is present, so the refusal comes from the missing arguments, and the engine is not
    // touched.
    QTest::newRow("forceStop") << "forceStop" << nil << QStringList{"session"} << invalid << nil << QStringList();
    QTest::newRow("cleanupComplete") << "cleanupComplete" << nil << QStringList() << "answer" << nil << QStringList();
    QTest::newRow("dispose") << "dispose" << nil << QStringList() << "answer" << nil
                             << QStringList{"stop", "previewStop"};
    // Case 5 is cancelled. Since previewStop is absent from the operations, a failed stop has to
    // end dispose at once.
    QTest::newRow("dispose stops at a failed stop") << "dispose" << nil << QStringList{"fail:stop:5"}
                                                    << errorOf(NativeError::cancelled) << nil << QStringList{"stop"};
    QTest::newRow("unknown method") << "rewind" << nil << QStringList() << "notImplemented" << nil << QStringList();
}

void PublisherDispatchTest::methods()
{
    QFETCH(QString, method);
    QFETCH(QVariant, arguments);
    QFETCH(QStringList, setup);
    QFETCH(QString, reply);
    QFETCH(QVariant, value);
    QFETCH(QStringList, operations);

    // Built anew for each row, so scripts, state and journal entries cannot leak from one row to
    // the next.
    Rig rig;
    for (const QString &item : setup) {
        if (item == "session")
            rig.state().session = std::make_shared<FakeSession>();
        else if (item == "tearingDown")
            rig.state().tearingDown = true;
        else if (item == "camera")
            rig.state().captureDevice = std::make_shared<FakeCamera>();
        else if (item == "releases")
            rig.engine->script["release"].answer = true;
        else if (item == "windows")
            rig.engine->script["windows"].answer = value;
        else if (item.startsWith("textureId:"))
            rig.engine->script["previewStart"].answer = qint64(item.section(':', 1).toLongLong());
        else if (item.startsWith("fail:")) {
            // For fail:attachCamera:2 the part after the second colon gives 2 and the middle part
            // names the script entry, attachCamera.
            const int which = item.section(':', 2).toInt();
            Step &step = rig.engine->script[item.section(':', 1, 1)];
            if (which < 0)
                step.failsForeign = true;
            else
                step.fails = NativeError::Case(which);
        }
    }
    // Taken after the setup, so that only a change made by the call itself is noticed.
    const qint64 generation = rig.state().generation;

    const MethodReply answer = rig.call(method, arguments);
    QCOMPARE(describe(answer), reply);
    if (answer.kind == MethodReply::Kind::Success) {
        // Checked apart from the value because QVariant treats an int 7 and a qint64 7 as equal.
        QCOMPARE(answer.value.metaType(), value.metaType());
        QCOMPARE(answer.value, value);
    }
    QVERIFY(answer.details.isNull());
    // The callback in invoke() writes the answer last. A call that timed out has no such entry,
    // but then the reply comparison above has already ended the test.
    rig.journal.removeLast();  // the answer itself
    // The lookahead keeps the entries that do not begin with state:, so a successful start leaves
    // just its start operation.
    QCOMPARE(rig.journal.filter(QRegularExpression("^(?!state:)")), operations);
    // A refused call must leave the generation alone. start is exempt because it can fail after it
    // has already taken a new generation.
    if (answer.kind == MethodReply::Kind::Error && method != "start")
        QCOMPARE(rig.state().generation, generation);
}

void PublisherDispatchTest::picturesDirectoryIsMadeAndAnswered()
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QDir(pictures).removeRecursively();
    Rig rig;
    const MethodReply answer = rig.call("picturesDirectory");
    QCOMPARE(answer.value.toString(), pictures);
    QVERIFY(QFileInfo(pictures).isDir());
}

void PublisherDispatchTest::freshPublisherIsIdle()
{
    Rig rig;
    // The Rig has already attached a state listener, so events is the one thing that is not idle
    // and is not checked here.
    const PublisherState &state = rig.state();
    QCOMPARE(state.generation, 0);
    QCOMPARE(state.previewGeneration, 0);
    QVERIFY(!state.session && !state.texture && !state.textureId && !state.teardown && !state.teardownError);
    QVERIFY(!state.slideshowLayout && !state.previewRequested && !state.changingCamera && !state.transmittingCamera);
    QVERIFY(!state.identifying && !state.micAttached && !state.tearingDown && !state.initialized);
    QVERIFY(!state.starting && !state.dvb && !state.lowLatency);
    QCOMPARE(state.registry, &rig.registry);
    QCOMPARE(state.previewEvents, &rig.preview);
}

// Each null is passed with the other argument valid, so every exception can be traced to one
// missing dependency.
void PublisherDispatchTest::constructionNeedsRegistryAndPreviewEvents()
{
    QStringList journal;
    PreviewEvents preview;
    TextureRegistry registry;
    auto engine = [&](NativePublisher &owner) { return std::make_unique<ScriptedEngine>(owner, journal); };
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, NativePublisher(nullptr, &preview, engine));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, NativePublisher(&registry, nullptr, engine));
}

void PublisherDispatchTest::startFailureStopsThenFailsThenAnswers()
{
    Rig rig;
    rig.engine->script["start"].fails = NativeError::microphonePermissionDenied;
    rig.call("start", startArguments);
    QTRY_COMPARE(rig.journal, (QStringList{"start", "state:connecting", "stop", "state:failed",
                                           errorOf(NativeError::microphonePermissionDenied)}));
    QCOMPARE(rig.replies.last().code, QString("permission_denied"));
    // The start had taken its generation before it failed, and the cleanup neither takes it back
    // nor adds another.
    QCOMPARE(rig.state().generation, 1);
}

void PublisherDispatchTest::startRefusedBeforeItsGenerationSendsNothing_data()
{
    QTest::addColumn<QVariantMap>("arguments");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("reply");
    // startArguments is const and shared by the tests, so the key is removed from a copy.
    QVariantMap withoutOverlay = startArguments;
    withoutOverlay.remove("overlay");
    QTest::newRow("without overlay") << withoutOverlay << false << errorOf(NativeError::invalidArguments);
    QTest::newRow("empty map") << QVariantMap() << false << errorOf(NativeError::invalidArguments);
    QTest::newRow("while a transmission runs") << startArguments << true << errorOf(NativeError::busy);
}

// The start entry shows that the engine was reached, while the missing states and the generation
// of 0 show that the start was refused before it changed anything.
void PublisherDispatchTest::startRefusedBeforeItsGenerationSendsNothing()
{
    QFETCH(QVariantMap, arguments);
    QFETCH(bool, running);
    QFETCH(QString, reply);
    Rig rig;
    if (running)
        rig.state().session = std::make_shared<FakeSession>();
    rig.call("start", arguments);
    // Gives a stray state event the chance to arrive before the journal is compared.
    QCoreApplication::processEvents();
    QCOMPARE(rig.journal, (QStringList{"start", reply}));
    QCOMPARE(rig.state().generation, 0);
    QVERIFY(!rig.state().starting);
}

void PublisherDispatchTest::startOvertakenByTeardownIsOnlyAnswered()
{
    Rig rig;
    Gate connecting;
    // Keeps the engine's start suspended until the test opens the gate, which leaves room to
    // change the state in the middle of it.
    rig.engine->script["start"].holdUntil = &connecting;
    rig.invoke("start", startArguments);
    // The connecting state proves that the start has taken its generation and is now held.
    // Changing the generation any earlier would test a different case.
    QTRY_COMPARE(rig.journal, (QStringList{"start", "state:connecting"}));
    // A release overtakes the start: it marks the teardown and moves the
    // generation, so the start gives up and the teardown does the cleaning.
    rig.state().tearingDown = true;
    ++rig.state().generation;
    connecting.open();
    QTRY_COMPARE(rig.replies.size(), 1);
    QCoreApplication::processEvents();
    // No stop and no failed state may follow: either one would interfere with the teardown that
    // took over.
    QCOMPARE(rig.journal, (QStringList{"start", "state:connecting", errorOf(NativeError::cancelled)}));
}

void PublisherDispatchTest::busyStartLeavesTheOtherStartsTransmission()
{
    Rig rig;
    Gate teardownDone;
    rig.state().tearingDown = true;
    PublisherState *state = &rig.state();
    // Stands in for a running teardown. It clears tearingDown only after the gate opens, so the
    // waiting starts find the publisher free when they resume.
    rig.state().teardown = BackgroundTask::start([&teardownDone, state]() -> QCoro::Task<> {
        co_await teardownDone.wait();
        state->tearingDown = false;
    });
    // Both starts arrive while the teardown runs, so both note the same
    // starting generation and wait for the same teardown.
    rig.invoke("start", startArguments);
    rig.invoke("start", startArguments);
    QTRY_COMPARE(rig.journal, (QStringList{"start", "start"}));
    teardownDone.open();
    QTRY_COMPARE(rig.replies.size(), 2);
    QCoreApplication::processEvents();
    // The first start to resume gets the transmission and the other is told busy. A stop or a
    // failed state in this list would mean that the loser had cleaned up the winner's session.
    QCOMPARE(rig.journal, (QStringList{"start", "start", "state:connecting", "state:streaming", "answer",
                                       errorOf(NativeError::busy)}));
    QVERIFY(rig.state().session);
    // Two starts were sent but only one got far enough to raise the generation.
    QCOMPARE(rig.state().generation, 1);
}

void PublisherDispatchTest::initializeRegistersOnceUntilDispose()
{
    Rig rig;
    rig.call("initialize");
    rig.call("initialize");
    // The second initialize is answered without registering again, because the initialized flag is
    // already set.
    QTRY_COMPARE(rig.journal.filter("registerSessionFactory").size(), 1);
    QVERIFY(rig.state().initialized);
    rig.call("dispose");
    QVERIFY(!rig.state().initialized);
    rig.call("initialize");
    // dispose cleared the flag, so this initialize registers anew and the count goes from 1 to 2.
    QCOMPARE(rig.journal.filter("registerSessionFactory").size(), 2);
}

void PublisherDispatchTest::disposeWaitsForTeardownAndDropsTheClickPlayer()
{
    Rig rig;
    Gate teardownDone;
    // The test keeps its own reference, so the player can still be inspected after the publisher
    // has dropped it.
    auto player = std::make_shared<FakePlayer>();
    rig.state().clickPlayer = player;
    rig.state().initialized = true;
    rig.state().teardown = BackgroundTask::start([&teardownDone]() -> QCoro::Task<> {
        co_await teardownDone.wait();
        throw std::runtime_error("close failed");
    });
    rig.invoke("dispose");
    QTRY_COMPARE(rig.journal, QStringList{"stop"});
    // The journal already matches at this point. The extra time would let a dispose that does not
    // wait for the teardown go on to previewStop and be caught by the next comparison.
    QTest::qWait(20);
    QCOMPARE(rig.journal, QStringList{"stop"});
    teardownDone.open();
    QTRY_COMPARE(rig.replies.size(), 1);
    // The teardown's failure is not dispose's to report.
    QCOMPARE(rig.journal, (QStringList{"stop", "previewStop", "answer"}));
    QVERIFY(player->stopped);
    QVERIFY(!rig.state().clickPlayer);
    QVERIFY(!rig.state().initialized);
}

void PublisherDispatchTest::failedStepEndsFinish()
{
    Rig rig;
    rig.engine->script["stop"].fails = NativeError::busy;
    rig.call("finish");
    // waitForTeardown is missing because the failed stop ends the sequence and its error becomes
    // the answer.
    QCOMPARE(rig.journal, (QStringList{"stop", errorOf(NativeError::busy)}));
}

void PublisherDispatchTest::callAfterPublisherIsGoneGetsGenericError()
{
    Rig rig;
    // The order matters: the listener is cancelled while the publisher is there to notice it, then
    // the stream handler is removed, and only then is the publisher destroyed. The method channel
    // stays registered, so the call below still gets an answer. After the reset neither state()
    // nor engine may be used.
    rig.stateEvents.cancel();
    QTRY_VERIFY(!rig.state().events.has_value());
    rig.messenger.setStreamHandler(publisherStateChannel, nullptr);
    rig.publisher.reset();
    const MethodReply answer = rig.call("cleanupComplete");
    QCOMPARE(answer.kind, MethodReply::Kind::Error);
    QCOMPARE(answer.code, QString("media_failure"));
    QCOMPARE(answer.message, QString("Native media operation failed. Check devices and server settings."));
}

void PublisherDispatchTest::stateEventsOnlyReachAListener()
{
    Rig rig;
    rig.publisher->sendState("streaming");
    QTRY_COMPARE(rig.journal, QStringList{"state:streaming"});
    rig.stateEvents.cancel();
    // The cancel arrives through the event loop. Sending before it has arrived could still deliver
    // failed to the old listener.
    QTRY_VERIFY(!rig.state().events.has_value());
    rig.publisher->sendState("failed");
    // A later listener gets later events only; nothing is replayed.
    rig.stateEvents = EventChannel(&rig.messenger, publisherStateChannel).listen([&](const QVariant &event) {
        rig.journal << "late:" + event.toString();
    });
    QTRY_VERIFY(rig.state().events.has_value());
    rig.publisher->sendState("connecting");
    // failed was sent while nobody listened and must appear under neither prefix.
    QTRY_COMPARE(rig.journal, (QStringList{"state:streaming", "late:connecting"}));
}

// Runs the tests under a QCoreApplication, which supplies the event loop that calls and events
// depend on without needing a display.
QTEST_GUILESS_MAIN(PublisherDispatchTest)
#include "tst_publisher_dispatch.moc"
