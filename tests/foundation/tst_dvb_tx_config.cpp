#include "foundation/dvb_tx_config.h"

#include <QTest>

#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace tolvex;
using Json = nlohmann::ordered_json;

Q_DECLARE_METATYPE(tolvex::DvbTxConfig)

namespace {

DvbTxConfig withFields(double mhz, double bw, const char *fec, const char *gi, const char *mod,
                       int port)
{
    return DvbTxConfig({mhz, bw, fec, gi, mod, port});
}

}  // namespace

class TestDvbTxConfig : public QObject {
    Q_OBJECT

private slots:
    void muxRate_data()
    {
        QTest::addColumn<DvbTxConfig>("config");
        QTest::addColumn<qint64>("bps");

        QTest::newRow("defaults") << DvbTxConfig() << qint64(2010695);
        QTest::newRow("8 MHz 64QAM 7/8") << withFields(435.25, 8, "7/8", "1/32", "64QAM", 1)
                                         << qint64(31668449);
        QTest::newRow("6 MHz 16QAM 3/4 1/8") << withFields(435.25, 6, "3/4", "1/8", "16QAM", 1)
                                             << qint64(12441176);
        // 2048 + 512 samples per symbol instead of 2048 + 64.
        QTest::newRow("guard 1/4") << withFields(435.25, 2, "2/3", "1/4", "QPSK", 1)
                                   << qint64(1658823);
        QTest::newRow("unknown modulation counts as QPSK")
            << withFields(435.25, 2, "2/3", "1/32", "8PSK", 1) << qint64(2010695);
        QTest::newRow("narrowest") << withFields(70, 1.7, "1/2", "1/4", "QPSK", 2)
                                   << qint64(1057500);
    }

    void muxRate()
    {
        QFETCH(DvbTxConfig, config);
        QFETCH(qint64, bps);
        QCOMPARE(config.muxrateBps(), bps);
    }

    void muxRateRefusesTextsThatAreNoFraction()
    {
        const auto config = DvbTxConfig().copyWith({.fecRate = "2/0"});
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, config.muxrateBps());
        const auto guard = DvbTxConfig().copyWith({.guardInterval = "none"});
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, guard.muxrateBps());
    }

    void fromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<DvbTxConfig>("expected");

        const DvbTxConfig d;
        QTest::newRow("empty object") << "{}" << d;
        QTest::newRow("list") << "[435.25, 8]" << d;
        QTest::newRow("number") << "8" << d;
        QTest::newRow("null") << "null" << d;
        QTest::newRow("all members")
            << R"({"freq_mhz": 1255.5, "bw_mhz": 8, "fec_rate": "7/8", "gi_str": "1/4",
                   "modulation": "64QAM", "rf_port": 2})"
            << withFields(1255.5, 8, "7/8", "1/4", "64QAM", 2);
        QTest::newRow("frequency below 70") << R"({"freq_mhz": 69.9})" << d;
        QTest::newRow("frequency 70 as integer") << R"({"freq_mhz": 70})"
                                                 << d.copyWith({.frequencyMhz = 70.0});
        QTest::newRow("frequency 6000") << R"({"freq_mhz": 6000})"
                                        << d.copyWith({.frequencyMhz = 6000.0});
        QTest::newRow("frequency above 6000") << R"({"freq_mhz": 6000.001})" << d;
        QTest::newRow("frequency as text") << R"({"freq_mhz": "437"})" << d;
        QTest::newRow("bandwidth 2.5") << R"({"bw_mhz": 2.5})" << d;
        QTest::newRow("bandwidth 1.7") << R"({"bw_mhz": 1.7})" << d.copyWith({.bandwidthMhz = 1.7});
        QTest::newRow("bandwidth bool") << R"({"bw_mhz": true})" << d;
        QTest::newRow("unknown code rate") << R"({"fec_rate": "9/10"})" << d;
        QTest::newRow("guard as number") << R"({"gi_str": 32})" << d;
        QTest::newRow("lower-case modulation") << R"({"modulation": "qpsk", "fec_rate": "1/2"})"
                                               << d.copyWith({.fecRate = "1/2"});
        QTest::newRow("port 2 as text") << R"({"rf_port": "2"})" << d;
        QTest::newRow("port 2 as real") << R"({"rf_port": 2.0})" << d.copyWith({.rfPort = 2});
        QTest::newRow("port 3") << R"({"rf_port": 3})" << d;
    }

    void fromJson()
    {
        QFETCH(QString, json);
        QFETCH(DvbTxConfig, expected);
        QCOMPARE(DvbTxConfig::fromJson(Json::parse(json.toStdString())), expected);
    }

    void jsonKeepsMemberOrderAndWritesDoubles()
    {
        QCOMPARE(DvbTxConfig().toJson().dump(),
                 R"({"freq_mhz":435.25,"bw_mhz":2.0,"fec_rate":"2/3","gi_str":"1/32",)"
                 R"("modulation":"QPSK","rf_port":1})");
        const auto config = withFields(1255.0, 8, "5/6", "1/16", "16QAM", 2);
        QCOMPARE(config.toJson().dump(),
                 R"({"freq_mhz":1255.0,"bw_mhz":8.0,"fec_rate":"5/6","gi_str":"1/16",)"
                 R"("modulation":"16QAM","rf_port":2})");
        QCOMPARE(DvbTxConfig::fromJson(Json::parse(config.toJson().dump())), config);
    }

    void equalConfigurationsHashAlike()
    {
        const auto a = withFields(437.0, 2, "2/3", "1/32", "QPSK", 1);
        const auto b = DvbTxConfig().copyWith({.frequencyMhz = 437.0});
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        QCOMPARE(a.copyWith({}), a);
        QVERIFY(a != a.copyWith({.rfPort = 2}));
        QVERIFY(a != a.copyWith({.modulation = "16QAM"}));
    }

    void copyWithReplacesOnlyTheGivenFields()
    {
        const auto changed = DvbTxConfig().copyWith({.bandwidthMhz = 8.0, .guardInterval = "1/8"});
        QCOMPARE(changed, withFields(435.25, 8, "2/3", "1/8", "QPSK", 1));
    }

    void bandwidthName_data()
    {
        QTest::addColumn<double>("mhz");
        QTest::addColumn<QString>("name");
        QTest::newRow("whole") << 8.0 << "8 MHz";
        QTest::newRow("two") << 2.0 << "2 MHz";
        QTest::newRow("fraction") << 1.7 << "1.7 MHz";
    }

    void bandwidthName()
    {
        QFETCH(double, mhz);
        QFETCH(QString, name);
        QCOMPARE(DvbTxConfig::bandwidthName(mhz), name);
    }
};

QTEST_APPLESS_MAIN(TestDvbTxConfig)
#include "tst_dvb_tx_config.moc"
