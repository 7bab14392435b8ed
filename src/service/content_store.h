#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

class Connection;
class EventWriter;

// The content life cycle of a vault. A content enters as "pending_upload" when a track names it; a
// complete blob makes it "ready"; a blob found missing or damaged sends it back to "pending_upload". A
// pending content that no device holds and that has waited longer than the configured time is reported
// "unrecoverable" (derived when asked, so it recovers as soon as a device reports holding it).

struct Content {
    std::string contentId;
    std::string state;  // "pending_upload" or "ready"
    std::optional<std::string> blobFile;
    std::optional<std::string> blobSha256;
    std::optional<std::int64_t> sizeBytes;
    bool readyAnnounced = false;
    std::int64_t pendingSince = 0;

    bool ready() const { return state == "ready" && blobFile && blobSha256 && sizeBytes; }
};

std::optional<Content> findContent(Connection& db, const std::string& vaultId, const std::string& contentId);
// Whether a content of the vault records this blob file.
bool blobFileReferenced(Connection& db, const std::string& vaultId, const std::string& file);
// Contents named by tracks, entered as pending unless the vault has them already (repeats allowed).
void ensureContents(
    Connection& db, const std::string& vaultId, const std::vector<std::string>& contentIds, std::int64_t now);
// Records a placed blob. Gives the file of the blob it replaces, if any, for the caller to delete.
std::optional<std::string> markContentReady(Connection& db, const std::string& vaultId,
    const std::string& contentId, const std::string& blobFile, const std::string& blobSha256,
    std::int64_t sizeBytes, std::int64_t now);
// Back to pending_upload after the blob was found missing or damaged; only when the record still names
// `blobFile` (another upload may have replaced it meanwhile). True when it changed.
bool markContentLost(Connection& db, const std::string& vaultId, const std::string& contentId,
    const std::string& blobFile, std::int64_t now);
// Appends one "track_storage_ready" event per live track of a ready content, once per time the content
// becomes ready.
void announceContentReady(Connection& db, EventWriter& events, const std::string& vaultId,
    const std::string& contentId, std::int64_t now);

// Inventory: which device of a vault says it holds which content, by the first 12 hex characters of the
// content id. A complete list (shorter than the cap a device sends at most) replaces what the device said
// before; a capped list only adds.
// Gives the number of prefixes the device now holds.
std::size_t recordInventory(Connection& db, const std::string& vaultId, const std::string& deviceUid,
    const std::vector<std::string>& prefixes, bool complete, std::int64_t now);
void recordHeldContents(Connection& db, const std::string& vaultId, const std::string& deviceUid,
    const std::vector<std::string>& contentIds);
bool heldByAnyDevice(Connection& db, const std::string& vaultId, const std::string& contentId);
// Pending contents of live tracks that this device holds, oldest wait first: at most `limit`, and no more
// than `maxBytes` of track size together (the first one always, whatever its size; an unknown size counts
// as nothing). `inventorySize`, the number of prefixes the device holds, chooses how the question is asked,
// not the answer.
std::vector<std::string> republishCandidates(Connection& db, const std::string& vaultId,
    const std::string& deviceUid, std::size_t inventorySize, std::int64_t limit, std::int64_t maxBytes);

// Uploads a direct object store was told to expect: each upload URL handed out names a new object of
// its own, remembered until the object is recorded as its content's blob or its URL has expired.
void recordUploadIntent(Connection& db, const std::string& vaultId, const std::string& contentId,
    const std::string& blobFile, std::int64_t now);
// The objects of a content's uploads, newest first, at most `limit`.
std::vector<std::string> uploadIntentsOf(
    Connection& db, const std::string& vaultId, const std::string& contentId, std::int64_t limit);
void dropUploadIntent(Connection& db, const std::string& vaultId, const std::string& blobFile);
struct UploadIntent {
    std::string vaultId;
    std::string contentId;
    std::string blobFile;
};
// Intents issued before `before`, oldest first, at most `limit`.
std::vector<UploadIntent> uploadIntentsBefore(Connection& db, std::int64_t before, std::int64_t limit);

// Vaults deleted while their objects are (or may still be, through a URL issued before) in a direct store.
void recordDeletedVault(Connection& db, const std::string& vaultId, std::int64_t now);
struct DeletedVault {
    std::string vaultId;
    std::int64_t deletedAt = 0;
};
std::vector<DeletedVault> deletedVaults(Connection& db, std::int64_t limit);
void dropDeletedVault(Connection& db, const std::string& vaultId);

// Drops the inventories of devices not heard of for `idleSeconds`.
void pruneInventory(Connection& db, std::int64_t now, std::int64_t idleSeconds);

}  // namespace corvan::service
