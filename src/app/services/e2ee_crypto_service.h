#pragma once

#include "core/secret_bytes.h"
#include "models/e2ee_models.h"

#include <QByteArray>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

// The key-derivation profile: one constant for the whole system, never read from the server.
struct E2eeKdfProfile {
    int iterations = 3;  // Argon2id passes (t)
    int memoryKb = 65536;  // Argon2id memory in KiB (m = 64 MiB); a power of two
    int parallelism = 1;  // Argon2id lanes (p)
    int hashLength = 32;  // master key length in bytes

    friend bool operator==(const E2eeKdfProfile&, const E2eeKdfProfile&) = default;
};

// The keys an unlocked session keeps in memory, each 32 bytes, derived from the master key.
struct E2eeKeyMaterial {
    SecretBytes indexKey;  // content ids
    SecretBytes metaKey;  // per-track and per-playlist keys
    SecretBytes fileKey;  // per-content file keys

    friend bool operator==(const E2eeKeyMaterial&, const E2eeKeyMaterial&) = default;
};

// A file sealed for upload: the blob's path, or nothing when the source does not exist or no longer holds
// the content it was to be sealed as (contentMismatch).
struct SealedBlob {
    std::optional<QString> path;
    bool contentMismatch = false;

    friend bool operator==(const SealedBlob&, const SealedBlob&) = default;
};

// What opening a blob into a target file did.
enum class BlobPlacement {
    placed,  // the target holds the authenticated plaintext
    refused,  // nothing placed: the blob is missing, malformed or foreign, or the target cannot be written
    contentMismatch,  // nothing placed: the blob authenticates but holds another content
    targetExists,  // nothing placed: something (a file, link or folder) is at the target; it is untouched
};

// Turns the master password into keys and produces and reads every encrypted format that crosses the
// wire: sealed track metadata, sealed playlist names, the "CRV2" file blob, content ids and the password
// probe. Stateless besides its constants, so calls may interleave freely; it never touches the network.
//
// Sealing is AES-256-GCM with a fresh random 12-byte nonce, a 16-byte tag and no associated data. Sub-keys
// are HKDF-SHA256 (empty salt, 32 bytes) of the key above them with a fixed info text.
//
// Openers never throw for bad input: damaged, foreign or wrongly keyed data gives nothing or is refused,
// and no plaintext reaches a target file unless it authenticated and is the content it was opened as.
// Blob files are never placed over an existing file. The slow operations (Argon2id, whole files,
// content ids) run on a worker thread and are awaited, so the event loop keeps going.
class E2eeCryptoService {
public:
    // The fixed text sealed by a probe: 15 ASCII characters that never change between versions, or probes
    // stored on devices would stop verifying.
    static constexpr char kProbeMarker[] = "corvan-probe-v1";

    const E2eeKdfProfile& kdfProfile() const { return m_profile; }

    // Argon2id (version 0x13) of the UTF-8 password (already trimmed by the caller) over the salt as given,
    // with the profile's cost: the 32-byte master key. Throws ArgumentError for a salt shorter than 8 bytes,
    // which the Argon2 reference implementation refuses.
    QCoro::Task<SecretBytes> deriveMasterKey(QString masterPassword, QByteArray salt) const;
    // The same from the password's UTF-8 bytes, for callers that keep it in the wiped type throughout.
    QCoro::Task<SecretBytes> deriveMasterKey(SecretBytes masterPasswordUtf8, QByteArray salt) const;

    // indexKey, metaKey and fileKey, from the infos "corvan:index:v1", "corvan:meta:v1", "corvan:file:v1".
    E2eeKeyMaterial deriveKeyMaterial(const SecretBytes& masterKey) const;

    // Seals the record's compact JSON under the key of "track-meta:" + trackUid.
    E2eeEncryptedMetadata encryptTrackMetadata(
        const SecretBytes& metaKey, const E2eeMetadataPlain& metadata, const QString& trackUid) const;
    // The record, or nothing when either text is not Base64, the box is shorter than a tag, it does not
    // authenticate under this track's key, the plaintext is not a UTF-8 JSON object or its relative path is
    // blank.
    std::optional<E2eeMetadataPlain> decryptTrackMetadata(const QString& ciphertextBase64,
        const SecretBytes& metaKey, const QString& nonceBase64, const QString& trackUid) const;

    // "enc:v1:" + base64url(nonce) + ":" + base64url(sealed UTF-8 name), under the key of
    // "playlist-name:" + playlistUid.
    QString encryptPlaylistName(
        const SecretBytes& metaKey, const QString& name, const QString& playlistUid) const;
    // A text without the "enc:v1:" prefix is a plain name and comes back unchanged. Otherwise the opened
    // name, or nothing when there are fewer than four ":" parts, a part is not base64url (padding may be
    // missing), the box is shorter than a tag, it does not authenticate or the name is not UTF-8.
    std::optional<QString> decryptPlaylistName(
        const SecretBytes& metaKey, const QString& playlistUid, const QString& storedName) const;

    // Seals a file into a new blob "corvan_e2ee_<µs since epoch>_<random 0–1048575>.bin" in the system's
    // temporary folder, readable by the owner only and flushed to disk, under the key of "file:" +
    // contentId. The file is streamed, never held in memory whole, and read once: the content id of exactly
    // the bytes sealed (HMAC-SHA256 keyed with indexKey, as computeContentIdForFile) is computed on the way
    // and compared with contentId, trimmed and in lower case. When they differ the file has changed since
    // its id was taken: the blob is removed and the result says contentMismatch. No path either when the
    // source does not exist. Throws FileSystemError when it cannot be read or the blob cannot be written
    // (no blob is left behind). The blob belongs to the caller, who deletes it.
    QCoro::Task<SealedBlob> encryptFileToBlob(
        QString contentId, SecretBytes fileKey, SecretBytes indexKey, QString sourcePath) const;
    // Opens a blob into a new file at targetPath, creating its folder; never replaces anything there. The
    // plaintext goes to a hidden temporary file beside the target (".<name>.corvan-part-<random>", which
    // no scan takes for audio), whose content id is computed as it is written. Only when the blob
    // authenticates under the key of "file:" + contentId and the plaintext's id is contentId (trimmed, in
    // lower case) is it synced to disk and given the target's name, with the permissions a new file gets
    // (0666 less the umask). The name is taken only if nothing is at the target at that very moment (not
    // merely when the caller looked), in one step with a hard link or a rename that does not replace; on
    // a filesystem with neither, a last look comes right before the rename. Otherwise the temporary file
    // is removed and so are folders created for the target:
    //  - refused: the blob does not exist, is malformed or does not authenticate, or the target cannot be
    //    written;
    //  - contentMismatch: it authenticates but holds another content;
    //  - targetExists: something is at the target by the time the file would be placed; it is left as
    //    it was.
    // Throws FileSystemError when the blob exists but cannot be read.
    QCoro::Task<BlobPlacement> decryptBlobFileToPath(QString contentId, QString blobPath, SecretBytes fileKey,
        SecretBytes indexKey, QString targetPath) const;

    // 64 lowercase hexadecimal characters: HMAC-SHA256 keyed with indexKey over the file's bytes, streamed.
    // Nothing when the file does not exist or cannot be read.
    QCoro::Task<std::optional<QString>> computeContentIdForFile(SecretBytes indexKey, QString path) const;

    // The probe marker sealed under the key of "corvan:probe:v1".
    E2eeProbeEnvelope createProbe(const SecretBytes& masterKey) const;
    // True exactly when the envelope opens under this master key's probe key to the probe marker.
    bool verifyProbe(const SecretBytes& masterKey, const E2eeProbeEnvelope& envelope) const;

private:
    friend class TestE2eeCryptoService;

    // How many halvings bring memoryKb to 1 (16 for 65536). Throws ArgumentError on "memoryKb" with the
    // message "must be a power of two for Argon2 memoryPowerOf2." unless it is a positive power of two.
    static int _powerOfTwoExponent(int memoryKb);
    static SecretBytes _hkdf(const QString& info, const SecretBytes& key);
    static SecretBytes _deriveFileKey(const QString& contentId, const SecretBytes& fileKey);
    static SecretBytes _deriveTrackMetaKey(const SecretBytes& metaKey, const QString& trackUid);
    static SecretBytes _derivePlaylistNameKey(const SecretBytes& metaKey, const QString& playlistUid);
    static QByteArray _randomBytes();

    E2eeKdfProfile m_profile;
};

}  // namespace corvan
