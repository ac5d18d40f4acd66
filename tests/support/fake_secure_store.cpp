/*
 * Keeps secrets in a map and checks each operation's failure flag before touching it, so a failed
 * write or remove leaves `entries` and `removed` as they were. These are coroutines: a throw
 * reaches the caller when it awaits the task.
 */
#include "fake_secure_store.h"

namespace tolvex {

QCoro::Task<std::optional<QString>> FakeSecureStore::read(QString key)
{
    if (failReads)
        throw SecureStoreError(failureMessage);
    const auto found = entries.constFind(key);
    // An absent key gives no value, which differs from a stored empty string.
    if (found == entries.cend())
        co_return std::nullopt;
    co_return *found;
}

QCoro::Task<> FakeSecureStore::write(QString key, QString value)
{
    if (failWrites)
        throw SecureStoreError(failureMessage);
    entries.insert(key, value);
    co_return;
}

QCoro::Task<> FakeSecureStore::remove(QString key)
{
    if (failRemoves)
        throw SecureStoreError(failureMessage);
    removed.append(key);
    entries.remove(key);
    co_return;
}

QCoro::Task<bool> FakeSecureStore::contains(QString key)
{
    if (failContains)
        throw SecureStoreError(failureMessage);
    co_return entries.contains(key);
}

}  // namespace tolvex
