#include "native_error.h"

namespace tolvex {

NativeError::NativeError(Case which) : StationError(messageOf(which)), m_case(which) {}

QString NativeError::code() const
{
    return codeOf(m_case);
}

QString NativeError::messageOf(Case which)
{
    // The permission and capture sentences name what refuses access on
    // Linux: device permissions and the X11 session.
    switch (which) {
    case invalidArguments:
        return "Invalid native media arguments.";
    case busy:
        return "A native media operation is already in progress.";
    case cameraPermissionDenied:
        return "Camera access was denied. Allow your user to open the camera device (the video group).";
    case microphonePermissionDenied:
        return "Microphone access was denied. Allow your user to open the audio input (the audio group or "
               "the PulseAudio session).";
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
        return "Could not capture the window. Window capture needs an X11 session that allows TOLVEX to "
               "read other windows.";
    }
    return genericMessage();
}

QString NativeError::codeOf(Case which)
{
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
        if (error)
            std::rethrow_exception(error);
    } catch (const NativeError &native) {
        return {native.code(), native.message()};
    } catch (...) {
    }
    return {"media_failure", NativeError::genericMessage()};
}

}  // namespace tolvex
