#include "method_channel.h"

#include <QCoroSignal>

namespace tolvex {

namespace {

// Turns one reply callback into a signal a coroutine can await.
class ReplyWaiter : public QObject {
    Q_OBJECT
signals:
    void replied(const tolvex::MethodReply &reply);
};

}  // namespace

MethodChannel::MethodChannel(Messenger *messenger, QString name)
    : m_messenger(messenger), m_name(std::move(name))
{
}

void MethodChannel::setMethodCallHandler(Messenger::MethodHandler handler)
{
    if (m_messenger)
        m_messenger->setMethodHandler(m_name, std::move(handler));
}

void MethodChannel::invokeMethod(const QString &method, const QVariant &arguments, Messenger::ReplyHandler onReply)
{
    if (m_messenger)
        m_messenger->invoke(m_name, MethodCall{method, arguments}, std::move(onReply));
}

namespace {

MethodReply messengerGone()
{
    return MethodReply::error("channel_closed", "The channel's messenger is gone.");
}

}  // namespace

QCoro::Task<MethodReply> MethodChannel::call(const QString &method, const QVariant &arguments)
{
    if (!m_messenger)
        co_return messengerGone();
    ReplyWaiter waiter;
    QPointer<ReplyWaiter> guard(&waiter);
    // A messenger that goes away drops the answers it still owes; the
    // caller must not wait for them forever.
    QObject::connect(m_messenger, &QObject::destroyed, &waiter, [guard] {
        if (guard)
            emit guard->replied(messengerGone());
    });
    invokeMethod(method, arguments, [guard](const MethodReply &reply) {
        if (guard)
            emit guard->replied(reply);
    });
    const MethodReply reply = co_await qCoro(&waiter, &ReplyWaiter::replied);
    co_return reply;
}

}  // namespace tolvex

#include "method_channel.moc"
