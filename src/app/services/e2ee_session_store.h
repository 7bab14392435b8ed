#pragma once

#include "core/secret_bytes.h"

#include <QHash>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class SecureKeyStore;

// What the key store remembers of the encryption session. Each entry may be missing.
struct E2eeSessionSnapshot {
    std::optional<QString> email;  // the account the entries were written for
    std::optional<SecretBytes> masterPassword;  // UTF-8, trimmed
    std::optional<QString> probeNonceBase64;
    std::optional<QString> probeCiphertextBase64;

    // Both probe texts are present and not empty.
    bool hasProbe() const;
};

// The remembered master password and its probe in the secure key store: "e2ee.email",
// "e2ee.master_password", "e2ee.probe_nonce_b64" and "e2ee.probe_ciphertext_b64", nowhere else; beside
// them the key confirmations of server storages, "e2ee.vault_key_checks". Every
// operation throws SecureKeyStoreError when the store fails or there is none.
class E2eeSessionStore {
public:
    // `keyStore` may be null (a build or a test without one): every operation then fails.
    explicit E2eeSessionStore(SecureKeyStore* keyStore);

    // Writes the four entries in the order above: the e-mail (trimmed, lower-cased), the password, the
    // probe's nonce and its sealed box.
    QCoro::Task<> save(
        QString email, SecretBytes masterPassword, QString probeCiphertextBase64, QString probeNonceBase64);
    QCoro::Task<E2eeSessionSnapshot> load();
    // Deletes the four entries, in the same order, then the key confirmations.
    QCoro::Task<> clear();

    // Which server storages the remembered password's keys were confirmed for, as "e2ee.vault_key_checks":
    // a JSON object from server storage id to a check value derived from the keys and the id (a value of
    // other keys does not match, so confirmations never outlive the password they were made with). An
    // unreadable entry counts as none.
    QCoro::Task<QHash<QString, QString>> loadVaultKeyChecks();
    QCoro::Task<> saveVaultKeyChecks(QHash<QString, QString> checks);

    static const QString emailKey;
    static const QString masterPasswordKey;
    static const QString probeNonceKey;
    static const QString probeCiphertextKey;
    static const QString vaultKeyChecksKey;

private:
    SecureKeyStore& _store() const;

    SecureKeyStore* m_keyStore;
};

}  // namespace corvan
