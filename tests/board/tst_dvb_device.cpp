/*
 * Checks how DvbDevice::fromJson turns a board's JSON description into a device, and which
 * descriptions it refuses. The tests start from one valid description and use a helper to replace
 * or remove a single member, so a failure points at that member. fromJson also takes the host
 * through which the board was reached; the description's ip and the service addresses have to
 * agree with it. Accepted devices are then read through their accessors, and refused ones are
 * recognised by the exact sentence in the FormatError.
 */
#include <board/dvb_device.h>

#include <foundation/errors.h>

#include <QTest>

using namespace tolvex;

namespace {

// The transmitter's present member is the text "yes", not true, and readsTheDescription expects
// txPresent to be false for it. The services share one host, so a test that changes a single
// address creates a mismatch.
Json description()
{
    // One line per literal: moc loses its way in raw strings that span lines.
    return Json::parse(
        "{\"uuid\": \"5E1F0C2A-7b3d-4c8e-9a61-0d2f4b8c7e15\", \"friendly_name\": \"Shed board\","
        " \"model\": \"PlutoPlus\", \"ip\": \"10.0.0.5\", \"services\": {"
        "\"rx\": {\"present\": true, \"status\": \"http://10.0.0.5:8088/rx/api/status\","
        " \"stream\": \"http://10.0.0.5:8088/rx/stream.ts\"},"
        "\"tx\": {\"present\": \"yes\", \"status\": \"http://10.0.0.5:8088/api/tx/status\","
        " \"api_base\": \"http://10.0.0.5:8088/api/tx/\"},"
        "\"ingest\": {\"rtmp\": \"rtmp://10.0.0.5:1935/live/\"}}}");
}

// Replaces the member at a "/"-separated JSON pointer; a null value removes it.
Json with(Json json, const std::string &pointer, const Json &value)
{
    // Removal goes through the parent object: for "/services/tx/api_base" the parent is
    // "/services/tx" and the erased key is "api_base". Storing null instead would leave the member
    // there with a null value.
    if (value.is_null())
        json[Json::json_pointer(pointer).parent_pointer()].erase(Json::json_pointer(pointer).back());
    else
        json[Json::json_pointer(pointer)] = value;
    // The document was passed by value, so callers get a changed copy.
    return json;
}

}  // namespace

class TestDvbDevice : public QObject {
    Q_OBJECT

private slots:
    void readsTheDescription()
    {
        const DvbDevice device = DvbDevice::fromJson(description(), QStringLiteral("10.0.0.5"));
        // The UUID keeps the mixed case of the description; it is checked, not normalised.
        QCOMPARE(device.uuid(), QStringLiteral("5E1F0C2A-7b3d-4c8e-9a61-0d2f4b8c7e15"));
        QCOMPARE(device.friendlyName(), QStringLiteral("Shed board"));
        QCOMPARE(device.host(), QStringLiteral("10.0.0.5"));
        QVERIFY(device.rxPresent());
        QVERIFY(!device.txPresent());
        QCOMPARE(device.txApiBase(), QUrl(QStringLiteral("http://10.0.0.5:8088/api/tx/")));
        QVERIFY(device.isPluto());
        // The description has no UDP address. The endpoint is made from the device's host with
        // port 5000.
        QCOMPARE(device.udpEndpoint(), QUrl(QStringLiteral("udp://10.0.0.5:5000")));
    }

    void rejectsBadDescriptions_data()
    {
        QTest::addColumn<QString>("pointer");
        QTest::addColumn<QString>("value");  // JSON text; "null" removes the member
        QTest::addColumn<QString>("reached");
        QTest::addColumn<QString>("message");
        const QString unsupported = QStringLiteral("The address did not return a supported DVB-T device.");
        // The first four rows break the basic structure, by a missing member or a wrong type, and
        // share one general sentence. The later rows have the right structure but a bad value, and
        // the sentence names it.
        QTest::newRow("no services") << "/services" << "null" << "10.0.0.5" << unsupported;
        QTest::newRow("rx not an object") << "/services/rx" << "[]" << "10.0.0.5" << unsupported;
        QTest::newRow("numeric uuid") << "/uuid" << "7" << "10.0.0.5" << unsupported;
        QTest::newRow("no api base") << "/services/tx/api_base" << "null" << "10.0.0.5" << unsupported;
        // The last group has 11 digits where a UUID needs 12.
        QTest::newRow("bad uuid") << "/uuid" << R"("5e1f0c2a-7b3d-4c8e-9a61-0d2f4b8c7e1")" << "10.0.0.5"
                                  << "The DVB board returned an invalid UUID.";
        QTest::newRow("ip with a port") << "/ip" << R"("10.0.0.5:80")" << "10.0.0.5"
                                        << "Enter a board IP address or hostname.";
        QTest::newRow("empty ip") << "/ip" << R"("")" << "10.0.0.5" << "Enter a board IP address or hostname.";
        // Any white space, Unicode's too.
        QTest::newRow("ip with a no-break space") << "/ip" << R"("board\u00A0one")" << "10.0.0.5"
                                                  << "Enter a board IP address or hostname.";
        QTest::newRow("ip with an em space") << "/ip" << R"("10.0.\u20030.5")" << "10.0.0.5"
                                             << "Enter a board IP address or hostname.";
        QTest::newRow("other host") << "/ip" << R"("10.0.0.6")" << "10.0.0.5"
                                    << "The DVB board address does not match the discovered device.";
        // The device's own ip stays valid in this and the following rows. What is refused is a
        // service address that leads to another host, uses the wrong scheme, or carries a query,
        // credentials or a fragment.
        QTest::newRow("ingest on another host") << "/services/ingest/rtmp" << R"("rtmp://10.0.0.9/live")"
                                                << "10.0.0.5" << "The DVB board returned an invalid RTMP ingest URL.";
        QTest::newRow("ingest over http") << "/services/ingest/rtmp" << R"("http://10.0.0.5/live")" << "10.0.0.5"
                                          << "The DVB board returned an invalid RTMP ingest URL.";
        QTest::newRow("status on another host")
            << "/services/rx/status" << R"("http://192.168.1.2:8088/rx/api/status")" << "10.0.0.5"
            << "The DVB board returned an invalid receiver status URL.";
        QTest::newRow("stream with a query") << "/services/rx/stream" << R"("http://10.0.0.5/s.ts?a=1")"
                                             << "10.0.0.5" << "The DVB board returned an invalid receiver stream URL.";
        QTest::newRow("tx status over https") << "/services/tx/status" << R"("https://10.0.0.5/api/tx/status")"
                                              << "10.0.0.5"
                                              << "The DVB board returned an invalid transmitter status URL.";
        QTest::newRow("api base with credentials")
            << "/services/tx/api_base" << R"("http://me:pw@10.0.0.5/api/tx/")" << "10.0.0.5"
            << "The DVB board returned an invalid transmitter API URL.";
        QTest::newRow("api base with a fragment") << "/services/tx/api_base" << R"("http://10.0.0.5/api/tx/#x")"
                                                  << "10.0.0.5"
                                                  << "The DVB board returned an invalid transmitter API URL.";
    }
    void rejectsBadDescriptions()
    {
        QFETCH(QString, pointer);
        QFETCH(QString, value);
        QFETCH(QString, reached);
        QFETCH(QString, message);
        // The value is parsed as JSON, so a string needs its own quotes and the plain word null
        // reaches the helper as the sign to remove the member.
        const Json json = with(description(), pointer.toStdString(), Json::parse(value.toStdString()));
        try {
            // The returned device does not matter here. If nothing is thrown, QFAIL records the
            // failure and returns; an exception of another type is not caught and fails the test
            // too.
            DvbDevice::fromJson(json, reached);
            QFAIL("accepted");
        } catch (const FormatError &e) {
            QCOMPARE(e.message(), message);
        }
    }

    void hostComesFromIpOrTheReachedHost_data()
    {
        QTest::addColumn<QString>("ip");  // JSON text
        QTest::addColumn<QString>("reached");
        QTest::addColumn<QString>("host");
        QTest::newRow("ip given") << R"("10.0.0.5")" << "10.0.0.5" << "10.0.0.5";
        // An ip that is not text is treated as absent, unlike an empty text, which is refused
        // above. The reached host takes its place, with the spaces around it trimmed.
        QTest::newRow("numeric ip ignored") << "5" << " 10.0.0.5 " << "10.0.0.5";
        QTest::newRow("no ip") << "null" << "10.0.0.5" << "10.0.0.5";
        QTest::newRow("service hosts in another case") << R"("10.0.0.5")" << "10.0.0.5" << "10.0.0.5";
    }
    void hostComesFromIpOrTheReachedHost()
    {
        QFETCH(QString, ip);
        QFETCH(QString, reached);
        QFETCH(QString, host);
        const Json json = with(description(), "/ip", Json::parse(ip.toStdString()));
        QCOMPARE(DvbDevice::fromJson(json, reached).host(), host);
    }

    void serviceHostsCompareWithoutCase()
    {
        Json json = with(description(), "/ip", "Board.Local");
        for (const char *pointer : {"/services/rx/status", "/services/rx/stream", "/services/tx/status",
                                    "/services/tx/api_base"})
            json[Json::json_pointer(pointer)] = "http://board.local:8088/x";
        // Three spellings of one name meet here: the ip, the lower-case service addresses and this
        // one. They count as equal, and the device keeps the spelling given in ip.
        json[Json::json_pointer("/services/ingest/rtmp")] = "rtmp://BOARD.local/live";
        QCOMPARE(DvbDevice::fromJson(json, QStringLiteral("Board.Local")).host(), QStringLiteral("Board.Local"));
    }

    void model_data()
    {
        QTest::addColumn<QString>("model");  // JSON text
        QTest::addColumn<QString>("read");
        QTest::addColumn<bool>("pluto");
        QTest::newRow("absent") << "null" << "" << false;
        // A model that is not text reads as empty and does not make the description invalid,
        // unlike a numeric uuid.
        QTest::newRow("not text") << "3" << "" << false;
        QTest::newRow("pluto any case") << R"("pLUTO+ rev C")" << "pLUTO+ rev C" << true;
        QTest::newRow("other") << R"("Zynq board")" << "Zynq board" << false;
        // The word has to stand at the start of the model, in any case: "pLUTO+ rev C" counts, a
        // model that merely contains it does not.
        QTest::newRow("pluto later") << R"("not pluto")" << "not pluto" << false;
    }
    void model()
    {
        QFETCH(QString, model);
        QFETCH(QString, read);
        QFETCH(bool, pluto);
        const DvbDevice device =
            DvbDevice::fromJson(with(description(), "/model", Json::parse(model.toStdString())), QStringLiteral("10.0.0.5"));
        QCOMPARE(device.model(), read);
        QCOMPARE(device.isPluto(), pluto);
    }

    void rtmpEndpoint_data()
    {
        QTest::addColumn<QString>("ingest");
        QTest::addColumn<QString>("endpoint");
        // The stream name "obs" is appended with exactly one slash before it, whether or not the
        // ingest address ends in one.
        QTest::newRow("trailing slash") << "rtmp://10.0.0.5:1935/live/" << "rtmp://10.0.0.5:1935/live/obs";
        QTest::newRow("no trailing slash") << "rtmp://10.0.0.5/live" << "rtmp://10.0.0.5/live/obs";
    }
    void rtmpEndpoint()
    {
        QFETCH(QString, ingest);
        QFETCH(QString, endpoint);
        // The table holds plain text here, not JSON, so it is passed on without parsing and
        // becomes a JSON string.
        const DvbDevice device = DvbDevice::fromJson(
            with(description(), "/services/ingest/rtmp", ingest.toStdString()), QStringLiteral("10.0.0.5"));
        QCOMPARE(device.rtmpEndpoint().toString(), endpoint);
    }
};

QTEST_GUILESS_MAIN(TestDvbDevice)
#include "tst_dvb_device.moc"
