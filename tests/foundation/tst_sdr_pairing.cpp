/*
 * Checks how a pairing of token, id and optional name is read from JSON, written back and
 * validated. The table test builds JSON text, parses it and expects either a pairing or an empty
 * optional, so malformed content must not throw. The token has to be 64 hex digits and the id 8,
 * in either case.
 */
#include "foundation/sdr_pairing.h"

#include <QTest>

#include <nlohmann/json.hpp>

using namespace tolvex;
using Json = nlohmann::ordered_json;

namespace {

const QString kToken = QString("0123456789abcdef").repeated(4);
const QString kId = "0a1b2c3d";

}  // namespace

class TestSdrPairing : public QObject {
    Q_OBJECT

private slots:
    void fromJson_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("name");

        const auto pairing = [](const QString &token, const QString &id, const QString &rest) {
            // The three-argument arg() substitutes in one pass, and rest brings its own leading
            // comma, so an empty rest still gives valid JSON.
            return QString(R"({"token": "%1", "id": "%2"%3})").arg(token, id, rest);
        };
        QTest::newRow("complete") << pairing(kToken, kId, R"(, "name": "Shack PC")") << true
                                  << "Shack PC";
        QTest::newRow("no name") << pairing(kToken, kId, "") << true << "";
        // A name of the wrong type does not spoil the pairing; it is read as empty, just like a
        // missing one.
        QTest::newRow("name not a text") << pairing(kToken, kId, R"(, "name": 7)") << true << "";
        QTest::newRow("upper case") << pairing(kToken.toUpper(), "0A1B2C3D", "") << true << "";
        QTest::newRow("63-digit token") << pairing(kToken.chopped(1), kId, "") << false << "";
        QTest::newRow("65-digit token") << pairing(kToken + "0", kId, "") << false << "";
        QTest::newRow("id with g") << pairing(kToken, "0a1b2c3g", "") << false << "";
        QTest::newRow("numeric id") << QString(R"({"token": "%1", "id": 12345678})").arg(kToken)
                                    << false << "";
        // The JSON parser turns this escape into a real line feed. With one digit chopped off the
        // length is still 64, so only the check of the characters can refuse it.
        QTest::newRow("token with line break")
            << pairing(kToken.chopped(1) + "\\n", kId, "") << false << "";
        QTest::newRow("id followed by line break") << pairing(kToken, kId + "\\n", "") << false
                                                   << "";
        QTest::newRow("no token") << QString(R"({"id": "%1"})").arg(kId) << false << "";
        // An array and a bare string are valid JSON but no object, and must be refused without an
        // exception.
        QTest::newRow("list") << QString(R"(["%1", "%2"])").arg(kToken, kId) << false << "";
        QTest::newRow("text") << QString(R"("%1")").arg(kToken) << false << "";
    }

    void fromJson()
    {
        QFETCH(QString, json);
        QFETCH(bool, valid);
        QFETCH(QString, name);
        const auto pairing = SdrPairing::fromJson(Json::parse(json.toStdString()));
        QCOMPARE(pairing.has_value(), valid);
        if (valid)
            QCOMPARE(pairing->name, name);
    }

    void jsonRoundTripKeepsMemberOrder()
    {
        const SdrPairing pairing{kToken, kId, "Shack PC"};
        const std::string text = pairing.toJson().dump();
        // The expected text fixes both the member order and the compact form without spaces.
        QCOMPARE(QString::fromStdString(text),
                 QString(R"({"token":"%1","id":"%2","name":"Shack PC"})").arg(kToken, kId));
        QCOMPARE(SdrPairing::fromJson(Json::parse(text)), pairing);
    }

    void validTokenAndId()
    {
        QVERIFY(SdrPairing::validToken(kToken));
        QVERIFY(!SdrPairing::validToken(kToken + "\n"));
        QVERIFY(!SdrPairing::validToken(""));
        QVERIFY(SdrPairing::validId("ABCDEF09"));
        QVERIFY(!SdrPairing::validId("ABCDEF0"));
        QVERIFY(!SdrPairing::validId(" ABCDEF09"));
    }
};

QTEST_APPLESS_MAIN(TestSdrPairing)
#include "tst_sdr_pairing.moc"
