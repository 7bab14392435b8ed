#include "vault_store.h"

#include "clock.h"
#include "crypto.h"
#include "database.h"
#include "postgres_db.h"

#include <algorithm>

namespace corvan::service {

namespace {

constexpr const char* vaultColumns
    = "id, account_id, name, sync_mode, primary_device_id, created_at, updated_at";

Vault readVault(const Statement& row)
{
    return Vault {
        row.text(0), row.integer(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6)};
}

}  // namespace

void lockVault(Connection& db, const std::string& vaultId)
{
    db.lock("vault " + vaultId);
}

void lockAccount(Connection& db, std::int64_t accountId)
{
    db.lock("account " + std::to_string(accountId));
}

Json vaultJson(const Vault& vault)
{
    Json object = Json::object();
    object["id"] = vault.id;
    object["name"] = vault.name;
    object["sync_mode"] = vault.syncMode;
    object["primary_device_id"] = vault.primaryDeviceId;
    object["created_at"] = vault.createdAt;
    object["updated_at"] = vault.updatedAt;
    return object;
}

std::vector<Vault> listVaults(Connection& db, std::int64_t accountId)
{
    // Ties of the same millisecond go by creation order: SQLite's rowid, PostgreSQL's seq.
    static const std::string sqlite = std::string("SELECT ") + vaultColumns
        + " FROM vaults WHERE account_id = ? ORDER BY created_at DESC, rowid DESC";
    static const std::string postgresql = std::string("SELECT ") + vaultColumns
        + " FROM vaults WHERE account_id = ? ORDER BY created_at DESC, seq DESC";
    Statement query = db.prepare((db.dialect() == Dialect::sqlite ? sqlite : postgresql).c_str());
    query.bind(1, accountId);
    std::vector<Vault> vaults;
    while (query.step()) {
        vaults.push_back(readVault(query));
    }
    return vaults;
}

Vault createVault(Connection& db, std::int64_t accountId, const std::string& name,
    const std::string& syncMode, const std::string& deviceUid, std::int64_t nowMillis)
{
    const std::string now = isoUtcFromMillis(nowMillis);
    Vault vault {newUuidV4(), accountId, name, syncMode, deviceUid, now, now};
    db.prepare(
          "INSERT INTO vaults (id, account_id, name, sync_mode, primary_device_id, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, vault.id)
        .bind(2, accountId)
        .bind(3, name)
        .bind(4, syncMode)
        .bind(5, deviceUid)
        .bind(6, now)
        .bind(7, now)
        .run();
    return vault;
}

std::optional<Vault> findVault(Connection& db, const std::string& vaultId, std::int64_t accountId)
{
    static const std::string sql
        = std::string("SELECT ") + vaultColumns + " FROM vaults WHERE id = ? AND account_id = ?";
    Statement query = db.prepare(sql.c_str());
    query.bind(1, vaultId).bind(2, accountId);
    if (!query.step()) {
        return std::nullopt;
    }
    return readVault(query);
}

std::optional<std::int64_t> vaultOwner(Connection& db, const std::string& vaultId)
{
    Statement query = db.prepare("SELECT account_id FROM vaults WHERE id = ?");
    query.bind(1, vaultId);
    if (!query.step()) {
        return std::nullopt;
    }
    return query.integer(0);
}

bool vaultExists(Connection& db, const std::string& vaultId)
{
    Statement query = db.prepare("SELECT 1 FROM vaults WHERE id = ?");
    query.bind(1, vaultId);
    return query.step();
}

void deleteVault(Connection& db, const std::string& vaultId)
{
    db.prepare("DELETE FROM vaults WHERE id = ?").bind(1, vaultId).run();
}

void touchVault(Connection& db, const std::string& vaultId, std::int64_t nowMillis)
{
    db.prepare("UPDATE vaults SET updated_at = ? WHERE id = ?")
        .bind(1, isoUtcFromMillis(nowMillis))
        .bind(2, vaultId)
        .run();
}

// Events waiting to be written, as the columns of one statement.
struct EventWriter::Batch {
    PostgresArray ids;
    PostgresArray types;
    PostgresArray payloads;
    PostgresArray contents;
    PostgresArray times;
    std::size_t bytes = 0;
};

namespace {

// A batch is written once it holds this many events or this many bytes of payload, at most.
constexpr std::size_t eventsPerBatch = 500;
constexpr std::size_t eventBytesPerBatch = 4 * 1024 * 1024;

}  // namespace

EventWriter::EventWriter(Connection& db, std::string vaultId) : m_db(db), m_vaultId(std::move(vaultId))
{
    m_lastId = latestEventId(m_db, m_vaultId);
    if (m_db.dialect() == Dialect::postgresql) {
        m_batch = std::make_unique<Batch>();
    }
}

EventWriter::~EventWriter() = default;

std::int64_t EventWriter::append(const std::string& type, const std::string& payloadJson, std::int64_t now,
    const std::optional<std::string>& contentId)
{
    ++m_lastId;
    m_dirty = true;
    if (m_batch) {
        m_batch->ids.add(m_lastId);
        m_batch->types.add(type);
        m_batch->payloads.add(payloadJson);
        if (contentId) {
            m_batch->contents.add(*contentId);
        } else {
            m_batch->contents.addNull();
        }
        m_batch->times.add(now);
        m_batch->bytes += payloadJson.size();
        if (m_batch->ids.size() >= eventsPerBatch || m_batch->bytes >= eventBytesPerBatch) {
            writeBatch();
        }
        return m_lastId;
    }
    m_db.prepare("INSERT INTO events (vault_id, id, type, payload, content_sha256, created_at) "
                 "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, m_vaultId)
        .bind(2, m_lastId)
        .bind(3, type)
        .bindUnowned(4, payloadJson)
        .bind(5, contentId)
        .bind(6, now)
        .run();
    return m_lastId;
}

void EventWriter::writeBatch()
{
    if (!m_batch || m_batch->ids.empty()) {
        return;
    }
    m_db.prepare("INSERT INTO events (vault_id, id, type, payload, content_sha256, created_at) "
                 "SELECT ?1::text, e.id, e.type, e.payload, e.content, e.created_at "
                 "FROM unnest(?2::text::bigint[], ?3::text::text[], ?4::text::text[], ?5::text::text[], "
                 "?6::text::bigint[]) AS e(id, type, payload, content, created_at)")
        .bind(1, m_vaultId)
        .bind(2, m_batch->ids.take())
        .bind(3, m_batch->types.take())
        .bind(4, m_batch->payloads.take())
        .bind(5, m_batch->contents.take())
        .bind(6, m_batch->times.take())
        .run();
    m_batch->bytes = 0;
}

void EventWriter::finish()
{
    writeBatch();
    if (m_dirty) {
        m_db.prepare("UPDATE vaults SET last_event_id = ? WHERE id = ?")
            .bind(1, m_lastId)
            .bind(2, m_vaultId)
            .run();
        m_dirty = false;
    }
}

void forEachEventAfter(Connection& db, const std::string& vaultId, std::int64_t cursor, std::int64_t limit,
    const std::function<bool(const StoredEvent&)>& take)
{
    Statement query
        = db.prepare("SELECT id, type, payload, content_sha256 FROM events WHERE vault_id = ? AND id > ? "
                     "ORDER BY id LIMIT ?");
    query.bind(1, vaultId).bind(2, cursor).bind(3, limit);
    while (query.step()) {
        if (!take(StoredEvent {query.integer(0), query.text(1), query.text(2), query.optionalText(3)})) {
            return;
        }
    }
}

bool hasEventsAfter(Connection& db, const std::string& vaultId, std::int64_t cursor)
{
    Statement query = db.prepare("SELECT 1 FROM events WHERE vault_id = ? AND id > ? LIMIT 1");
    query.bind(1, vaultId).bind(2, cursor);
    return query.step();
}

std::int64_t latestEventId(Connection& db, const std::string& vaultId)
{
    Statement query = db.prepare("SELECT last_event_id FROM vaults WHERE id = ?");
    query.bind(1, vaultId);
    return query.step() ? query.integer(0) : 0;
}

void upsertTrack(Connection& db, const std::string& vaultId, const TrackUpsert& track, std::int64_t now)
{
    db.prepare(
          "INSERT INTO tracks (vault_id, track_uid, content_sha256, metadata_ciphertext, metadata_nonce, "
          "size_bytes, format, added_at, deleted, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?) "
          "ON CONFLICT (vault_id, track_uid) DO UPDATE SET "
          "content_sha256 = COALESCE(excluded.content_sha256, tracks.content_sha256), "
          "metadata_ciphertext = excluded.metadata_ciphertext, metadata_nonce = excluded.metadata_nonce, "
          "size_bytes = COALESCE(excluded.size_bytes, tracks.size_bytes), "
          "format = COALESCE(excluded.format, tracks.format), "
          "added_at = COALESCE(excluded.added_at, tracks.added_at), "
          "deleted = 0, updated_at = excluded.updated_at")
        .bind(1, vaultId)
        .bind(2, track.trackUid)
        .bind(3, track.contentId)
        .bind(4, track.metadataCiphertext)
        .bind(5, track.metadataNonce)
        .bind(6, track.sizeBytes)
        .bind(7, track.format)
        .bind(8, track.addedAt)
        .bind(9, now)
        .run();
}

void markTrackDeleted(
    Connection& db, const std::string& vaultId, const std::string& trackUid, std::int64_t now)
{
    db.prepare("UPDATE tracks SET deleted = 1, updated_at = ? WHERE vault_id = ? AND track_uid = ?")
        .bind(1, now)
        .bind(2, vaultId)
        .bind(3, trackUid)
        .run();
}

std::vector<std::string> liveTrackUidsWithContent(
    Connection& db, const std::string& vaultId, const std::string& contentId)
{
    // Sorted here, not by the query: ordered by track_uid, SQLite would walk every track of the vault
    // along the primary key instead of the few with this content along their index.
    Statement query = db.prepare("SELECT track_uid FROM tracks WHERE vault_id = ? AND content_sha256 = ? "
                                 "AND deleted = 0");
    query.bind(1, vaultId).bind(2, contentId);
    std::vector<std::string> uids;
    while (query.step()) {
        uids.push_back(query.text(0));
    }
    std::sort(uids.begin(), uids.end());
    return uids;
}

std::optional<std::string> liveTrackContent(
    Connection& db, const std::string& vaultId, const std::string& trackUid)
{
    Statement query = db.prepare(
        "SELECT content_sha256 FROM tracks WHERE vault_id = ? AND track_uid = ? AND deleted = 0");
    query.bind(1, vaultId).bind(2, trackUid);
    if (!query.step()) {
        return std::nullopt;
    }
    return query.optionalText(0);
}

std::optional<SealedMetadata> latestMetadataForContent(
    Connection& db, const std::string& vaultId, const std::string& contentId)
{
    Statement query = db.prepare("SELECT metadata_ciphertext, metadata_nonce FROM tracks "
                                 "WHERE vault_id = ? AND content_sha256 = ? AND deleted = 0 "
                                 "ORDER BY updated_at DESC, track_uid LIMIT 1");
    query.bind(1, vaultId).bind(2, contentId);
    if (!query.step()) {
        return std::nullopt;
    }
    return SealedMetadata {query.optionalText(0), query.optionalText(1)};
}

}  // namespace corvan::service
