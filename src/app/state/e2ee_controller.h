#pragma once

#include "core/async.h"
#include "core/secret_bytes.h"
#include "models/e2ee_models.h"
#include "models/sync_models.h"
#include "services/e2ee_crypto_service.h"

#include <QByteArray>
#include <QObject>
#include <QString>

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

    static const QString wrongPasswordMessage;

Q_SIGNALS:
    void stateChanged(const corvan::E2eeState& previous, const corvan::E2eeState& next);

private:
    QCoro::Task<bool> _unlock(SecretBytes password, bool remember, bool fromStoredCredentials);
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
    // Changes whenever the account's session ends or another account signs in: a refresh or an unlock
    // that began before the change drops its result instead of installing a stale salt or keys.
    quint64 m_accountGeneration = 0;
    AliveFlag m_alive;
};

}  // namespace corvan
