/*
 * Binds a channel name to a messenger and wraps each listen in a move-only handle that cancels
 * when destroyed. Id 0 marks an empty handle, as the messenger numbers subscriptions from 1. The
 * messenger is held by QPointer, so calls after its destruction do nothing.
 */
#include "event_channel.h"

namespace tolvex {

EventSubscription::EventSubscription(Messenger *messenger, quint64 id) : m_messenger(messenger), m_id(id) {}

EventSubscription::EventSubscription(EventSubscription &&other) noexcept
    : m_messenger(other.m_messenger), m_id(std::exchange(other.m_id, 0))
{
}

EventSubscription &EventSubscription::operator=(EventSubscription &&other) noexcept
{
    if (this != &other) {
        // Ends the subscription held so far; once its id is overwritten, this handle could no
        // longer cancel it.
        cancel();
        m_messenger = other.m_messenger;
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

EventSubscription::~EventSubscription()
{
    cancel();
}

void EventSubscription::cancel()
{
    if (m_id != 0 && m_messenger)
        m_messenger->cancel(m_id);
    m_id = 0;
}

EventChannel::EventChannel(Messenger *messenger, QString name) : m_messenger(messenger), m_name(std::move(name)) {}

void EventChannel::setStreamHandler(StreamHandler *handler)
{
    if (m_messenger)
        m_messenger->setStreamHandler(m_name, handler);
}

EventSubscription EventChannel::listen(Messenger::EventHandler onEvent, const QVariant &arguments)
{
    if (!m_messenger)
        return {};
    return EventSubscription(m_messenger, m_messenger->listen(m_name, arguments, std::move(onEvent)));
}

}  // namespace tolvex
