#include "content_store.h"

#include "api_error.h"
#include "database.h"
#include "vault_store.h"

#include <algorithm>
#include <unordered_set>

namespace corvan::service {

namespace {

std::string prefixOf(const std::string& contentId)
{
    return contentId.substr(0, 12);
}

}  // namespace

std::optional<Content> findContent(Connection& db, const std::string& vaultId, const std::string& contentId)
{
    Statement query
        = db.prepare("SELECT state, blob_file, blob_sha256, size_bytes, ready_announced, pending_since "
                     "FROM contents WHERE vault_id = ? AND content_sha256 = ?");
    query.bind(1, vaultId).bind(2, contentId);
    if (!query.step()) {
        return std::nullopt;
    }
    return Content {contentId, query.text(0), query.optionalText(1), query.optionalText(2),
        query.optionalInteger(3), query.integer(4) != 0, query.integer(5)};
}

bool blobFileReferenced(Connection& db, const std::string& vaultId, const std::string& file)
{
    Statement query = db.prepare("SELECT 1 FROM contents WHERE vault_id = ? AND blob_file = ?");
    query.bind(1, vaultId).bind(2, file);
    return query.step();
}

namespace {

void countPending(Connection& db, const std::string& vaultId, std::int64_t change)
{
    db.prepare("UPDATE vaults SET pending_contents = pending_contents + ? WHERE id = ?")
        .bind(1, change)
        .bind(2, vaultId)
        .run();
}

}  // namespace

void ensureContent(Connection& db, const std::string& vaultId, const std::string& contentId, std::int64_t now)
{
    if (db.dialect() == Dialect::postgresql) {
        // One statement whose outcome nobody waits for: a write transaction sends it on with the rest.
        db.prepare("WITH added AS (INSERT INTO contents (vault_id, content_sha256, state, pending_since, "
                   "updated_at) "
                   "VALUES (?1, ?2, 'pending_upload', ?3, ?3) ON CONFLICT DO NOTHING RETURNING 1) "
                   "UPDATE vaults SET pending_contents = pending_contents + (SELECT count(*) FROM added) "
                   "WHERE id = ?1 AND EXISTS (SELECT 1 FROM added)")
            .bind(1, vaultId)
            .bind(2, contentId)
            .bind(3, now)
            .run();
        return;
    }
    db.prepare("INSERT INTO contents (vault_id, content_sha256, state, pending_since, updated_at) "
               "VALUES (?, ?, 'pending_upload', ?, ?) ON CONFLICT DO NOTHING")
        .bind(1, vaultId)
        .bind(2, contentId)
        .bind(3, now)
        .bind(4, now)
        .run();
    if (db.changes() > 0) {
        countPending(db, vaultId, 1);
    }
}

std::optional<std::string> markContentReady(Connection& db, const std::string& vaultId,
    const std::string& contentId, const std::string& blobFile, const std::string& blobSha256,
    std::int64_t sizeBytes, std::int64_t now)
{
    std::optional<std::string> replaced;
    const auto current = findContent(db, vaultId, contentId);
    if (current && current->blobFile && *current->blobFile != blobFile) {
        replaced = current->blobFile;
    }
    if (current && current->state == "pending_upload") {
        countPending(db, vaultId, -1);
    }
    db.prepare("UPDATE contents SET state = 'ready', blob_file = ?, blob_sha256 = ?, size_bytes = ?, "
               "updated_at = ? WHERE vault_id = ? AND content_sha256 = ?")
        .bind(1, blobFile)
        .bind(2, blobSha256)
        .bind(3, sizeBytes)
        .bind(4, now)
        .bind(5, vaultId)
        .bind(6, contentId)
        .run();
    return replaced;
}

bool markContentLost(Connection& db, const std::string& vaultId, const std::string& contentId,
    const std::string& blobFile, std::int64_t now)
{
    db.prepare("UPDATE contents SET state = 'pending_upload', blob_file = NULL, blob_sha256 = NULL, "
               "size_bytes = NULL, ready_announced = 0, pending_since = ?, updated_at = ? "
               "WHERE vault_id = ? AND content_sha256 = ? AND blob_file = ?")
        .bind(1, now)
        .bind(2, now)
        .bind(3, vaultId)
        .bind(4, contentId)
        .bind(5, blobFile)
        .run();
    if (db.changes() == 0) {
        return false;
    }
    countPending(db, vaultId, 1);
    return true;
}

void announceContentReady(Connection& db, EventWriter& events, const std::string& vaultId,
    const std::string& contentId, std::int64_t now)
{
    const auto content = findContent(db, vaultId, contentId);
    if (!content || !content->ready() || content->readyAnnounced) {
        return;
    }
    for (const std::string& trackUid : liveTrackUidsWithContent(db, vaultId, contentId)) {
        Json payload = Json::object();
        payload["track_uid"] = trackUid;
        payload["content_sha256"] = contentId;
        events.append("track_storage_ready", payload.dump(), now);
    }
    db.prepare("UPDATE contents SET ready_announced = 1 WHERE vault_id = ? AND content_sha256 = ?")
        .bind(1, vaultId)
        .bind(2, contentId)
        .run();
}

std::size_t recordInventory(Connection& db, const std::string& vaultId, const std::string& deviceUid,
    const std::vector<std::string>& prefixes, bool complete, std::int64_t now)
{
    db.prepare("INSERT INTO vault_devices (vault_id, device_uid, last_seen) VALUES (?, ?, ?) "
               "ON CONFLICT (vault_id, device_uid) DO UPDATE SET last_seen = excluded.last_seen")
        .bind(1, vaultId)
        .bind(2, deviceUid)
        .bind(3, now)
        .run();
    // Write only the difference: a steady library costs one read per exchange.
    std::unordered_set<std::string> known;
    {
        Statement query = db.prepare("SELECT prefix FROM inventory WHERE vault_id = ? AND device_uid = ?");
        query.bind(1, vaultId).bind(2, deviceUid);
        while (query.step()) {
            known.insert(query.text(0));
        }
    }
    const std::unordered_set<std::string> sent(prefixes.begin(), prefixes.end());
    for (const std::string& prefix : sent) {
        if (!known.contains(prefix)) {
            db.prepare("INSERT INTO inventory (vault_id, device_uid, prefix) VALUES (?, ?, ?) "
                       "ON CONFLICT DO NOTHING")
                .bind(1, vaultId)
                .bind(2, deviceUid)
                .bind(3, prefix)
                .run();
        }
    }
    if (!complete) {
        std::size_t added = 0;
        for (const std::string& prefix : sent) {
            added += known.contains(prefix) ? 0 : 1;
        }
        return known.size() + added;
    }
    for (const std::string& prefix : known) {
        if (!sent.contains(prefix)) {
            db.prepare("DELETE FROM inventory WHERE vault_id = ? AND device_uid = ? AND prefix = ?")
                .bind(1, vaultId)
                .bind(2, deviceUid)
                .bind(3, prefix)
                .run();
        }
    }
    return sent.size();
}

void recordHeldContent(
    Connection& db, const std::string& vaultId, const std::string& deviceUid, const std::string& contentId)
{
    db.prepare("INSERT INTO inventory (vault_id, device_uid, prefix) VALUES (?, ?, ?) ON CONFLICT DO NOTHING")
        .bind(1, vaultId)
        .bind(2, deviceUid)
        .bind(3, prefixOf(contentId))
        .run();
}

bool heldByAnyDevice(Connection& db, const std::string& vaultId, const std::string& contentId)
{
    Statement query = db.prepare("SELECT 1 FROM inventory WHERE vault_id = ? AND prefix = ? LIMIT 1");
    query.bind(1, vaultId).bind(2, prefixOf(contentId));
    return query.step();
}

std::vector<std::string> republishCandidates(Connection& db, const std::string& vaultId,
    const std::string& deviceUid, std::size_t inventorySize, std::int64_t limit, std::int64_t maxBytes)
{
    std::int64_t pending = 0;
    {
        Statement count = db.prepare("SELECT pending_contents FROM vaults WHERE id = ?");
        count.bind(1, vaultId);
        pending = count.step() ? count.integer(0) : 0;
    }
    if (pending == 0) {
        return {};
    }
    // The same answer either way; the query walks the smaller side: the vault's pending contents (few once
    // devices have uploaded) or what this device holds (few on a small library). CROSS JOIN keeps SQLite
    // from reordering the second one.
    const char* fromPending
        = "SELECT c.content_sha256, (SELECT max(t.size_bytes) FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND "
          "t.content_sha256 = c.content_sha256 AND t.deleted = 0) FROM contents c WHERE c.vault_id = ?1 AND "
          "c.state = 'pending_upload' "
          "AND EXISTS (SELECT 1 FROM inventory i WHERE i.vault_id = c.vault_id AND i.device_uid = ?2 "
          "AND i.prefix = c.prefix) AND EXISTS (SELECT 1 FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND t.content_sha256 = c.content_sha256 AND t.deleted = 0) "
          "ORDER BY c.pending_since, c.content_sha256 LIMIT ?3";
    const char* fromInventorySqlite
        = "SELECT c.content_sha256, (SELECT max(t.size_bytes) FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND "
          "t.content_sha256 = c.content_sha256 AND t.deleted = 0) FROM inventory i CROSS JOIN contents c ON "
          "c.vault_id = i.vault_id "
          "AND c.prefix = i.prefix WHERE i.vault_id = ?1 AND i.device_uid = ?2 AND c.state = "
          "'pending_upload' "
          "AND EXISTS (SELECT 1 FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND t.content_sha256 = c.content_sha256 AND t.deleted = 0) "
          "ORDER BY c.pending_since, c.content_sha256 LIMIT ?3";

    // PostgreSQL chooses the walk itself, from its statistics, for the EXISTS form; for the join form it
    // may keep a plan made while a vault's tables were new and small (a nested loop over both sides).
    const char* fromInventory = db.dialect() == Dialect::sqlite ? fromInventorySqlite : fromPending;
    Statement query = db.prepareReplanned(
        static_cast<std::size_t>(pending) <= inventorySize ? fromPending : fromInventory);
    query.bind(1, vaultId).bind(2, deviceUid).bind(3, limit);
    std::vector<std::string> ids;
    std::int64_t bytes = 0;
    while (query.step()) {
        const std::int64_t size = query.isNull(1) ? 0 : std::max<std::int64_t>(query.integer(1), 0);
        if (!ids.empty() && size > maxBytes - bytes) {
            break;
        }
        bytes += size;
        ids.push_back(query.text(0));
    }
    return ids;
}

void recordUploadIntent(Connection& db, const std::string& vaultId, const std::string& contentId,
    const std::string& blobFile, std::int64_t now)
{
    db.prepare(
          "INSERT INTO upload_intents (vault_id, blob_file, content_sha256, issued_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT DO NOTHING")
        .bind(1, vaultId)
        .bind(2, blobFile)
        .bind(3, contentId)
        .bind(4, now)
        .run();
}

std::vector<std::string> uploadIntentsOf(
    Connection& db, const std::string& vaultId, const std::string& contentId, std::int64_t limit)
{
    Statement query
        = db.prepare("SELECT blob_file FROM upload_intents WHERE vault_id = ? AND content_sha256 = ? "
                     "ORDER BY issued_at DESC, blob_file LIMIT ?");
    query.bind(1, vaultId).bind(2, contentId).bind(3, limit);
    std::vector<std::string> files;
    while (query.step()) {
        files.push_back(query.text(0));
    }
    return files;
}

void dropUploadIntent(Connection& db, const std::string& vaultId, const std::string& blobFile)
{
    db.prepare("DELETE FROM upload_intents WHERE vault_id = ? AND blob_file = ?")
        .bind(1, vaultId)
        .bind(2, blobFile)
        .run();
}

std::vector<UploadIntent> uploadIntentsBefore(Connection& db, std::int64_t before, std::int64_t limit)
{
    Statement query = db.prepare("SELECT vault_id, content_sha256, blob_file FROM upload_intents "
                                 "WHERE issued_at < ? ORDER BY issued_at LIMIT ?");
    query.bind(1, before).bind(2, limit);
    std::vector<UploadIntent> intents;
    while (query.step()) {
        intents.push_back(UploadIntent {query.text(0), query.text(1), query.text(2)});
    }
    return intents;
}

void recordDeletedVault(Connection& db, const std::string& vaultId, std::int64_t now)
{
    db.prepare("INSERT INTO deleted_vaults (vault_id, deleted_at) VALUES (?, ?) ON CONFLICT DO NOTHING")
        .bind(1, vaultId)
        .bind(2, now)
        .run();
}

std::vector<DeletedVault> deletedVaults(Connection& db, std::int64_t limit)
{
    Statement query
        = db.prepare("SELECT vault_id, deleted_at FROM deleted_vaults ORDER BY deleted_at LIMIT ?");
    query.bind(1, limit);
    std::vector<DeletedVault> vaults;
    while (query.step()) {
        vaults.push_back(DeletedVault {query.text(0), query.integer(1)});
    }
    return vaults;
}

void dropDeletedVault(Connection& db, const std::string& vaultId)
{
    db.prepare("DELETE FROM deleted_vaults WHERE vault_id = ?").bind(1, vaultId).run();
}

void pruneInventory(Connection& db, std::int64_t now, std::int64_t idleSeconds)
{
    db.prepare("DELETE FROM inventory WHERE EXISTS (SELECT 1 FROM vault_devices d WHERE d.vault_id = "
               "inventory.vault_id AND d.device_uid = inventory.device_uid AND d.last_seen < ?)")
        .bind(1, now - idleSeconds)
        .run();
    db.prepare("DELETE FROM vault_devices WHERE last_seen < ?").bind(1, now - idleSeconds).run();
}

}  // namespace corvan::service
