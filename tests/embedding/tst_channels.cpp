/*
 * Tests the messaging classes with both ends in one process: channels with the same name on one
 * Messenger find each other, and calls, replies and events travel through the event loop. A test
 * therefore sends first and then polls until the answer is there. The remaining tests cover which
 * QVariant types the codec accepts and how TextureRegistry passes on frames.
 */
#include "codec.h"
#include "event_channel.h"
#include "method_channel.h"
#include "texture_registry.h"

#include <QtTest>

#include <QCoroTask>
#include <QThread>

#include <limits>
#include <optional>
#include <mutex>

using namespace tolvex;

namespace {

// Logs listen and cancel in one list, so a test can check their order as well as their number. The
// sink is replaced on each listen and kept after a cancel, which lets a test send through a stale
// one.
class RecordingHandler : public StreamHandler {
public:
    void onListen(const QVariant &arguments, EventSink sink) override
    {
        calls << "listen:" + arguments.toString();
        this->sink = sink;
    }
    void onCancel(const QVariant &) override { calls << "cancel"; }

    QStringList calls;
    EventSink sink;
};

class FixedTexture : public Texture {
public:
    QImage copyFrame() override
    {
        // Producer and reader may be on different threads. QImage shares its pixels implicitly, so
        // the lock covers only a cheap copy of the handle.
        std::lock_guard lock(mutex);
        return image;
    }
    void put(const QImage &next)
    {
        std::lock_guard lock(mutex);
        image = next;
    }
    std::mutex mutex;
    QImage image;
};

QImage filled(QColor colour)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

}  // namespace

class ChannelsTest : public QObject {
    Q_OBJECT
private slots:
    void codecValues_data();
    void codecValues();
    void integersKeepTheirRange();
    void callIsAnsweredOnceAndLater();
    void errorsCarryCodeMessageDetails();
    void unknownChannelIsNotImplemented();
    void droppedResultStillAnswers();
    void nonCodecArgumentsAreRefused();
    void awaitedCallGetsItsReply();
    void awaitedCallEndsWhenTheMessengerGoes();
    void eventsReachTheCurrentListenerOnly();
    void sinkFromAnotherThreadDeliversOnMainThread();
    void texturesHandOutTheNewestFrame();
};

void ChannelsTest::codecValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("carried");
    QTest::newRow("null") << QVariant() << true;
    QTest::newRow("bool") << QVariant(true) << true;
    QTest::newRow("int32") << QVariant(qint32(7)) << true;
    // 2 to the power of 40 does not fit in 32 bits.
    QTest::newRow("int64") << QVariant(qint64(1) << 40) << true;
    QTest::newRow("double") << QVariant(2.5) << true;
    QTest::newRow("string") << QVariant(QString("x")) << true;
    QTest::newRow("bytes") << QVariant(QByteArray("\x01\x02", 2)) << true;
    QTest::newRow("nested") << QVariant(QVariantMap{{"a", QVariantList{1, "b", QVariantMap{{"c", 2.0}}}}}) << true;
    // From here on come types that QVariant could hold or convert but the codec refuses. A
    // QStringList is not a QVariantList, and one bad element spoils the list around it.
    QTest::newRow("unsigned") << QVariant(quint32(7)) << false;
    QTest::newRow("float") << QVariant(1.5f) << false;
    QTest::newRow("string list") << QVariant(QStringList{"a"}) << false;
    QTest::newRow("image in a list") << QVariant(QVariantList{QImage()}) << false;
    QTest::newRow("hash") << QVariant(QVariantHash{{"a", 1}}) << false;
}

void ChannelsTest::codecValues()
{
    QFETCH(QVariant, value);
    QFETCH(bool, carried);
    QCOMPARE(isCodecValue(value), carried);
}

void ChannelsTest::integersKeepTheirRange()
{
    // 2,147,483,648, the first value too large for qint32. It must be refused as a 32-bit integer,
    // not wrapped, and still be read whole as a 64-bit one.
    const qint64 beyond = qint64(std::numeric_limits<qint32>::max()) + 1;
    QCOMPARE(codecInt32(QVariant(qint64(1280))), std::optional<qint32>(1280));
    QCOMPARE(codecInt32(QVariant(beyond)), std::nullopt);
    QCOMPARE(codecInt(QVariant(beyond)), std::optional<qint64>(beyond));
    // QVariant itself would convert true to 1 and 3.0 to 3. The codec readers accept only a value
    // that already has the right kind.
    QCOMPARE(codecInt(QVariant(true)), std::nullopt);
    QCOMPARE(codecInt(QVariant(3.0)), std::nullopt);
    QCOMPARE(codecDouble(QVariant(3)), std::nullopt);
    QCOMPARE(codecBool(QVariant(1)), std::nullopt);
    QCOMPARE(codecString(QVariant(QByteArray("a"))), std::nullopt);
}

void ChannelsTest::callIsAnsweredOnceAndLater()
{
    Messenger messenger;
    MethodChannel host(&messenger, "test/methods");
    host.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        // Only the first answer counts: with n = 1 the caller gets 2, and the two later answers
        // have no effect.
        result.success(call.arguments.toMap().value("n").toInt() + 1);
        result.success(99);  // ignored
        result.error("late", "ignored");
    });
    QList<MethodReply> replies;
    MethodChannel app(&messenger, "test/methods");
    app.invokeMethod("add", QVariantMap{{"n", 1}}, [&](const MethodReply &reply) { replies << reply; });
    // Nothing may have arrived yet: the reply comes from the event loop, never from inside
    // invokeMethod().
    QCOMPARE(replies.size(), 0);
    QTRY_COMPARE(replies.size(), 1);
    // Another turn of the loop gives a wrongly sent second reply the chance to show up.
    QCoreApplication::processEvents();
    QCOMPARE(replies.size(), 1);
    QCOMPARE(replies[0].kind, MethodReply::Kind::Success);
    QCOMPARE(replies[0].value, QVariant(2));
}

void ChannelsTest::errorsCarryCodeMessageDetails()
{
    Messenger messenger;
    MethodChannel channel(&messenger, "test/methods");
    channel.setMethodCallHandler([](const MethodCall &, MethodResult result) {
        result.error("media_failure", "Failed.", QVariantList{1});
    });
    std::optional<MethodReply> reply;
    channel.invokeMethod("x", {}, [&](const MethodReply &r) { reply = r; });
    QTRY_VERIFY(reply.has_value());
    QCOMPARE(reply->kind, MethodReply::Kind::Error);
    QCOMPARE(reply->code, QString("media_failure"));
    QCOMPARE(reply->message, QString("Failed."));
    QCOMPARE(reply->details, QVariant(QVariantList{1}));
}

void ChannelsTest::unknownChannelIsNotImplemented()
{
    Messenger messenger;
    std::optional<MethodReply> reply;
    // The channel is a temporary that is gone at the end of this statement, so the reply must not
    // depend on it.
    MethodChannel(&messenger, "nobody").invokeMethod("x", {}, [&](const MethodReply &r) { reply = r; });
    QTRY_VERIFY(reply.has_value());
    QCOMPARE(reply->kind, MethodReply::Kind::NotImplemented);
}

void ChannelsTest::droppedResultStillAnswers()
{
    Messenger messenger;
    MethodChannel channel(&messenger, "test/methods");
    // The handler lets its result go without answering. The caller must still get an error and not
    // wait for ever.
    channel.setMethodCallHandler([](const MethodCall &, MethodResult) {});
    std::optional<MethodReply> reply;
    channel.invokeMethod("x", {}, [&](const MethodReply &r) { reply = r; });
    QTRY_VERIFY(reply.has_value());
    QCOMPARE(reply->kind, MethodReply::Kind::Error);
    QCOMPARE(reply->code, QString("unanswered"));
}

void ChannelsTest::nonCodecArgumentsAreRefused()
{
    Messenger messenger;
    MethodChannel channel(&messenger, "test/methods");
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                             channel.invokeMethod("x", QVariant(QStringList{"a"}), [](const MethodReply &) {}));
    MethodResult result([](const MethodReply &) {});
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, result.success(QVariant(quint64(1))));
    // The refused value did not use up the result: it can still be answered.
    result.success();
}

void ChannelsTest::awaitedCallGetsItsReply()
{
    Messenger messenger;
    MethodChannel channel(&messenger, "test/methods");
    channel.setMethodCallHandler([](const MethodCall &call, MethodResult result) { result.success(call.method); });
    const MethodReply reply = QCoro::waitFor(channel.call("echo"));
    QCOMPARE(reply.value, QVariant(QString("echo")));
}

void ChannelsTest::awaitedCallEndsWhenTheMessengerGoes()
{
    // On the heap because the handler deletes it while the call is still open.
    auto *messenger = new Messenger;
    MethodChannel channel(messenger, "test/methods");
    std::optional<MethodResult> held;
    channel.setMethodCallHandler([&](const MethodCall &, MethodResult result) {
        // Keeping the result alive is essential: if it were dropped here, the caller would get the
        // unanswered error and not the one for a closed channel.
        held.emplace(std::move(result));
        // Deletion is left to the event loop, so the messenger still exists while its handler
        // runs.
        messenger->deleteLater();
    });
    const MethodReply reply = QCoro::waitFor(channel.call("never answered"));
    QCOMPARE(reply.code, QString("channel_closed"));
}

void ChannelsTest::eventsReachTheCurrentListenerOnly()
{
    Messenger messenger;
    RecordingHandler handler;
    EventChannel channel(&messenger, "test/events");
    channel.setStreamHandler(&handler);

    QVariantList first;
    EventSubscription one = channel.listen([&](const QVariant &event) { first << event; }, QString("a"));
    // onListen arrives through the event loop, so the handler has no sink before this.
    QTRY_COMPARE(handler.calls, QStringList{"listen:a"});
    // A copy, because the second listener makes the handler overwrite its own.
    const EventSink firstSink = handler.sink;
    firstSink(1);
    firstSink(2);
    QTRY_COMPARE(first, (QVariantList{1, 2}));

    // A second listener replaces the first; the first sink falls silent.
    QVariantList second;
    EventSubscription two = channel.listen([&](const QVariant &event) { second << event; }, QString("b"));
    // The old listener is cancelled before the new one starts.
    QTRY_COMPARE(handler.calls, (QStringList{"listen:a", "cancel", "listen:b"}));
    firstSink(3);
    handler.sink(4);
    // The 3 was sent before the 4, so once the 4 is there the 3 would have shown in either list.
    QTRY_COMPARE(second, QVariantList{4});
    QCOMPARE(first, (QVariantList{1, 2}));

    two.cancel();
    // The fourth entry is the cancel; events sent after it must not reach the listener.
    QTRY_COMPARE(handler.calls.size(), 4);
    QCOMPARE(handler.calls.last(), QString("cancel"));
    handler.sink(5);
    QCoreApplication::processEvents();
    QCOMPARE(second, QVariantList{4});
}

void ChannelsTest::sinkFromAnotherThreadDeliversOnMainThread()
{
    Messenger messenger;
    RecordingHandler handler;
    EventChannel channel(&messenger, "test/events");
    channel.setStreamHandler(&handler);
    QList<QThread *> threads;
    EventSubscription subscription = channel.listen([&](const QVariant &) { threads << QThread::currentThread(); });
    QTRY_VERIFY(handler.sink.isValid());
    // The sink is copied into the lambda, so the worker does not touch the handler.
    std::unique_ptr<QThread> worker(QThread::create([sink = handler.sink] { sink(QString("frame")); }));
    worker->start();
    // The main thread is blocked here and runs no events, so the delivery can come only after the
    // worker has finished.
    worker->wait();
    QTRY_COMPARE(threads.size(), 1);
    QCOMPARE(threads[0], QThread::currentThread());
}

void ChannelsTest::texturesHandOutTheNewestFrame()
{
    TextureRegistry registry;
    auto texture = std::make_shared<FixedTexture>();
    const qint64 first = registry.registerTexture(texture);
    const qint64 second = registry.registerTexture(std::make_shared<FixedTexture>());
    QVERIFY(first > 0);
    QVERIFY(second > first);
    // Registered, but with no picture put yet: the frame is a null image, the same as for an
    // unknown texture further down.
    QVERIFY(registry.frame(first).isNull());

    QSignalSpy available(&registry, &TextureRegistry::frameAvailable);
    texture->put(filled(Qt::red));
    texture->put(filled(Qt::green));
    // Two pictures but one notice. The frame is fetched when asked for, so the red one is never
    // seen.
    registry.textureFrameAvailable(first);
    QTRY_COMPARE(available.size(), 1);
    QCOMPARE(available[0][0].toLongLong(), first);
    QCOMPARE(registry.frame(first).pixelColor(0, 0), QColor(Qt::green));

    registry.unregisterTexture(first);
    QVERIFY(registry.frame(first).isNull());
    // A notice for a texture that is no longer registered is dropped without a signal.
    registry.textureFrameAvailable(first);
    QCoreApplication::processEvents();
    QCOMPARE(available.size(), 1);
    // The same texture gets a fresh number on its return, so an old one can never point to it.
    QVERIFY(registry.registerTexture(texture) > second);
}

QTEST_GUILESS_MAIN(ChannelsTest)
#include "tst_channels.moc"
