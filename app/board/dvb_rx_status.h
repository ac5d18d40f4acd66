#pragma once

#include "board_json.h"

#include <foundation/errors.h>

#include <QString>

#include <array>
#include <optional>

namespace tolvex {

// The receiver's acquisition stages, in the order it passes them.
enum class DvbLockStage { agc, gi, eq, tps, fec, ts };

inline constexpr std::array<DvbLockStage, 6> kDvbLockStages{
    DvbLockStage::agc, DvbLockStage::gi, DvbLockStage::eq,
    DvbLockStage::tps, DvbLockStage::fec, DvbLockStage::ts};

// "agc", "gi", ...
QString name(DvbLockStage stage);
// "AGC", "guard interval", ...
QString label(DvbLockStage stage);
// A stage named in any case ("EQ"); none for anything else.
std::optional<DvbLockStage> parseDvbLockStage(const Json &value);

// The transmission parameters the receiver decoded from the signal.
struct DvbTps {
    bool valid = false;
    std::optional<QString> modulation;
    std::optional<QString> codeRate;
    std::optional<QString> guardInterval;
    std::optional<QString> mode;
    std::optional<QString> hierarchy;
    std::optional<qint64> cellId;
    std::optional<bool> supported;

    // None when `json` is not an object.
    static std::optional<DvbTps> fromJson(const Json &json);
};

// The parameters the demodulator works with.
struct DvbDecoder {
    std::optional<QString> codeRate;
    std::optional<QString> guardInterval;
    std::optional<qint64> bandwidthHz;
    std::optional<qint64> freqHz;
    std::optional<QString> codeRateSource;

    static std::optional<DvbDecoder> fromJson(const Json &json);
};

// A failed receiver status read, with the sentence to show.
class DvbStatusException : public StationError {
public:
    using StationError::StationError;
};

// What the board's receiver reports about itself. Readings the board left
// out or gave out of range are absent.
struct DvbRxStatus {
    bool locked = false;
    std::optional<DvbLockStage> lockStage;
    std::optional<DvbTps> tps;
    std::optional<DvbDecoder> decoder;
    std::optional<double> cfoHz;
    std::optional<double> tsBitrateBps;
    std::optional<QString> deviceName;
    std::optional<qint64> okPackets;
    std::optional<qint64> badPackets;
    std::optional<double> merDb;
    bool merSupported = false;
    std::optional<bool> eqLocked;
    std::optional<QString> fecRate;
    std::optional<qint64> freqHz;
    std::optional<qint64> bwHz;
    std::optional<int> rfPort;
    bool rfPortSelect = false;
    std::optional<double> snrEstDb;
    std::optional<double> preVitBer;

    // Fails with a FormatError when the report is an error or lacks its
    // lock flags.
    static DvbRxStatus fromJson(const Json &report);

    // The operator's texts; none when there is nothing to say.
    std::optional<QString> signalDetails() const;
    std::optional<QString> signalSummary() const;
    std::optional<QString> signalQuality() const;
};

// The body that retunes the receiver or switches its port, built from its
// status report: what is not asked for stays as the board reports it. Throws
// ArgumentError for a port other than 1 or 2 and FormatError when the report
// lacks the receive settings.
Json dvbRxConfig(const Json &status, std::optional<int> port, std::optional<double> frequencyMhz = std::nullopt,
                 std::optional<double> bandwidthMhz = std::nullopt);
Json dvbRxPortConfig(const Json &status, int port);

// Whether the report shows the receiver already working at that bandwidth
// and frequency (both in MHz).
bool dvbRxTunedTo(const Json &status, double bandwidthMhz, double frequencyMhz);

}  // namespace tolvex
