/*
 * Checks how a publishing client's RTMP commands are matched against the one path that was handed
 * out. A connect command is judged by its application, which has to be a leading part of the path;
 * a later command names the stream, and the two together have to make up the whole path. The tests
 * also pin the form of the random names and which commands carry a stream name.
 */
#include "transmit/loopback_publish.h"

#include <QRegularExpression>
#include <QTest>

using namespace tolvex;

class TestLoopbackPublish : public QObject {
    Q_OBJECT

private slots:
    void randomNames()
    {
        const QString first = LoopbackPublish::randomName();
        // 32 hex digits hold 128 bits, so two equal names in a row would point to a broken
        // generator and not to chance.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(first).hasMatch());
        QVERIFY(first != LoopbackPublish::randomName());
    }

    // Clients split "/tolvex/udp/<name>" into application and stream name in
    // more than one way; every split of the handed-out path is accepted.
    void acceptsOnlyTheHandedOutPath_data()
    {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<bool>("publishes");
        const QString name = QStringLiteral("0123456789abcdef0123456789abcdef");
        QTest::newRow("first segment") << "tolvex" << "udp/" + name << true << true;
        QTest::newRow("two segments") << "tolvex/udp" << name << true << true;
        QTest::newRow("query after the name") << "tolvex" << "udp/" + name + "?token=1" << true << true;
        QTest::newRow("query after the application") << "tolvex?x=1" << "udp/" + name << true << true;
        // The real name ends in f, so this one has the right length and differs in its last digit
        // alone.
        QTest::newRow("other name") << "tolvex" << "udp/" + name.left(31) + "0" << true << false;
        QTest::newRow("name cut short") << "tolvex" << "udp/" + name.left(31) << true << false;
        // The application is a good start of the path, so the connection stands; the missing name
        // shows up when the stream is named.
        QTest::newRow("no name") << "tolvex" << "udp" << true << false;
        // Refused at connect, since this application leaves nothing for the stream to name.
        QTest::newRow("whole path as application") << "tolvex/udp/" + name << "" << false << false;
        // Joined as plain text these two would give the right path; the cut has to fall on a
        // slash.
        QTest::newRow("part of a segment") << "tolv" << "ex/udp/" + name << false << false;
        QTest::newRow("other application") << "live" << "udp/" + name << false << false;
        QTest::newRow("empty application") << "" << "tolvex/udp/" + name << false << false;
    }
    void acceptsOnlyTheHandedOutPath()
    {
        QFETCH(QString, application);
        QFETCH(QString, stream);
        QFETCH(bool, connects);
        QFETCH(bool, publishes);
        // The path is given without a leading slash, in the form in which application and stream
        // join up.
        const LoopbackPublish publish(QStringLiteral("tolvex/udp/0123456789abcdef0123456789abcdef"));
        const AmfList connect{"connect", 1, AmfMap{{"app", application}, {"type", "nonprivate"}}};
        QCOMPARE(publish.acceptsConnect(connect), connects);
        // acceptsStream is asked only where a connection is expected. For the refused applications
        // the row says nothing about its answer.
        QCOMPARE(connects && publish.acceptsStream(application, stream), publishes);
    }

    void commandsThatNameAStream_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("names");
        QTest::newRow("releaseStream") << "releaseStream" << true;
        QTest::newRow("FCPublish") << "FCPublish" << true;
        QTest::newRow("publish") << "publish" << true;
        QTest::newRow("FCUnpublish") << "FCUnpublish" << true;
        QTest::newRow("deleteStream") << "deleteStream" << false;
        QTest::newRow("createStream") << "createStream" << false;
    }
    void commandsThatNameAStream()
    {
        QFETCH(QString, command);
        QFETCH(bool, names);
        // The name is the fourth entry, after the command, its number and a null. The trailing
        // "live" must not be taken for it.
        const auto stream = LoopbackPublish::streamName({command, 2, nullptr, "key", "live"});
        QCOMPARE(stream.has_value(), names);
        if (names)
            QCOMPARE(*stream, QStringLiteral("key"));
        // An entry of the wrong type counts as missing: a number where the name belongs, or null
        // where connect has its map, gives an empty result.
        QVERIFY(!LoopbackPublish::streamName({"publish", 2, nullptr, 1}));
        QVERIFY(!LoopbackPublish::connectApplication({"connect", 1, nullptr}));
    }
};

QTEST_GUILESS_MAIN(TestLoopbackPublish)
#include "tst_loopback_publish.moc"
