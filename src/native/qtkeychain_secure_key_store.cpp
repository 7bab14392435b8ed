#include "qtkeychain_secure_key_store.h"

#include "core/async.h"

#include <QFuture>
#include <QPromise>

#include <qt6keychain/keychain.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// What a finished job reports. The text is filled for reads only.
struct JobOutcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;
};

// Starts `job` (which deletes itself once finished) and gives its outcome as a future.
QFuture<JobOutcome> start(QKeychain::Job* job)
{
    auto promise = std::make_shared<QPromise<JobOutcome>>();
    promise->start();
    QFuture<JobOutcome> future = promise->future();
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [promise](QKeychain::Job* finished) {
        JobOutcome outcome {finished->error(), finished->errorString(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) {
            outcome.text = read->textData();
        }
        promise->addResult(std::move(outcome));
        promise->finish();
    });
    job->start();
    return future;
}

// Runs `job` for `key` and waits for it within `timeout`. A job that does not answer in time is left
// to finish (and delete itself) on its own. A missing entry is an outcome, every other error a
// SecureKeyStoreError whose message names the key, never a value.
QCoro::Task<JobOutcome> runJob(
    QKeychain::Job* job, QString key, QString verb, std::chrono::milliseconds timeout)
{
    job->setKey(key);
    QFuture<JobOutcome> pending = start(job);
    const QString action = verb + u" \""_s + key + u'"';
    const bool inTime = co_await finishesWithin(pending, timeout);
    if (!inTime) {
        throw SecureKeyStoreError(u"Secure key store: no answer in time while "_s + action);
    }
    const JobOutcome outcome = pending.result();
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) {
        throw SecureKeyStoreError(u"Secure key store: failed while "_s + action + u": "_s
            + outcome.errorString + u" (error "_s + QString::number(int(outcome.error)) + u')');
    }
    co_return outcome;
}

void throwIfGone(const AliveFlag::Token& alive, const QString& key)
{
    if (!*alive) {
        throw SecureKeyStoreError(u"Secure key store: closed while waiting for \""_s + key + u'"');
    }
}

}  // namespace

QtKeychainSecureKeyStore::QtKeychainSecureKeyStore(QString serviceName, std::chrono::milliseconds timeout)
    : m_serviceName(std::move(serviceName)),
      m_timeout(timeout)
{
}

// Arguments of awaited calls are named locals throughout (see core/async.h).

QCoro::Task<std::optional<QString>> QtKeychainSecureKeyStore::read(QString key)
{
    const auto alive = m_alive.token();
    const QString verb = u"reading"_s;
    const std::chrono::milliseconds timeout = m_timeout;
    const JobOutcome outcome
        = co_await runJob(new QKeychain::ReadPasswordJob(m_serviceName), key, verb, timeout);
    throwIfGone(alive, key);
    if (outcome.error == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    co_return outcome.text;
}

QCoro::Task<> QtKeychainSecureKeyStore::write(QString key, QString value)
{
    auto* job = new QKeychain::WritePasswordJob(m_serviceName);
    job->setTextData(value);
    const auto alive = m_alive.token();
    const QString verb = u"writing"_s;
    const std::chrono::milliseconds timeout = m_timeout;
    co_await runJob(job, key, verb, timeout);
    throwIfGone(alive, key);
}

QCoro::Task<> QtKeychainSecureKeyStore::remove(QString key)
{
    // A key without a value is already what was asked for.
    const auto alive = m_alive.token();
    const QString verb = u"deleting"_s;
    const std::chrono::milliseconds timeout = m_timeout;
    co_await runJob(new QKeychain::DeletePasswordJob(m_serviceName), key, verb, timeout);
    throwIfGone(alive, key);
}

}  // namespace corvan
