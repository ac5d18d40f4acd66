/*
 * Gives each small enumeration its names and figures by using the enum value as an index into a
 * constant table, so table rows and enumerators must stay in the same order. Reading a stored name
 * goes the other way, by a search through all(). A profile's bit rate comes from the board's mux
 * rate, a fixed figure or the picture height, and displayLabel shows the result with the encoder
 * that runs here. The slideshow index at the end is independent of the tables.
 */
#include "profiles.h"

#include "errors.h"
#include "number_text.h"
#include "platform_text.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvex {

namespace {

// Compares exactly, letter case included, and gives none when nothing matches; callers that need a
// default supply it themselves.
template <typename Enum, std::size_t N>
std::optional<Enum> byName(const std::array<Enum, N> &values, const QString &name)
{
    for (Enum value : values) {
        if (value.name() == name)
            return value;
    }
    return std::nullopt;
}

// Casts 0 to N-1 to the enum's values, so it holds only for enumerators that count up from 0
// without gaps, and N must equal their number. The pack expansion builds the array in one go
// because these classes have no default constructor.
template <typename Enum, std::size_t N>
std::array<Enum, N> inOrder()
{
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Enum, N>{Enum(static_cast<typename Enum::Value>(I))...};
    }(std::make_index_sequence<N>());
}

// One row for each Quality value, in declaration order; the bit rate is in bits per second.
struct QualityRow {
    const char *name;
    int width;
    int height;
    int bitrate;
};

constexpr QualityRow qualityRows[] = {
    {"low", 854, 480, 800'000},
    {"medium", 1280, 720, 1'500'000},
    {"high", 1920, 1080, 2'500'000},
};

// Indexed by DvbEncoder::Value. These are also the stored names, so changing one makes existing
// settings unreadable under it.
constexpr const char *encoderNames[] = {"software", "nvenc", "vaapi", "qsv", "amf"};

// The rate rule follows from the last two fields: autoBitrate is checked first, then a non-zero
// fixedBitrate, and otherwise the picture height decides.
struct ProfileRow {
    const char *name;
    const char *label;
    DvbEncoder::Value encoder;
    int width;
    int height;
    int fixedBitrate;  // 0: none
    bool autoBitrate;
};

// Rows follow the order of DvbProfile::Value. Each label needs its " - ", where displayLabel cuts
// off the encoder name.
constexpr ProfileRow profileRows[] = {
    {"software480", "Software (x264) - 480p / 825 kbps", DvbEncoder::software, 854, 480, 0, false},
    {"software720", "Software (x264) - 720p / 1,650 kbps", DvbEncoder::software, 1280, 720, 0, false},
    {"software1080", "Software (x264) - 1080p / 1,650 kbps", DvbEncoder::software, 1920, 1080, 0, false},
    {"nvidia480", "NVIDIA NVENC - 480p / 825 kbps", DvbEncoder::nvenc, 854, 480, 0, false},
    {"nvidia720", "NVIDIA NVENC - 720p / 1,650 kbps", DvbEncoder::nvenc, 1280, 720, 0, false},
    {"nvidia1080", "NVIDIA NVENC - 1080p / 1,650 kbps", DvbEncoder::nvenc, 1920, 1080, 0, false},
    {"nvidiaObs", "NVIDIA NVENC - OBS match 852x480 / 1,600 kbps", DvbEncoder::nvenc, 852, 480,
     1'600'000, false},
    {"nvidia720Lite", "NVIDIA NVENC - 720p / 1,300 kbps", DvbEncoder::nvenc, 1280, 720, 1'300'000,
     false},
    {"amd480", "AMD AMF - 480p / 825 kbps", DvbEncoder::amf, 854, 480, 0, false},
    {"amd720", "AMD AMF - 720p / 1,650 kbps", DvbEncoder::amf, 1280, 720, 0, false},
    {"amd1080", "AMD AMF - 1080p / 1,650 kbps", DvbEncoder::amf, 1920, 1080, 0, false},
    {"intelVaapi480", "Intel/AMD VA-API - 480p / 825 kbps", DvbEncoder::vaapi, 854, 480, 0, false},
    {"intelVaapi720", "Intel/AMD VA-API - 720p / 1,650 kbps", DvbEncoder::vaapi, 1280, 720, 0, false},
    {"intelVaapi1080", "Intel/AMD VA-API - 1080p / 1,650 kbps", DvbEncoder::vaapi, 1920, 1080, 0,
     false},
    {"intelQsv480", "Intel Quick Sync - 480p / 825 kbps", DvbEncoder::qsv, 854, 480, 0, false},
    {"intelQsv720", "Intel Quick Sync - 720p / 1,650 kbps", DvbEncoder::qsv, 1280, 720, 0, false},
    {"intelQsv1080", "Intel Quick Sync - 1080p / 1,650 kbps", DvbEncoder::qsv, 1920, 1080, 0, false},
    {"softwareAuto480", "Software (x264) - 480p / auto", DvbEncoder::software, 854, 480, 0, true},
    {"softwareAuto720", "Software (x264) - 720p / auto", DvbEncoder::software, 1280, 720, 0, true},
    {"softwareAuto1080", "Software (x264) - 1080p / auto", DvbEncoder::software, 1920, 1080, 0, true},
    {"nvidiaAuto480", "NVIDIA NVENC - 480p / auto", DvbEncoder::nvenc, 854, 480, 0, true},
    {"nvidiaAuto720", "NVIDIA NVENC - 720p / auto", DvbEncoder::nvenc, 1280, 720, 0, true},
    {"nvidiaAuto1080", "NVIDIA NVENC - 1080p / auto", DvbEncoder::nvenc, 1920, 1080, 0, true},
    {"amdAuto480", "AMD AMF - 480p / auto", DvbEncoder::amf, 854, 480, 0, true},
    {"amdAuto720", "AMD AMF - 720p / auto", DvbEncoder::amf, 1280, 720, 0, true},
    {"amdAuto1080", "AMD AMF - 1080p / auto", DvbEncoder::amf, 1920, 1080, 0, true},
    {"intelVaapiAuto480", "Intel/AMD VA-API - 480p / auto", DvbEncoder::vaapi, 854, 480, 0, true},
    {"intelVaapiAuto720", "Intel/AMD VA-API - 720p / auto", DvbEncoder::vaapi, 1280, 720, 0, true},
    {"intelVaapiAuto1080", "Intel/AMD VA-API - 1080p / auto", DvbEncoder::vaapi, 1920, 1080, 0,
     true},
    {"intelQsvAuto480", "Intel Quick Sync - 480p / auto", DvbEncoder::qsv, 854, 480, 0, true},
    {"intelQsvAuto720", "Intel Quick Sync - 720p / auto", DvbEncoder::qsv, 1280, 720, 0, true},
    {"intelQsvAuto1080", "Intel Quick Sync - 1080p / auto", DvbEncoder::qsv, 1920, 1080, 0, true},
};
// Catches a missing or surplus row but not two swapped ones. A profile added after the last
// enumerator also needs this line and the size of all() changed.
static_assert(std::size(profileRows) == DvbProfile::intelQsvAuto1080 + 1);

constexpr const char *connectionNames[] = {"idle", "connecting", "streaming", "failed"};

// The mux rate of the default transmit configuration, assumed where no board
// is known.
constexpr qint64 defaultMuxRate = 2'010'695;

// The 720p software profile is offered with the rate the encoder is given.
constexpr int software720Bitrate = 1'300'000;

// Groups the digits of a count by threes with commas ("1,670").
QString thousands(int count)
{
    // Works from the right so that inserted commas do not shift the positions still to come: 1300
    // has four digits, so one comma goes in at 1 and gives "1,300". For 825 the index starts at 0
    // and nothing is inserted. Expects a count that is not negative.
    QString digits = shortestText(count);
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

}  // namespace

// Quality

const std::array<Quality, 3> &Quality::all()
{
    // Built on the first call and kept for the rest of the run, so the returned reference stays
    // valid.
    static const auto values = inOrder<Quality, 3>();
    return values;
}

std::optional<Quality> Quality::fromName(const QString &name)
{
    return byName(all(), name);
}

QString Quality::name() const
{
    return QString::fromLatin1(qualityRows[m_value].name);
}

int Quality::width() const
{
    return qualityRows[m_value].width;
}

int Quality::height() const
{
    return qualityRows[m_value].height;
}

int Quality::bitrate() const
{
    return qualityRows[m_value].bitrate;
}

// DvbEncoder

const std::array<DvbEncoder, 5> &DvbEncoder::all()
{
    static const auto values = inOrder<DvbEncoder, 5>();
    return values;
}

std::optional<DvbEncoder> DvbEncoder::fromName(const QString &name)
{
    return byName(all(), name);
}

QString DvbEncoder::name() const
{
    return QString::fromLatin1(encoderNames[m_value]);
}

DvbEncoder repeaterEncoderFromName(const QString &stored)
{
    const auto encoder = DvbEncoder::fromName(stored);
    // An unknown name leaves the optional empty, which equals neither value, so it falls through
    // to software just as vaapi and qsv do.
    if (encoder == DvbEncoder::nvenc || encoder == DvbEncoder::amf)
        return *encoder;
    return DvbEncoder::software;
}

// DvbProfile

const std::array<DvbProfile, 32> &DvbProfile::all()
{
    static const auto values = inOrder<DvbProfile, 32>();
    return values;
}

DvbProfile DvbProfile::fromName(const QString &stored)
{
    // Older names are translated before the search, which would not find them. The fallback would
    // give software480 for these two anyway; the next two checks are what keeps an old NVIDIA
    // choice on an NVIDIA profile.
    if (stored == QLatin1String("conservative") || stored == QLatin1String("enhanced"))
        return software480;
    if (stored == QLatin1String("nvidia"))
        return nvidiaObs;
    if (stored == QLatin1String("nvidia540"))
        return nvidia480;
    return byName(all(), stored).value_or(software480);
}

QString DvbProfile::name() const
{
    return QString::fromLatin1(profileRows[m_value].name);
}

QString DvbProfile::label() const
{
    return QString::fromLatin1(profileRows[m_value].label);
}

DvbEncoder DvbProfile::encoder() const
{
    return profileRows[m_value].encoder;
}

int DvbProfile::width() const
{
    return profileRows[m_value].width;
}

int DvbProfile::height() const
{
    return profileRows[m_value].height;
}

std::optional<int> DvbProfile::fixedBitrate() const
{
    const int rate = profileRows[m_value].fixedBitrate;
    // The table's 0 becomes none, so callers cannot mistake it for a rate.
    return rate > 0 ? std::optional<int>(rate) : std::nullopt;
}

bool DvbProfile::autoBitrate() const
{
    return profileRows[m_value].autoBitrate;
}

int DvbProfile::videoBitrateFor(qint64 muxRate) const
{
    if (autoBitrate())
        return autoVideoBitrate(height(), muxRate);
    // Without this case software720 would get the 1,650,000 that videoBitrate derives from its
    // height, instead of 1,300,000.
    if (m_value == software720)
        return software720Bitrate;
    return videoBitrate();
}

int DvbProfile::videoBitrate() const
{
    // With the default mux rate of 2,010,695 this gives 830,000 for 480 lines, 1,250,000 for 720
    // and 1,670,000 for 1080.
    if (autoBitrate())
        return autoVideoBitrate(height(), defaultMuxRate);
    if (const auto fixed = fixedBitrate())
        return *fixed;
    // 720 and 1080 lines share the higher rate; only the 480-line profiles get 825,000.
    return height() > 480 ? 1'650'000 : 825'000;
}

int DvbProfile::autoVideoBitrate(int height, qint64 muxRate)
{
    // What the mux leaves for video after its overhead and the 96 kbit/s of
    // audio.
    double rate = (static_cast<double>(muxRate) - 32'000) / 1.12 - 96'000;
    // Also catches a mux rate too small to cover overhead and audio, where the rate above is
    // negative. Because the limit comes before the scaling, 8,000,000 is reachable only above 720
    // lines; 720 stops at 6,000,000 and 480 at 4,000,000.
    rate = std::clamp(rate, 200'000.0, 8'000'000.0);
    rate *= height > 720 ? 1.0 : height > 480 ? 0.75 : 0.5;
    // Rounds down, so the step itself never adds to what the mux allows: 1,253,018 becomes
    // 1,250,000.
    const int stepped = static_cast<int>(std::trunc(rate / 10'000)) * 10'000;
    // Scaling can take the lower limit down to 100,000 at 480 lines, so the minimum is applied a
    // second time.
    return std::max(stepped, 200'000);
}

QString DvbProfile::displayLabel(bool hevc, qint64 muxRate) const
{
    QString text;
    // These two families keep their own label; every other one is shown under the platform's
    // encoder name, even a profile named for NVIDIA or AMD.
    if (encoder() == DvbEncoder::vaapi || encoder() == DvbEncoder::qsv) {
        text = label();
        if (hevc)
            text.replace(QLatin1String("(x264)"), QLatin1String("(x265)"));
    } else if (m_value == software720) {
        // The table's label says 1,650 kbps, so the text is built here from the rate that
        // videoBitrateFor returns.
        text = platformEncoderName(hevc) + QLatin1String(" - 720p / ")
            + thousands(software720Bitrate / 1000) + QLatin1String(" kbps");
    } else {
        // Keeps the label from its first " - " onward, so nvidiaObs reads "Software (x264) - OBS
        // match 852x480 / 1,600 kbps".
        const QString own = label();
        text = platformEncoderName(hevc) + own.mid(own.indexOf(QLatin1String(" - ")));
    }
    if (autoBitrate()) {
        // Uses the same calculation as videoBitrateFor, so the dialog and the transmission agree
        // for the same mux rate, as in "720p / auto (1,250 kbps)".
        text += QLatin1String(" (") + thousands(autoVideoBitrate(height(), muxRate) / 1000)
            + QLatin1String(" kbps)");
    }
    return text;
}

bool dvbProfileAvailable(DvbProfile profile)
{
    return profile.encoder() == DvbEncoder::software;
}

QString repeaterQualityLabel(Quality quality)
{
    // Passing false labels repeater qualities as H.264 whatever codec a DVB profile uses.
    return platformEncoderName(false) + QLatin1String(" - ") + quality.name().toUpper()
        + QLatin1String("  ") + shortestText(quality.width()) + QLatin1String(" x ")
        + shortestText(quality.height()) + QLatin1String(" / ")
        + shortestText(quality.bitrate() / 1000) + QLatin1String(" Kbps");
}

// Connection

const std::array<Connection, 4> &Connection::all()
{
    static const auto values = inOrder<Connection, 4>();
    return values;
}

std::optional<Connection> Connection::fromName(const QString &name)
{
    return byName(all(), name);
}

QString Connection::name() const
{
    return QString::fromLatin1(connectionNames[m_value]);
}

// Slides

int slideIndex(Nanos elapsed, int count)
{
    // Besides enforcing the limit, this keeps the remainder below from dividing by zero.
    if (count < 1 || count > 20)
        throw ArgumentError(QStringLiteral("count"), QStringLiteral("Select between 1 and 20 images."));
    if (elapsed < Nanos::zero())
        throw ArgumentError(QStringLiteral("elapsed"), QStringLiteral("elapsed must not be negative."));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // Whole seconds are used, so 4.9 s still shows picture 0 and 5 s shows picture 1. With three
    // pictures, 17 s gives 17 / 5 = 3 and wraps to picture 0.
    return static_cast<int>((seconds / 5) % count);
}

}  // namespace tolvex
