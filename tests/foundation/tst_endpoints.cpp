#include "foundation/endpoints.h"
#include "foundation/errors.h"

#include <QTest>

using namespace tolvex;

namespace {

// The endpoint's address, or the sentence of the format error it raised.
template <typename Build>
QString outcome(Build build)
{
    try {
        return build().toString(QUrl::FullyEncoded);
    } catch (const FormatError &error) {
        return QStringLiteral("error: ") + error.message();
    }
}

}  // namespace

class TestEndpoints : public QObject {
    Q_OBJECT

private slots:
    void rtmp_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("result");

        QTest::newRow("plain") << "rtmp://repeater.test/live" << "abc123"
                               << "rtmp://repeater.test/live/abc123";
        QTest::newRow("trailing slash not doubled") << "rtmp://repeater.test/live/" << "abc123"
                                                    << "rtmp://repeater.test/live/abc123";
        QTest::newRow("tls with port") << "rtmps://repeater.test:4443/app" << "k"
                                       << "rtmps://repeater.test:4443/app/k";
        QTest::newRow("no path") << "rtmp://192.168.1.40" << "key" << "rtmp://192.168.1.40/key";
        QTest::newRow("surrounding blanks trimmed") << "  rtmp://repeater.test/live \n"
                                                    << "\tabc " << "rtmp://repeater.test/live/abc";
        QTest::newRow("scheme in capitals") << "RTMP://repeater.test/live" << "abc"
                                            << "rtmp://repeater.test/live/abc";
        QTest::newRow("blank inside the key stays") << "rtmp://repeater.test/live" << "ab cd"
                                                    << "rtmp://repeater.test/live/ab%20cd";
        QTest::newRow("empty server") << "  " << "abc" << "error: RTMP server URL is empty.";
        QTest::newRow("empty key") << "rtmp://repeater.test/live" << " "
                                   << "error: Stream key is empty. Configure it in Settings.";
        QTest::newRow("empty server before empty key")
            << "" << "" << "error: RTMP server URL is empty.";
        QTest::newRow("web scheme") << "https://repeater.test/live" << "abc"
                                    << "error: Invalid server URL. Check its scheme and host.";
        QTest::newRow("no scheme") << "repeater.test/live" << "abc"
                                   << "error: Invalid server URL. Check its scheme and host.";
        QTest::newRow("no host") << "rtmp:///live" << "abc"
                                 << "error: Invalid server URL. Check its scheme and host.";
        QTest::newRow("blank inside the server") << "rtmp://repeater.test/my live" << "abc"
                                                 << "error: Invalid server URL. Check its scheme and host.";
        QTest::newRow("credentials") << "rtmp://me:secret@repeater.test/live" << "abc"
                                     << "error: RTMP server must not contain credentials, a query or fragment.";
        QTest::newRow("query") << "rtmp://repeater.test/live?token=1" << "abc"
                               << "error: RTMP server must not contain credentials, a query or fragment.";
        QTest::newRow("fragment") << "rtmp://repeater.test/live#x" << "abc"
                                  << "error: RTMP server must not contain credentials, a query or fragment.";
        QTest::newRow("key with a fragment") << "rtmp://repeater.test/live" << "abc#def"
                                             << "error: RTMP stream key must not contain a URL fragment.";
    }

    void rtmp()
    {
        QFETCH(QString, server);
        QFETCH(QString, key);
        QFETCH(QString, result);
        QCOMPARE(outcome([&] { return rtmpEndpoint(server, key); }), result);
    }

    void hls_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("result");

        QTest::newRow("playlist as it is") << "https://repeater.test/index.m3u8"
                                           << "https://repeater.test/index.m3u8";
        QTest::newRow("suffix in capitals kept") << "https://repeater.test/live/STREAM.M3U8"
                                                 << "https://repeater.test/live/STREAM.M3U8";
        QTest::newRow("segment and slash") << "https://repeater.test/live/"
                                           << "https://repeater.test/live/index.m3u8";
        QTest::newRow("several slashes") << "http://repeater.test/live///"
                                         << "http://repeater.test/live/index.m3u8";
        QTest::newRow("segment") << "https://repeater.test/live"
                                 << "https://repeater.test/live/index.m3u8";
        QTest::newRow("host only") << " https://repeater.test " << "https://repeater.test/index.m3u8";
        QTest::newRow("query kept") << "https://repeater.test/live?x=1"
                                    << "https://repeater.test/live/index.m3u8?x=1";
        QTest::newRow("credentials") << "https://me:pw@repeater.test/index.m3u8"
                                     << "error: HLS URL must not contain credentials or a fragment.";
        QTest::newRow("fragment") << "https://repeater.test/index.m3u8#top"
                                  << "error: HLS URL must not contain credentials or a fragment.";
        QTest::newRow("rtmp scheme") << "rtmp://repeater.test/live"
                                     << "error: Invalid server URL. Check its scheme and host.";
        QTest::newRow("no host") << "https:///index.m3u8"
                                 << "error: Invalid server URL. Check its scheme and host.";
        QTest::newRow("not a URL") << "not a url" << "error: Invalid server URL. Check its scheme and host.";
    }

    void hls()
    {
        QFETCH(QString, address);
        QFETCH(QString, result);
        QCOMPARE(outcome([&] { return hlsEndpoint(address); }), result);
    }

    void fixedServiceAddresses()
    {
        const QUrl hls = hlsEndpoint();
        QCOMPARE(hls.scheme(), QStringLiteral("https"));
        QVERIFY(!hls.host().isEmpty());
        QCOMPARE(hls.path(), QStringLiteral("/index.m3u8"));

        const QUrl ingest = rtmpEndpoint(repeaterRtmpServer(), QStringLiteral("abc"));
        QCOMPARE(ingest.scheme(), QStringLiteral("rtmp"));
        QCOMPARE(ingest.host(), hls.host());
        QCOMPARE(ingest.path(), QStringLiteral("/live/abc"));
    }
};

QTEST_GUILESS_MAIN(TestEndpoints)
#include "tst_endpoints.moc"
