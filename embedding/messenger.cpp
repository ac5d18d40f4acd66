/*
 * Carries method calls, replies and events between two sides of one process by channel name, as
 * queued calls on the messenger's thread. A call is posted to its handler, which answers through a
 * MethodResult, and the reply is posted back. For events, m_listeners holds who may receive, while
 * m_current holds the subscription each stream handler was last told about; listen and cancel
 * change the first at once and the second from the event loop. The maps have no lock, so code that
 * touches them belongs on the messenger's thread.
 */
#include "messenger.h"

#include "codec.h"

#include <QMetaObject>
#include <QtDebug>

#include <stdexcept>

namespace tolvex {

namespace {

void requireCodecValue(const QVariant &value, const char *what)
{
    if (!isCodecValue(value))
        throw std::invalid_argument(std::string(what) + " holds a value the channel codec cannot carry");
}

}  // namespace

MethodReply MethodReply::success(const QVariant &value)
{
    MethodReply reply;
    reply.kind = Kind::Success;
    reply.value = value;
    return reply;
}

MethodReply MethodReply::error(const QString &code, const QString &message, const QVariant &details)
{
    MethodReply reply;
    reply.kind = Kind::Error;
    reply.code = code;
    reply.message = message;
    reply.details = details;
    return reply;
}

MethodReply MethodReply::notImplemented()
{
    // A default-constructed reply already has the kind NotImplemented.
    return MethodReply();
}

struct MethodResult::Pending {
    std::function<void(const MethodReply &)> deliver;
    bool answered = false;

    // Runs when the last copy of the MethodResult goes, since the copies share this object.
    ~Pending()
    {
        if (!answered && deliver)
            deliver(MethodReply::error("unanswered", "The call ended without an answer."));
    }
};

MethodResult::MethodResult(std::function<void(const MethodReply &)> deliver)
    : m_pending(std::make_shared<Pending>())
{
    m_pending->deliver = std::move(deliver);
}

void MethodResult::success(const QVariant &value)
{
    // Checked before the call is marked answered: if this throws, the handler can still answer
    // with an error.
    requireCodecValue(value, "A method answer");
    answer(MethodReply::success(value));
}

void MethodResult::error(const QString &code, const QString &message, const QVariant &details)
{
    requireCodecValue(details, "An error's details");
    answer(MethodReply::error(code, message, details));
}

void MethodResult::notImplemented()
{
    answer(MethodReply::notImplemented());
}

bool MethodResult::isAnswered() const
{
    return m_pending->answered;
}

void MethodResult::answer(const MethodReply &reply)
{
    if (m_pending->answered) {
        qWarning("A method call was answered twice; the later answer is ignored.");
        return;
    }
    // Set before delivering, so an answer given from inside the callback counts as a second one.
    m_pending->answered = true;
    if (m_pending->deliver)
        m_pending->deliver(reply);
}

EventSink::EventSink(Messenger *messenger, quint64 subscription)
    : m_messenger(messenger), m_subscription(subscription)
{
}

void EventSink::operator()(const QVariant &event) const
{
    // Checked in the sender's own stack, so the exception reaches the producer of the event and
    // not the event loop.
    requireCodecValue(event, "An event");
    // QPointer is read here without a lock; the messenger lives as long as
    // the window, well beyond every producer of events.
    Messenger *messenger = m_messenger.data();
    if (!messenger)
        return;
    // The posted lambda captures this local by value, as the sink may be gone by the time it runs.
    const quint64 subscription = m_subscription;
    QMetaObject::invokeMethod(
        messenger, [messenger, subscription, event] { messenger->deliver(subscription, event); },
        Qt::QueuedConnection);
}

bool EventSink::isValid() const
{
    return m_messenger && m_subscription != 0;
}

Messenger::Messenger(QObject *parent) : QObject(parent) {}

Messenger::~Messenger() = default;

void Messenger::setMethodHandler(const QString &channel, MethodHandler handler)
{
    if (handler)
        m_methodHandlers[channel] = std::move(handler);
    else
        m_methodHandlers.erase(channel);
}

void Messenger::invoke(const QString &channel, const MethodCall &call, ReplyHandler onReply)
{
    requireCodecValue(call.arguments, "A method call's arguments");
    // A handler may keep its result and answer after the messenger is destroyed; the guard then
    // drops the reply.
    QPointer<Messenger> self(this);
    // The answer is posted back as well, so a caller never sees its reply
    // before its own call has returned.
    auto deliver = [self, onReply = std::move(onReply)](const MethodReply &reply) {
        if (!self || !onReply)
            return;
        QMetaObject::invokeMethod(self.data(), [onReply, reply] { onReply(reply); }, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(
        this,
        [this, channel, call, deliver = std::move(deliver)] {
            MethodResult result(deliver);
            // Looked up when the call runs, not when it was sent, so a handler registered in
            // between still receives it.
            auto handler = m_methodHandlers.find(channel);
            if (handler == m_methodHandlers.end()) {
                result.notImplemented();
                return;
            }
            // A copy, so a handler that replaces itself keeps running.
            MethodHandler handle = handler->second;
            // The handler gets a copy of the result. If it keeps that copy, it can answer later;
            // if it neither keeps it nor answers, the last handle goes with this lambda and the
            // caller gets the "unanswered" error.
            handle(call, result);
        },
        Qt::QueuedConnection);
}

void Messenger::setStreamHandler(const QString &channel, StreamHandler *handler)
{
    if (handler)
        m_streamHandlers[channel] = handler;
    else
        m_streamHandlers.erase(channel);
}

quint64 Messenger::listen(const QString &channel, const QVariant &arguments, EventHandler onEvent)
{
    requireCodecValue(arguments, "A listen call's arguments");
    // Ids are not reused, so an event still queued for a cancelled subscription cannot reach a
    // later listener.
    const quint64 subscription = m_nextSubscription++;
    m_listeners[subscription] = Listener{channel, std::move(onEvent)};
    QMetaObject::invokeMethod(
        this,
        [this, channel, arguments, subscription] {
            if (!m_listeners.count(subscription))
                return;  // cancelled before it reached the handler
            auto handler = m_streamHandlers.find(channel);
            if (handler == m_streamHandlers.end())
                return;
            auto current = m_current.find(channel);
            // With 1 current and 2 arriving, 1 leaves both maps and the handler sees onCancel,
            // then onListen with a sink for 2. A later cancel(1) finds no listener and leaves 2
            // alone.
            if (current != m_current.end()) {
                m_listeners.erase(current->second);
                m_current.erase(current);
                handler->second->onCancel(QVariant());
            }
            m_current[channel] = subscription;
            handler->second->onListen(arguments, EventSink(this, subscription));
        },
        Qt::QueuedConnection);
    return subscription;
}

void Messenger::cancel(quint64 subscription, const QVariant &arguments)
{
    auto listener = m_listeners.find(subscription);
    if (listener == m_listeners.end())
        return;
    const QString channel = listener->second.channel;
    // Erased at once, not in the posted step, so events already queued for this subscription are
    // dropped by deliver.
    m_listeners.erase(listener);
    QMetaObject::invokeMethod(
        this,
        [this, channel, subscription, arguments] {
            auto current = m_current.find(channel);
            // Only a subscription the handler was told about leads to onCancel. When cancel
            // directly follows listen, the queued listen step finds no listener and skips
            // onListen, so the handler hears of neither.
            if (current == m_current.end() || current->second != subscription)
                return;
            m_current.erase(current);
            auto handler = m_streamHandlers.find(channel);
            if (handler != m_streamHandlers.end())
                handler->second->onCancel(arguments);
        },
        Qt::QueuedConnection);
}

void Messenger::deliver(quint64 subscription, const QVariant &event)
{
    auto listener = m_listeners.find(subscription);
    if (listener == m_listeners.end() || !listener->second.onEvent)
        return;
    // A copy, because the callback may cancel its own subscription, which erases the map entry and
    // would destroy the function while it runs.
    EventHandler onEvent = listener->second.onEvent;
    onEvent(event);
}

}  // namespace tolvex
