#include "services/e2ee_session_store.h"

#include "core/json.h"
#include "platform/secure_key_store.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace corvan {

const QString E2eeSessionStore::emailKey = u"e2ee.email"_s;
const QString E2eeSessionStore::masterPasswordKey = u"e2ee.master_password"_s;
const QString E2eeSessionStore::probeNonceKey = u"e2ee.probe_nonce_b64"_s;
const QString E2eeSessionStore::probeCiphertextKey = u"e2ee.probe_ciphertext_b64"_s;
const QString E2eeSessionStore::vaultKeyChecksKey = u"e2ee.vault_key_checks"_s;

bool E2eeSessionSnapshot::hasProbe() const
{
    return probeNonceBase64 && !probeNonceBase64->isEmpty() && probeCiphertextBase64
        && !probeCiphertextBase64->isEmpty();
}

E2eeSessionStore::E2eeSessionStore(SecureKeyStore* keyStore) : m_keyStore(keyStore)
{
}

SecureKeyStore& E2eeSessionStore::_store() const
{
    if (m_keyStore == nullptr) {
        throw SecureKeyStoreError(u"No secure key store on this system."_s);
    }
    return *m_keyStore;
}

// Each operation takes the key store before its first suspension and touches nothing of this object
// afterwards: the key store belongs to the platform and outlives every store object. Arguments of
// awaited calls are named locals (see core/async.h).

QCoro::Task<> E2eeSessionStore::save(
    QString email, SecretBytes masterPassword, QString probeCiphertextBase64, QString probeNonceBase64)
{
    SecureKeyStore& store = _store();
    const QString normalizedEmail = email.trimmed().toLower();
    co_await store.write(emailKey, normalizedEmail);
    // The key store only takes text: this copy lives for the one call and is wiped after it.
    QString password = textFromSecret(masterPassword);
    try {
        co_await store.write(masterPasswordKey, password);
    } catch (...) {
        wipeText(password);
        throw;
    }
    wipeText(password);
    co_await store.write(probeNonceKey, probeNonceBase64);
    co_await store.write(probeCiphertextKey, probeCiphertextBase64);
}

QCoro::Task<E2eeSessionSnapshot> E2eeSessionStore::load()
{
    SecureKeyStore& store = _store();
    E2eeSessionSnapshot snapshot;
    snapshot.email = co_await store.read(emailKey);
    std::optional<QString> password = co_await store.read(masterPasswordKey);
    if (password) {
        QString trimmed = password->trimmed();
        snapshot.masterPassword = secretFromText(trimmed);
        wipeText(trimmed);
        wipeText(*password);
    }
    snapshot.probeNonceBase64 = co_await store.read(probeNonceKey);
    snapshot.probeCiphertextBase64 = co_await store.read(probeCiphertextKey);
    co_return snapshot;
}

QCoro::Task<> E2eeSessionStore::clear()
{
    SecureKeyStore& store = _store();
    co_await store.remove(emailKey);
    co_await store.remove(masterPasswordKey);
    co_await store.remove(probeNonceKey);
    co_await store.remove(probeCiphertextKey);
    co_await store.remove(vaultKeyChecksKey);
}

QCoro::Task<QHash<QString, QString>> E2eeSessionStore::loadVaultKeyChecks()
{
    SecureKeyStore& store = _store();
    const std::optional<QString> text = co_await store.read(vaultKeyChecksKey);
    QHash<QString, QString> checks;
    if (!text) {
        co_return checks;
    }
    try {
        const Json object = parseJson(text->toUtf8());
        if (object.is_object()) {
            for (auto it = object.begin(); it != object.end(); ++it) {
                if (it.value().is_string()) {
                    checks.insert(fromStd(it.key()), fromStd(it.value().get<std::string>()));
                }
            }
        }
    } catch (const std::exception&) {
        checks.clear();
    }
    co_return checks;
}

QCoro::Task<> E2eeSessionStore::saveVaultKeyChecks(QHash<QString, QString> checks)
{
    SecureKeyStore& store = _store();
    QStringList vaults = checks.keys();
    vaults.sort();
    Json object = Json::object();
    for (const QString& vault : std::as_const(vaults)) {
        object[toStd(vault)] = toStd(checks.value(vault));
    }
    const QString text = QString::fromUtf8(compactJson(object));
    co_await store.write(vaultKeyChecksKey, text);
}

}  // namespace corvan
