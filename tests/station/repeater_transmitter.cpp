#include "repeater_transmitter.h"

#include "ptt_station.h"

namespace tolvex::testing {

struct RepeaterTransmitter::Station : PttStation {};

RepeaterTransmitter::RepeaterTransmitter() : m_station(std::make_unique<Station>()) {}

RepeaterTransmitter::~RepeaterTransmitter() = default;

void RepeaterTransmitter::start(const QUrl &endpoint)
{
    PublishRequest request;
    request.endpoint = endpoint;
    request.quality = Quality::low;
    request.serviceName = QStringLiteral("N0CALL");
    request.camera = true;
    OverlayContent overlay;
    overlay.callsign = QStringLiteral("N0CALL");
    request.overlay = renderBroadcastOverlay(overlay);
    launch(m_station->ptt.start(request));
}

PttController &RepeaterTransmitter::ptt() { return m_station->ptt; }

QList<bool> RepeaterTransmitter::transmitCalls() const { return m_station->transmitCalls; }

}  // namespace tolvex::testing
