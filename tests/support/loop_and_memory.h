#pragma once

// What a drill against hostile peers measures: how much memory the process
// held at its peak and how long its event loop went without running. Both
// are bounds the code must keep, not timings of how fast it is.

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <malloc.h>

#include <algorithm>

namespace tolvex::testing {

// Under AddressSanitizer the resident size holds the sanitizer's quarantine
// and shadow memory, and every step runs several times slower: the bounds
// below say nothing there of the code under test, so drills check them only
// in an ordinary build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool boundsAreMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool boundsAreMeasurable = false;
#else
inline constexpr bool boundsAreMeasurable = true;
#endif
#else
inline constexpr bool boundsAreMeasurable = true;
#endif

// The peak resident size counts from now on: the kernel starts afresh from
// what the process holds now, after giving back what it freed before.
inline void resetPeakResident()
{
    malloc_trim(0);
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Kilobytes, from /proc/self/status: the peak ("VmHWM") or the present
// ("VmRSS") resident size; -1 when unreadable.
inline qint64 residentKb(const char *field = "VmHWM:")
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The longest the event loop went without running a 10 ms timer, from its
// construction on.
class StallMeter : public QObject {
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_longest = std::max(m_longest, m_since.restart()); });
        m_since.start();
        m_timer.start();
    }
    qint64 longestMs() const { return std::max(m_longest, m_since.elapsed()); }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

}  // namespace tolvex::testing
