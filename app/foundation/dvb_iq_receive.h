#pragma once

#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>

namespace tolvex {

// Where IQ reception takes its samples from.
enum class DvbRxSource { automatic, boardIq, rtlSdr, rtlTcp };

inline constexpr std::array<DvbRxSource, 4> kDvbRxSources{
    DvbRxSource::automatic, DvbRxSource::boardIq, DvbRxSource::rtlSdr, DvbRxSource::rtlTcp};

// The stored name ("rtlSdr") and the settings dialog's label ("RTL-SDR on USB").
QString valueName(DvbRxSource source);
std::optional<DvbRxSource> dvbRxSourceFromName(const QString &name);
QString label(DvbRxSource source);

// An rtl_tcp server as the operator wrote it.
struct RtlTcpServer {
    QString host;
    int port = 1234;

    bool operator==(const RtlTcpServer &) const = default;
};

// "host" or "host:port"; throws FormatError with the operator's sentence.
RtlTcpServer parseRtlTcp(const QString &text);

// The receiver program takes its radio as comma-separated arguments, so a
// name with commas, semicolons or white space would split or inject one.
// `what` names the thing in the sentence ("RTL-SDR", "board"). Shared with IQ
// reception, which checks the board's host the same way.
void _checkArgument(const QString &value, const QString &what);

// The settings of IQ reception through the outside receiver program.
class DvbIqReceive {
public:
    struct Fields {
        DvbRxSource source = DvbRxSource::automatic;
        double frequencyMhz = 1255.0;
        double bandwidthMhz = 6.0;
        std::optional<double> gainDb = std::nullopt;  // none: automatic gain
        QString rtlDevice = QString();                // serial or index
        QString rtlTcp = QString();                   // "host" or "host:port"
        bool eightBit = false;  // 8-bit samples from the board's IQ output
        std::optional<int> rfPort = std::nullopt;  // none: the board's receive port stays

        bool operator==(const Fields &) const = default;
    };

    DvbIqReceive() = default;
    explicit DvbIqReceive(Fields fields) : m(std::move(fields)) {}

    DvbRxSource source() const { return m.source; }
    double frequencyMhz() const { return m.frequencyMhz; }
    double bandwidthMhz() const { return m.bandwidthMhz; }
    std::optional<double> gainDb() const { return m.gainDb; }
    const QString &rtlDevice() const { return m.rtlDevice; }
    const QString &rtlTcp() const { return m.rtlTcp; }
    bool eightBit() const { return m.eightBit; }
    std::optional<int> rfPort() const { return m.rfPort; }

    // Reads any decoded JSON value; what is missing or out of range takes its
    // default, so stored settings always load.
    static DvbIqReceive fromJson(const nlohmann::ordered_json &json);
    nlohmann::ordered_json toJson() const;

    DvbIqReceive copyWith(std::optional<int> rfPort) const;

    // Throws FormatError with the first problem's sentence.
    void validate() const;

    bool operator==(const DvbIqReceive &) const = default;

private:
    Fields m;
};

size_t qHash(const DvbIqReceive &settings, size_t seed = 0) noexcept;

}  // namespace tolvex
