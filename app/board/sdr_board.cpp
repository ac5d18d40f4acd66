/*
 * Talks to a board's management API over HTTP and polls it for a live readout. Each client call
 * goes through request(), which turns transport failures into SdrBoardException, and then ok(),
 * which judges status and body and hands back the JSON object. The monitor runs one coroutine loop
 * over readout() and reports through callbacks. That loop can still be suspended when the monitor
 * is stopped, restarted or destroyed, so it checks a shared flag and a generation number after
 * each wait before it touches members.
 */
#include "sdr_board.h"

#include <foundation/checked_number.h>
#include <foundation/number_text.h>

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace tolvex {

using namespace std::chrono_literals;
using namespace boardjson;

namespace {

constexpr qint64 maxReplyBytes = 65536;

HttpLimits managementLimits()
{
    HttpLimits limits;
    limits.open = 3s;
    limits.head = 4s;
    limits.bodyGap = 4s;
    // A board that dribbles its reply a piece at a time within the gap
    // could otherwise keep a call open for ever: no call outlasts its open,
    // its head and one gap together.
    limits.whole = 11s;
    limits.maxBodyBytes = maxReplyBytes;
    limits.closeConnection = true;
    return limits;
}

// An empty body, a failed parse and a JSON value that is not an object all come out as none, so
// callers have one case to handle.
std::optional<Json> jsonObject(const QByteArray &body)
{
    if (body.isEmpty())
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    utf8(body);
    if (utf8.hasError())
        return std::nullopt;
    Json json = parse(body);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return json;
}

}  // namespace

QUrl sdrBoardOrigin(const QUrl &url)
{
    QUrl origin;
    origin.setScheme(url.scheme());
    origin.setHost(url.host());
    // port() is -1 when the URL names none, and setting -1 leaves the port unset here too. Path,
    // query and user info are not carried over.
    origin.setPort(url.port());
    return origin;
}

QString sdrDeviceName(const QString &name)
{
    QString printable;
    for (const QChar c : name) {
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7e)
            printable += c;
    }
    printable = printable.trimmed();
    // The cut can land just after a space: 38 letters, a space and more text are cut to 39
    // characters, then chopped to 38. Characters outside the range were removed, not replaced, so
    // the result can be empty; pair() refuses that.
    if (printable.size() > 39) {
        printable.truncate(39);
        while (!printable.isEmpty() && printable.back().isSpace())
            printable.chop(1);
    }
    return printable;
}

SdrBoardClient::SdrBoardClient(const QUrl &origin, TimerSource &timers)
    : m_origin(sdrBoardOrigin(origin)), m_http(timers)
{
}

SdrBoardClient::~SdrBoardClient()
{
    m_http.close();
}

void SdrBoardClient::close()
{
    m_http.close();
}

// Parameters are taken by value because the coroutine outlives the caller's expression while it is
// suspended. Any HTTP status, errors included, comes back as a Reply; only a failed exchange
// throws here.
QCoro::Task<SdrBoardClient::Reply> SdrBoardClient::request(QByteArray method, QString path,
                                                           std::optional<Json> body, QString token)
{
    QUrl url = m_origin;
    url.setPath(path);
    HttpRequest request{method, url, {}, std::nullopt};
    request.headers.append(HttpHeader("accept", "application/json"));
    if (!token.isEmpty())
        request.headers.append(HttpHeader("authorization", "Bearer " + token.toUtf8()));
    if (body) {
        request.body = QByteArray::fromStdString(body->dump());
        request.headers.append(HttpHeader("content-type", "application/json; charset=utf-8"));
    }
    HttpResponse response;
    try {
        response = co_await m_http.send(std::move(request), managementLimits());
    } catch (const HttpTimeout &) {
        throw SdrBoardException(SdrBoardError::unreachable, QStringLiteral("The board did not answer."));
    } catch (const HttpBodyTooLarge &) {
        throw SdrBoardException(SdrBoardError::invalidResponse, QStringLiteral("The board reply is too large."));
    } catch (const HttpConnectionFailure &) {
        throw SdrBoardException(SdrBoardError::unreachable, QStringLiteral("Could not reach the board."));
    }
    Reply reply;
    reply.statusCode = response.status;
    // A body that is not a JSON object is no failure yet, since ok() can still tell the error kind
    // from the status alone.
    reply.json = jsonObject(response.body);
    if (const auto header = response.header("retry-after"))
        reply.retryAfterHeader = QString::fromLatin1(*header);
    co_return reply;
}

Json SdrBoardClient::ok(Reply reply)
{
    const int status = reply.statusCode;
    const bool success = status >= 200 && status <= 299;
    const Json none;
    const Json &json = reply.json ? *reply.json : none;
    // Only an explicit false in "ok" fails; a missing field gives no value, which is unequal to
    // false and passes. The object may be moved out because reply is this function's own copy.
    if (success && reply.json && boolean(json, "ok") != false)
        return std::move(*reply.json);

    std::optional<QString> boardText;
    if (const auto error = text(json, "error"); error && !error->trimmed().isEmpty())
        boardText = error->trimmed();
    // A success status gets this far with no object or with "ok" false, so it is reported as an
    // invalid reply, in the board's own words when it sent some.
    if (success)
        throw SdrBoardException(SdrBoardError::invalidResponse,
                                boardText.value_or(QStringLiteral("The board returned an invalid reply.")), status);

    SdrBoardError kind = SdrBoardError::failed;
    QString message = QStringLiteral("The board request failed (%1).").arg(status);
    // A 401 without auth_required stays a plain failure. The distinction matters because
    // authRequired makes the monitor stop for good, while other errors let it go on polling.
    if (status == 401 && isTrue(json, "auth_required")) {
        kind = SdrBoardError::authRequired;
        message = QStringLiteral("This app is not paired with the board.");
    } else if (status == 400) {
        kind = SdrBoardError::pairingDisabled;
        message = QStringLiteral("Pairing is turned off.");
    } else if (status == 403) {
        kind = SdrBoardError::codeRequired;
        message = QStringLiteral("Enter the pairing code.");
    } else if (status == 409) {
        kind = SdrBoardError::tooManyDevices;
        message = QStringLiteral("Too many paired devices.");
    } else if (status == 429) {
        kind = SdrBoardError::tooManyAttempts;
        message = QStringLiteral("Too many wrong codes.");
    } else if (status == 500) {
        kind = SdrBoardError::storage;
        message = QStringLiteral("The board could not save the pairing.");
    }
    throw SdrBoardException(kind, boardText.value_or(message), status,
                            status == 429 ? retryAfter(reply) : std::nullopt);
}

// The header is tried first, then the body fields in the order listed, and the first usable wait
// wins. A header of "30" gives 30000 ms; one holding an HTTP date is not all digits and falls
// through to the body.
std::optional<std::chrono::milliseconds> SdrBoardClient::retryAfter(const Reply &reply)
{
    if (reply.retryAfterHeader) {
        const QString header = reply.retryAfterHeader->trimmed();
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        // A wait no timer could hold counts as no usable header.
        bool ok = false;
        const double seconds = header.toDouble(&ok);
        if (digits.match(header).hasMatch() && ok) {
            if (const auto wait = durationFromSeconds<std::chrono::milliseconds>(seconds))
                return wait;
        }
    }
    if (reply.json) {
        for (const char *name : {"retry_after", "retry_after_s", "wait_s"}) {
            const auto seconds = number(*reply.json, name);
            if (!seconds || *seconds < 0)
                continue;
            if (const auto wait = durationFromSeconds<std::chrono::milliseconds>(*seconds))
                return wait;
        }
    }
    return std::nullopt;
}

QCoro::Task<SdrBoardReadout> SdrBoardClient::readout(QString token)
{
    // The transmitter status is required: any error here ends the whole readout, and the receiver
    // is not asked.
    const Json tx = ok(co_await request("GET", QStringLiteral("/api/tx/status"), std::nullopt, token));
    std::optional<Json> rx;
    try {
        rx = ok(co_await request("GET", QStringLiteral("/rx/api/status"), std::nullopt, token));
    } catch (const SdrBoardException &e) {
        // A board without a receiver API answers with an error of its own.
        if (e.kind() == SdrBoardError::authRequired || e.kind() == SdrBoardError::unreachable)
            throw;
    }
    SdrBoardReadout readout;
    readout.onAir = boolean(tx, "on_air");
    readout.receiverAvailable = rx.has_value();
    if (rx)
        readout.tsLocked = boolean(*rx, "ts_locked");
    co_return readout;
}

QCoro::Task<SdrPairStatus> SdrBoardClient::status(QString token)
{
    const Json json = ok(co_await request("GET", QStringLiteral("/api/pair/status"), std::nullopt, token));
    SdrPairStatus status;
    // A reply without "pairing" counts as enabled, matching the default in SdrPairStatus.
    status.pairing = boolean(json, "pairing") != false;
    status.paired = isTrue(json, "paired");
    const auto devices = number(json, "devices");
    // A count with a fraction, such as 2.5, is taken as 0 rather than rounded.
    status.devices = devices && std::trunc(*devices) == *devices ? wholeNumber(json, "devices").value_or(0) : 0;
    status.codeRequired = isTrue(json, "code_required");
    status.id = text(json, "id").value_or(QString());
    status.name = text(json, "name").value_or(QString());
    co_return status;
}

QCoro::Task<SdrPairing> SdrBoardClient::pair(QString deviceName, std::optional<QString> code)
{
    const QString name = sdrDeviceName(deviceName);
    // Thrown before anything is sent; like other errors in a coroutine, it reaches the caller at
    // co_await.
    if (name.isEmpty())
        throw FormatError(QStringLiteral("Enter a device name."));
    Json body = Json::object();
    body["name"] = name.toStdString();
    if (code)
        body["code"] = code->toStdString();
    // Pairing is how a token is obtained, so none is sent.
    const Json json = ok(co_await request("POST", QStringLiteral("/api/pair"), std::move(body), QString()));
    const auto token = text(json, "token");
    const auto id = text(json, "id");
    // Both values are checked before a pairing is handed out, as the token authorizes later calls.
    // The returned name is the cleaned one the board was given, not the caller's text.
    if (!token || !SdrPairing::validToken(*token) || !id || !SdrPairing::validId(*id))
        throw SdrBoardException(SdrBoardError::invalidResponse, QStringLiteral("The board returned an invalid pairing."));
    co_return SdrPairing{*token, *id, name};
}

QCoro::Task<> SdrBoardClient::unpair(QString token)
{
    ok(co_await request("POST", QStringLiteral("/api/pair/unpair"), Json::object(), token));
}

SdrBoardMonitor::SdrBoardMonitor(std::shared_ptr<SdrBoardClient> client, QString token, OnReadout onReadout,
                                 std::function<void()> onAuthLost, const Clock &clock, TimerSource &timers)
    : m_client(std::move(client)),
      m_token(std::move(token)),
      m_onReadout(std::move(onReadout)),
      m_onAuthLost(std::move(onAuthLost)),
      m_clock(clock),
      m_timers(timers)
{
}

SdrBoardMonitor::~SdrBoardMonitor()
{
    *m_alive = false;
    // The flag is cleared first because stop() may resume run() from inside finish(); the loop
    // must then see that the monitor is going away and leave its members alone.
    stop();
}

void SdrBoardMonitor::start()
{
    if (m_running)
        return;
    m_running = true;
    // The returned task is not kept; a QCoro task runs on after its handle is gone, which is why
    // run() guards itself.
    run();
}

void SdrBoardMonitor::stop()
{
    m_running = false;
    // Retires a run still waiting for a reply. If run 0 is suspended and stop() and start()
    // follow, the new run holds 1 and the old one finds 0 unequal to 1 and ends, so two loops
    // never report side by side.
    ++m_generation;
    // m_wake is emptied before finish(), so a nested stop() finds nothing left to finish.
    if (auto wake = std::exchange(m_wake, nullptr))
        wake->finish();
}

QCoro::Task<> SdrBoardMonitor::run()
{
    // These copies live in the coroutine frame and stay valid after the monitor is destroyed.
    // current() reads the flag first, so no member is read once it is false.
    const auto alive = m_alive;
    const auto client = m_client;
    const QString token = m_token;
    const quint64 generation = m_generation;
    const auto current = [&] { return *alive && m_running && m_generation == generation; };
    while (current()) {
        const Nanos began = m_clock.now();
        std::optional<SdrBoardReadout> readout;
        bool authLost = false;
        try {
            readout = co_await client->readout(token);
        } catch (const SdrBoardException &e) {
            // Any other failure leaves readout empty; the callback gets that empty value and
            // polling goes on.
            authLost = e.kind() == SdrBoardError::authRequired;
        } catch (...) {
        }
        if (!current())
            co_return;
        if (authLost) {
            // Stopping before the callback lets it see isRunning() as false and call start()
            // again.
            stop();
            if (m_onAuthLost)
                m_onAuthLost();
            co_return;
        }
        if (m_onReadout)
            m_onReadout(readout);
        // The callback may have stopped or destroyed the monitor, so this is checked before the
        // clock member is used.
        if (!current())
            co_return;
        // The time spent on the request and callback counts towards the period: 0.3 s leaves a
        // rest of 1.7 s, and 2 s or more starts the next readout with no rest.
        const Nanos rest = period - (m_clock.now() - began);
        if (rest > Nanos::zero()) {
            auto wake = std::make_shared<Completion>();
            m_wake = wake;
            co_await sleepFor(m_timers, rest, wake.get());
            if (!*alive)
                co_return;
            // After a stop and restart m_wake can belong to the newer run, and clearing it would
            // leave that run's sleep impossible to cut short.
            if (m_wake == wake)
                m_wake.reset();
        }
    }
}

}  // namespace tolvex
