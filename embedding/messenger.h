#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>

namespace tolvex {

// One call on a method channel: a method name and its arguments.
struct MethodCall {
    QString method;
    QVariant arguments;
};

// How a call was answered: a value, an error (code, message, details) or the
// answer that the method does not exist on the other side.
struct MethodReply {
    enum class Kind { Success, Error, NotImplemented };

    Kind kind = Kind::NotImplemented;
    QVariant value;
    QString code;
    QString message;
    QVariant details;

    static MethodReply success(const QVariant &value);
    static MethodReply error(const QString &code, const QString &message, const QVariant &details = {});
    static MethodReply notImplemented();
};

// The answer handle of one call. Copies share one answer: the first answer
// counts and later ones are ignored. A call whose last handle goes away
// unanswered is answered with an "unanswered" error, so no caller waits forever.
class MethodResult {
public:
    explicit MethodResult(std::function<void(const MethodReply &)> deliver);

    void success(const QVariant &value = {});
    void error(const QString &code, const QString &message, const QVariant &details = {});
    void notImplemented();
    bool isAnswered() const;

private:
    struct Pending;
    void answer(const MethodReply &reply);

    std::shared_ptr<Pending> m_pending;
};

// Delivers events to the listener that was current when the sink was made.
// It may be called from any thread; events reach the listener on the
// messenger's (main) thread, in the order they were sent. A sink whose
// listener has gone drops its events.
class EventSink {
public:
    EventSink() = default;
    void operator()(const QVariant &event) const;
    bool isValid() const;

private:
    friend class Messenger;
    EventSink(class Messenger *messenger, quint64 subscription);

    QPointer<class Messenger> m_messenger;
    quint64 m_subscription = 0;
};

// The host side of an event channel.
class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual void onListen(const QVariant &arguments, EventSink sink) = 0;
    virtual void onCancel(const QVariant &arguments) = 0;
};

// Routes method calls and event subscriptions between the two deliverables
// of one process by channel name. Every hand-over is posted to the event
// loop, so handlers and listeners never run inside the caller's stack.
class Messenger : public QObject {
    Q_OBJECT
public:
    using MethodHandler = std::function<void(const MethodCall &, MethodResult)>;
    using ReplyHandler = std::function<void(const MethodReply &)>;
    using EventHandler = std::function<void(const QVariant &)>;

    explicit Messenger(QObject *parent = nullptr);
    ~Messenger() override;

    // An empty handler removes the channel's handler.
    void setMethodHandler(const QString &channel, MethodHandler handler);
    // Calls without a handler on their channel get the not-implemented answer.
    void invoke(const QString &channel, const MethodCall &call, ReplyHandler onReply);

    // The handler is not owned; nullptr removes it.
    void setStreamHandler(const QString &channel, StreamHandler *handler);
    // One listener per channel: a new one replaces the old, whose handler
    // is told to cancel first. Returns the subscription for `cancel`.
    quint64 listen(const QString &channel, const QVariant &arguments, EventHandler onEvent);
    void cancel(quint64 subscription, const QVariant &arguments = {});

private:
    friend class EventSink;
    struct Listener {
        QString channel;
        EventHandler onEvent;
    };

    void deliver(quint64 subscription, const QVariant &event);

    std::map<QString, MethodHandler> m_methodHandlers;
    std::map<QString, StreamHandler *> m_streamHandlers;
    std::map<quint64, Listener> m_listeners;
    // The current subscription of each channel whose handler has been told.
    std::map<QString, quint64> m_current;
    quint64 m_nextSubscription = 1;
};

}  // namespace tolvex
