#pragma once

#include <QString>

namespace tolvex {

enum class MediaKind { audio, video };

// Linux asks no one: access is what the devices allow this user. A camera
// is refused when video devices exist and every one refuses this user;
// with no device at all the later device lookup reports it unavailable.
// Audio goes through the user's sound server, which refuses nothing here.
class CapturePermission {
public:
    explicit CapturePermission(QString deviceDirectory = "/dev");

    bool granted(MediaKind kind) const;

private:
    QString m_deviceDirectory;
};

}  // namespace tolvex
