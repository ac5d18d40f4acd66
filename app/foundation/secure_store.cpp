#include "secure_store.h"

#include <QCoroSignal>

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

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString serviceName) : m_serviceName(std::move(serviceName))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_serviceName, key);
    const QKeychain::Error error = co_await runJob(job.get(), QStringLiteral("read ") + key);
    if (error == QKeychain::EntryNotFound)
        co_return std::nullopt;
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
}

QCoro::Task<bool> KeychainSecureStore::contains(QString key)
{
    co_return (co_await read(std::move(key))).has_value();
}

}  // namespace tolvex
