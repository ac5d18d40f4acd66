/*
 * Runs a child process for a test and collects what it prints, while the calling thread keeps
 * serving its event loop. Signal handlers append output as it arrives; finishedWithin and stop
 * both wait through waitUntil, which polls a condition inside a nested loop.
 */
#include "peer_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace tolvex::test {

PeerProcess::PeerProcess(const QString &program, const QStringList &arguments)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this] { m_output += m_process.readAllStandardOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError,
                     [this] { m_errors += m_process.readAllStandardError(); });
    m_process.start(program, arguments);
}

PeerProcess::~PeerProcess()
{
    stop();
}

bool PeerProcess::finishedWithin(int ms)
{
    // The wait's result is not used: the state is read again below, after the two reads have taken
    // in output whose signals had not been handled yet.
    waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, ms);
    m_output += m_process.readAllStandardOutput();
    m_errors += m_process.readAllStandardError();
    return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
        && m_process.exitCode() == 0;
}

void PeerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!waitUntil([this] { return m_process.state() == QProcess::NotRunning; }, 1000)) {
        m_process.kill();
        // Blocks without running the event loop, for at most two more seconds.
        m_process.waitForFinished(2000);
    }
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    if (done())
        return true;
    // A running loop hands socket events over as they come; the timer only
    // checks the condition and the deadline.
    QDeadlineTimer deadline(ms);
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired())
            loop.quit();
    });
    check.start();
    loop.exec();
    // Asked once more, so a condition that comes true just at the deadline still counts.
    return done();
}

}  // namespace tolvex::test
