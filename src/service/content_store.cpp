#include "content_store.h"

#include "api_error.h"
#include "database.h"
#include "postgres_db.h"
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

// Prefixes the device holds, added (those it held already stay as they are): on PostgreSQL in one
// statement.
void addInventory(Connection& db, const std::string& vaultId, const std::string& deviceUid,
    const std::vector<std::string>& prefixes)
{
    if (prefixes.empty()) {
        return;
    }
    if (db.dialect() == Dialect::postgresql) {
        PostgresArray batch;
        for (const std::string& prefix : prefixes) {
            batch.add(prefix);
        }
        db.prepare("INSERT INTO inventory (vault_id, device_uid, prefix) SELECT ?1::text, ?2::text, p "
                   "FROM unnest(?3::text::text[]) AS p ON CONFLICT DO NOTHING")
            .bind(1, vaultId)
            .bind(2, deviceUid)
            .bind(3, batch.take())
            .run();
        return;
    }
    for (const std::string& prefix : prefixes) {
        db.prepare(
              "INSERT INTO inventory (vault_id, device_uid, prefix) VALUES (?, ?, ?) ON CONFLICT DO NOTHING")
            .bind(1, vaultId)
            .bind(2, deviceUid)
            .bind(3, prefix)
            .run();
    }
}

}  // namespace

void ensureContents(
    Connection& db, const std::string& vaultId, const std::vector<std::string>& contentIds, std::int64_t now)
{
    if (contentIds.empty()) {
        return;
    }
    if (db.dialect() == Dialect::postgresql) {
        // One statement for the lot, whose outcome nobody waits for (a write transaction sends it on with
        // the rest), and one change of the vault's count: the vault's row is not rewritten per content.
        PostgresArray ids;
        for (const std::string& id : contentIds) {
            ids.add(id);
        }
        db.prepare("WITH added AS (INSERT INTO contents (vault_id, content_sha256, state, pending_since, "
                   "updated_at) SELECT ?1::text, c, 'pending_upload', ?3::bigint, ?3::bigint "
                   "FROM unnest(?2::text::text[]) AS c ON CONFLICT DO NOTHING RETURNING 1) "
                   "UPDATE vaults SET pending_contents = pending_contents + (SELECT count(*) FROM added) "
                   "WHERE id = ?1 AND EXISTS (SELECT 1 FROM added)")
            .bind(1, vaultId)
            .bind(2, ids.take())
            .bind(3, now)
            .run();
        return;
    }
    for (const std::string& contentId : contentIds) {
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
    std::vector<std::string> added;
    for (const std::string& prefix : sent) {
        if (!known.contains(prefix)) {
            added.push_back(prefix);
        }
    }
    addInventory(db, vaultId, deviceUid, added);
    if (!complete) {
        return known.size() + added.size();
    }
    // One statement per prefix: an exact look-up of the primary key each (on PostgreSQL sent on with the
    // rest); a list matched in one statement would be compared with each prefix the device held.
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

void recordHeldContents(Connection& db, const std::string& vaultId, const std::string& deviceUid,
    const std::vector<std::string>& contentIds)
{
    std::vector<std::string> prefixes;
    prefixes.reserve(contentIds.size());
    for (const std::string& contentId : contentIds) {
        prefixes.push_back(prefixOf(contentId));
    }
    addInventory(db, vaultId, deviceUid, prefixes);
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

    // PostgreSQL plans from statistics that lag behind a vault's growth (a vault that grew by thousands
    // of rows since the last ANALYZE still looks like a few rows), and its plans for such estimates walk
    // both sides together: thousands of times thousands of comparisons. So the walk is spelled out: the
    // subqueries behind OFFSET 0 stay per-row probes of an index (they are not flattened into joins),
    // and the LATERAL one can only run once per inventory row.
    // - from the pending side: the pending contents in their index's order (pending_since, content_sha256:
    //   no sort), each probed for this device's prefix and a live track, until `limit` are found;
    // - from the inventory side: each prefix this device holds, probed for pending contents with it; what
    //   is found (at most a few per prefix) is sorted.
    const char* fromPendingPostgres
        = "SELECT c.content_sha256, (SELECT max(t.size_bytes) FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND t.content_sha256 = c.content_sha256 AND t.deleted = 0) FROM contents c WHERE c.vault_id = ?1 "
          "AND c.state = 'pending_upload' "
          "AND EXISTS (SELECT 1 FROM inventory i WHERE i.vault_id = c.vault_id AND i.device_uid = ?2 "
          "AND i.prefix = c.prefix OFFSET 0) AND EXISTS (SELECT 1 FROM tracks t WHERE t.vault_id = "
          "c.vault_id "
          "AND t.content_sha256 = c.content_sha256 AND t.deleted = 0 OFFSET 0) "
          "ORDER BY c.pending_since, c.content_sha256 LIMIT ?3";
    const char* fromInventoryPostgres
        = "SELECT c.content_sha256, (SELECT max(t.size_bytes) FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND t.content_sha256 = c.content_sha256 AND t.deleted = 0) FROM inventory i CROSS JOIN LATERAL "
          "(SELECT p.vault_id, p.content_sha256, p.pending_since FROM contents p WHERE p.vault_id = "
          "i.vault_id "
          "AND p.prefix = i.prefix AND p.state = 'pending_upload' OFFSET 0) c "
          "WHERE i.vault_id = ?1 AND i.device_uid = ?2 "
          "AND EXISTS (SELECT 1 FROM tracks t WHERE t.vault_id = c.vault_id "
          "AND t.content_sha256 = c.content_sha256 AND t.deleted = 0 OFFSET 0) "
          "ORDER BY c.pending_since, c.content_sha256 LIMIT ?3";
    const bool postgres = db.dialect() == Dialect::postgresql;
    const bool walkPending = static_cast<std::size_t>(pending) <= inventorySize;
    Statement query
        = db.prepareReplanned(walkPending ? (postgres ? fromPendingPostgres : fromPending)
                                          : (postgres ? fromInventoryPostgres : fromInventorySqlite));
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
