#pragma once

// The transmitting station of the repeater drill: the real engine (synthetic
// camera and tone) publishing to an RTMP ingest through the push-to-talk
// controller. Kept in its own file since the host engine and the station
// screen each have a CaptureDevice of their own.

#include "transmit/ptt_controller.h"

#include <QList>
#include <QUrl>

#include <memory>

namespace tolvex::testing {

class RepeaterTransmitter {
public:
    RepeaterTransmitter();
    ~RepeaterTransmitter();

    // Keys up towards `endpoint` with the callsign overlay; the controller's
    // state tells how it goes.
    void start(const QUrl &endpoint);
    PttController &ptt();
    // What the controller asked of receive audio: true to mute, false to
    // restore, in order.
    QList<bool> transmitCalls() const;

private:
    struct Station;
    std::unique_ptr<Station> m_station;
};

}  // namespace tolvex::testing
