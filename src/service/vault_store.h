#pragma once

#include "api_error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::service {

class Connection;

// Vaults ("server storages"), their event feeds and the latest state of their tracks.

// Write transactions that change one vault (its feed, tracks, contents, inventory, deletion) take its lock
// first, and those that count against one account's quotas or idempotency keys the account's (before a
// vault's): they then apply one after the other, also when several instances share the database.
void lockVault(Connection& db, const std::string& vaultId);
void lockAccount(Connection& db, std::int64_t accountId);

struct Vault {
    std::string id;
    std::int64_t accountId = 0;
    std::string name;
    std::string syncMode;
    std::string primaryDeviceId;
    std::string createdAt;
    std::string updatedAt;
};
Json vaultJson(const Vault& vault);

std::vector<Vault> listVaults(Connection& db, std::int64_t accountId);
Vault createVault(Connection& db, std::int64_t accountId, const std::string& name,
    const std::string& syncMode, const std::string& deviceUid, std::int64_t nowMillis);
// The vault when it exists and belongs to the account; another account's vault is as absent as a
// vault that never existed.
std::optional<Vault> findVault(Connection& db, const std::string& vaultId, std::int64_t accountId);
std::optional<std::int64_t> vaultOwner(Connection& db, const std::string& vaultId);
bool vaultExists(Connection& db, const std::string& vaultId);
// Deletes the vault with its events, tracks, contents and inventory.
void deleteVault(Connection& db, const std::string& vaultId);
void touchVault(Connection& db, const std::string& vaultId, std::int64_t nowMillis);

// Appends to one vault's feed inside the caller's write transaction; ids continue the vault's counter.
// On PostgreSQL the events are written in batches (one statement for many); finish() writes what is
// left, so the feed is read only after it.
class EventWriter {
public:
    EventWriter(Connection& db, std::string vaultId);
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;
    std::int64_t append(const std::string& type, const std::string& payloadJson, std::int64_t now,
        const std::optional<std::string>& contentId = std::nullopt);
    // Stores the events not yet written and the counter; call before the transaction commits.
    void finish();
    std::int64_t lastId() const { return m_lastId; }

private:
    struct Batch;
    void writeBatch();

    Connection& m_db;
    std::string m_vaultId;
    std::int64_t m_lastId = 0;
    bool m_dirty = false;
    std::unique_ptr<Batch> m_batch;
};

struct StoredEvent {
    std::int64_t id = 0;
    std::string type;
    std::string payload;  // a JSON object as text
    std::optional<std::string> contentId;
};
// The events after `cursor`, at most `limit`, one at a time until `take` gives false.
void forEachEventAfter(Connection& db, const std::string& vaultId, std::int64_t cursor, std::int64_t limit,
    const std::function<bool(const StoredEvent&)>& take);
bool hasEventsAfter(Connection& db, const std::string& vaultId, std::int64_t cursor);
std::int64_t latestEventId(Connection& db, const std::string& vaultId);

struct TrackUpsert {
    std::string trackUid;
    std::optional<std::string> contentId;
    // A view into the operation's payload (the one copy of the largest text of a request).
    std::optional<std::string_view> metadataCiphertext;
    std::optional<std::string> metadataNonce;
    std::optional<std::int64_t> sizeBytes;
    std::optional<std::string> format;
    std::optional<std::string> addedAt;
};
// An upsert that names no content keeps the track's earlier content.
void upsertTrack(Connection& db, const std::string& vaultId, const TrackUpsert& track, std::int64_t now);
void markTrackDeleted(
    Connection& db, const std::string& vaultId, const std::string& trackUid, std::int64_t now);
std::vector<std::string> liveTrackUidsWithContent(
    Connection& db, const std::string& vaultId, const std::string& contentId);
std::optional<std::string> liveTrackContent(
    Connection& db, const std::string& vaultId, const std::string& trackUid);

struct SealedMetadata {
    std::optional<std::string> ciphertext;
    std::optional<std::string> nonce;
};
// The sealed metadata of the most recently changed live track holding the content, if any track does.
std::optional<SealedMetadata> latestMetadataForContent(
    Connection& db, const std::string& vaultId, const std::string& contentId);

}  // namespace corvan::service
