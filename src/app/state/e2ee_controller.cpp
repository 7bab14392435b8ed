/*
 * Turns the account's master password and the service's salt into key material held in memory, and
 * lends those keys to metadata, playlist-name and file encryption. A sign-in change or a sync
 * leads to refreshContext, which fetches the salt and tries the remembered password; a typed one
 * comes through unlockWithPassword, and both end in _unlock. There a password is tested against a
 * stored probe and, where needed, against data the account holds sealed on the service.
 * Confirmations per vault live and die with the keys. Coroutines note the account generation
 * before they suspend, and _dropSession raises it so that they stop instead of writing into
 * another session.
 */
#include "state/e2ee_controller.h"

#include "core/log.h"
#include "services/crypto_context_repository.h"
#include "services/e2ee_primitives.h"
#include "services/e2ee_session_store.h"
#include "state/auth_controller.h"

#include <exception>

using namespace Qt::StringLiterals;

namespace corvan {

// Also serves as a marker: refreshContext compares the state's error message with this text to
// tell a refused password from other unlock failures, so a refusal has to set exactly this string.
const QString E2eeController::wrongPasswordMessage = u"Wrong master password."_s;

namespace {

const QString kRefreshFailed = u"Encryption session refresh failed: "_s;

// Android content URIs are not file paths, so the file operations below turn them down before any
// key is copied.
bool isOpaqueLocation(const QString& path)
{
    return path.startsWith(u"content://"_s);
}

// An absent e-mail becomes an empty string. Two empty strings compare equal, so callers test for
// emptiness before they treat a match as the same account.
QString normalizedEmail(const std::optional<QString>& email)
{
    return email.value_or(QString()).trimmed().toLower();
}

}  // namespace

// Arguments of awaited calls are named locals throughout (see core/async.h). After every suspension a
// coroutine first checks that the controller still exists and that the account it began for is still
// the signed-in one.

E2eeController::E2eeController(AuthController& auth, CryptoContextRepository& contextRepository,
    E2eeCryptoService& crypto, E2eeSessionStore& sessionStore, QObject* parent)
    : QObject(parent),
      m_auth(auth),
      m_contextRepository(contextRepository),
      m_crypto(crypto),
      m_sessionStore(sessionStore)
{
    // A session that is already signed in may bring no further auth change, so its context is
    // loaded from here.
    if (m_auth.state().isLoggedIn()) {
        runDetached(refreshContext(true), kRefreshFailed);
    }
}

E2eeController::~E2eeController() = default;

void E2eeController::setState(E2eeState next)
{
    if (next == m_state) {
        return;
    }
    // The new state is in place before the signal goes out, so a slot that reads the controller
    // sees the same value as `next`.
    const E2eeState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

QString E2eeController::_accountEmail() const
{
    return normalizedEmail(m_auth.state().email);
}

// Confirmations say that these very keys open a vault, so they must go together with them. The
// salt stays, which lets the next unlock do without fetching the context.
void E2eeController::_dropKeys()
{
    m_keys.reset();
    m_confirmedVaults.clear();
}

void E2eeController::_dropSession()
{
    // Makes every coroutine suspended under the old generation stale; without it, one could still
    // store the former account's salt or keys after this reset.
    ++m_accountGeneration;
    m_salt.reset();
    _dropKeys();
    setState(E2eeState {});
}

// Both conditions are needed: _unlock places the keys before it reports `unlocked`, and
// forgetPassword drops them while the status still says `unlocked`.
bool E2eeController::isUnlocked() const
{
    return m_keys.has_value() && m_state.status == E2eeStatus::unlocked;
}

// Signing out drops everything, a switch between two known e-mails drops everything and reloads,
// and any other change, such as renewed tokens, only loads what is absent.
void E2eeController::handleAuthChange(const AuthState& previous, const AuthState& next)
{
    if (!next.isLoggedIn()) {
        _dropSession();
        return;
    }
    const QString before = normalizedEmail(previous.email);
    const QString after = normalizedEmail(next.email);
    if (!before.isEmpty() && !after.isEmpty() && before != after) {
        // Another account: nothing of the previous one may stay, not even its salt.
        _dropSession();
        runDetached(refreshContext(true), kRefreshFailed);
        return;
    }
    runDetached(refreshContext(false), kRefreshFailed);
}

// Fetches the salt, then unlocks with the remembered password if it belongs to this account. Ends
// in `locked`, `unlocked` or `error`, unless the session is dropped or goes stale on the way.
QCoro::Task<> E2eeController::refreshContext(bool force)
{
    const auto alive = m_alive.token();
    if (!m_auth.state().isLoggedIn()) {
        _dropSession();
        co_return;
    }
    // A held salt is enough for an unforced call, even while locked or after a failed unlock, so
    // repeated auth changes neither refetch it nor retry the remembered password.
    if (!force && m_salt && m_state.status != E2eeStatus::disabled) {
        co_return;
    }
    const quint64 generation = m_accountGeneration;
    // The alive flag comes first because the generation is a member and must not be read once the
    // controller is gone.
    const auto stale = [&] { return !*alive || generation != m_accountGeneration; };
    setState(m_state.copyWith(E2eeStatus::loadingContext, std::nullopt, std::nullopt, std::nullopt, true));

    // An error here reaches the caller; the status stays loadingContext until the next refresh.
    const bool authorized = co_await m_auth.ensureAuthorized();
    if (stale()) {
        co_return;
    }
    if (!authorized) {
        _dropSession();
        co_return;
    }

    std::optional<QString> failure;
    try {
        const CryptoContext context = co_await m_contextRepository.getContext();
        if (stale()) {
            co_return;
        }
        // Must be set before _unlock runs below: without a salt, _unlock would call refreshContext
        // again.
        m_salt = context.salt;
        const E2eeSessionSnapshot snapshot = co_await m_sessionStore.load();
        if (stale()) {
            co_return;
        }
        const QString email = _accountEmail();
        // The session store may still hold another account's entry, so its password counts only
        // when the e-mails match and neither is empty.
        const bool remembered = !email.isEmpty() && normalizedEmail(snapshot.email) == email
            && snapshot.masterPassword && !snapshot.masterPassword->isEmpty();
        setState(m_state.copyWith(E2eeStatus::locked, std::nullopt, context.saltBase64, remembered, true));
        if (remembered) {
            SecretBytes password = *snapshot.masterPassword;
            // Passes remember as false because the password is already in the store, and marks it
            // as stored so that a probe refusal is final.
            const bool unlocked = co_await _unlock(std::move(password), false, true);
            if (stale()) {
                co_return;
            }
            if (!unlocked) {
                // Changed elsewhere, no longer readable, or not the account's (what its server storages
                // hold sealed does not open with it): forget it and ask the user.
                const bool wrongPassword = m_state.errorMessage == wrongPasswordMessage;
                if (wrongPassword) {
                    logLine(u"Encryption session: the remembered master password is not the account's; it is "
                            u"forgotten."_s);
                }
                co_await m_sessionStore.clear();
                if (stale()) {
                    co_return;
                }
                setState(m_state.copyWith(E2eeStatus::locked,
                    wrongPassword ? wrongPasswordMessage : u"Enter master password to unlock encryption."_s,
                    std::nullopt, false));
            }
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // The exception may have arrived after a sign-out or account switch, in which case the failure
    // is not the present session's to show.
    if (!failure || stale()) {
        co_return;
    }
    // With the salt kept, the early return above would let every unforced refresh stop at the
    // error; dropping it makes the next one load the context again.
    m_salt.reset();
    _dropKeys();
    setState(m_state.copyWith(E2eeStatus::error, u"Failed to load crypto context: "_s + *failure));
}

// Trims only the ends, so spaces inside the password count. This is a plain function that hands on
// _unlock's task, so both text copies are wiped before the caller gets that task.
QCoro::Task<bool> E2eeController::unlockWithPassword(
    QString masterPassword, bool remember, bool fromStoredCredentials)
{
    // From here on the password lives only in the wiped type.
    QString trimmed = masterPassword.trimmed();
    SecretBytes password = secretFromText(trimmed);
    wipeText(trimmed);
    wipeText(masterPassword);
    return _unlock(std::move(password), remember, fromStoredCredentials);
}

// Derives the master key, judges it by probe and sealed data, then installs the keys, saves what
// is to be remembered and reports `unlocked`, in that order. A stale run returns false and leaves
// the state alone.
QCoro::Task<bool> E2eeController::_unlock(SecretBytes password, bool remember, bool fromStoredCredentials)
{
    const auto alive = m_alive.token();
    if (password.isEmpty()) {
        setState(m_state.copyWith(E2eeStatus::error, u"Master password is required."_s));
        co_return false;
    }
    if (!m_auth.state().isLoggedIn()) {
        co_return false;
    }
    const quint64 generation = m_accountGeneration;
    const auto stale = [&] { return !*alive || generation != m_accountGeneration; };
    if (!m_salt) {
        // This refresh may itself unlock with the remembered password. The password given here is
        // still tried afterwards, provided a salt has arrived.
        co_await refreshContext(true);
        if (stale() || !m_salt) {
            co_return false;
        }
    }
    // Copied because m_salt can be reset while the key derivation is suspended.
    const QByteArray salt = *m_salt;
    const QString email = _accountEmail();

    std::optional<QString> failure;
    try {
        const SecretBytes masterKey = co_await m_crypto.deriveMasterKey(password, salt);
        if (stale()) {
            co_return false;
        }
        const E2eeSessionSnapshot snapshot = co_await m_sessionStore.load();
        if (stale()) {
            co_return false;
        }
        // A probe stored for another account says nothing about this one's password.
        std::optional<E2eeProbeEnvelope> storedProbe;
        bool probeFailed = false;
        if (!email.isEmpty() && normalizedEmail(snapshot.email) == email && snapshot.hasProbe()) {
            storedProbe = E2eeProbeEnvelope {*snapshot.probeNonceBase64, *snapshot.probeCiphertextBase64};
            probeFailed = !m_crypto.verifyProbe(masterKey, *storedProbe);
        }
        const auto wrong = [&] {
            // Keys from an earlier unlock go too, so mistyping the password while unlocked ends
            // that unlock.
            _dropKeys();
            setState(m_state.copyWith(E2eeStatus::error, wrongPasswordMessage));
        };
        // The probe has the last word for a remembered password, and also when there is no source
        // of sealed samples to appeal to.
        if (probeFailed && (fromStoredCredentials || !m_sealedSamples)) {
            wrong();
            co_return false;
        }
        E2eeKeyMaterial keys = m_crypto.deriveKeyMaterial(masterKey);
        // The probe guards the password remembered here, and that may itself be one taken while the account
        // had nothing sealed, so it is not the last word: the account's sealed data is. A typed password is
        // checked against it when there is no probe here or the probe refuses it (one that opens the sealed
        // data is the account's, and the remembered one is not); a remembered password whose keys were
        // never confirmed here is checked at the start that unlocks with it.
        bool check = false;
        if (m_sealedSamples) {
            if (!fromStoredCredentials) {
                // For a typed password: no probe gives a check, a probe that accepts gives none,
                // and a probe that refuses gives a check that can overrule it.
                check = !storedProbe || probeFailed;
            } else {
                const bool known = co_await _hasRememberedConfirmation(keys);
                if (stale()) {
                    co_return false;
                }
                check = !known;
            }
        }
        QSet<QString> confirmed;
        if (check) {
            // No value means sealed data was found and none of it opened. An empty set means there
            // was nothing to judge by, which is enough for a password the probe did not refuse.
            const std::optional<QSet<QString>> checked = co_await _checkAgainstService(keys);
            if (stale()) {
                co_return false;
            }
            // Refused by the probe, a password must open something sealed to be taken.
            if (!checked || (probeFailed && checked->isEmpty())) {
                wrong();
                co_return false;
            }
            confirmed = *checked;
        }
        if (probeFailed) {
            // The remembered password is not the account's: it goes, and a new probe guards this one.
            storedProbe.reset();
            // Without `remember` nothing below overwrites the old entry, so it is cleared here;
            // otherwise the save replaces it.
            if (!remember) {
                co_await m_sessionStore.clear();
                if (stale()) {
                    co_return false;
                }
            }
        }
        // The same keys again (the password typed once more) stay in place with what they were confirmed
        // for, so a sync under way is not stopped by it.
        if (!m_keys || *m_keys != keys) {
            // Different keys must not inherit the confirmations of the old ones.
            _dropKeys();
            m_keys = std::move(keys);
        }
        if (remember && !email.isEmpty()) {
            // A probe that accepted this password is kept; a new one is made only when none was
            // stored or the old one was discarded above.
            const E2eeProbeEnvelope probe = storedProbe ? *storedProbe : m_crypto.createProbe(masterKey);
            const QString ciphertext = probe.ciphertextBase64;
            const QString nonce = probe.nonceBase64;
            co_await m_sessionStore.save(email, password, ciphertext, nonce);
            if (stale()) {
                co_return false;
            }
        }
        const bool remembered = (remember && !email.isEmpty()) || fromStoredCredentials;
        // Done before the state turns `unlocked`, so that whoever reacts to the change already
        // finds the confirmed vaults.
        co_await _restoreConfirmations(confirmed, remembered);
        if (stale()) {
            co_return false;
        }
        setState(m_state.copyWith(
            E2eeStatus::unlocked, std::nullopt, std::nullopt, remember || fromStoredCredentials, true));
        co_return true;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (stale()) {
        co_return false;
    }
    // The keys may already be installed when a later step throws, for example the save. The salt
    // is kept, so another attempt can follow directly.
    _dropKeys();
    setState(m_state.copyWith(E2eeStatus::error, u"Unable to unlock encryption: "_s + *failure));
    co_return false;
}

QCoro::Task<> E2eeController::forgetPassword()
{
    const auto alive = m_alive.token();
    // Dropped before the first suspension, so no encryption call can pick up the keys while the
    // store is being cleared.
    _dropKeys();
    try {
        co_await m_sessionStore.clear();
    } catch (const std::exception& error) {
        // The keys are gone from memory either way; a store that cannot be reached keeps its entries.
        logLine(u"Encryption session: forgetting the stored password failed: "_s
            + QString::fromUtf8(error.what()));
    }
    if (!*alive) {
        co_return;
    }
    if (!m_salt) {
        setState(E2eeState {});
    } else {
        setState(m_state.copyWith(E2eeStatus::locked, std::nullopt, std::nullopt, false, true));
    }
}

// Never asks for a password: when the salt is held but the keys are not, the unforced refresh
// returns at once and the answer is false.
QCoro::Task<bool> E2eeController::ensureReadyForSync()
{
    if (isUnlocked()) {
        co_return true;
    }
    const auto alive = m_alive.token();
    co_await refreshContext(false);
    co_return *alive&& isUnlocked();
}

// The entry points copy the key they need before any suspension and touch nothing of the controller
// afterwards.

QCoro::Task<std::optional<E2eeEncryptedMetadata>> E2eeController::encryptTrackMetadata(
    E2eeMetadataPlain metadata, QString trackUid)
{
    if (!m_keys) {
        co_return std::nullopt;
    }
    // No suspension lies between the test of m_keys and this call, so the key can be passed
    // without a copy; the file operations further down do need copies.
    co_return m_crypto.encryptTrackMetadata(m_keys->metaKey, metadata, trackUid);
}

QCoro::Task<std::optional<E2eeMetadataPlain>> E2eeController::decryptTrackMetadata(
    QString ciphertextBase64, QString nonceBase64, QString trackUid)
{
    if (!m_keys) {
        co_return std::nullopt;
    }
    co_return m_crypto.decryptTrackMetadata(ciphertextBase64, m_keys->metaKey, nonceBase64, trackUid);
}

QCoro::Task<std::optional<QString>> E2eeController::encryptPlaylistName(QString name, QString playlistUid)
{
    if (!m_keys || name.isEmpty() || playlistUid.isEmpty()) {
        co_return std::nullopt;
    }
    co_return m_crypto.encryptPlaylistName(m_keys->metaKey, name, playlistUid);
}

QCoro::Task<std::optional<QString>> E2eeController::decryptPlaylistName(
    QString playlistUid, QString storedName)
{
    if (!m_keys || playlistUid.isEmpty() || storedName.isEmpty()) {
        co_return std::nullopt;
    }
    co_return m_crypto.decryptPlaylistName(m_keys->metaKey, playlistUid, storedName);
}

QCoro::Task<std::optional<QString>> E2eeController::computeContentIdForFilePath(QString path)
{
    // Stricter than its neighbours, which ask only for keys: during _unlock the keys are present
    // for a while before the status is `unlocked`, and no content id is computed then.
    if (!isUnlocked() || path.isEmpty() || isOpaqueLocation(path)) {
        co_return std::nullopt;
    }
    const SecretBytes indexKey = m_keys->indexKey;
    std::optional<QString> contentId = co_await m_crypto.computeContentIdForFile(indexKey, path);
    co_return contentId;
}

QCoro::Task<SealedBlob> E2eeController::encryptFileForUpload(QString contentId, QString path)
{
    if (!m_keys || path.isEmpty() || isOpaqueLocation(path)) {
        co_return SealedBlob {};
    }
    // The copies live in the coroutine's frame, so a lock or sign-out during the file work does
    // not pull the keys away from it.
    const SecretBytes fileKey = m_keys->fileKey;
    const SecretBytes indexKey = m_keys->indexKey;
    SealedBlob sealed = co_await m_crypto.encryptFileToBlob(contentId, fileKey, indexKey, path);
    co_return sealed;
}

QCoro::Task<BlobPlacement> E2eeController::decryptDownloadedBlobToPath(
    QString contentId, QString blobPath, QString targetPath)
{
    if (!m_keys || blobPath.isEmpty() || targetPath.isEmpty()) {
        co_return BlobPlacement::refused;
    }
    const SecretBytes fileKey = m_keys->fileKey;
    const SecretBytes indexKey = m_keys->indexKey;
    const BlobPlacement placement
        = co_await m_crypto.decryptBlobFileToPath(contentId, blobPath, fileKey, indexKey, targetPath);
    co_return placement;
}

// ---- Key confirmation --------------------------------------------------------------------------------

QString E2eeController::_vaultKeyCheck(const E2eeKeyMaterial& keys, const QString& vaultId)
{
    // A keyed fingerprint that shows later whether the same keys are in use, without storing them.
    // For vault "v7" the message is "corvan:vault-key-check:v1:v7"; of the 64 hex digits the first
    // 32 are kept, which is 128 bits. Changing prefix or length makes every stored check count as
    // made with other keys.
    crypto::HmacSha256 mac(keys.metaKey.view());
    const QByteArray message = QByteArray("corvan:vault-key-check:v1:").append(vaultId.toUtf8());
    mac.update(message);
    return QString::fromLatin1(mac.finish().toHex().left(32));
}

// No value means there was nothing to try, which callers must keep apart from false, where every
// sample refused the keys. One success is enough: if the second of three opens, the third is not
// tried.
std::optional<bool> E2eeController::_opensAny(
    const E2eeCryptoService& crypto, const E2eeKeyMaterial& keys, const QList<SealedSample>& samples)
{
    if (samples.isEmpty()) {
        return std::nullopt;
    }
    for (const SealedSample& sample : samples) {
        const bool opens = sample.isPlaylistName
            ? crypto.decryptPlaylistName(keys.metaKey, sample.ownerUid, sample.ciphertext).has_value()
            : crypto.decryptTrackMetadata(sample.ciphertext, keys.metaKey, sample.nonce, sample.ownerUid)
                  .has_value();
        if (opens) {
            return true;
        }
    }
    return false;
}

std::optional<bool> E2eeController::heldKeysOpenAny(const QList<SealedSample>& samples) const
{
    // Without keys the answer is open as well, so a locked controller is not mistaken for one with
    // the wrong password.
    if (!m_keys) {
        return std::nullopt;
    }
    return _opensAny(m_crypto, *m_keys, samples);
}

bool E2eeController::isKeyConfirmedFor(const QString& vaultId) const
{
    return isUnlocked() && !vaultId.isEmpty() && m_confirmedVaults.contains(vaultId);
}

QCoro::Task<> E2eeController::confirmKeyFor(QString vaultId)
{
    if (!m_keys || vaultId.isEmpty() || m_confirmedVaults.contains(vaultId)) {
        co_return;
    }
    // Entered before the store is touched, so isKeyConfirmedFor can answer yes while the write is
    // still pending, and a second call for the same vault returns early.
    m_confirmedVaults.insert(vaultId);
    const QSet<QString> confirmed {vaultId};
    co_await _restoreConfirmations(confirmed, m_state.hasStoredPassword);
}

// Merges new confirmations with stored ones that fit the current keys. Say A was stored with these
// keys, B with others, and C is newly confirmed: memory gains A and C, and the stored set becomes
// A and C. It is written back only when the password is remembered.
QCoro::Task<> E2eeController::_restoreConfirmations(QSet<QString> confirmed, bool remembered)
{
    if (!m_keys) {
        co_return;
    }
    const auto alive = m_alive.token();
    const E2eeKeyMaterial keys = *m_keys;
    m_confirmedVaults.unite(confirmed);
    QHash<QString, QString> stored;
    try {
        stored = co_await m_sessionStore.loadVaultKeyChecks();
    } catch (const std::exception& error) {
        logLine(
            u"Encryption session: reading key confirmations failed: "_s + QString::fromUtf8(error.what()));
    }
    // Another password may have been taken meanwhile: what follows is only for the keys read above.
    if (!*alive || !m_keys || *m_keys != keys) {
        co_return;
    }
    bool changed = false;
    for (auto it = stored.begin(); it != stored.end();) {
        if (it.value() == _vaultKeyCheck(keys, it.key())) {
            m_confirmedVaults.insert(it.key());
            ++it;
        } else {
            // Made with other keys: of no use any more.
            it = stored.erase(it);
            changed = true;
        }
    }
    for (const QString& vaultId : std::as_const(confirmed)) {
        if (!stored.contains(vaultId)) {
            stored.insert(vaultId, _vaultKeyCheck(keys, vaultId));
            changed = true;
        }
    }
    // Stored checks are consulted to decide on a remembered password, so without one the
    // confirmations stay in memory only.
    if (!remembered || !changed) {
        co_return;
    }
    try {
        co_await m_sessionStore.saveVaultKeyChecks(stored);
    } catch (const std::exception& error) {
        logLine(
            u"Encryption session: storing key confirmations failed: "_s + QString::fromUtf8(error.what()));
    }
}

// A match for any single vault is enough, since it proves that these keys were confirmed here
// before. A store that cannot be read counts as no match, which leads to a check against the
// service.
QCoro::Task<bool> E2eeController::_hasRememberedConfirmation(E2eeKeyMaterial keys)
{
    QHash<QString, QString> stored;
    try {
        stored = co_await m_sessionStore.loadVaultKeyChecks();
    } catch (const std::exception& error) {
        logLine(
            u"Encryption session: reading key confirmations failed: "_s + QString::fromUtf8(error.what()));
    }
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (it.value() == _vaultKeyCheck(keys, it.key())) {
            co_return true;
        }
    }
    co_return false;
}

// Returns the vaults whose samples open with the keys, an empty set when nothing could be judged,
// or no value when the keys are refused.
QCoro::Task<std::optional<QSet<QString>>> E2eeController::_checkAgainstService(E2eeKeyMaterial keys)
{
    QSet<QString> confirmed;
    std::optional<QList<VaultSealedSamples>> found;
    try {
        QCoro::Task<QList<VaultSealedSamples>> reading = m_sealedSamples();
        found = co_await awaitWithin(std::move(reading), sealedSampleTimeout);
    } catch (const std::exception& error) {
        logLine(u"Encryption session: the password could not be checked against the service: "_s
            + QString::fromUtf8(error.what()));
    }
    if (!found) {
        // Without an answer from the service the password is not called wrong, so unlocking also
        // works offline unless the probe refused it.
        co_return confirmed;
    }
    bool sealedSeen = false;
    for (const VaultSealedSamples& vault : std::as_const(*found)) {
        const std::optional<bool> opens = _opensAny(m_crypto, keys, vault.samples);
        // Vaults without samples do not count as evidence. If A has none and B's do not open, the
        // keys are refused; if C's open as well, the result is {C} and B merely stays unconfirmed.
        sealedSeen = sealedSeen || opens.has_value();
        if (opens.value_or(false)) {
            confirmed.insert(vault.vaultId);
        }
    }
    if (sealedSeen && confirmed.isEmpty()) {
        co_return std::nullopt;
    }
    co_return confirmed;
}

}  // namespace corvan
