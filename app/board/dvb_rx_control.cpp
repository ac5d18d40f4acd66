// The receiver operations of DvbClient.

#include "dvb_client.h"

namespace tolvex {

using namespace std::chrono_literals;

QCoro::Task<DvbRxStatus> DvbClient::rxStatus(DvbDevice device)
{
    const Json report = co_await get(device.rxStatus(), 3s);
    co_return DvbRxStatus::fromJson(report);
}

// Returns false without posting when the report already matches, and true once the board has taken
// new settings. A report without rf_port never equals a requested port, so the tune then goes
// ahead.
QCoro::Task<bool> DvbClient::tuneRx(DvbDevice device, std::optional<int> port, double bandwidthMhz,
                                    double frequencyMhz)
{
    const Json status = co_await get(device.rxStatus());
    if (dvbRxTunedTo(status, bandwidthMhz, frequencyMhz)
        && (!port || boardjson::number(status, "rf_port") == double(*port)))
        co_return false;
    // Here the frequency goes before the bandwidth, the reverse of dvbRxTunedTo; both are doubles,
    // so a swap would still compile.
    Json body = dvbRxConfig(status, port, frequencyMhz, bandwidthMhz);
    co_await postRxConfig(device, std::move(body), QStringLiteral("tune the receiver"));
    co_return true;
}

QCoro::Task<> DvbClient::setRxPort(DvbDevice device, int port)
{
    const Json status = co_await get(device.rxStatus());
    Json body = dvbRxPortConfig(status, port);
    co_await postRxConfig(device, std::move(body), QStringLiteral("change the receive port"));
}

QCoro::Task<> DvbClient::postRxConfig(DvbDevice device, Json body, QString what)
{
    const QUrl url = device.rxStatus().resolved(QUrl(QStringLiteral("config")));
    const Json reply = co_await post(url, std::move(body));
    // Only an explicit false counts as a refusal, and a reply without "ok" passes. The reason
    // given is the board's own error text if it has any, otherwise a sentence built from `what`.
    if (boardjson::boolean(reply, "ok") == false) {
        const QString error = boardjson::text(reply, "error").value_or(QString());
        throw DvbApiException(200, error.isEmpty() ? QStringLiteral("The DVB board did not %1.").arg(what) : error,
                              false);
    }
}

}  // namespace tolvex
