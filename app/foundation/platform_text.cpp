/*
 * Supplies the Linux wording for encoder names, log fields and access errors, mostly as fixed
 * literals. Two texts vary: the encoder name follows the codec flag, and the versioned platform
 * name is put together from the running system on each call. The functions share no state, so they
 * can be called in any order.
 */
#include "platform_text.h"

#include <QSysInfo>

namespace tolvex {

QString platformEncoderName(bool hevc)
{
    // Callers append a tail that begins with " - ", as DvbProfile::displayLabel does, so the name
    // ends without a separator of its own.
    return hevc ? QStringLiteral("Software (x265)") : QStringLiteral("Software (x264)");
}

QString platformName()
{
    return QStringLiteral("linux");
}

QString platformNameWithVersion()
{
    // Built on platformName so that reports and log fields keep the same short name.
    return platformName() + QLatin1Char(' ') + QSysInfo::prettyProductName();
}

QString cameraAccessDeniedText()
{
    return QStringLiteral("Camera access was denied. Allow your user to open the camera device (the video group).");
}

QString captureDeniedHelpText()
{
    return QStringLiteral("Camera or microphone denied: allow your user to open the camera and audio devices (the "
                          "video and audio groups), close other capture apps, and retry.");
}

QString cameraPreviewRefusedText()
{
    return QStringLiteral("Camera permission or capture unavailable. Check the camera device's permissions (the video "
                          "group).");
}

QString microphoneAccessDeniedText()
{
    return QStringLiteral("Microphone access was denied. Allow your user to open the audio input (the audio group "
                          "or the PulseAudio session).");
}

QString windowCaptureFailedText()
{
    return QStringLiteral("Could not capture the window. Window capture needs an X11 session that lets TOLVEX read "
                          "other windows.");
}

QString noRtlSdrFoundText()
{
    return QStringLiteral("No RTL-SDR found. On Linux, install the rtl-sdr udev rules (Debian's rtl-sdr package) so "
                          "your user may open the dongle, and blacklist the DVB kernel driver dvb_usb_rtl28xxu, "
                          "which otherwise claims it.");
}

QString pairingDeviceName()
{
    return QStringLiteral("TOLVEX on Linux");
}

}  // namespace tolvex
