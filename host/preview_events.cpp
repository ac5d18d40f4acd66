/*
 * Relays preview events to the attached sink, skipping repeats, and replays the stored event to a
 * new listener.
 */
#include "preview_events.h"

namespace tolvex {

void PreviewEvents::onListen(const QVariant &, EventSink sink)
{
    m_sink = sink;
    if (m_latest)
        (*m_sink)(encode(*m_latest));
}

void PreviewEvents::onCancel(const QVariant &)
{
    m_sink.reset();
}

void PreviewEvents::publish(const Event &event)
{
    if (m_latest && *m_latest == event)
        return;
    // Stored even without a listener, so that onListen can send it later.
    m_latest = event;
    if (m_sink)
        (*m_sink)(encode(event));
}

void PreviewEvents::clear()
{
    // After this, even an event equal to the last one is sent again.
    m_latest.reset();
}

QVariant PreviewEvents::encode(const Event &event)
{
    QVariantMap map;
    for (auto it = event.cbegin(); it != event.cend(); ++it)
        map.insert(it.key(), QVariant::fromValue<qint64>(it.value()));
    return map;
}

}  // namespace tolvex
