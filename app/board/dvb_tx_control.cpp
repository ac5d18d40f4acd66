// The transmitter operations of DvbClient.

#include "dvb_client.h"

#include <foundation/completion.h>

#include <algorithm>

namespace tolvex {

using namespace std::chrono_literals;

// A plain reference such as "start" is resolved relative to the API base, while one with a leading
// slash, such as "/api/admin/tx_rf", replaces the whole path and keeps only the host part.
QUrl DvbClient::txUrl(const DvbDevice &device, const QString &reference)
{
    return device.txApiBase().resolved(QUrl(reference));
}

QCoro::Task<> DvbClient::startTx(DvbDevice device, QString callsign, DvbTxConfig config, bool udpInput,
                                 double attenDb, double iqGainDb)
{
    Json body = config.toJson();
    // Set after config.toJson(), so these members replace any of the same name. Out-of-range
    // levels are pulled to the nearest limit instead of being refused: an attenuation of 3 becomes
    // 0, and -100 becomes -89.
    body["atten_db"] = std::clamp(attenDb, -89.0, 0.0);
    body["iq_gain_db"] = std::clamp(iqGainDb, -12.0, 20.0);
    body["source"] = udpInput ? "udp" : "rtmp";
    body["auto_key"] = true;
    body["callsign"] = callsign.toStdString();
    co_await post(txUrl(device, QStringLiteral("start")), std::move(body));
}

QCoro::Task<> DvbClient::stopTx(DvbDevice device)
{
    co_await post(txUrl(device, QStringLiteral("stop")), Json::object());
}

QCoro::Task<> DvbClient::txHeartbeat(DvbDevice device)
{
    const Json reply = co_await post(txUrl(device, QStringLiteral("heartbeat")), Json::object(), 4s);
    // An explicit false is thrown as an exception, so that DvbTxHeartbeat::beat counts the refusal
    // as a failed beat.
    if (boardjson::boolean(reply, "ok") == false) {
        const QString error = boardjson::text(reply, "error").value_or(QString());
        throw DvbApiException(200, error.isEmpty() ? QStringLiteral("The DVB board rejected the heartbeat.") : error,
                              false);
    }
}

QCoro::Task<> DvbClient::setInhibit(DvbDevice device, bool inhibit)
{
    // Built outside the await: g++ 12 cannot keep a braced list alive across one.
    Json body = Json::object();
    body["inhibit"] = inhibit;
    co_await post(txUrl(device, QStringLiteral("inhibit")), std::move(body));
}

QCoro::Task<DvbTxStatus> DvbClient::txStatus(DvbDevice device)
{
    const Json reply = co_await get(device.txStatus());
    co_return DvbTxStatus::fromJson(reply);
}

qint64 DvbClient::maxTxSec(const Json &reply)
{
    const auto seconds = boardjson::wholeNumber(reply, "max_tx_sec");
    // A reply without "ok" is accepted as long as it carries a whole number of seconds.
    if (boardjson::boolean(reply, "ok") != false && seconds)
        return *seconds;
    const QString error = boardjson::text(reply, "error").value_or(QString());
    throw DvbApiException(
        200, error.isEmpty() ? QStringLiteral("The DVB board did not report its time-out timer.") : error, false);
}

QCoro::Task<qint64> DvbClient::txTimeout(DvbDevice device)
{
    const Json reply = co_await get(txUrl(device, QStringLiteral("/api/admin/tx_rf")));
    co_return maxTxSec(reply);
}

QCoro::Task<qint64> DvbClient::setTxTimeout(DvbDevice device, qint64 seconds)
{
    Json body = Json::object();
    body["max_tx_sec"] = seconds;
    const Json reply = co_await post(txUrl(device, QStringLiteral("/api/admin/tx_rf")), std::move(body));
    // Returns the figure in the board's reply, which need not equal the one requested.
    co_return maxTxSec(reply);
}

// Polls until the session is valid and no longer active. The result is empty when the board
// reports no session, when the caller loses interest or when time runs out.
QCoro::Task<std::optional<DvbTxSession>> DvbClient::lastSession(DvbDevice device,
                                                                std::function<bool()> stillWanted)
{
    const Nanos started = m_clock.now();
    // A local copy, so that after each await the flag can be tested before any member is used.
    // Keep that test first in both conditions.
    const auto alive = m_alive;
    while (*alive && stillWanted()) {
        try {
            const DvbTxStatus status = co_await txStatus(device);
            if (!status.session)
                co_return std::nullopt;
            if (status.session->valid && !status.session->active)
                co_return status.session;
        } catch (...) {
            // The board may be busy right after the transmitter stops; ask again.
        }
        // A pause is started only if it would end within 3 s of the start: at 2.7 s there is one
        // more try, at 2.8 s the loop ends. A request already under way is not cut short here.
        if (!*alive || m_clock.now() - started + 300ms > 3s)
            break;
        co_await sleepFor(m_timers, 300ms);
    }
    co_return std::nullopt;
}

}  // namespace tolvex
