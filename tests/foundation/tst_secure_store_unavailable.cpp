#include "foundation/secure_store.h"

#include "task_outcome.h"

#include <QTest>

using namespace tolvex;
using tolvex::test::awaitTask;

// Without a Secret Service the store fails loudly: it never reads as "no
// entry" and never falls back to a plain file.
class TestSecureStoreUnavailable : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvex-test-bus");
        qunsetenv("DISPLAY");
    }

    void failsEveryOperation()
    {
        KeychainSecureStore store(QStringLiteral("TOLVEX test"));
        const QString key = QStringLiteral("tolvex.prototype.streamKey");
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.read(key)));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.contains(key)));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError,
                                 awaitTask(store.write(key, QStringLiteral("secret"))));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.remove(key)));
    }
};

QTEST_GUILESS_MAIN(TestSecureStoreUnavailable)
#include "tst_secure_store_unavailable.moc"
