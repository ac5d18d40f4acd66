/*
 * Forwards to the push-to-talk controller of a PttStation; start() launches the request and
 * returns without waiting for the outcome.
 */
#include "repeater_transmitter.h"

#include "ptt_station.h"

namespace tolvex::testing {

struct RepeaterTransmitter::Station : PttStation {};

RepeaterTransmitter::RepeaterTransmitter() : m_station(std::make_unique<Station>()) {}

// Defined here because unique_ptr can only delete Station where the type is complete.
RepeaterTransmitter::~RepeaterTransmitter() = default;

void RepeaterTransmitter::start(const QUrl &endpoint)
{
    launch(m_station->ptt.start(repeaterRequest(endpoint)));
}

PttController &RepeaterTransmitter::ptt() { return m_station->ptt; }

QList<bool> RepeaterTransmitter::transmitCalls() const { return m_station->transmitCalls; }

}  // namespace tolvex::testing
