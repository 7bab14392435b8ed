// LibraryDatabase: the outbox of changes waiting to be sent, and the sync position of each storage.
#include "services/library_database.h"

#include "services/library_database_rows.h"

#include <algorithm>

namespace corvan {

using namespace database_rows;

void LibraryDatabase::putOutboxEntries(QList<OutboxEntry>& entries)
{
    if (entries.isEmpty()) {
        return;
    }
    WriteTransaction transaction(*this);
    // An entry not sent yet is replaced by a later one for the same item, so what goes out is the item's
    // latest state, once. The later entry takes the earlier one's place when it is the same kind of change
    // (entries that depend on the item, such as playlist entries of a track, stay behind it); a change of
    // kind (an upsert become a delete, an add become a remove) goes to the end. An entry read by a pass in
    // flight is replaced all the same: the pass's acknowledgement names the old id only, so the new entry
    // is sent by the next pass.
    const Reused reusedReplaced(reusable(
        "DELETE FROM outbox_entry WHERE local_storage_id = ?1 AND vault_id = ?2 AND item_key = (SELECT "
        "item_key FROM outbox_entry WHERE id = ?3) AND id <> ?3 AND COALESCE(status, 0) NOT IN (1, 2) "
        "RETURNING op_type, created_at"));
    const Reused reusedPlaced(reusable("UPDATE outbox_entry SET created_at = ?2 WHERE id = ?1"));
    SqliteStatement& replaced = *reusedReplaced;
    SqliteStatement& placed = *reusedPlaced;
    const Reused reusedPut(reusable(
        "INSERT INTO outbox_entry (id, attempts, created_at, last_attempt_at, local_storage_id, op_type, "
        "payload_json, status, vault_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
        "ON CONFLICT (id) DO UPDATE SET attempts = excluded.attempts, created_at = excluded.created_at, "
        "last_attempt_at = excluded.last_attempt_at, local_storage_id = excluded.local_storage_id, "
        "op_type = excluded.op_type, payload_json = excluded.payload_json, status = excluded.status, "
        "vault_id = excluded.vault_id"));
    SqliteStatement& statement = *reusedPut;
    for (OutboxEntry& entry : entries) {
        bindId(statement, entry.id);
        statement.bind(2, entry.attempts)
            .bind(3, toMicros(entry.createdAt))
            .bind(4, optionalMicros(entry.lastAttemptAt))
            .bind(5, entry.localStorageId)
            .bind(6, entry.opType)
            .bind(7, entry.payloadJson)
            .bind(8, qint64(entry.status))
            .bind(9, entry.vaultId);
        const bool added = entry.id == 0;
        entry.id = runPut(m_db, statement, entry.id);
        if (!added) {
            continue;
        }
        replaced.bind(1, entry.localStorageId).bind(2, entry.vaultId).bind(3, entry.id);
        std::optional<qint64> place;
        while (replaced.step()) {
            if (replaced.text(0) == entry.opType) {
                const qint64 createdAt = replaced.integer(1);
                place = place ? std::min(*place, createdAt) : createdAt;
            }
        }
        replaced.reset();
        if (place && *place < toMicros(entry.createdAt)) {
            entry.createdAt = fromMicros(*place);
            placed.bind(1, entry.id).bind(2, *place).run();
        }
    }
    transaction.commit();
}

QList<OutboxEntry> LibraryDatabase::pendingOutbox(
    const QString& localStorageId, const QString& vaultId, int limit)
{
    // Stored values other than sent (1) and failed (2) read as pending.
    SqliteStatement statement = m_db.prepare(select(kOutboxColumns,
        "FROM outbox_entry WHERE local_storage_id = ?1 AND vault_id = ?2 AND COALESCE(status, 0) NOT IN (1, "
        "2) "
        "ORDER BY created_at ASC, id ASC LIMIT ?3")
                                                 .c_str());
    statement.bind(1, localStorageId).bind(2, vaultId).bind(3, qint64(limit));
    QList<OutboxEntry> entries;
    while (statement.step()) {
        entries.append(outboxFromRow(statement));
    }
    return entries;
}

void LibraryDatabase::deleteOutboxEntries(const QList<qint64>& ids)
{
    deleteByIds("outbox_entry", ids);
}

bool LibraryDatabase::hasPendingTrackUpsert(const QString& trackUid)
{
    const Reused statement(
        reusable("SELECT EXISTS (SELECT 1 FROM outbox_entry WHERE op_type = 'track_upsert' "
                 "AND COALESCE(status, 0) NOT IN (1, 2) AND json_valid(payload_json) "
                 "AND json_extract(payload_json, '$.track_uid') = ?1)"));
    statement->bind(1, trackUid);
    statement->step();
    return statement->integer(0) != 0;
}

void LibraryDatabase::deletePendingTrackUpserts(const QString& trackUid)
{
    WriteTransaction transaction(*this);
    SqliteStatement statement = m_db.prepare(
        "DELETE FROM outbox_entry WHERE op_type = 'track_upsert' AND COALESCE(status, 0) NOT IN (1, 2) "
        "AND json_valid(payload_json) AND json_extract(payload_json, '$.track_uid') = ?1");
    statement.bind(1, trackUid);
    statement.run();
    transaction.commit();
}

void LibraryDatabase::deleteOutboxForStorage(const QString& localStorageId, const QString& keepVaultId)
{
    WriteTransaction transaction(*this);
    SqliteStatement statement = m_db.prepare(
        "DELETE FROM outbox_entry WHERE local_storage_id = ?1 AND (?2 = '' OR vault_id IS NOT ?2)");
    statement.bind(1, localStorageId);
    statement.bind(2, keepVaultId);
    statement.run();
    transaction.commit();
}

std::optional<SyncStateEntity> LibraryDatabase::syncState(
    const QString& vaultId, const QString& deviceUid, const QString& localStorageId)
{
    SqliteStatement statement = m_db.prepare(select(kSyncStateColumns,
        "FROM sync_state WHERE vault_id = ?1 AND device_uid = ?2 AND local_storage_id = ?3")
                                                 .c_str());
    statement.bind(1, vaultId).bind(2, deviceUid).bind(3, localStorageId);
    return statement.step() ? std::optional(syncStateFromRow(statement)) : std::nullopt;
}

void LibraryDatabase::putSyncState(SyncStateEntity& state)
{
    WriteTransaction transaction(*this);
    SqliteStatement statement
        = m_db.prepare("INSERT INTO sync_state (id, device_uid, last_cursor, last_error, last_sync_at, "
                       "local_storage_id, vault_id) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                       "ON CONFLICT (id) DO UPDATE SET device_uid = excluded.device_uid, last_cursor = "
                       "excluded.last_cursor, "
                       "last_error = excluded.last_error, last_sync_at = excluded.last_sync_at, "
                       "local_storage_id = excluded.local_storage_id, vault_id = excluded.vault_id");
    bindId(statement, state.id);
    statement.bind(2, state.deviceUid)
        .bind(3, state.lastCursor)
        .bind(4, state.lastError)
        .bind(5, optionalMicros(state.lastSyncAt))
        .bind(6, state.localStorageId)
        .bind(7, state.vaultId);
    state.id = runPut(m_db, statement, state.id);
    transaction.commit();
}

void LibraryDatabase::deleteSyncState(
    const QString& vaultId, const QString& deviceUid, const QString& localStorageId)
{
    WriteTransaction transaction(*this);
    SqliteStatement statement = m_db.prepare(
        "DELETE FROM sync_state WHERE vault_id = ?1 AND device_uid = ?2 AND local_storage_id = ?3");
    statement.bind(1, vaultId).bind(2, deviceUid).bind(3, localStorageId);
    statement.run();
    transaction.commit();
}

void LibraryDatabase::deleteSyncStateForStorageDevice(const QString& deviceUid, const QString& localStorageId)
{
    WriteTransaction transaction(*this);
    SqliteStatement statement
        = m_db.prepare("DELETE FROM sync_state WHERE device_uid = ?1 AND local_storage_id = ?2");
    statement.bind(1, deviceUid).bind(2, localStorageId);
    statement.run();
    transaction.commit();
}

}  // namespace corvan
