#pragma once

#include "messenger.h"

namespace tolvex {

// The app side's hold on an event channel: events arrive while it lives;
// destroying it (or `cancel`) tells the host's stream handler to cancel.
class EventSubscription {
public:
    EventSubscription() = default;
    EventSubscription(Messenger *messenger, quint64 id);
    EventSubscription(EventSubscription &&other) noexcept;
    EventSubscription &operator=(EventSubscription &&other) noexcept;
    EventSubscription(const EventSubscription &) = delete;
    EventSubscription &operator=(const EventSubscription &) = delete;
    ~EventSubscription();

    void cancel();
    bool isActive() const { return m_id != 0; }

private:
    QPointer<Messenger> m_messenger;
    quint64 m_id = 0;
};

// A named event channel on a messenger.
class EventChannel {
public:
    EventChannel(Messenger *messenger, QString name);

    const QString &name() const { return m_name; }

    // Host side; the handler is not owned.
    void setStreamHandler(StreamHandler *handler);
    // App side.
    EventSubscription listen(Messenger::EventHandler onEvent, const QVariant &arguments = {});

private:
    QPointer<Messenger> m_messenger;
    QString m_name;
};

}  // namespace tolvex
