#pragma once

#include <QString>

namespace tolvex {

// The station's texts that name the platform it runs on. They live here, in
// one place, so the rest of the code never spells out an operating system or
// its encoder.

// The encoder that really serves every transmission on this system: the
// host encodes in software, H.264 through x264 and H.265 through x265.
// "Software (x264)" or "Software (x265)".
QString platformEncoderName(bool hevc);

// "linux": the platform's short name in log fields ("platform=linux").
QString platformName();

// "linux " and the distribution's pretty name ("linux Debian GNU/Linux 12
// (bookworm)"), for reports that say where the station ran.
QString platformNameWithVersion();

// The host's sentences for access that Linux refused: they name what
// refuses it here (device permissions, the X11 session) instead of another
// platform's privacy settings.
QString cameraAccessDeniedText();
QString microphoneAccessDeniedText();
QString windowCaptureFailedText();
// The settings help's advice for a camera or microphone the station may not
// open.
QString captureDeniedHelpText();
// The camera feed's sentence when the host could not start the preview.
QString cameraPreviewRefusedText();
// The RTL-SDR search's sentence when the receiver tool lists no dongle: what
// this system needs before a dongle shows up.
QString noRtlSdrFoundText();
// The name this station proposes when it pairs with a board.
QString pairingDeviceName();

}  // namespace tolvex
