#pragma once

#include "method_channel.h"

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <stdexcept>

namespace tolvex {

// The host answered a call with an error: its code, its sentence and any
// details, as the channel carried them.
class HostCallError : public std::runtime_error {
public:
    HostCallError(QString code, QString message, QVariant details = {});
    const QString &code() const noexcept { return m_code; }
    const QString &message() const noexcept { return m_message; }
    const QVariant &details() const noexcept { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// The host does not know the method: the operation is not available in
// this build.
class UnsupportedOperation : public std::runtime_error {
public:
    explicit UnsupportedOperation(QString message = {});
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// A map argument of one or two members, built outside the caller's coroutine
// frame (g++ 12 cannot keep a braced list alive across `co_await`).
QVariant hostArguments(const QString &key, const QVariant &value);
QVariant hostArguments(const QString &key, const QVariant &value, const QString &key2, const QVariant &value2);

// Calls `method` and gives the host's value; an error answer throws
// HostCallError, an unknown method UnsupportedOperation.
QCoro::Task<QVariant> callHost(MethodChannel &channel, QString method, QVariant arguments = {});

}  // namespace tolvex
