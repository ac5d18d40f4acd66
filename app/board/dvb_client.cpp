/*
 * Exchanges JSON with a board over HTTP and turns each reply into an object or an exception.
 * Requests take the bearer token stored for the URL's host, and the reply is decoded together with
 * the authorization that went out, so that a refusal can be told from one meant for an older
 * token. Reading a board description builds on this and adds a check that the board answers for
 * the address that was asked. Tokens can change while a request is waiting.
 */
#include "dvb_client.h"

#include "board_debug.h"

#include <foundation/completion.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QStringDecoder>

// Stands outside the namespace to match its declaration in the header. By default only warnings
// and worse are written, so the debug line in post appears only once the category is switched on.
Q_LOGGING_CATEGORY(boardDebug, "tolvex.board", QtWarningMsg)

namespace tolvex {

using namespace std::chrono_literals;

namespace {

HttpLimits controlLimits()
{
    HttpLimits limits;
    limits.open = 2s;
    limits.head = 5s;
    limits.body = 5s;
    // A board's description, status or answer is a few kilobytes. Reading a
    // runaway reply whole would stall the event loop, and with it the
    // heartbeats, long enough for the dead-man to cut the carrier.
    limits.maxBodyBytes = DvbClient::maxReplyBytes;
    return limits;
}

// The host's IPv4 addresses, within 2 s.
QCoro::Task<QList<QHostAddress>> lookUpIpv4(TimerSource &timers, QString host)
{
    Completion done;
    QHostInfo info;
    bool late = false;
    // The answer is delivered only while this object exists. Should the coroutine be destroyed
    // during the wait, the callback can no longer write into its locals.
    QObject context;
    const int id = QHostInfo::lookupHost(host, &context, [&](const QHostInfo &answer) {
        info = answer;
        done.finish();
    });
    auto limit = timers.singleShot(2s, [&] {
        late = true;
        // An aborted lookup delivers no answer, so the timer itself has to end the wait.
        QHostInfo::abortHostLookup(id);
        done.finish();
    });
    co_await done;
    // Must be tested first: after a time-out `info` is still the default one, which reports no
    // error and would pass as a lookup without addresses.
    if (late)
        throw HttpTimeout(HttpStep::Open, QStringLiteral("Looking up %1 took too long.").arg(host));
    if (info.error() != QHostInfo::NoError)
        throw HttpConnectionFailure(info.errorString());
    QList<QHostAddress> addresses;
    for (const QHostAddress &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses << address;
    }
    co_return addresses;
}

}  // namespace

// Clock and timers are held by reference and must outlive the client.
DvbClient::DvbClient(const Clock &clock, TimerSource &timers, DvbDiscoveryNetwork network)
    : m_clock(clock), m_timers(timers), m_network(std::move(network)), m_http(timers)
{
}

DvbClient::~DvbClient()
{
    // Requests still in flight end here, while everything they may touch is intact.
    *m_alive = false;
    // The flag is cleared before this call, so an operation that shares it and resumes from here
    // on finds the client gone.
    m_http.close();
}

void DvbClient::setToken(const QString &host, const QString &token)
{
    // Lookups fold the host the same way, so a token set for " Board.local " is found for
    // "board.local". A blank host is ignored.
    const QString key = host.trimmed().toLower();
    if (key.isEmpty())
        return;
    if (token.isEmpty())
        m_tokens.remove(key);
    else
        m_tokens.insert(key, token);
}

QString DvbClient::token(const QString &host) const
{
    return m_tokens.value(host.trimmed().toLower());
}

QList<HttpHeader> DvbClient::authHeaders(const QUrl &url) const
{
    const auto it = m_tokens.constFind(url.host().toLower());
    if (it == m_tokens.constEnd())
        return {};
    return {{"authorization", "Bearer " + it->toUtf8()}};
}

void DvbClient::setOnAuthLost(std::function<void(const QString &host)> onAuthLost)
{
    m_onAuthLost = std::move(onAuthLost);
}

void DvbClient::close()
{
    m_http.close();
}

void DvbClient::authorize(HttpRequest &request) const
{
    request.headers += authHeaders(request.url);
}

QCoro::Task<Json> DvbClient::get(QUrl url, std::optional<Nanos> whole)
{
    HttpRequest request{"GET", url, {}, std::nullopt};
    authorize(request);
    // Taken before the wait, because setToken may change the stored token while the request is
    // under way. decodeResponse compares this copy with the token of that later moment.
    const QList<HttpHeader> sent = authHeaders(url);
    HttpLimits limits = controlLimits();
    limits.whole = whole;
    const HttpResponse response = co_await m_http.send(std::move(request), limits);
    co_return decodeResponse(response, url, sent);
}

QCoro::Task<Json> DvbClient::post(QUrl url, Json body, std::optional<Nanos> whole)
{
    HttpRequest request{"POST", url, {}, QByteArray::fromStdString(body.dump())};
    request.headers.append(HttpHeader("content-type", "application/json; charset=utf-8"));
    authorize(request);
    const QList<HttpHeader> sent = authHeaders(url);
    HttpLimits limits = controlLimits();
    limits.whole = whole;
    HttpResponse response;
    try {
        response = co_await m_http.send(std::move(request), limits);
    } catch (const HttpConnectionFailure &failure) {
        qCDebug(boardDebug).noquote() << "DVB board control POST" << url.path() << "failed." << failure.message();
        throw;
    }
    co_return decodeResponse(response, url, sent);
}

Json DvbClient::decodeResponse(const HttpResponse &response, const QUrl &url, const QList<HttpHeader> &sent) const
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder's result is lazy: storing it in a QString is what runs the decoding and sets the
    // error flag read next.
    const QString text = utf8(response.body);
    if (utf8.hasError())
        throw FormatError(QStringLiteral("The DVB board returned text that is not UTF-8."));

    // An empty body counts as an empty object, so a successful reply without content is no error.
    Json json = Json::object();
    if (!response.body.isEmpty()) {
        try {
            json = Json::parse(response.body.toStdString());
        } catch (const Json::exception &e) {
            throw FormatError(QString::fromUtf8(e.what()));
        }
    }
    // Precedes the status test, so a failed request answered with a JSON array raises FormatError,
    // not DvbApiException.
    if (!json.is_object())
        throw FormatError(QStringLiteral("The DVB board returned invalid JSON."));
    if (response.status >= 200 && response.status <= 299)
        return json;

    // A 401 alone is not enough; the board must also say that pairing is required.
    const bool authRequired = response.status == 401 && boardjson::isTrue(json, "auth_required");
    // A refusal of what the request carried says nothing of a token set for
    // the host since, such as a pairing made again while it was under way.
    if (authRequired && m_onAuthLost && sent == authHeaders(url)) {
        // The handler may replace itself while it runs.
        const std::function<void(const QString &)> onAuthLost = m_onAuthLost;
        // Runs before the throw below, so the handler has finished by the time the caller sees the
        // exception.
        onAuthLost(url.host().toLower());
    }

    QString message;
    // The order decides which text wins. A 403 hides the board's own "error" text, while a 401
    // that brings such a text shows it in place of the pairing hint.
    if (response.status == 403)
        message = QStringLiteral("Not allowed by the DVB board.");
    else if (const auto error = boardjson::text(json, "error"))
        message = *error;
    else if (authRequired)
        message = QStringLiteral("Pair this app with the DVB board in Settings.");
    else
        message = QStringLiteral("DVB board request failed.");
    throw DvbApiException(response.status, message, authRequired);
}

QCoro::Task<DvbDevice> DvbClient::connect(QUrl descriptionUrl)
{
    const QUrl &url = descriptionUrl;
    // The port is left open, but everything else is fixed: plain HTTP, this one path, and no
    // credentials, query or fragment.
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.path() != QLatin1String("/device.json")
        || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() || url.host().isEmpty())
        throw FormatError(QStringLiteral("Enter a valid DVB board address."));

    const Json description = co_await get(url);
    const auto ip = boardjson::text(description, "ip");
    const QString host = ip.value_or(url.host());
    // Reached by name, a board usually reports a numeric address, which is accepted only if the
    // name resolves to it. The comparison is between strings, so the address must be written as
    // QHostAddress prints it. If "ip" is missing, both hosts are equal and no lookup is made.
    if (host.toLower() != url.host().toLower()) {
        const QList<QHostAddress> addresses = co_await lookUpIpv4(m_timers, url.host());
        const bool matches = std::any_of(addresses.begin(), addresses.end(),
                                         [&host](const QHostAddress &a) { return a.toString() == host; });
        if (!matches)
            throw FormatError(QStringLiteral("The DVB board address does not match the connected device."));
    }
    // Hands on the host the board reported, not the one in the URL, because fromJson demands that
    // the two agree.
    co_return DvbDevice::fromJson(description, host);
}

}  // namespace tolvex
