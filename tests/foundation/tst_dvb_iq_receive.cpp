/*
 * Checks the DVB receive settings: how they are read from JSON, written back, compared and
 * validated. Reading and validating treat bad values differently. fromJson() never complains about
 * the members tried here and uses the default instead, while validate() throws a FormatError whose
 * sentence is meant for the user. The helpers for the rtl_tcp address and for names report in the
 * same way, so the tests turn the error into text and compare it, with an empty text for no error.
 */
#include "foundation/dvb_iq_receive.h"
#include "foundation/errors.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <cmath>

using namespace tolvex;
using Json = nlohmann::ordered_json;

// Lets QTest carry whole settings in a data column.
Q_DECLARE_METATYPE(tolvex::DvbIqReceive)

namespace {

using Fields = DvbIqReceive::Fields;

// The sentence of the FormatError that `call` throws, or an empty text.
template <typename Call>
QString formatErrorOf(Call call)
{
    // Only a FormatError becomes text; any other exception leaves this helper, so it cannot pass
    // for a refusal.
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

const QString kFrequency = "Enter a DVB receive frequency between 24 and 6000 MHz.";
const QString kBandwidth = "Choose a DVB receive bandwidth.";
const QString kGain = "Enter a receive gain between 0 and 80 dB, or leave it empty.";
const QString kRtlWidth =
    "An RTL-SDR samples at most about 2.4 Msps, so it can receive DVB-T channels up to 2 MHz wide.";
const QString kRtlTuning = "An RTL-SDR tunes up to about 1766 MHz.";
const QString kRtlName = "The RTL-SDR name cannot contain commas or spaces.";
const QString kRtlTcp = "Enter the rtl_tcp server as host or host:port.";

}  // namespace

class TestDvbIqReceive : public QObject {
    Q_OBJECT

private slots:
    void sourcesKeepTheirOrderNamesAndLabels()
    {
        QStringList names;
        QStringList labels;
        for (DvbRxSource source : kDvbRxSources) {
            // The name goes through both directions, so a source whose name cannot be read back
            // fails here. The lists below then fix the order and the exact texts.
            names << valueName(source);
            labels << label(source);
            QCOMPARE(dvbRxSourceFromName(valueName(source)), source);
        }
        QCOMPARE(names, QStringList({"automatic", "boardIq", "rtlSdr", "rtlTcp"}));
        QCOMPARE(labels, QStringList({"SDR Transmitter", "Board IQ, demodulated in this app (Pluto+)",
                                      "RTL-SDR on USB", "RTL-SDR on an rtl_tcp server"}));
        // Names are matched with their case.
        QCOMPARE(dvbRxSourceFromName("RtlSdr"), std::nullopt);
    }

    void fromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<DvbIqReceive>("expected");

        // The defaults, expected wherever the input has nothing usable.
        const DvbIqReceive d;
        QTest::newRow("not an object") << "[1255]" << d;
        QTest::newRow("null") << "null" << d;
        QTest::newRow("empty object") << "{}" << d;
        // The numbers are written without decimals to show that JSON integers are accepted for
        // members held as double.
        QTest::newRow("all members")
            << R"({"source": "rtlTcp", "freq_mhz": 437, "bw_mhz": 2, "gain_db": 40,
                   "rtl_device": "00000001", "rtl_tcp": "10.0.0.5:1234", "eight_bit": true,
                   "rf_port": 2})"
            << DvbIqReceive(Fields{DvbRxSource::rtlTcp, 437.0, 2.0, 40.0, "00000001",
                                   "10.0.0.5:1234", true, 2});
        QTest::newRow("unknown source") << R"({"source": "hackrf"})" << d;
        // The lower limit belongs to the range. A value below it is replaced by the default and
        // not moved up to 24.
        QTest::newRow("frequency 24") << R"({"freq_mhz": 24})"
                                      << DvbIqReceive(Fields{.frequencyMhz = 24.0});
        QTest::newRow("frequency 23.9") << R"({"freq_mhz": 23.9})" << d;
        // Bandwidths come from a fixed set and not from a range, so 2.5 is refused although 2 and
        // 6 are accepted.
        QTest::newRow("bandwidth 2.5") << R"({"bw_mhz": 2.5})" << d;
        // Zero is a real gain and must stay distinct from null, which means no gain is set.
        QTest::newRow("gain 0") << R"({"gain_db": 0})" << DvbIqReceive(Fields{.gainDb = 0.0});
        QTest::newRow("gain 80.5") << R"({"gain_db": 80.5})" << d;
        QTest::newRow("gain null") << R"({"gain_db": null})" << d;
        // Types are not converted: a number is no device name, 1 is not true, and "1" is no port.
        QTest::newRow("device as number") << R"({"rtl_device": 0})" << d;
        QTest::newRow("eight bit as 1") << R"({"eight_bit": 1})" << d;
        QTest::newRow("port 1") << R"({"rf_port": 1})" << DvbIqReceive(Fields{.rfPort = 1});
        QTest::newRow("port 3") << R"({"rf_port": 3})" << d;
        QTest::newRow("port as text") << R"({"rf_port": "1"})" << d;
    }

    void fromJson()
    {
        QFETCH(QString, json);
        QFETCH(DvbIqReceive, expected);
        QCOMPARE(DvbIqReceive::fromJson(Json::parse(json.toStdString())), expected);
    }

    void jsonKeepsMemberOrderAndNulls()
    {
        // The texts are compared whole, so the order of the members counts. Unset values are
        // written as null and not left out, and whole numbers keep their ".0".
        QCOMPARE(DvbIqReceive().toJson().dump(),
                 R"({"source":"automatic","freq_mhz":1255.0,"bw_mhz":6.0,"gain_db":null,)"
                 R"("rtl_device":"","rtl_tcp":"","eight_bit":false,"rf_port":null})");
        const DvbIqReceive full(
            Fields{DvbRxSource::rtlSdr, 438.5, 1.7, 20.0, "serial 7", "", true, 1});
        QCOMPARE(full.toJson().dump(),
                 R"({"source":"rtlSdr","freq_mhz":438.5,"bw_mhz":1.7,"gain_db":20.0,)"
                 R"("rtl_device":"serial 7","rtl_tcp":"","eight_bit":true,"rf_port":1})");
        // Reading the written text back must give equal settings, with nothing lost on the way.
        QCOMPARE(DvbIqReceive::fromJson(Json::parse(full.toJson().dump())), full);
    }

    void equalSettingsHashAlike()
    {
        const DvbIqReceive a(Fields{.source = DvbRxSource::boardIq, .gainDb = 12.0});
        const DvbIqReceive b(Fields{.source = DvbRxSource::boardIq, .gainDb = 12.0});
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        // An unset gain differs from a gain of 12, so the optional member takes part in the
        // comparison.
        QVERIFY(a != DvbIqReceive(Fields{.source = DvbRxSource::boardIq}));
    }

    void copyWithReplacesTheRfPort()
    {
        const DvbIqReceive settings(Fields{.source = DvbRxSource::rtlSdr, .rfPort = 1});
        QCOMPARE(settings.copyWith(2).rfPort(), 2);
        // Passing nullopt clears the port; it does not mean "keep the old one".
        QCOMPARE(settings.copyWith(std::nullopt).rfPort(), std::nullopt);
        QCOMPARE(settings.copyWith(2).source(), DvbRxSource::rtlSdr);
    }

    void validate_data()
    {
        QTest::addColumn<DvbIqReceive>("settings");
        QTest::addColumn<QString>("message");

        const double nan = std::nan("");
        // Leaves all members after the bandwidth at their defaults, so a row fails only for its
        // frequency or width.
        const auto rtl = [](double mhz, double bw) {
            return DvbIqReceive(Fields{DvbRxSource::rtlSdr, mhz, bw});
        };
        QTest::newRow("defaults") << DvbIqReceive() << QString();
        QTest::newRow("frequency 23") << DvbIqReceive(Fields{.frequencyMhz = 23}) << kFrequency;
        QTest::newRow("frequency 6000.5") << DvbIqReceive(Fields{.frequencyMhz = 6000.5})
                                          << kFrequency;
        // Comparisons with NaN are false, so a check for "below 24 or above 6000" would let it
        // pass.
        QTest::newRow("frequency nan") << DvbIqReceive(Fields{.frequencyMhz = nan}) << kFrequency;
        // Both values are wrong and only the first check reports, so the order of the checks
        // decides which sentence the user sees.
        QTest::newRow("frequency before bandwidth")
            << DvbIqReceive(Fields{.frequencyMhz = 10, .bandwidthMhz = 9}) << kFrequency;
        QTest::newRow("bandwidth 2.4") << DvbIqReceive(Fields{.bandwidthMhz = 2.4}) << kBandwidth;
        QTest::newRow("gain 80") << DvbIqReceive(Fields{.gainDb = 80.0}) << QString();
        QTest::newRow("gain -1") << DvbIqReceive(Fields{.gainDb = -1.0}) << kGain;
        QTest::newRow("gain nan") << DvbIqReceive(Fields{.gainDb = nan}) << kGain;
        QTest::newRow("rtl 2 MHz") << rtl(437, 2) << QString();
        QTest::newRow("rtl 1.7 MHz") << rtl(437, 1.7) << QString();
        // 2400 MHz is also beyond the tuner, but the width is checked before the tuning.
        QTest::newRow("rtl 3 MHz out of tuning") << rtl(2400, 3) << kRtlWidth;
        // The limit of 1766 MHz itself is allowed, as the next row shows.
        QTest::newRow("rtl 1767 MHz") << rtl(1767, 2) << kRtlTuning;
        QTest::newRow("rtl 1766 MHz") << rtl(1766, 2) << QString();
        // The width limit holds for an RTL-SDR behind a server just as for one on USB.
        QTest::newRow("rtl_tcp wide")
            << DvbIqReceive(Fields{DvbRxSource::rtlTcp, 437, 6, {}, "", "host"}) << kRtlWidth;
        // The limits of the RTL-SDR do not apply to the other sources: 8 MHz at 2400 MHz is fine
        // here.
        QTest::newRow("board IQ wide and high")
            << DvbIqReceive(Fields{DvbRxSource::boardIq, 2400, 8}) << QString();
        QTest::newRow("rtl device with space")
            << DvbIqReceive(Fields{DvbRxSource::rtlSdr, 437, 2, {}, "my stick"}) << kRtlName;
        // Blanks around the name are trimmed before the check; only one inside it, as in the row
        // above, is refused.
        QTest::newRow("rtl device padded")
            << DvbIqReceive(Fields{DvbRxSource::rtlSdr, 437, 2, {}, " 0 "}) << QString();
        // Only the text that the chosen source uses is checked, so "a,b" does not matter here, nor
        // does "::1" in the last row.
        QTest::newRow("device ignored for rtl_tcp")
            << DvbIqReceive(Fields{DvbRxSource::rtlTcp, 437, 2, {}, "a,b", "pi.local"})
            << QString();
        QTest::newRow("rtl_tcp empty")
            << DvbIqReceive(Fields{DvbRxSource::rtlTcp, 437, 2, {}, "", ""}) << kRtlTcp;
        QTest::newRow("server ignored for rtl sdr")
            << DvbIqReceive(Fields{DvbRxSource::rtlSdr, 437, 2, {}, "", "::1"}) << QString();
    }

    void validate()
    {
        QFETCH(DvbIqReceive, settings);
        QFETCH(QString, message);
        QCOMPARE(formatErrorOf([&] { settings.validate(); }), message);
    }

    void parseRtlTcp_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");  // 0: refused

        // Without a port the usual 1234 of rtl_tcp is filled in.
        QTest::newRow("host alone") << "pi.local" << "pi.local" << 1234;
        QTest::newRow("host and port") << "192.168.1.20:7373" << "192.168.1.20" << 7373;
        QTest::newRow("trimmed") << "  pi.local:1 \n" << "pi.local" << 1;
        QTest::newRow("highest port") << "pi:65535" << "pi" << 65535;
        // Ports run from 1 to 65535, so this row and the next are just outside.
        QTest::newRow("port 0") << "pi:0" << "" << 0;
        QTest::newRow("port 65536") << "pi:65536" << "" << 0;
        // Too large even for 64 bits. It must be refused and not wrapped round to some valid port.
        QTest::newRow("long port") << "pi:99999999999999999999" << "" << 0;
        // Number parsers often accept a sign, but only digits are allowed here.
        QTest::newRow("signed port") << "pi:+80" << "" << 0;
        QTest::newRow("trailing colon") << "pi:" << "" << 0;
        // With more than one colon it is unclear where the host ends, so IPv6 addresses are
        // refused, with or without brackets.
        QTest::newRow("IPv6 literal") << "fe80::1:1234" << "" << 0;
        QTest::newRow("bracketed IPv6") << "[::1]:1234" << "" << 0;
        QTest::newRow("URL") << "tcp://pi:1234" << "" << 0;
        QTest::newRow("path") << "pi/x" << "" << 0;
        QTest::newRow("inner space") << "my pi:1234" << "" << 0;
        // Commas, semicolons and blanks are refused inside the host, as they are in device names.
        QTest::newRow("comma") << "pi,gain=10" << "" << 0;
        QTest::newRow("semicolon") << "pi;x:1234" << "" << 0;
        QTest::newRow("no host") << ":1234" << "" << 0;
        QTest::newRow("blank") << "   " << "" << 0;
    }

    void parseRtlTcp()
    {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        if (port == 0) {
            // The qualified name is needed, because the test method of the same name hides the
            // function.
            QCOMPARE(formatErrorOf([&] { tolvex::parseRtlTcp(text); }), kRtlTcp);
        } else {
            QCOMPARE(tolvex::parseRtlTcp(text), (RtlTcpServer{host, port}));
        }
    }

    void checkArgument_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("message");

        // An empty or blank value passes, as it means that no name was given.
        QTest::newRow("empty") << "" << "RTL-SDR" << "";
        QTest::newRow("blank") << "  " << "RTL-SDR" << "";
        QTest::newRow("serial") << "00000001" << "RTL-SDR" << "";
        QTest::newRow("padded") << " 1 " << "RTL-SDR" << "";
        QTest::newRow("comma") << "0,1" << "RTL-SDR" << kRtlName;
        // The second argument becomes part of the sentence: "board" gives "The board name cannot
        // contain...".
        QTest::newRow("semicolon") << "a;b" << "board" << "The board name cannot contain commas or spaces.";
        QTest::newRow("tab") << "a\tb" << "board" << "The board name cannot contain commas or spaces.";
        // U+00A0 looks like a blank but is not ASCII, so a check for ' ' and tab alone would miss
        // it.
        QTest::newRow("no-break space") << QString("a") + QChar(0x00A0) + "b" << "RTL-SDR" << kRtlName;
    }

    void checkArgument()
    {
        QFETCH(QString, value);
        QFETCH(QString, what);
        QFETCH(QString, message);
        QCOMPARE(formatErrorOf([&] { _checkArgument(value, what); }), message);
    }
};

// No application object is created, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(TestDvbIqReceive)
#include "tst_dvb_iq_receive.moc"
