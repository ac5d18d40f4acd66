#include "secure_store.h"

#include <QCoroSignal>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMap>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <memory>

namespace tolvex {

namespace {

using namespace std::chrono_literals;

// The Secret Service answers within D-Bus's own timeout (25 s); a call that
// outlives it is not coming back.
constexpr auto jobTimeout = 30s;

struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template <typename JobType>
std::unique_ptr<JobType, JobDeleter> makeJob(const QString &service, const QString &key)
{
    std::unique_ptr<JobType, JobDeleter> job(new JobType(service));
    job->setAutoDelete(false);
    // Never the plain-text QSettings fallback.
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Runs the job and waits for it. Returns its error code; anything but
// success or a missing entry is thrown.
template <typename JobType>
QCoro::Task<QKeychain::Error> runJob(JobType *job, QString what)
{
    // Listen before starting: a job without a backend may finish at once.
    auto finished = qCoro(static_cast<QKeychain::Job *>(job), &QKeychain::Job::finished,
                          std::chrono::duration_cast<std::chrono::milliseconds>(jobTimeout));
    job->start();
    const auto result = co_await std::move(finished);
    if (!result)
        throw SecureStoreError(QStringLiteral("The secure store did not answer while trying to ")
                               + what + u'.');
    const QKeychain::Error error = job->error();
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        throw SecureStoreError(QStringLiteral("The secure store could not ") + what
                               + QStringLiteral(": ") + job->errorString());
    co_return error;
}

// The keychain library looks entries up by these two attributes.
using Attributes = QMap<QString, QString>;

// Whether the Secret Service keeps an entry of `service` under `key` in a
// locked keyring. A lookup whose unlock prompt nobody answers (the keyring
// locked at idle, no desktop to prompt on) comes back from the keychain
// library as "no entry": asking the service itself tells the two apart.
// False when there is no Secret Service to ask; the library's own answer
// stands then.
QCoro::Task<bool> lockedEntryExists(QString service, QString key)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    (void)registered;
    QDBusMessage search = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // Only a service that is already running answered the library; asking
    // must not start one.
    search.setAutoStartService(false);
    search << QVariant::fromValue(Attributes{{QStringLiteral("user"), key}, {QStringLiteral("server"), service}});
    QDBusPendingCallWatcher watcher(
        bus.asyncCall(search, int(std::chrono::duration_cast<std::chrono::milliseconds>(jobTimeout).count())));
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = watcher;
    co_return !reply.isError() && !reply.argumentAt<1>().isEmpty();
}

QString lockedKeyring(const QString &what)
{
    return QStringLiteral("The secure store could not ") + what + QStringLiteral(": the keyring is locked.");
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString serviceName) : m_serviceName(std::move(serviceName))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_serviceName, key);
    const QKeychain::Error error = co_await runJob(job.get(), QStringLiteral("read ") + key);
    if (error == QKeychain::EntryNotFound) {
        if (co_await lockedEntryExists(m_serviceName, key))
            throw SecureStoreError(lockedKeyring(QStringLiteral("read ") + key));
        co_return std::nullopt;
    }
    co_return job->textData();
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_serviceName, key);
    job->setTextData(value);
    const QKeychain::Error error = co_await runJob(job.get(), QStringLiteral("write ") + key);
    if (error != QKeychain::NoError)
        throw SecureStoreError(QStringLiteral("The secure store could not write ") + key
                               + QStringLiteral(": ") + job->errorString());
}

QCoro::Task<> KeychainSecureStore::remove(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_serviceName, key);
    co_await runJob(job.get(), QStringLiteral("delete ") + key);
    // A locked entry is not deleted, whatever the library answered.
    if (co_await lockedEntryExists(m_serviceName, key))
        throw SecureStoreError(lockedKeyring(QStringLiteral("delete ") + key));
}

QCoro::Task<bool> KeychainSecureStore::contains(QString key)
{
    co_return (co_await read(std::move(key))).has_value();
}

}  // namespace tolvex
