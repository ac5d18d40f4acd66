#pragma once

#include "foundation/secure_store.h"

#include <QMap>
#include <QStringList>

namespace tolvex {

// An in-memory secure store for unit tests. Each kind of operation can be
// made to fail, the way a locked keyring or a missing Secret Service fails.
class FakeSecureStore final : public SecureStore {
public:
    QMap<QString, QString> entries;

    bool failReads = false;
    bool failWrites = false;
    bool failRemoves = false;
    bool failContains = false;
    QString failureMessage = QStringLiteral("The secure store could not reach the Secret Service");

    // Keys in the order they were removed (removals of absent keys too).
    QStringList removed;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<bool> contains(QString key) override;
};

}  // namespace tolvex
