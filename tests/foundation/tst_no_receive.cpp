/*
 * Checks that reception is turned off by the exact value "1" and by nothing else. The table tests
 * noReceiveFrom(), which gets its value as an argument, while the last test covers noReceive(),
 * which keeps its first answer for the life of the process.
 */
#include "foundation/no_receive.h"

#include <QtTest>

using namespace tolvex;

class NoReceiveTest : public QObject {
    Q_OBJECT
private slots:
    void onlyExactlyOneTurnsReceptionOff_data();
    void onlyExactlyOneTurnsReceptionOff();
    void processSwitchIsReadOnceAndKept();
};

void NoReceiveTest::onlyExactlyOneTurnsReceptionOff_data()
{
    // The optional keeps an unset variable apart from an empty one.
    QTest::addColumn<std::optional<QByteArray>>("value");
    QTest::addColumn<bool>("off");
    QTest::newRow("unset") << std::optional<QByteArray>() << false;
    QTest::newRow("1") << std::optional<QByteArray>("1") << true;
    QTest::newRow("empty") << std::optional<QByteArray>("") << false;
    QTest::newRow("true") << std::optional<QByteArray>("true") << false;
    // A number parser would read this as 1; the bytes themselves have to match.
    QTest::newRow("01") << std::optional<QByteArray>("01") << false;
    QTest::newRow("blank before") << std::optional<QByteArray>(" 1") << false;
    QTest::newRow("blank after") << std::optional<QByteArray>("1 ") << false;
    QTest::newRow("0") << std::optional<QByteArray>("0") << false;
}

void NoReceiveTest::onlyExactlyOneTurnsReceptionOff()
{
    QFETCH(std::optional<QByteArray>, value);
    QFETCH(bool, off);
    QCOMPARE(noReceiveFrom(value), off);
}

void NoReceiveTest::processSwitchIsReadOnceAndKept()
{
    // The variable must be set before the first call to noReceive() in this process, since a later
    // change has no effect.
    qputenv("TOLVEX_NO_RECEIVE", "1");
    QVERIFY(noReceive());
    qputenv("TOLVEX_NO_RECEIVE", "0");
    QVERIFY(noReceive());
}

QTEST_GUILESS_MAIN(NoReceiveTest)
#include "tst_no_receive.moc"
