/*
 * Publishes frames through a PreviewEvents object and checks what a subscriber on the preview
 * channel receives. Every test registers the object with a Messenger as the channel's stream
 * handler, then compares the maps gathered by a Listener with their expected encoding.
 * Subscribing, cancelling and delivery are awaited with QTRY macros, so a test that publishes to
 * an attached listener first waits for hasListener().
 */
#include "preview_events.h"
#include "publisher_channels.h"

#include "event_channel.h"

#include <QtTest>

using namespace tolvex;

namespace {

// textureId and composited are fixed, so two frames are equal exactly when their width and height
// match.
PreviewEvents::Event frame(qint64 width, qint64 height)
{
    return {{"textureId", 3}, {"width", width}, {"height", height}, {"composited", 0}};
}

QVariant encoded(qint64 width, qint64 height)
{
    return QVariantMap{{"textureId", qint64(3)}, {"width", width}, {"height", height}, {"composited", qint64(0)}};
}

// The preview channel as the app sees it.
struct Listener {
    Listener(Messenger &messenger)
        : subscription(EventChannel(&messenger, publisherPreviewChannel).listen([this](const QVariant &event) {
              events << event;
          }))
    {
    }
    // Declared before the subscription, so the list exists before the callback can append to it
    // and outlives the subscription on destruction.
    QVariantList events;
    EventSubscription subscription;
};

}  // namespace

class PreviewEventsTest : public QObject {
    Q_OBJECT
private slots:
    void listenerDuringPreviewGetsLatestAtOnce();
    void equalEventIsNotSentAgain();
    void reattachedListenerGetsLatestAgain();
    void stoppedPreviewIsForgotten();
    void eventsCarryInt64Values();
};

void PreviewEventsTest::listenerDuringPreviewGetsLatestAtOnce()
{
    Messenger messenger;
    PreviewEvents preview;
    messenger.setStreamHandler(publisherPreviewChannel, &preview);
    preview.publish(frame(640, 480));
    preview.publish(frame(1280, 720));
    Listener listener(messenger);
    QTRY_COMPARE(listener.events, QVariantList{encoded(1280, 720)});
}

void PreviewEventsTest::equalEventIsNotSentAgain()
{
    Messenger messenger;
    PreviewEvents preview;
    messenger.setStreamHandler(publisherPreviewChannel, &preview);
    Listener listener(messenger);
    QTRY_VERIFY(preview.hasListener());
    preview.publish(frame(1280, 720));
    preview.publish(frame(1280, 720));
    preview.publish(frame(720, 1280));
    preview.publish(frame(720, 1280));
    QTRY_COMPARE(listener.events.size(), 2);
    // The wait above ends as soon as two events are in. Another pass of the loop lets a wrongly
    // repeated one show up in the exact comparison.
    QCoreApplication::processEvents();
    QCOMPARE(listener.events, (QVariantList{encoded(1280, 720), encoded(720, 1280)}));
}

void PreviewEventsTest::reattachedListenerGetsLatestAgain()
{
    Messenger messenger;
    PreviewEvents preview;
    messenger.setStreamHandler(publisherPreviewChannel, &preview);
    preview.publish(frame(1280, 720));
    {
        Listener first(messenger);
        QTRY_COMPARE(first.events.size(), 1);
    }
    // Leaving the scope ends the first subscription, but the handler learns of it later. Waiting
    // keeps the second listener from overlapping the first.
    QTRY_VERIFY(!preview.hasListener());
    Listener second(messenger);
    QTRY_COMPARE(second.events, QVariantList{encoded(1280, 720)});
}

void PreviewEventsTest::stoppedPreviewIsForgotten()
{
    Messenger messenger;
    PreviewEvents preview;
    messenger.setStreamHandler(publisherPreviewChannel, &preview);
    Listener attached(messenger);
    QTRY_VERIFY(preview.hasListener());
    preview.publish(frame(1280, 720));
    QTRY_COMPARE(attached.events.size(), 1);
    preview.clear();
    QVERIFY(!preview.latest());
    attached.subscription.cancel();
    QTRY_VERIFY(!preview.hasListener());

    Listener late(messenger);
    QTRY_VERIFY(preview.hasListener());
    // Absence cannot be polled for, so a fixed wait gives a replayed event time to arrive.
    QTest::qWait(10);
    QVERIFY(late.events.isEmpty());
    // The next preview's first frame is sent even though it equals the
    // event before the stop.
    preview.publish(frame(1280, 720));
    QTRY_COMPARE(late.events, QVariantList{encoded(1280, 720)});
    QCOMPARE(attached.events.size(), 1);
}

void PreviewEventsTest::eventsCarryInt64Values()
{
    Messenger messenger;
    PreviewEvents preview;
    messenger.setStreamHandler(publisherPreviewChannel, &preview);
    Listener listener(messenger);
    QTRY_VERIFY(preview.hasListener());
    preview.publish(frame(1280, 720));
    QTRY_COMPARE(listener.events.size(), 1);
    const QVariantMap event = listener.events[0].toMap();
    QCOMPARE(event.keys(), (QStringList{"composited", "height", "textureId", "width"}));
    // QVariant equality compares numbers of different types by value, so the other tests would
    // also accept int. Only the metatype shows the difference.
    for (const QVariant &value : event)
        QCOMPARE(value.metaType().id(), int(QMetaType::LongLong));
}

QTEST_GUILESS_MAIN(PreviewEventsTest)
#include "tst_preview_events.moc"
