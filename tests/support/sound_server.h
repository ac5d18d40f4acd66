#pragma once

// A PulseAudio sound server of a test's or benchmark's own, so that sound
// can be played or recorded where the machine has none.

#include "peer_process.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace tolvex::test {

// A sound server listening on a socket in its own folder, with the given
// modules after the protocol. Settings and the client's cookie stay in the
// folder too, and this process's sound clients find it there.
class SoundServer {
public:
    explicit SoundServer(const QStringList &modules)
    {
        qputenv("HOME", m_dir.path().toUtf8());
        qputenv("XDG_RUNTIME_DIR", m_dir.path().toUtf8());
        qputenv("PULSE_SERVER", ("unix:" + socket()).toUtf8());
        QStringList arguments{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                              "--log-target=stderr",
                              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket()};
        for (const QString &module : modules)
            arguments << "--load=" + module;
        m_process = std::make_unique<PeerProcess>("pulseaudio", arguments);
    }

    // Not installed where PipeWire serves the desktop's sound.
    static bool available() { return !QStandardPaths::findExecutable("pulseaudio").isEmpty(); }
    static constexpr const char *missing = "No pulseaudio program to serve as the test's sound server.";

    bool ready()
    {
        return waitUntil([this] { return QFile::exists(socket()); }, 5000);
    }
    QString socket() const { return m_dir.filePath("native"); }

    // A null sink left idle renders two seconds at a time, and a stream that
    // joins it waits up to that long before its first sample plays; a sound
    // card starts it at once. A silent stream at a desktop sound server's 20 ms
    // keeps the sink clocked as a card would be. (pacat comes with pulseaudio.)
    void keepClocked(const QString &sink)
    {
        m_silence = std::make_unique<PeerProcess>(
            "pacat", QStringList{"--raw", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
                                 "--device=" + sink, "/dev/zero"});
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    std::unique_ptr<PeerProcess> m_silence;
};

}  // namespace tolvex::test
