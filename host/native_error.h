#pragma once

#include "foundation/errors.h"

#include <exception>

namespace tolvex {

// The host's own failures, each with a fixed sentence. The dispatcher turns
// them into channel errors: "permission_denied" for the two permission
// cases, "media_failure" for the rest.
class NativeError : public StationError {
public:
    enum Case {
        invalidArguments,
        busy,
        cameraPermissionDenied,
        microphonePermissionDenied,
        deviceUnavailable,
        cancelled,
        sessionUnavailable,
        unreadableMedia,
        backgroundUnavailable,
        captureFailed,
    };

    explicit NativeError(Case which);

    Case which() const noexcept { return m_case; }
    QString code() const;

    static QString messageOf(Case which);
    static QString codeOf(Case which);
    // The sentence of every failure that is not a NativeError.
    static QString genericMessage();

private:
    Case m_case;
};

// A channel error's code and message for whatever ended an operation.
struct ChannelFailure {
    QString code;
    QString message;
};
ChannelFailure channelFailure(std::exception_ptr error);

}  // namespace tolvex
