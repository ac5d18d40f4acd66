#pragma once

#include "board_json.h"
#include "dvb_device.h"
#include "dvb_discovery.h"
#include "dvb_rx_status.h"
#include "dvb_tx_status.h"

#include <foundation/clock.h>
#include <foundation/dvb_tx_config.h>
#include <foundation/errors.h>
#include <foundation/http_exchange.h>

#include <QCoroTask>

#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tolvex {

// A control request the board refused or failed. `statusCode` is 200 where a
// successful reply carried a rejection.
class DvbApiException : public StationError {
public:
    DvbApiException(int statusCode, const QString &message, bool authRequired)
        : StationError(message), m_statusCode(statusCode), m_authRequired(authRequired)
    {
    }
    int statusCode() const { return m_statusCode; }
    bool authRequired() const { return m_authRequired; }

private:
    int m_statusCode;
    bool m_authRequired;
};

// The board's control client: reads a board description, and drives the
// transmitter with JSON over HTTP, each request carrying the bearer token of
// the board's host. Time-outs and connection failures reach the caller as
// the exchange raises them.
class DvbClient {
public:
    DvbClient(const Clock &clock, TimerSource &timers,
              DvbDiscoveryNetwork network = DvbDiscoveryNetwork::system());
    ~DvbClient();

    DvbClient(const DvbClient &) = delete;
    DvbClient &operator=(const DvbClient &) = delete;

    // Reads "http://host[:port]/device.json" and checks the board behind it.
    QCoro::Task<DvbDevice> connect(QUrl descriptionUrl);

    // An empty token forgets the host's token.
    void setToken(const QString &host, const QString &token);
    // The token set for `host`; empty without one.
    QString token(const QString &host) const;
    // The headers every request to `url` carries: the board's bearer token, if any.
    QList<HttpHeader> authHeaders(const QUrl &url) const;
    // Called with the lower-case host when the board says the pairing is gone.
    void setOnAuthLost(std::function<void(const QString &host)> onAuthLost);

    // Searches the local network for boards for 3 s and returns the checked
    // descriptions of those that answered, one per board UUID.
    QCoro::Task<QList<DvbDevice>> discover();

    // Ends requests in flight; none may follow.
    void close();

    // The largest reply body the client reads; a longer one fails the call
    // with HttpBodyTooLarge.
    static constexpr qint64 maxReplyBytes = 1024 * 1024;

    // Receiver status and tuning. tuneRx answers whether it sent a new
    // configuration: false when the receiver already works there.
    QCoro::Task<DvbRxStatus> rxStatus(DvbDevice device);
    QCoro::Task<bool> tuneRx(DvbDevice device, std::optional<int> port, double bandwidthMhz, double frequencyMhz);
    QCoro::Task<> setRxPort(DvbDevice device, int port);

    // Transmitter control.
    QCoro::Task<> startTx(DvbDevice device, QString callsign, DvbTxConfig config, bool udpInput,
                          double attenDb, double iqGainDb);
    QCoro::Task<> stopTx(DvbDevice device);
    QCoro::Task<> txHeartbeat(DvbDevice device);
    QCoro::Task<> setInhibit(DvbDevice device, bool inhibit);
    QCoro::Task<DvbTxStatus> txStatus(DvbDevice device);
    QCoro::Task<qint64> txTimeout(DvbDevice device);
    QCoro::Task<qint64> setTxTimeout(DvbDevice device, qint64 seconds);
    // Polls the status for the report of the transmission that just ended,
    // while `stillWanted` says so; at most about 3 s. Never fails.
    QCoro::Task<std::optional<DvbTxSession>> lastSession(DvbDevice device,
                                                         std::function<bool()> stillWanted);

private:
    struct Search;
    void readDiscoveryReplies(const std::shared_ptr<Search> &search);
    QCoro::Task<> fetchDiscovered(std::shared_ptr<Search> search, QUrl url);

    QCoro::Task<Json> get(QUrl url, std::optional<Nanos> whole = std::nullopt);
    QCoro::Task<> postRxConfig(DvbDevice device, Json body, QString what);
    QCoro::Task<Json> post(QUrl url, Json body, std::optional<Nanos> whole = std::nullopt);
    void authorize(HttpRequest &request) const;
    // `sent`: the authorization the request carried.
    Json decodeResponse(const HttpResponse &response, const QUrl &url, const QList<HttpHeader> &sent) const;
    static QUrl txUrl(const DvbDevice &device, const QString &reference);
    static qint64 maxTxSec(const Json &reply);

    const Clock &m_clock;
    TimerSource &m_timers;
    DvbDiscoveryNetwork m_network;
    HttpExchange m_http;
    QMap<QString, QString> m_tokens;  // by lower-case host
    std::function<void(const QString &)> m_onAuthLost;
    // Shared with operations that wait between requests and may outlive the client.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace tolvex
