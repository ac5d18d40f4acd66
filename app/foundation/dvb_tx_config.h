#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>

namespace tolvex {

// Channel widths a DVB-T board transmits and receives, in MHz.
inline constexpr std::array<double, 9> kDvbBandwidthsMhz{1.0, 1.7, 2.0, 3.0, 4.0,
                                                         5.0, 6.0, 7.0, 8.0};
bool isDvbBandwidth(double mhz);

// The DVB-T transmit parameters of the board. A value: copies never share
// state, and a change is a new configuration (copyWith).
class DvbTxConfig {
public:
    struct Fields {
        double frequencyMhz = 435.25;
        double bandwidthMhz = 2.0;
        QString fecRate = QStringLiteral("2/3");
        QString guardInterval = QStringLiteral("1/32");
        QString modulation = QStringLiteral("QPSK");
        int rfPort = 1;

        bool operator==(const Fields &) const = default;
    };

    // Fields to replace in copyWith; an empty member keeps the current value.
    // Every member has an initializer so that a designated initializer may
    // name any subset without -Wmissing-field-initializers.
    struct Changes {
        std::optional<double> frequencyMhz = std::nullopt;
        std::optional<double> bandwidthMhz = std::nullopt;
        std::optional<QString> fecRate = std::nullopt;
        std::optional<QString> guardInterval = std::nullopt;
        std::optional<QString> modulation = std::nullopt;
        std::optional<int> rfPort = std::nullopt;
    };

    DvbTxConfig() = default;
    explicit DvbTxConfig(Fields fields) : m(std::move(fields)) {}

    double frequencyMhz() const { return m.frequencyMhz; }
    double bandwidthMhz() const { return m.bandwidthMhz; }
    const QString &fecRate() const { return m.fecRate; }
    const QString &guardInterval() const { return m.guardInterval; }
    const QString &modulation() const { return m.modulation; }
    int rfPort() const { return m.rfPort; }

    static const QStringList &fecRates();
    static const QStringList &guardIntervals();
    static const QStringList &modulations();

    // Reads any decoded JSON value; a member that is missing or out of range
    // takes its default, so a stored configuration always loads.
    static DvbTxConfig fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    DvbTxConfig copyWith(const Changes &changes) const;

    // The DVB-T useful bit rate of 2K mode in bit/s. Needs code rate and guard
    // interval written as "n/d" (as every configuration read from JSON is);
    // anything else throws std::invalid_argument.
    qint64 muxrateBps() const;

    // "8 MHz", "1.7 MHz".
    static QString bandwidthName(double mhz);

    bool operator==(const DvbTxConfig &) const = default;

private:
    Fields m;
};

size_t qHash(const DvbTxConfig &config, size_t seed = 0) noexcept;

}  // namespace tolvex
