/*
 * Turns stored JSON into the settings for IQ reception and checks them. Reading is lenient:
 * fromJson replaces what it cannot use and takes the text fields unchecked. validate() is strict
 * and throws FormatError, so settings that loaded without complaint can still be refused there.
 * Source names work in both directions, since toJson writes valueName() and fromJson looks the
 * same text up again. validate() checks a server address by running parseRtlTcp on it, so both
 * accept exactly the same addresses.
 */
#include "dvb_iq_receive.h"

#include "dvb_tx_config.h"
#include "errors.h"

#include <QHashFunctions>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tolvex {

namespace {

using Json = nlohmann::ordered_json;

// Empty text gives false, so each caller decides for itself whether empty is allowed.
bool breaksArgumentList(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c == QLatin1Char(',') || c == QLatin1Char(';') || c.isSpace();
    });
}

bool isRtlSdr(DvbRxSource source)
{
    return source == DvbRxSource::rtlSdr || source == DvbRxSource::rtlTcp;
}

// Only plain decimal digits make a port, so "+80" or " 80" are refused
// rather than guessed at.
std::optional<int> portNumber(const QString &text)
{
    // Text such as "host:" ends up here with nothing after the colon; that is an error and does
    // not fall back to port 1234.
    if (text.isEmpty())
        return std::nullopt;
    int port = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        // The cap also keeps a long digit string from overflowing int: "99999" becomes 65536 and
        // stays there whatever digits follow, and parseRtlTcp then refuses it.
        port = std::min(port * 10 + (c.unicode() - '0'), 65536);  // out of range stays out
    }
    return port;
}

// Both bounds are inclusive. A missing key, a non-number and a value out of range all give no
// value, and the caller picks the replacement.
std::optional<double> numberIn(const Json &json, const char *key, double low, double high)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number())
        return std::nullopt;
    const double value = it->get<double>();
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

// toJson stores these texts, so changing one makes settings saved under the old text load as the
// default source.
QString valueName(DvbRxSource source)
{
    switch (source) {
    case DvbRxSource::automatic: return QStringLiteral("automatic");
    case DvbRxSource::boardIq: return QStringLiteral("boardIq");
    case DvbRxSource::rtlSdr: return QStringLiteral("rtlSdr");
    case DvbRxSource::rtlTcp: return QStringLiteral("rtlTcp");
    }
    return QStringLiteral("automatic");
}

// Searches kDvbRxSources, so a source left out of that list could be written but not read back.
std::optional<DvbRxSource> dvbRxSourceFromName(const QString &name)
{
    for (DvbRxSource source : kDvbRxSources) {
        if (valueName(source) == name)
            return source;
    }
    return std::nullopt;
}

QString label(DvbRxSource source)
{
    switch (source) {
    case DvbRxSource::automatic: return QStringLiteral("SDR Transmitter");
    case DvbRxSource::boardIq: return QStringLiteral("Board IQ, demodulated in this app (Pluto+)");
    case DvbRxSource::rtlSdr: return QStringLiteral("RTL-SDR on USB");
    case DvbRxSource::rtlTcp: return QStringLiteral("RTL-SDR on an rtl_tcp server");
    }
    return QString();
}

RtlTcpServer parseRtlTcp(const QString &text)
{
    const QString trimmed = text.trimmed();
    RtlTcpServer server;
    std::optional<int> port = 1234;
    // Splitting at the last colon turns "a:b:80" into the host "a:b", which the colon check below
    // refuses; IPv6 literals fail the same way or on their port.
    const qsizetype colon = trimmed.lastIndexOf(QLatin1Char(':'));
    if (colon < 0) {
        server.host = trimmed;
    } else {
        server.host = trimmed.left(colon);
        port = portNumber(trimmed.mid(colon + 1));
    }
    const bool hostOk = !server.host.isEmpty() && !server.host.contains(QLatin1Char(':'))
        && !server.host.contains(QLatin1Char('/')) && !breaksArgumentList(server.host);
    if (!hostOk || !port || *port < 1 || *port > 65535)
        throw FormatError(QStringLiteral("Enter the rtl_tcp server as host or host:port."));
    server.port = *port;
    return server;
}

// Only the trimmed text is tested, so blanks around the name pass, and so does an empty name. The
// value itself is not changed.
void _checkArgument(const QString &value, const QString &what)
{
    const QString trimmed = value.trimmed();
    if (!trimmed.isEmpty() && breaksArgumentList(trimmed))
        throw FormatError(QStringLiteral("The ") + what
                          + QStringLiteral(" name cannot contain commas or spaces."));
}

DvbIqReceive DvbIqReceive::fromJson(const Json &json)
{
    if (!json.is_object())
        return DvbIqReceive();
    const Fields defaults;
    Fields f;

    const auto source = json.find("source");
    if (source != json.end() && source->is_string())
        f.source = dvbRxSourceFromName(QString::fromStdString(source->get<std::string>()))
                       .value_or(defaults.source);
    f.frequencyMhz = numberIn(json, "freq_mhz", 24, 6000).value_or(defaults.frequencyMhz);
    // The width must equal a listed one: 1.7 is kept, while 1.75 leaves the default of 6.
    const auto bw = json.find("bw_mhz");
    if (bw != json.end() && bw->is_number() && isDvbBandwidth(bw->get<double>()))
        f.bandwidthMhz = bw->get<double>();
    // A gain out of range becomes automatic gain, not the nearest bound: 90 gives no value rather
    // than 80.
    f.gainDb = numberIn(json, "gain_db", 0, 80);

    for (auto [key, target] : {std::pair{"rtl_device", &f.rtlDevice}, {"rtl_tcp", &f.rtlTcp}}) {
        const auto it = json.find(key);
        if (it != json.end() && it->is_string())
            *target = QString::fromStdString(it->get<std::string>());
    }

    const auto eightBit = json.find("eight_bit");
    f.eightBit = eightBit != json.end() && eightBit->is_boolean() && eightBit->get<bool>();

    const auto port = json.find("rf_port");
    if (port != json.end() && port->is_number()) {
        const double value = port->get<double>();
        // Compared as a double, so 2.0 is taken and 1.5 leaves the port unset.
        if (value == 1 || value == 2)
            f.rfPort = static_cast<int>(value);
    }
    return DvbIqReceive(std::move(f));
}

Json DvbIqReceive::toJson() const
{
    Json json = Json::object();
    json["source"] = valueName(m.source).toStdString();
    json["freq_mhz"] = m.frequencyMhz;
    json["bw_mhz"] = m.bandwidthMhz;
    // fromJson finds a null here not to be a number and reads it as no value, so automatic gain
    // survives a round trip.
    json["gain_db"] = m.gainDb ? Json(*m.gainDb) : Json(nullptr);
    json["rtl_device"] = m.rtlDevice.toStdString();
    json["rtl_tcp"] = m.rtlTcp.toStdString();
    json["eight_bit"] = m.eightBit;
    json["rf_port"] = m.rfPort ? Json(*m.rfPort) : Json(nullptr);
    return json;
}

// An empty argument clears the port; in DvbTxConfig::copyWith an empty member keeps the current
// value instead.
DvbIqReceive DvbIqReceive::copyWith(std::optional<int> rfPort) const
{
    Fields f = m;
    f.rfPort = rfPort;
    return DvbIqReceive(std::move(f));
}

void DvbIqReceive::validate() const
{
    // Written as negated ranges so that a not-a-number value fails them too.
    if (!(m.frequencyMhz >= 24 && m.frequencyMhz <= 6000))
        throw FormatError(QStringLiteral("Enter a DVB receive frequency between 24 and 6000 MHz."));
    if (!isDvbBandwidth(m.bandwidthMhz))
        throw FormatError(QStringLiteral("Choose a DVB receive bandwidth."));
    if (m.gainDb && !(*m.gainDb >= 0 && *m.gainDb <= 80))
        throw FormatError(
            QStringLiteral("Enter a receive gain between 0 and 80 dB, or leave it empty."));
    // These limits apply only when an RTL-SDR is chosen outright; automatic and boardIq skip them.
    if (isRtlSdr(m.source)) {
        if (m.bandwidthMhz > 2)
            throw FormatError(QStringLiteral(
                "An RTL-SDR samples at most about 2.4 Msps, so it can receive DVB-T channels up "
                "to 2 MHz wide."));
        if (m.frequencyMhz > 1766)
            throw FormatError(QStringLiteral("An RTL-SDR tunes up to about 1766 MHz."));
    }
    // Only the text that the chosen source uses is checked, so a bad leftover in the other field
    // does not block the operator.
    if (m.source == DvbRxSource::rtlSdr)
        _checkArgument(m.rtlDevice, QStringLiteral("RTL-SDR"));
    // Called for its exception alone. An empty address fails here, while an empty device name
    // passes above.
    if (m.source == DvbRxSource::rtlTcp)
        parseRtlTcp(m.rtlTcp);
}

// Covers the same fields as operator==, so equal settings hash alike. has_value() goes in beside
// value_or() to tell no gain from a gain of 0.
size_t qHash(const DvbIqReceive &settings, size_t seed) noexcept
{
    const auto gain = settings.gainDb();
    const auto port = settings.rfPort();
    return qHashMulti(seed, static_cast<int>(settings.source()), settings.frequencyMhz(), settings.bandwidthMhz(),
                      gain.has_value(), gain.value_or(0.0), settings.rtlDevice(),
                      settings.rtlTcp(), settings.eightBit(), port.has_value(),
                      port.value_or(0));
}

}  // namespace tolvex
