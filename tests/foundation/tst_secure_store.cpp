#include "foundation/secure_store.h"
#include "foundation/settings.h"

#include "login_keyring.h"
#include "task_outcome.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvex;
using tolvex::test::awaitTask;

namespace {

// The real keyring, whose reads fail as a locked or unreachable one's do;
// writes and removals reach the keyring, so whatever a save does shows there.
class UnreadableKeyring final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        throw SecureStoreError(QStringLiteral("The keyring is locked"));
        // This is not reached, but it makes the function a coroutine. The exception is then held
        // in the task and surfaces when it is awaited, as with a real read; without it the call
        // itself would throw.
        co_return std::nullopt;
    }
    QCoro::Task<> write(QString key, QString value) override { return m_keyring.write(key, value); }
    QCoro::Task<> remove(QString key) override { return m_keyring.remove(key); }
    QCoro::Task<bool> contains(QString key) override { return m_keyring.contains(key); }

private:
    // It uses the default service name, like the plain KeychainSecureStore in the test, so both
    // address the same entries.
    KeychainSecureStore m_keyring;
};

}  // namespace

// Runs against the desktop's real Secret Service (a throwaway, unlocked
// keyring under scripts/with-keyring).
class TestSecureStore : public QObject {
    Q_OBJECT

private slots:
    void roundTripsEntries()
    {
        KeychainSecureStore store(QStringLiteral("TOLVEX test"));
        const QString key = QStringLiteral("tolvex.board.Ab-12.pairing");
        QCOMPARE(awaitTask(store.read(key)), std::nullopt);
        QVERIFY(!awaitTask(store.contains(key)));

        // Quotes and non-ASCII letters show that the text survives storage unchanged.
        const QString value = QStringLiteral(R"({"token":"ab","id":"01234567","name":"Grüße"})");
        awaitTask(store.write(key, value));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(value));
        QVERIFY(awaitTask(store.contains(key)));

        awaitTask(store.write(key, QStringLiteral("second")));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(QStringLiteral("second")));

        // The uuid is part of the key as given: another case is another entry.
        QCOMPARE(awaitTask(store.read(QStringLiteral("tolvex.board.ab-12.pairing"))),
                 std::nullopt);

        awaitTask(store.remove(key));
        QCOMPARE(awaitTask(store.read(key)), std::nullopt);
        awaitTask(store.remove(key));  // already gone: still fine
    }

    void keepsServicesApart()
    {
        KeychainSecureStore first(QStringLiteral("TOLVEX test one"));
        KeychainSecureStore second(QStringLiteral("TOLVEX test two"));
        const QString key = QStringLiteral("tolvex.prototype.streamKey");
        awaitTask(first.write(key, QStringLiteral("one")));
        // The same key under another service must not be visible, so the service name is part of
        // an entry's identity.
        QCOMPARE(awaitTask(second.read(key)), std::nullopt);
        awaitTask(first.remove(key));
    }

    void keepsTheStationsSecretsInTheKeyring()
    {
        KeychainSecureStore secrets;
        QTemporaryDir dir;
        auto preferences = JsonPreferencesStore::open(dir.path());

        StationSettings settings(*preferences, secrets);
        settings.callsign = QStringLiteral("N0CALL");
        settings.streamKey = QStringLiteral("live-key-5");
        awaitTask(settings.save());
        const SdrPairing pairing{QString(64, u'c'), QStringLiteral("89abcdef"),
                                 QStringLiteral("Station")};
        awaitTask(StationSettings::saveBoardPairing(secrets, QStringLiteral("B-1"), pairing));

        // A second object has to get the secrets from the stores, not from fields left in memory.
        StationSettings again(*preferences, secrets);
        awaitTask(again.load());
        QCOMPARE(again.streamKey, QStringLiteral("live-key-5"));
        QVERIFY(awaitTask(StationSettings::hasStreamKey(secrets)));
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(secrets, QStringLiteral("B-1"))),
                 std::optional<SdrPairing>(pairing));

        // This object has loaded successfully, so an empty key means it was cleared and the save
        // deletes the entry.
        again.streamKey.clear();
        awaitTask(again.save());
        awaitTask(StationSettings::clearBoardPairing(secrets, QStringLiteral("B-1")));
        QVERIFY(!awaitTask(StationSettings::hasStreamKey(secrets)));
        QCOMPARE(awaitTask(StationSettings::loadBoardPairing(secrets, QStringLiteral("B-1"))),
                 std::nullopt);
    }

    // An empty streamKey field is ambiguous: the key may have been cleared or may never have been
    // read. Three objects that do not know the stored key each save with an empty field, and the
    // entry must survive every save.
    void emptyKeyOfAnObjectThatNeverReadTheKeyringKeepsTheStoredKey()
    {
        KeychainSecureStore keyring;
        UnreadableKeyring unreadable;
        QTemporaryDir dir;
        auto preferences = JsonPreferencesStore::open(dir.path());
        StationSettings stored(*preferences, keyring);
        stored.callsign = QStringLiteral("N0CALL");
        stored.streamKey = QStringLiteral("kept-key-7");
        awaitTask(stored.save());

        // One object tried to read the keyring and failed; another is fresh
        // and never read it, as the settings dialog's copy is.
        StationSettings failedRead(*preferences, unreadable);
        QVERIFY_THROWS_EXCEPTION(StateError, awaitTask(failedRead.load()));
        StationSettings fresh(*preferences, unreadable);
        // This copies the state "key not known" along, so the fresh object must not treat its
        // empty field as a deletion either.
        fresh.takeStreamKeyStateFrom(failedRead);
        StationSettings neverFilled(*preferences, unreadable);
        for (StationSettings *settings : {&failedRead, &fresh, &neverFilled}) {
            settings->callsign = QStringLiteral("N0CALL");
            awaitTask(settings->save());
            // The check goes through the readable store after each save, so the object that caused
            // a loss would be identified by the loop step.
            QCOMPARE(awaitTask(keyring.read(QStringLiteral("tolvex.prototype.streamKey"))),
                     std::optional<QString>(QStringLiteral("kept-key-7")));
        }

        awaitTask(keyring.remove(QStringLiteral("tolvex.prototype.streamKey")));
    }

    // A locked keyring whose unlock prompt nobody answers is no empty one:
    // reads and deletions fail, and the entry is there once it is unlocked.
    void lockedKeyringIsNeverReadAsEmpty()
    {
        testing::LoginKeyring login;
        KeychainSecureStore store(QStringLiteral("TOLVEX test"));
        const QString key = QStringLiteral("tolvex.prototype.streamKey");
        const QString absent = QStringLiteral("tolvex.board.none.pairing");
        awaitTask(store.write(key, QStringLiteral("kept-key-9")));
        QVERIFY(login.lock());
        // A failed check returns from the test early. The guard then still unlocks the keyring, so
        // later use does not meet a locked one.
        const auto unlock = qScopeGuard([&] { login.unlock("tolvex-test"); });

        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.read(key)));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.contains(key)));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.remove(key)));
        QVERIFY_THROWS_EXCEPTION(SecureStoreError, awaitTask(store.write(key, QStringLiteral("other"))));
        // What was never stored still reads as absent.
        QCOMPARE(awaitTask(store.read(absent)), std::nullopt);

        QVERIFY(login.unlock("tolvex-test"));
        // The refused write and removal must have left the first value in place.
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(QStringLiteral("kept-key-9")));
        awaitTask(store.remove(key));
        QCOMPARE(awaitTask(store.read(key)), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestSecureStore)
#include "tst_secure_store.moc"
