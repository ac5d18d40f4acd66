#pragma once

#include <QProcess>
#include <QStringList>

#include <functional>

namespace tolvex::test {

// An outside program (ffmpeg, ffprobe, mpv, nginx) run by a test on loopback.
// Waits spin the event loop so that the station's sockets keep working, and
// every wait is bounded; the program is killed when the object goes.
class PeerProcess {
public:
    PeerProcess(const QString &program, const QStringList &arguments);
    ~PeerProcess();

    // True when the program ended by itself within `ms` with exit code 0.
    bool finishedWithin(int ms);
    // Ends the program (signal 15, then 9 after a second) and waits for it.
    void stop();
    QByteArray output() const { return m_output; }
    QByteArray errors() const { return m_errors; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

// Spins the event loop until `done` holds or `ms` pass.
bool waitUntil(const std::function<bool()> &done, int ms);

}  // namespace tolvex::test
