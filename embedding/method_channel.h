#pragma once

#include "messenger.h"

#include <QCoroTask>

namespace tolvex {

// A named method channel on a messenger. The host side installs a handler;
// the app side invokes methods and receives exactly one reply per call.
class MethodChannel {
public:
    MethodChannel(Messenger *messenger, QString name);

    const QString &name() const { return m_name; }

    void setMethodCallHandler(Messenger::MethodHandler handler);
    void invokeMethod(const QString &method, const QVariant &arguments, Messenger::ReplyHandler onReply);
    QCoro::Task<MethodReply> call(const QString &method, const QVariant &arguments = {});

private:
    QPointer<Messenger> m_messenger;
    QString m_name;
};

}  // namespace tolvex
