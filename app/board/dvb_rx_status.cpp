/*
 * Turns the receiver's JSON report into typed values, words them for the operator, and builds the
 * body that changes its settings. DvbRxStatus::fromJson insists on the lock flags and leaves other
 * unusable readings empty, so the text methods print just what is present. The configuration
 * functions work on the raw report instead, because the body has to carry back settings such as
 * gi_sel and gain_mode that DvbRxStatus does not hold. The helpers in the unnamed namespace decide
 * which readings count as absent and how numbers look. No state is kept between calls.
 */
#include "dvb_rx_status.h"

#include <foundation/checked_number.h>
#include <foundation/number_text.h>

#include <QStringList>

#include <cmath>

namespace tolvex {

namespace {

using namespace boardjson;

const QString kMiddleDot = QStringLiteral(" \u00B7 ");

// A member as the operator reads it: a non-empty string as it is, a number
// in decimals.
std::optional<QString> jsonText(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    if (value.is_string()) {
        QString text = QString::fromStdString(value.get<std::string>());
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number_unsigned())
        return QString::number(value.get<quint64>());
    if (value.is_number_float())
        return realText(value.get<double>());
    // Booleans, null, arrays and objects end up here and read as absent.
    return std::nullopt;
}

std::optional<double> atLeastZero(const Json &object, const char *key)
{
    const auto value = number(object, key);
    // Written as a negated comparison so that NaN, which fails every ordering test, is rejected
    // together with negative numbers. Zero is kept.
    if (!value || !(*value >= 0))
        return std::nullopt;
    return value;
}

std::optional<qint64> countAtLeastZero(const Json &object, const char *key)
{
    const auto value = atLeastZero(object, key);
    if (!value)
        return std::nullopt;
    return truncatedInteger<qint64>(*value);
}

std::optional<qint64> positiveWhole(const Json &object, const char *key)
{
    const auto value = number(object, key);
    // Zero is rejected here, unlike in countAtLeastZero. The sign is tested before the conversion
    // to a whole number.
    if (!value || !(*value > 0))
        return std::nullopt;
    return truncatedInteger<qint64>(*value);
}

// "+3", "-13", and "0" for a negative value that rounds to nothing.
QString signedText(double value)
{
    const double rounded = roundHalfAway(value);
    const QString digits = fixedText(rounded, 0);
    // The plus sign follows the unrounded value: 2.6 gives "+3" and 0.3 gives "+0".
    return value >= 0 ? QStringLiteral("+") + digits : digits;
}

QString superscript(int exponent)
{
    static const char16_t digits[] = {u'\u2070', u'\u00B9', u'\u00B2', u'\u00B3', u'\u2074',
                                      u'\u2075', u'\u2076', u'\u2077', u'\u2078', u'\u2079'};
    QString text;
    // The decimal text of an int holds only a leading minus and the digits 0 to 9, so digitValue()
    // stays inside the table. For -4 the result is "⁻⁴".
    for (const QChar c : QString::number(exponent)) {
        if (c == QLatin1Char('-'))
            text += QChar(u'\u207B');
        else
            text += QChar(digits[c.digitValue()]);
    }
    return text;
}

// "2.3×10⁻⁴", or "0".
QString scientificText(double value)
{
    // Zero has to leave early: its logarithm is minus infinity, which cannot be converted to an
    // int.
    if (value == 0)
        return QStringLiteral("0");
    // The floor keeps one digit before the point: 0.00023 has a logarithm of about -3.64, so the
    // exponent is -4 and the mantissa 2.3.
    int exponent = int(std::floor(std::log10(std::fabs(value))));
    QString mantissa = fixedText(value / std::pow(10.0, exponent), 1);
    // Rounding to one decimal can push the mantissa up to ten. 0.00996 first gives exponent -3 and
    // 9.96, which prints as "10.0"; the exponent then becomes -2 and the text "1.0×10⁻²".
    if (mantissa == QLatin1String("10.0") || mantissa == QLatin1String("-10.0")) {
        ++exponent;
        mantissa = fixedText(value / std::pow(10.0, exponent), 1);
    }
    return mantissa + QStringLiteral("\u00D710") + superscript(exponent);
}

QString mhzThreeDecimals(qint64 hz)
{
    return fixedText(double(hz) / 1e6, 3);
}

bool fpgaPresent(const Json &report)
{
    const Json &fpga = member(report, "fpga");
    // A report without an "fpga" object counts as having no FPGA, and so does one whose "present"
    // is not true.
    return fpga.is_object() && isTrue(fpga, "present");
}

}  // namespace

// parseDvbLockStage compares lower-cased input with these strings, so they must stay lower case
// and match what the board sends. A new stage needs a case here, one in label() and an entry in
// kDvbLockStages, or it will not be recognised.
QString name(DvbLockStage stage)
{
    switch (stage) {
    case DvbLockStage::agc: return QStringLiteral("agc");
    case DvbLockStage::gi: return QStringLiteral("gi");
    case DvbLockStage::eq: return QStringLiteral("eq");
    case DvbLockStage::tps: return QStringLiteral("tps");
    case DvbLockStage::fec: return QStringLiteral("fec");
    case DvbLockStage::ts: return QStringLiteral("ts");
    }
    // Reached only for a value that is none of the enumerators.
    return {};
}

QString label(DvbLockStage stage)
{
    switch (stage) {
    case DvbLockStage::agc: return QStringLiteral("AGC");
    case DvbLockStage::gi: return QStringLiteral("guard interval");
    case DvbLockStage::eq: return QStringLiteral("equalizer");
    case DvbLockStage::tps: return QStringLiteral("TPS");
    case DvbLockStage::fec: return QStringLiteral("FEC");
    case DvbLockStage::ts: return QStringLiteral("transport stream");
    }
    return {};
}

std::optional<DvbLockStage> parseDvbLockStage(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>()).toLower();
    for (const DvbLockStage stage : kDvbLockStages) {
        if (name(stage) == text)
            return stage;
    }
    return std::nullopt;
}

std::optional<DvbTps> DvbTps::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    // An empty object still yields a DvbTps, with valid false and the other fields empty, which
    // signalDetails words as "not decoded".
    DvbTps tps;
    tps.valid = isTrue(json, "valid");
    tps.modulation = jsonText(json, "modulation");
    tps.codeRate = jsonText(json, "code_rate");
    tps.guardInterval = jsonText(json, "guard_interval");
    tps.mode = jsonText(json, "mode");
    tps.hierarchy = jsonText(json, "hierarchy_text");
    tps.cellId = wholeNumber(json, "cell_id");
    // Kept as three states, so that a board which does not send the member is not shown as lacking
    // support.
    tps.supported = boolean(json, "supported");
    return tps;
}

std::optional<DvbDecoder> DvbDecoder::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    DvbDecoder decoder;
    decoder.codeRate = jsonText(json, "code_rate");
    decoder.guardInterval = jsonText(json, "guard_interval");
    // A bandwidth or frequency of zero is treated as not reported, whereas the top-level freq_hz
    // and bw_hz accept zero.
    decoder.bandwidthHz = positiveWhole(json, "bandwidth_hz");
    decoder.freqHz = positiveWhole(json, "freq_hz");
    decoder.codeRateSource = jsonText(json, "code_rate_source");
    return decoder;
}

DvbRxStatus DvbRxStatus::fromJson(const Json &report)
{
    const auto error = text(report, "error");
    // Either sign is enough: "ok" being false, or a non-empty error text even when "ok" is true.
    // An empty error text is no error.
    if (boolean(report, "ok") == false || (error && !error->isEmpty()))
        throw FormatError(QStringLiteral("The DVB receiver reported an error."));
    const auto tsLocked = boolean(report, "ts_locked");
    // A missing flag must not pass for "unlocked", so the whole report is refused.
    if (!tsLocked)
        throw FormatError(QStringLiteral("The DVB receiver returned invalid lock status."));
    const bool withFpga = fpgaPresent(report);
    const Json &fpga = member(report, "fpga");
    std::optional<bool> giLocked;
    std::optional<bool> eqLocked;
    // The guard interval and equalizer flags are required only when the FPGA is present. Without
    // it both stay empty and the lock rests on ts_locked alone.
    if (withFpga) {
        giLocked = boolean(fpga, "gi_locked");
        eqLocked = boolean(fpga, "eq_locked");
        if (!giLocked || !eqLocked)
            throw FormatError(QStringLiteral("The DVB receiver returned invalid FPGA lock status."));
    }

    DvbRxStatus status;
    // With an FPGA all three flags must hold: a locked transport stream with an unlocked equalizer
    // counts as not locked. The dereferences rely on the checks above having thrown for missing
    // flags.
    status.locked = withFpga ? (*tsLocked && *giLocked && *eqLocked) : *tsLocked;
    const Json &locks = member(report, "locks");
    if (locks.is_object())
        status.lockStage = parseDvbLockStage(member(locks, "stage"));
    status.tps = DvbTps::fromJson(member(report, "tps"));
    status.decoder = DvbDecoder::fromJson(member(report, "decoder"));
    // The offset may be negative, so it gets no sign test, unlike the bitrate and the MER.
    status.cfoHz = number(report, "cfo_hz");
    status.tsBitrateBps = atLeastZero(report, "ts_bitrate_bps");
    status.deviceName = jsonText(report, "device_name");
    status.okPackets = countAtLeastZero(report, "ok_pkts");
    status.badPackets = countAtLeastZero(report, "bad_pkts");
    status.merDb = atLeastZero(report, "mer_db");
    // Tells whether the FPGA offers the measurement, independently of whether this report carries
    // a mer_db value.
    status.merSupported = withFpga && isTrue(fpga, "mer");
    status.eqLocked = eqLocked;
    if (const auto rate = text(report, "fec_rate"); rate && !rate->isEmpty())
        status.fecRate = rate;
    status.freqHz = countAtLeastZero(report, "freq_hz");
    status.bwHz = countAtLeastZero(report, "bw_hz");
    // The comparison is exact, so 1.5 or 3 leaves the port absent, and the cast to int loses
    // nothing.
    if (const auto port = number(report, "rf_port"); port && (*port == 1 || *port == 2))
        status.rfPort = int(*port);
    status.rfPortSelect = isTrue(report, "rf_port_select");
    // A reading of -90 or below is treated as no estimate, so signalQuality does not show it.
    if (const auto snr = number(report, "snr_est_db"); snr && *snr > -90)
        status.snrEstDb = snr;
    status.preVitBer = atLeastZero(report, "pre_vit_ber");
    return status;
}

// Builds the long form, one line per group of readings, in a fixed order. It shows TPS fields even
// when they are not valid and does not depend on the lock, in contrast to signalSummary and
// signalQuality.
std::optional<QString> DvbRxStatus::signalDetails() const
{
    QStringList lines;
    if (deviceName)
        lines << QStringLiteral("Board: ") + *deviceName;
    if (lockStage)
        lines << QStringLiteral("Acquisition: ") + label(*lockStage);
    if (tps) {
        QStringList parts{tps->valid ? QStringLiteral("valid") : QStringLiteral("not decoded")};
        if (tps->modulation)
            parts << *tps->modulation;
        if (tps->codeRate)
            parts << QStringLiteral("rate ") + *tps->codeRate;
        if (tps->guardInterval)
            parts << QStringLiteral("GI ") + *tps->guardInterval;
        if (tps->mode)
            parts << *tps->mode;
        if (tps->hierarchy)
            parts << QStringLiteral("hierarchy ") + *tps->hierarchy;
        if (tps->cellId)
            parts << QStringLiteral("cell ") + QString::number(*tps->cellId);
        // Comparing the optional with false is true only for an explicit false; an absent value
        // adds nothing.
        if (tps->supported == false)
            parts << QStringLiteral("not supported by this receiver");
        lines << QStringLiteral("TPS: ") + parts.join(kMiddleDot);
    }
    if (decoder) {
        QStringList parts{QStringLiteral("Decoder:")};
        if (decoder->codeRate) {
            QString rate = QStringLiteral("rate ") + *decoder->codeRate;
            // The source is shown only as an addition to a rate, as in "rate 2/3 (tps)" for a
            // source reading "tps".
            if (decoder->codeRateSource)
                rate += QStringLiteral(" (") + *decoder->codeRateSource + QLatin1Char(')');
            parts << rate;
        }
        if (decoder->guardInterval)
            parts << QStringLiteral("GI ") + *decoder->guardInterval;
        if (decoder->freqHz)
            parts << mhzThreeDecimals(*decoder->freqHz) + QStringLiteral(" MHz");
        if (decoder->bandwidthHz)
            parts << realText(double(*decoder->bandwidthHz) / 1e6) + QStringLiteral(" MHz BW");
        lines << parts.join(QLatin1Char(' '));
    }
    if (merDb)
        lines << QStringLiteral("MER ") + fixedText(*merDb, 1) + QStringLiteral(" dB");
    if (cfoHz)
        lines << QStringLiteral("CFO ") + signedText(*cfoHz) + QStringLiteral(" Hz");
    // A bitrate of zero is shown here as 0.00 Mb/s, while signalSummary drops it.
    if (tsBitrateBps)
        lines << QStringLiteral("TS ") + fixedText(*tsBitrateBps / 1e6, 2) + QStringLiteral(" Mb/s");
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(QLatin1Char('\n'));
}

std::optional<QString> DvbRxStatus::signalSummary() const
{
    // The short form trusts the TPS fields only when the receiver marks them valid; otherwise the
    // rate and guard interval come from the decoder, and modulation and mode are left out.
    const bool validTps = tps && tps->valid;
    QStringList parts;
    if (validTps && tps->modulation)
        parts << *tps->modulation;
    // The choice is made for the TPS as a whole, not field by field: a valid TPS without a code
    // rate does not fall back to the decoder's rate.
    const std::optional<QString> rate = validTps ? tps->codeRate : decoder ? decoder->codeRate : std::nullopt;
    if (rate)
        parts << *rate;
    const std::optional<QString> guard =
        validTps ? tps->guardInterval : decoder ? decoder->guardInterval : std::nullopt;
    if (guard)
        parts << QStringLiteral("GI ") + *guard;
    if (validTps && tps->mode)
        parts << *tps->mode;
    // Points out a decoder working at another rate than the signal announces: with TPS 2/3 and
    // decoder 1/2 the summary gains "decoding 1/2". A valid TPS without a rate also counts as
    // different.
    if (validTps && decoder && decoder->codeRate && decoder->codeRate != tps->codeRate)
        parts << QStringLiteral("decoding ") + *decoder->codeRate;
    if (cfoHz)
        parts << QStringLiteral("CFO ") + signedText(*cfoHz) + QStringLiteral(" Hz");
    if (tsBitrateBps && *tsBitrateBps > 0)
        parts << fixedText(*tsBitrateBps / 1e6, 2) + QStringLiteral(" Mb/s");
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(kMiddleDot);
}

std::optional<QString> DvbRxStatus::signalQuality() const
{
    // Without a lock, or with neither reading, there is no quality text. After this test at least
    // one part is present. A BER of zero is a reading too and prints as "0".
    if (!locked || (!snrEstDb && !preVitBer))
        return std::nullopt;
    QStringList parts;
    if (snrEstDb)
        parts << QStringLiteral("SNR ") + fixedText(*snrEstDb, 1) + QStringLiteral(" dB");
    if (preVitBer)
        parts << QStringLiteral("Pre-Viterbi BER ") + scientificText(*preVitBer);
    return parts.join(QStringLiteral(" \u2022 "));
}

Json dvbRxConfig(const Json &status, std::optional<int> port, std::optional<double> frequencyMhz,
                 std::optional<double> bandwidthMhz)
{
    if (port && *port != 1 && *port != 2)
        throw ArgumentError(QStringLiteral("port"), QStringLiteral("must be 1 or 2"));
    const auto freqHz = number(status, "freq_hz");
    const auto fsHz = number(status, "fs_hz");
    const Json &fecRate = member(status, "fec_rate");
    const Json &gainMode = member(status, "gain_mode");
    // Numbers that do not fit the board's integer members read as missing.
    const auto giSel = wholeNumber(status, "gi_sel");
    const auto gainDb = number(status, "gain_db");
    // The body carries the gain as a whole number, so a fractional reading is rounded before it is
    // sent back.
    const auto gainDbWhole = gainDb ? roundedInteger<qint64>(*gainDb) : std::nullopt;
    // Frequency and sample rate are required even when the caller supplies replacements, so an
    // incomplete report never leads to a half-filled body.
    if (!freqHz || !(*freqHz > 0) || !fsHz || !(*fsHz > 0) || !fecRate.is_string() || !gainMode.is_string()
        || !giSel || !gainDbWhole)
        throw FormatError(QStringLiteral("The DVB board did not report its receive settings."));
    // A requested port wins over the reported one. If neither gives 1 or 2, the body has no
    // rf_port member at all.
    if (!port) {
        if (const auto reported = number(status, "rf_port"); reported && (*reported == 1 || *reported == 2))
            port = int(*reported);
    }

    // The board reports its sample rate, not its bandwidth; reading it back to
    // the nearest kHz keeps narrow channels such as 1.7 MHz as they are.
    const double bandwidth = bandwidthMhz ? *bandwidthMhz : roundHalfAway(*fsHz * 7 / 8 / 1000) / 1000;
    Json body = Json::object();
    body["freq_mhz"] = frequencyMhz ? *frequencyMhz : *freqHz / 1e6;
    // For an fs_hz of 9142857 the line above gets 7999.999875 kHz, rounds it to 8000 and yields 8,
    // which goes out as an integer; 1.7 stays a fraction. The bound keeps the cast within the
    // range of qint64.
    if (bandwidth == std::trunc(bandwidth) && std::fabs(bandwidth) < 1e15)
        body["bw_mhz"] = qint64(bandwidth);
    else
        body["bw_mhz"] = bandwidth;
    body["fec_rate"] = fecRate;
    body["gi_sel"] = *giSel;
    if (port)
        body["rf_port"] = *port;
    body["gain_mode"] = gainMode;
    body["gain_db"] = *gainDbWhole;
    return body;
}

// Passing no frequency or bandwidth makes dvbRxConfig fill in the reported ones, so only the port
// changes.
Json dvbRxPortConfig(const Json &status, int port)
{
    return dvbRxConfig(status, port);
}

bool dvbRxTunedTo(const Json &status, double bandwidthMhz, double frequencyMhz)
{
    const auto freqHz = number(status, "freq_hz");
    const auto fsHz = number(status, "fs_hz");
    // An unknown setting counts as not tuned. tuneRx then goes on to dvbRxConfig, which throws for
    // the missing value.
    if (!freqHz || !fsHz)
        return false;
    // The tolerances are 500 Hz for the frequency and 50 kHz for the bandwidth. The second absorbs
    // the rounding of the sample rate: 9142857 Hz works out at 7.999999875 MHz, which matches 8.
    return std::fabs(*freqHz / 1e6 - frequencyMhz) < 0.0005
        && std::fabs(*fsHz * 7 / 8 / 1e6 - bandwidthMhz) < 0.05;
}

}  // namespace tolvex
