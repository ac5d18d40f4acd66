#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace tolvex {

// Every failure the operator may see carries its sentence; what() gives the
// same text in UTF-8 for logs and test output.
class StationError : public std::runtime_error {
public:
    explicit StationError(const QString &message)
        : std::runtime_error(message.toStdString()), m_message(message)
    {
    }
    const QString &message() const noexcept { return m_message; }

private:
    QString m_message;
};

// Bad input or a bad reply from a peer ("Enter a valid DVB board address.").
class FormatError : public StationError {
public:
    using StationError::StationError;
};

// An operation that the current state does not allow, or a store that could
// not be read or written ("Could not persist station settings.").
class StateError : public StationError {
public:
    using StationError::StationError;
};

// A transmission failure whose sentence is shown to the operator as it is
// ("DVB output fell more than 300 ms behind; transmission stopped.").
class MediaFailure : public StationError {
public:
    using StationError::StationError;
};

// A caller passed a value outside what an operation accepts; the guard names
// the argument ("wpm", "count") so the fault is easy to find.
class ArgumentError : public StationError {
public:
    ArgumentError(const QString &argumentName, const QString &message)
        : StationError(message), m_argumentName(argumentName)
    {
    }
    const QString &argumentName() const noexcept { return m_argumentName; }

private:
    QString m_argumentName;
};

// What a failure says: a StationError's sentence, another exception's text,
// or "unknown error".
inline QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const StationError &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}

}  // namespace tolvex
