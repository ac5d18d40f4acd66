#pragma once

#include <QStringList>

#include <memory>

namespace tolvex {

class CaptureDevices;

// The host program: its application object, window, publisher and the app
// library's entry. Returns the process's exit code: not 0 when the app could
// not start (the error goes to standard error, and no window is shown).
// `devices` are the cameras and microphone the publisher captures from; none
// means the machine's own.
int runHost(int &argc, char **argv, const QStringList &playerCandidates,
            std::shared_ptr<CaptureDevices> devices = nullptr);

}  // namespace tolvex
