#pragma once

#include "foundation/errors.h"

#include <QString>

#include <QCoroTask>

#include <optional>

namespace tolvex {

// The secure store could not do what was asked: no Secret Service, a locked
// keyring, a refused request. The text is the store's own account of it.
class SecureStoreError : public StateError {
public:
    using StateError::StateError;
};

// The credential store for the stream key and board pairings. Every
// operation either does what it says or throws SecureStoreError; a store
// that cannot be read never answers "no entry".
class SecureStore {
public:
    virtual ~SecureStore() = default;

    // The stored text, or none when there is no entry under `key`.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Removing an entry that does not exist succeeds.
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<bool> contains(QString key) = 0;
};

// The desktop's Secret Service (through QtKeychain and libsecret), items
// under one service name. There is no fallback: without a Secret Service
// every operation fails.
class KeychainSecureStore final : public SecureStore {
public:
    static constexpr const char *defaultServiceName = "TOLVEX";

    explicit KeychainSecureStore(QString serviceName = QString::fromLatin1(defaultServiceName));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    QCoro::Task<bool> contains(QString key) override;

private:
    QString m_serviceName;
};

}  // namespace tolvex
