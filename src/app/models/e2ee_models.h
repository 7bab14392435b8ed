#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace corvan {

// The plain metadata of one track, as carried inside a sealed track upsert.
struct E2eeMetadataPlain {
    QString relativePath;  // relative to the storage root, "/"-separated
    QString title;
    std::optional<QString> artist;
    QString format;  // lower-case file extension, or empty
    std::optional<qint64> durationMs;

    // {"v":1,"relative_path":…,"title":…,"artist":…|null,"format":…,"duration_ms":…|null}, keys in this
    // order; the fields are written as they are (the reading rules apply only on the way in).
    Json toJson() const;
    // The compact UTF-8 text of toJson(): the plaintext that gets sealed.
    QByteArray toJsonBytes() const;

    // Reads a record by the reading rules: texts are trimmed, "format" lower-cased, an empty title becomes
    // the last "/" segment of the path, an empty artist is absent, "duration_ms" is an integer, a number
    // truncated towards zero or a decimal text (anything else, or a value outside 64 bits, is absent).
    // "v" is not examined. Nothing when the value is not an object or the relative path is blank.
    static std::optional<E2eeMetadataPlain> fromJson(const Json& json);
    // The same from the plaintext bytes; nothing when they are not UTF-8 JSON.
    static std::optional<E2eeMetadataPlain> fromJsonBytes(const QByteArray& bytes);

    friend bool operator==(const E2eeMetadataPlain&, const E2eeMetadataPlain&) = default;
};

// Sealed track metadata, carried as "metadata_ciphertext" and "metadata_nonce" of a track upsert.
struct E2eeEncryptedMetadata {
    QString metadataCiphertext;  // standard Base64 of the sealed box (ciphertext followed by the tag)
    QString metadataNonce;  // standard Base64 of the 12-byte nonce

    friend bool operator==(const E2eeEncryptedMetadata&, const E2eeEncryptedMetadata&) = default;
};

// The password probe kept on this device: the probe marker sealed under the probe key.
struct E2eeProbeEnvelope {
    QString nonceBase64;
    QString ciphertextBase64;  // the sealed box

    friend bool operator==(const E2eeProbeEnvelope&, const E2eeProbeEnvelope&) = default;
};

QString describe(const E2eeMetadataPlain& metadata);

// One sealed item as read from a server storage's feed, for checking keys against it: track metadata (its
// ciphertext and nonce, opened under the track uid) or a playlist name (the whole sealed "enc:v1:" text in
// `ciphertext`, opened under the playlist uid).
struct SealedSample {
    QString ownerUid;
    QString ciphertext;
    QString nonce;  // empty for a playlist name
    bool isPlaylistName = false;

    friend bool operator==(const SealedSample&, const SealedSample&) = default;
};

// The first sealed items of one server storage (none when nothing in it is sealed).
struct VaultSealedSamples {
    QString vaultId;
    QList<SealedSample> samples;
};

// Where the encryption session of the signed-in account stands.
enum class E2eeStatus {
    disabled,  // not signed in, or no usable session
    loadingContext,  // fetching the account's salt
    locked,  // salt known, no keys
    unlocked,  // key material present
    error,  // the last attempt failed; see errorMessage
};

// The encryption session as the screens see it; replaced whole on every change. Never holds a key or a
// password: only whether one is remembered.
struct E2eeState {
    E2eeStatus status = E2eeStatus::disabled;
    std::optional<QString> errorMessage;  // last failure, shown on the settings screen
    std::optional<QString> saltBase64;  // the account salt as the service sent it (trimmed)
    bool hasStoredPassword = false;  // a master password for this account is remembered and in use

    // A new status. Every change drops the old error unless it sets a new one (`clearError` wins); an
    // omitted salt or stored-password flag keeps its value.
    E2eeState copyWith(E2eeStatus newStatus, std::optional<QString> newErrorMessage = std::nullopt,
        std::optional<QString> newSaltBase64 = std::nullopt,
        std::optional<bool> newHasStoredPassword = std::nullopt, bool clearError = false) const;

    friend bool operator==(const E2eeState&, const E2eeState&) = default;
};

QString e2eeStatusName(E2eeStatus status);
QString describe(const E2eeState& state);

}  // namespace corvan
