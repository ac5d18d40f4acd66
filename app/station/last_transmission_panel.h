#pragma once

#include "board/dvb_tx_status.h"
#include "foundation/clock.h"

#include <QColor>
#include <QFrame>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// One row of the panel: a label and its value, in a colour of its own when
// the value points to a problem.
struct LastTransmissionRow {
    QString label;
    QString value;
    std::optional<QColor> color;
};

struct LastTransmissionView {
    QList<LastTransmissionRow> rows;
    // The stream did not fit the channel: the payload peaked above 100 % or
    // the ingest queue above 300 ms.
    bool tooHigh = false;
};

inline const QColor lastTransmissionAmber{0xFFFFB300};

// What the panel shows of an ended session.
LastTransmissionView lastTransmissionView(const DvbTxSession &session);

// The board's report of the transmission that just ended, in a small panel
// at the top right of the station view: how long it lasted and why it
// ended, its mode and drive, and whether the stream fitted the channel. It
// closes itself after `autoClose` once shown, or at its close button; either
// way `onClose` runs once.
class LastTransmissionPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr Nanos defaultAutoClose = std::chrono::seconds(30);

    LastTransmissionPanel(const DvbTxSession &session, std::function<void()> onClose, TimerSource &timers,
                          Nanos autoClose = defaultAutoClose, QWidget *parent = nullptr);
    ~LastTransmissionPanel() override;

    void closePanel();
    bool closed() const { return m_closed; }
    bool timerRunning() const { return m_timer && m_timer->isActive(); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::function<void()> m_onClose;
    TimerSource &m_timers;
    Nanos m_autoClose;
    std::unique_ptr<Timer> m_timer;
    bool m_started = false;
    bool m_closed = false;
};

}  // namespace tolvex
