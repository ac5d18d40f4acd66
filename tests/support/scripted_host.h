#pragma once

// The host's side of the publisher channels, scripted by a test: every call
// is noted (method and arguments) and answered as the test said, or held
// until the test answers it; state and preview events are sent on demand.

#include "messenger.h"

#include <QCoreApplication>
#include <QStringList>

#include <deque>
#include <map>
#include <optional>

namespace tolvex::testing {

class ScriptedHost {
public:
    struct Answer {
        QVariant value;
        std::optional<QString> errorMessage;  // answer with a host error
        bool hold = false;                    // keep the call for `answerHeld`
        bool notImplemented = false;
    };
    struct Call {
        QString method;
        QVariant arguments;
    };

    ScriptedHost(Messenger &messenger, const QString &methodChannel, QStringList eventChannels)
        : m_messenger(messenger), m_channel(methodChannel)
    {
        m_messenger.setMethodHandler(methodChannel, [this](const MethodCall &call, MethodResult result) {
            calls.push_back({call.method, call.arguments});
            const auto it = script.find(call.method);
            const Answer answer = it == script.end() ? Answer{} : it->second;
            if (answer.hold)
                held[call.method].push_back(result);
            else if (answer.notImplemented)
                result.notImplemented();
            else if (answer.errorMessage)
                result.error(QStringLiteral("failed"), *answer.errorMessage);
            else
                result.success(answer.value);
        });
        for (const QString &name : eventChannels) {
            auto handler = std::make_unique<Stream>();
            m_messenger.setStreamHandler(name, handler.get());
            m_streams[name] = std::move(handler);
        }
    }
    ~ScriptedHost()
    {
        m_messenger.setMethodHandler(m_channel, {});
        for (const auto &[name, stream] : m_streams)
            m_messenger.setStreamHandler(name, nullptr);
    }

    std::map<QString, Answer> script;
    std::vector<Call> calls;
    std::map<QString, std::deque<MethodResult>> held;

    QStringList methods() const
    {
        QStringList names;
        for (const auto &call : calls)
            names << call.method;
        return names;
    }
    std::optional<Call> last(const QString &method) const
    {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it)
            if (it->method == method)
                return *it;
        return std::nullopt;
    }
    // Answers the oldest held call of `method`; false when none is held.
    bool answerHeld(const QString &method, const QVariant &value = {}, std::optional<QString> error = {})
    {
        auto &queue = held[method];
        if (queue.empty())
            return false;
        MethodResult result = queue.front();
        queue.pop_front();
        if (error)
            result.error(QStringLiteral("failed"), *error);
        else
            result.success(value);
        return true;
    }
    void send(const QString &channel, const QVariant &event) { m_streams.at(channel)->sink(event); }
    bool listened(const QString &channel) const { return m_streams.at(channel)->sink.isValid(); }

    // Lets posted hand-overs run: a bounded number of event-loop turns.
    static void settle(int turns = 20)
    {
        for (int i = 0; i < turns; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
    }

private:
    struct Stream : StreamHandler {
        EventSink sink;
        void onListen(const QVariant &, EventSink newSink) override { sink = newSink; }
        void onCancel(const QVariant &) override { sink = EventSink(); }
    };

    Messenger &m_messenger;
    QString m_channel;
    std::map<QString, std::unique_ptr<Stream>> m_streams;
};

}  // namespace tolvex::testing
