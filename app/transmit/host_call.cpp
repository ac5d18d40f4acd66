/*
 * Turns a method-channel reply into a coroutine result, so callers await a plain value and tell
 * failures apart by exception type.
 */
#include "host_call.h"

using namespace Qt::StringLiterals;

namespace tolvex {

// The what() text is joined in the base initializer, which runs before the members, so code and
// message are still intact when they are moved.
HostCallError::HostCallError(QString code, QString message, QVariant details)
    : std::runtime_error((code + u": "_s + message).toStdString()),
      m_code(std::move(code)), m_message(std::move(message)), m_details(std::move(details))
{
}

UnsupportedOperation::UnsupportedOperation(QString message)
    : std::runtime_error(message.isEmpty() ? std::string("unsupported operation") : message.toStdString()),
      m_message(std::move(message))
{
}

QVariant hostArguments(const QString &key, const QVariant &value)
{
    QVariantMap map;
    map.insert(key, value);
    return map;
}

QVariant hostArguments(const QString &key, const QVariant &value, const QString &key2, const QVariant &value2)
{
    QVariantMap map;
    map.insert(key, value);
    // If both keys are equal, value2 replaces value.
    map.insert(key2, value2);
    return map;
}

QCoro::Task<QVariant> callHost(MethodChannel &channel, QString method, QVariant arguments)
{
    const MethodReply reply = co_await channel.call(method, arguments);
    switch (reply.kind) {
    case MethodReply::Kind::Success:
        co_return reply.value;
    case MethodReply::Kind::Error:
        throw HostCallError(reply.code, reply.message, reply.details);
    case MethodReply::Kind::NotImplemented:
        break;
    }
    // Only NotImplemented gets here; the other two kinds have returned or thrown.
    throw UnsupportedOperation();
}

}  // namespace tolvex
