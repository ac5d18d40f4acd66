/*
 * Gives host failures their fixed sentences and channel codes, and reduces whatever exception
 * ended an operation to one such pair, with a generic pair for anything that is not a NativeError.
 */
#include "native_error.h"

#include "foundation/platform_text.h"

namespace tolvex {

NativeError::NativeError(Case which) : StationError(messageOf(which)), m_case(which) {}

QString NativeError::code() const
{
    return codeOf(m_case);
}

QString NativeError::messageOf(Case which)
{
    // There is no default label, so a value outside the enumerators leaves the switch and gets the
    // generic sentence below.
    switch (which) {
    case invalidArguments:
        return "Invalid native media arguments.";
    case busy:
        return "A native media operation is already in progress.";
    case cameraPermissionDenied:
        return cameraAccessDeniedText();
    case microphonePermissionDenied:
        return microphoneAccessDeniedText();
    case deviceUnavailable:
        return "The required camera, microphone or Bluetooth input is unavailable.";
    case cancelled:
        return "Native media operation was cancelled.";
    case sessionUnavailable:
        return "Could not create a native RTMP session.";
    case unreadableMedia:
        return "Could not play the video file.";
    case backgroundUnavailable:
        return "Could not create the broadcast background.";
    case captureFailed:
        return windowCaptureFailedText();
    }
    return genericMessage();
}

QString NativeError::codeOf(Case which)
{
    // Both permission cases share one code, so only the message tells camera from microphone;
    // busy, for example, yields "media_failure".
    return which == cameraPermissionDenied || which == microphonePermissionDenied ? "permission_denied"
                                                                                   : "media_failure";
}

QString NativeError::genericMessage()
{
    return "Native media operation failed. Check devices and server settings.";
}

ChannelFailure channelFailure(std::exception_ptr error)
{
    try {
        // Rethrowing is the only way to see the type behind an exception_ptr; a null one must not
        // be rethrown, so it skips to the generic result.
        if (error)
            std::rethrow_exception(error);
    } catch (const NativeError &native) {
        return {native.code(), native.message()};
    } catch (...) {
    }
    // Reached for null and for foreign exceptions, whose own text is dropped here.
    return {"media_failure", NativeError::genericMessage()};
}

}  // namespace tolvex
