#pragma once

#include "dvb_rx_status.h"

#include <foundation/clock.h>

#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace tolvex {

// Measures one acquisition, from an event (push-to-talk pressed, a signal
// appearing) until the receiver shows a picture: each milestone once, timed
// from the start, as a line to the log sink, then a summary line. Times are
// readings of the station's monotonic clock.
class DvbAcquisitionTimeline {
public:
    explicit DvbAcquisitionTimeline(std::function<void(const QString &)> log);

    bool isOpen() const { return m_start.has_value(); }

    void begin(const QString &label, Nanos start, bool expectOwnPicture, bool streamAlreadyOpen,
               const std::optional<DvbRxStatus> &status = std::nullopt);
    void mark(const QString &milestone, Nanos at, const std::optional<QString> &detail = std::nullopt);
    void streamOpened(Nanos at);
    void videoPlaying(Nanos at);
    void stampDecoded(Nanos at, qint64 differenceMs);
    void status(const DvbRxStatus &status, Nanos at);
    // Ends the open acquisition as "PTT released".
    void cancel();
    // Closes the acquisition when it reached its picture or ran out of time.
    void check(Nanos at);

private:
    void finish(const std::optional<QString> &reason);
    qint64 sinceStartMs(Nanos at) const;

    std::function<void(const QString &)> m_log;
    Nanos m_limit;
    std::optional<Nanos> m_start;
    QString m_label;
    bool m_expectOwnPicture = false;
    bool m_streamAlreadyOpen = false;
    QMap<QString, qint64> m_milestones;  // ms since the start
    QList<QString> m_order;
    std::optional<QString> m_lastDecoder;
};

}  // namespace tolvex
