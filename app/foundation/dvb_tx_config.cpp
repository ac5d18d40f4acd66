/*
 * Keeps the DVB-T transmit parameters as a value that can be read from JSON, written back, changed
 * by copying and turned into a bit rate. The lists of code rates, guard intervals and modulations
 * are the link between these steps: fromJson lets only their texts through, and muxrateBps takes
 * the same texts apart to calculate. A configuration built directly from Fields skips that filter,
 * which is why the calculation checks its fractions again.
 */
#include "dvb_tx_config.h"

#include "number_text.h"

#include <QHashFunctions>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tolvex {

namespace {

using Json = nlohmann::ordered_json;

// The match is exact, including letter case; a text outside the list is replaced by the fallback
// rather than reported.
QString textMember(const Json &json, const char *key, const QStringList &allowed,
                   const QString &fallback)
{
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string())
        return fallback;
    const QString value = QString::fromStdString(it->get<std::string>());
    return allowed.contains(value) ? value : fallback;
}

struct Fraction {
    int numerator = 0;
    int denominator = 0;
};

// "2/3" as 2 and 3; the texts come from a fixed list, so anything else is a
// caller's mistake rather than operator input.
Fraction fraction(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    bool numeratorOk = false;
    bool denominatorOk = false;
    Fraction f;
    if (parts.size() == 2) {
        f.numerator = parts[0].toInt(&numeratorOk);
        f.denominator = parts[1].toInt(&denominatorOk);
    }
    // A zero denominator has to be stopped here because muxrateBps divides by it, once in integer
    // arithmetic.
    if (!numeratorOk || !denominatorOk || f.numerator < 0 || f.denominator <= 0)
        throw std::invalid_argument("not a DVB-T fraction: " + text.toStdString());
    return f;
}

// Whatever is not 16QAM or 64QAM counts as QPSK with 2 bits, so a new modulation needs its own
// branch here as well as an entry in modulations().
int bitsPerCarrier(const QString &modulation)
{
    if (modulation == QLatin1String("16QAM"))
        return 4;
    if (modulation == QLatin1String("64QAM"))
        return 6;
    return 2;
}

}  // namespace

bool isDvbBandwidth(double mhz)
{
    // Compares doubles for equality, which works because 1.7 read from JSON and the literal 1.7
    // give the same double.
    return std::find(kDvbBandwidthsMhz.begin(), kDvbBandwidthsMhz.end(), mhz)
        != kDvbBandwidthsMhz.end();
}

const QStringList &DvbTxConfig::fecRates()
{
    static const QStringList rates{"1/2", "2/3", "3/4", "5/6", "7/8"};
    return rates;
}

const QStringList &DvbTxConfig::guardIntervals()
{
    static const QStringList intervals{"1/32", "1/16", "1/8", "1/4"};
    return intervals;
}

const QStringList &DvbTxConfig::modulations()
{
    static const QStringList modulations{"QPSK", "16QAM", "64QAM"};
    return modulations;
}

DvbTxConfig DvbTxConfig::fromJson(const Json &json)
{
    const Fields defaults;
    if (!json.is_object())
        return DvbTxConfig();
    Fields f;

    const auto freq = json.find("freq_mhz");
    if (freq != json.end() && freq->is_number()) {
        const double mhz = freq->get<double>();
        if (mhz >= 70 && mhz <= 6000)
            f.frequencyMhz = mhz;
    }
    const auto bw = json.find("bw_mhz");
    if (bw != json.end() && bw->is_number() && isDvbBandwidth(bw->get<double>()))
        f.bandwidthMhz = bw->get<double>();

    f.fecRate = textMember(json, "fec_rate", fecRates(), defaults.fecRate);
    f.guardInterval = textMember(json, "gi_str", guardIntervals(), defaults.guardInterval);
    f.modulation = textMember(json, "modulation", modulations(), defaults.modulation);

    const auto port = json.find("rf_port");
    // Port 1 is both the default and the answer to everything except a number equal to 2.
    f.rfPort = port != json.end() && port->is_number() && port->get<double>() == 2 ? 2 : 1;
    return DvbTxConfig(std::move(f));
}

Json DvbTxConfig::toJson() const
{
    Json json = Json::object();
    json["freq_mhz"] = m.frequencyMhz;
    json["bw_mhz"] = m.bandwidthMhz;
    json["fec_rate"] = m.fecRate.toStdString();
    json["gi_str"] = m.guardInterval.toStdString();
    json["modulation"] = m.modulation.toStdString();
    json["rf_port"] = m.rfPort;
    return json;
}

DvbTxConfig DvbTxConfig::copyWith(const Changes &changes) const
{
    Fields f = m;
    f.frequencyMhz = changes.frequencyMhz.value_or(f.frequencyMhz);
    f.bandwidthMhz = changes.bandwidthMhz.value_or(f.bandwidthMhz);
    f.fecRate = changes.fecRate.value_or(f.fecRate);
    f.guardInterval = changes.guardInterval.value_or(f.guardInterval);
    f.modulation = changes.modulation.value_or(f.modulation);
    f.rfPort = changes.rfPort.value_or(f.rfPort);
    return DvbTxConfig(std::move(f));
}

qint64 DvbTxConfig::muxrateBps() const
{
    const Fraction code = fraction(m.fecRate);
    // Only the denominator is needed, since each listed guard interval is one n-th of the symbol.
    const int guardDivisor = fraction(m.guardInterval).denominator;

    // The order of the steps is part of the result: the board computes the
    // same doubles and the rate is rounded down only at the end.
    double r = m.bandwidthMhz * 1000000 * 8 / 7;
    // With the defaults (2 MHz, 1/32, QPSK, 2/3), 2285714.29 is divided by 2048 + 64 and
    // multiplied by 1512, giving 1636363.64. Two bits per carrier make 3272727.27, the code rate
    // 2181818.18 and 188/204 finally 2010695.19, so the result is 2010695. The inner division is
    // in integers and exact for all four listed intervals.
    r = r / (2048 + 2048 / guardDivisor) * 1512;
    r = r * bitsPerCarrier(m.modulation);
    r = r * code.numerator / code.denominator;
    r = r * 188 / 204;
    r = std::floor(r);
    // Written as a negated range so that not-a-number fails too. The upper bound lies below the
    // largest qint64, because converting a larger double would be undefined.
    if (!(r >= 0 && r < 9.0e18))
        throw std::invalid_argument("no DVB-T mux rate for this bandwidth");
    return static_cast<qint64>(r);
}

QString DvbTxConfig::bandwidthName(double mhz)
{
    return mhzText(mhz) + QStringLiteral(" MHz");
}

// Hashes the same six fields that operator== compares, so equal configurations hash alike.
size_t qHash(const DvbTxConfig &config, size_t seed) noexcept
{
    return qHashMulti(seed, config.frequencyMhz(), config.bandwidthMhz(), config.fecRate(),
                      config.guardInterval(), config.modulation(), config.rfPort());
}

}  // namespace tolvex
