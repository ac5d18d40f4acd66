#pragma once

#include "clock.h"

#include <QString>

#include <array>
#include <optional>

namespace tolvex {

// The station's small enumerations. Each is a class around a plain enum so
// values read as `DvbProfile::software480` and still carry their fields. The
// settings store every one of them by value name ("software480"); name() and
// fromName() convert both ways.

// Picture size and bit rate of a repeater transmission.
class Quality {
public:
    enum Value { low, medium, high };

    constexpr Quality(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    // In declaration order.
    static const std::array<Quality, 3> &all();
    // None for a text that is no value name (letter case counts).
    static std::optional<Quality> fromName(const QString &name);

    QString name() const;
    int width() const;
    int height() const;
    // Bits per second.
    int bitrate() const;

private:
    Value m_value;
};

// An encoder family, as the profiles name it.
class DvbEncoder {
public:
    enum Value { software, nvenc, vaapi, qsv, amf };

    constexpr DvbEncoder(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    static const std::array<DvbEncoder, 5> &all();
    static std::optional<DvbEncoder> fromName(const QString &name);

    QString name() const;

private:
    Value m_value;
};

// The repeater encoder setting knows only software, nvenc and amf; any other
// stored text, an empty or null one included, reads as software.
DvbEncoder repeaterEncoderFromName(const QString &stored);

// A DVB transmission profile: the encoder family, picture size and how the
// video bit rate is chosen.
class DvbProfile {
public:
    enum Value {
        software480,
        software720,
        software1080,
        nvidia480,
        nvidia720,
        nvidia1080,
        nvidiaObs,
        nvidia720Lite,
        amd480,
        amd720,
        amd1080,
        intelVaapi480,
        intelVaapi720,
        intelVaapi1080,
        intelQsv480,
        intelQsv720,
        intelQsv1080,
        softwareAuto480,
        softwareAuto720,
        softwareAuto1080,
        nvidiaAuto480,
        nvidiaAuto720,
        nvidiaAuto1080,
        amdAuto480,
        amdAuto720,
        amdAuto1080,
        intelVaapiAuto480,
        intelVaapiAuto720,
        intelVaapiAuto1080,
        intelQsvAuto480,
        intelQsvAuto720,
        intelQsvAuto1080,
    };

    constexpr DvbProfile(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    static const std::array<DvbProfile, 32> &all();

    // The profile stored under `stored`. Names of earlier versions map to
    // their successors ("conservative" and "enhanced" to software480,
    // "nvidia" to nvidiaObs, "nvidia540" to nvidia480); anything else that is
    // not exactly a value name, an empty or null text included, gives
    // software480.
    static DvbProfile fromName(const QString &stored);

    QString name() const;
    QString label() const;
    DvbEncoder encoder() const;
    int width() const;
    int height() const;
    // Bits per second, or none when the rate follows the rules below.
    std::optional<int> fixedBitrate() const;
    // The bit rate follows the board's mux rate.
    bool autoBitrate() const;

    // The video bit rate of a transmission with this profile on a board
    // whose mux rate is `muxRate` bit/s.
    int videoBitrateFor(qint64 muxRate) const;
    // The bit rate without a board: auto profiles assume the mux rate of
    // the default transmit configuration.
    int videoBitrate() const;
    // The bit rate of an auto profile: what the mux leaves after its
    // overhead and the audio, scaled down for smaller pictures, in steps of
    // 10 kbit/s, never below 200,000 nor above 8,000,000.
    static int autoVideoBitrate(int height, qint64 muxRate);

    // The profile's text in the settings dialog, naming the encoder that
    // really runs here and, for auto profiles, the rate the mux allows.
    QString displayLabel(bool hevc, qint64 muxRate) const;

private:
    Value m_value;
};

// Whether the profile may be offered here: only the software encoder runs
// on this system (the dialog still lists a chosen profile that is not).
bool dvbProfileAvailable(DvbProfile profile);

// The quality's text in the settings dialog
// ("Software (x264) - MEDIUM  1280 x 720 / 1500 Kbps").
QString repeaterQualityLabel(Quality quality);

// The publisher's connection state. The value names are also the texts of
// the host's state events.
class Connection {
public:
    enum Value { idle, connecting, streaming, failed };

    constexpr Connection(Value value) : m_value(value) {}
    constexpr operator Value() const { return m_value; }

    static const std::array<Connection, 4> &all();
    static std::optional<Connection> fromName(const QString &name);

    QString name() const;

private:
    Value m_value;
};

// The picture a slideshow shows after `elapsed`: each of `count` pictures
// for 5 s, in order, repeating. Throws ArgumentError for a count outside 1
// to 20 ("Select between 1 and 20 images.") or a negative elapsed time.
int slideIndex(Nanos elapsed, int count);

}  // namespace tolvex
