#pragma once

#include "core/async.h"
#include "core/secret_bytes.h"
#include "models/e2ee_models.h"
#include "models/sync_models.h"
#include "services/e2ee_crypto_service.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class CryptoContextRepository;
class E2eeSessionStore;

// The encryption session of the signed-in account: fetches the account's salt, turns the master password
// into key material (Argon2id on a worker thread, so the window keeps painting), keeps that material in
// memory only while unlocked, optionally remembers the password in the secure key store so later starts
// unlock by themselves, and seals and opens data for the sync engine with the right sub-key.
//
// It follows the account session: signing out drops the salt and the keys, signing in (or in as another
// e-mail) fetches the salt again. Work that was started for one account and ends after the account
// changed is dropped, so a salt or keys of one account never end up in another's session.
class E2eeController final : public QObject {
    Q_OBJECT

public:
    // Starts disabled; when the account is signed in already, a forced refresh starts at once (not
    // awaited). The composition root connects `handleAuthChange` to the account's state replacements.
    E2eeController(AuthController& auth, CryptoContextRepository& contextRepository,
        E2eeCryptoService& crypto, E2eeSessionStore& sessionStore, QObject* parent = nullptr);
    ~E2eeController() override;

    const E2eeState& state() const { return m_state; }

    // Fetches the salt (when forced, when none is held or when disabled) and unlocks with a remembered
    // password. Failures end in the `error` state; only an error of AuthController::ensureAuthorized is
    // passed on (the state then stays `loadingContext` until the next refresh).
    QCoro::Task<> refreshContext(bool force = false);
    // True when unlocked. A failure ends in the `error` state with a readable message, never in an
    // exception (except one passed on by a refresh it had to run first).
    QCoro::Task<bool> unlockWithPassword(
        QString masterPassword, bool remember = true, bool fromStoredCredentials = false);
    // Drops the keys and the remembered password; the salt stays, so the password can be typed again.
    QCoro::Task<> forgetPassword();
    // True when unlocked afterwards, unlocking with a remembered password when there is one.
    QCoro::Task<bool> ensureReadyForSync();
    // Key material held and the status `unlocked`.
    bool isUnlocked() const;

    // The sealing and opening entry points: nothing (or false) while no key material is held, or for
    // the inputs the guards refuse; they never throw for a locked session.
    QCoro::Task<std::optional<E2eeEncryptedMetadata>> encryptTrackMetadata(
        E2eeMetadataPlain metadata, QString trackUid);
    QCoro::Task<std::optional<E2eeMetadataPlain>> decryptTrackMetadata(
        QString ciphertextBase64, QString nonceBase64, QString trackUid);
    QCoro::Task<std::optional<QString>> encryptPlaylistName(QString name, QString playlistUid);
    QCoro::Task<std::optional<QString>> decryptPlaylistName(QString playlistUid, QString storedName);
    // Also nothing while the status is not `unlocked` (a refresh in progress), and for "content://" paths.
    QCoro::Task<std::optional<QString>> computeContentIdForFilePath(QString path);
    // A temporary blob file that belongs to the caller, or none (and no mismatch) without keys.
    QCoro::Task<SealedBlob> encryptFileForUpload(QString contentId, QString path);
    // `refused` without keys.
    QCoro::Task<BlobPlacement> decryptDownloadedBlobToPath(
        QString contentId, QString blobPath, QString targetPath);

    // The account session changed: signed out → initial state; another e-mail → salt and keys dropped
    // and a forced refresh; otherwise a refresh that only runs when needed. Refreshes are not awaited.
    void handleAuthChange(const AuthState& previous, const AuthState& next);

    // Key confirmation per server storage: the keys held now opened the first sealed items of its feed, or
    // this device was the first to write to it. Only confirmed keys seal anything for a server storage.
    // Confirmations last as long as the keys; with a remembered password they are remembered with it.
    bool isKeyConfirmedFor(const QString& vaultId) const;
    QCoro::Task<> confirmKeyFor(QString vaultId);
    // Whether any of the samples opens with the keys held now; nothing without samples or keys.
    std::optional<bool> heldKeysOpenAny(const QList<SealedSample>& samples) const;

    // Where a typed password (with no probe on this device to check it against) is checked before it is
    // taken: the first sealed items of the account's server storages. Without a source, or when it fails,
    // the password is taken as today and the sync confirms it before it sends anything.
    using SealedSampleSource = std::function<QCoro::Task<QList<VaultSealedSamples>>()>;
    void setSealedSampleSource(SealedSampleSource source) { m_sealedSamples = std::move(source); }
    // How long an unlock waits for that check.
    static constexpr std::chrono::seconds sealedSampleTimeout {20};

    static const QString wrongPasswordMessage;

Q_SIGNALS:
    void stateChanged(const corvan::E2eeState& previous, const corvan::E2eeState& next);

private:
    QCoro::Task<bool> _unlock(SecretBytes password, bool remember, bool fromStoredCredentials);
    // Checks freshly derived keys against the account's sealed data: the server storages they are
    // confirmed for, or nothing when sealed data is there and none of it opens (a wrong password).
    QCoro::Task<std::optional<QSet<QString>>> _checkAgainstService(E2eeKeyMaterial keys);
    // Whether the key store remembers a confirmation made with these keys.
    QCoro::Task<bool> _hasRememberedConfirmation(E2eeKeyMaterial keys);
    // Takes the confirmations remembered for these keys, adds `confirmed`, and remembers the whole when
    // the password is remembered.
    QCoro::Task<> _restoreConfirmations(QSet<QString> confirmed, bool remembered);
    static std::optional<bool> _opensAny(
        const E2eeCryptoService& crypto, const E2eeKeyMaterial& keys, const QList<SealedSample>& samples);
    // A value derived from the keys and the server storage id, kept to know a confirmation again.
    static QString _vaultKeyCheck(const E2eeKeyMaterial& keys, const QString& vaultId);
    // Salt and keys dropped, initial state; work of the previous account is dropped when it returns.
    void _dropSession();
    void _dropKeys();
    // The signed-in account's e-mail, trimmed and lower-cased; empty when there is none.
    QString _accountEmail() const;
    void setState(E2eeState next);

    AuthController& m_auth;
    CryptoContextRepository& m_contextRepository;
    E2eeCryptoService& m_crypto;
    E2eeSessionStore& m_sessionStore;
    E2eeState m_state;
    std::optional<QByteArray> m_salt;
    std::optional<E2eeKeyMaterial> m_keys;
    // Server storages the held keys are confirmed for; emptied whenever the keys go or change.
    QSet<QString> m_confirmedVaults;
    SealedSampleSource m_sealedSamples;
    // Changes whenever the account's session ends or another account signs in: a refresh or an unlock
    // that began before the change drops its result instead of installing a stale salt or keys.
    quint64 m_accountGeneration = 0;
    AliveFlag m_alive;
};

}  // namespace corvan
