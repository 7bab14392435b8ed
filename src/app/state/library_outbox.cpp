// The outbox of local changes and the sync state, in the open storage's database.
#include "state/library_controller.h"

#include "services/library_database.h"
#include "services/library_scanner.h"

#include <QHash>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isLinked(const StorageInfo& storage)
{
    return storage.linkedVaultId && !storage.linkedVaultId->isEmpty();
}

Json itemAddPayload(const QString& playlistUid, const QString& trackUid, Timestamp addedAt)
{
    Json payload = Json::object();
    payload["playlist_uid"] = toStd(playlistUid);
    payload["track_uid"] = toStd(trackUid);
    payload["added_at"] = toStd(toIsoUtc(addedAt));
    return payload;
}

PendingOutboxOp playlistUpsertOp(const Playlist& playlist)
{
    Json payload = Json::object();
    payload["playlist_uid"] = toStd(playlist.playlistUid);
    payload["name"] = toStd(playlist.name);
    return {syncOperationTypeToApi(SyncOperationType::playlistUpsert), payload};
}

}  // namespace

Json LibraryController::_trackUpsertPayload(const Track& track)
{
    QString format;
    if (track.format) {
        format = track.format->toLower();
    } else {
        format = LibraryScanner::extensionOf(track.path).mid(1);
    }
    Json payload = Json::object();
    payload["track_uid"] = toStd(track.trackUid);
    payload["relative_path"] = toStd(track.path);
    payload["added_at"] = toStd(toIsoUtc(track.addedAt));
    payload["format"] = toStd(format);
    payload["size_bytes"] = track.size;
    payload["title"] = toStd(track.title);
    payload["artist"] = track.artist ? Json(toStd(*track.artist)) : Json(nullptr);
    payload["duration_ms"] = track.durationMs ? Json(*track.durationMs) : Json(nullptr);
    payload["filename"] = toStd(track.path.mid(track.path.lastIndexOf(u'/') + 1));
    payload["has_local_file"] = true;
    if (track.contentSha256) {
        payload["content_sha256"] = toStd(*track.contentSha256);
    }
    return payload;
}

QList<OutboxEntry> LibraryController::_outboxEntries(
    const StorageInfo& storage, const QList<PendingOutboxOp>& ops)
{
    QList<OutboxEntry> entries;
    if (ops.isEmpty() || !isLinked(storage)) {
        return entries;
    }
    const Timestamp now = nowTimestamp();
    entries.reserve(ops.size());
    for (const PendingOutboxOp& op : ops) {
        OutboxEntry entry;
        entry.localStorageId = storage.id;
        entry.vaultId = *storage.linkedVaultId;
        entry.opType = op.opType;
        entry.payloadJson = QString::fromUtf8(compactJson(op.payload));
        entry.createdAt = now;
        entries.append(entry);
    }
    return entries;
}

QCoro::Task<> LibraryController::_enqueueOutboxOps(StorageInfo storage, QList<PendingOutboxOp> ops)
{
    if (!m_db) {
        co_return;
    }
    QList<OutboxEntry> entries = _outboxEntries(storage, ops);
    if (!entries.isEmpty()) {
        m_db->putOutboxEntries(entries);
    }
}

QCoro::Task<> LibraryController::_enqueuePlaylistUpsert(StorageInfo storage, Playlist playlist)
{
    if (playlist.playlistUid.isEmpty()) {
        co_return;
    }
    QList<PendingOutboxOp> ops {playlistUpsertOp(playlist)};
    co_await _enqueueOutboxOps(storage, ops);
}

QCoro::Task<> LibraryController::_enqueuePlaylistItemsAdd(
    StorageInfo storage, QString playlistUid, QList<PlaylistEntry> entries)
{
    if (playlistUid.isEmpty() || entries.isEmpty()) {
        co_return;
    }
    QList<PendingOutboxOp> ops;
    for (const PlaylistEntry& entry : std::as_const(entries)) {
        if (entry.trackUid && !entry.trackUid->isEmpty()) {
            ops.append({syncOperationTypeToApi(SyncOperationType::playlistItemAdd),
                itemAddPayload(playlistUid, *entry.trackUid, entry.addedAt)});
        }
    }
    co_await _enqueueOutboxOps(storage, ops);
}

QCoro::Task<> LibraryController::_enqueuePlaylistItemsRemove(
    StorageInfo storage, QString playlistUid, QStringList trackUids)
{
    if (playlistUid.isEmpty() || trackUids.isEmpty()) {
        co_return;
    }
    QList<PendingOutboxOp> ops;
    for (const QString& trackUid : std::as_const(trackUids)) {
        if (!trackUid.isEmpty()) {
            Json payload = Json::object();
            payload["playlist_uid"] = toStd(playlistUid);
            payload["track_uid"] = toStd(trackUid);
            ops.append({syncOperationTypeToApi(SyncOperationType::playlistItemRemove), payload});
        }
    }
    co_await _enqueueOutboxOps(storage, ops);
}

QCoro::Task<> LibraryController::enqueueInitialMergeSnapshot(StorageInfo storage)
{
    if (!m_db || !isLinked(storage)) {
        co_return;
    }
    QList<PendingOutboxOp> ops;
    const QString upsert = syncOperationTypeToApi(SyncOperationType::trackUpsert);
    QHash<qint64, QString> uidsById;
    for (const Track& track : m_state.tracks) {
        if (track.trackUid.isEmpty()) {
            continue;
        }
        uidsById.insert(track.id, track.trackUid);
        if (track.hasLocalFile) {
            ops.append({upsert, _trackUpsertPayload(track)});
        }
    }
    const QString itemAdd = syncOperationTypeToApi(SyncOperationType::playlistItemAdd);
    for (const Playlist& playlist : m_state.playlists) {
        if (playlist.playlistUid.isEmpty()) {
            continue;
        }
        ops.append(playlistUpsertOp(playlist));
        for (const PlaylistEntry& entry : playlist.entries) {
            QString trackUid = entry.trackUid.value_or(QString());
            if (trackUid.isEmpty()) {
                trackUid = uidsById.value(entry.trackId);
            }
            if (!trackUid.isEmpty()) {
                ops.append({itemAdd, itemAddPayload(playlist.playlistUid, trackUid, entry.addedAt)});
            }
        }
    }
    co_await _enqueueOutboxOps(storage, ops);
}

QCoro::Task<QList<OutboxEntry>> LibraryController::pendingOutbox(QString localStorageId, QString vaultId)
{
    if (!m_db) {
        co_return QList<OutboxEntry> {};
    }
    co_return m_db->pendingOutbox(localStorageId, vaultId, pendingOutboxLimit);
}

QCoro::Task<> LibraryController::markOutboxSent(QList<qint64> ids)
{
    if (m_db && !ids.isEmpty()) {
        m_db->deleteOutboxEntries(ids);
    }
    co_return;
}

QCoro::Task<> LibraryController::clearOutboxForStorage(QString localStorageId)
{
    if (m_db && !localStorageId.isEmpty()) {
        m_db->deleteOutboxForStorage(localStorageId);
    }
    co_return;
}

QCoro::Task<std::optional<SyncStateEntity>> LibraryController::getSyncState(
    QString deviceUid, QString localStorageId, QString vaultId)
{
    if (!m_db) {
        co_return std::nullopt;
    }
    co_return m_db->syncState(vaultId, deviceUid, localStorageId);
}

QCoro::Task<> LibraryController::saveSyncState(
    qint64 cursor, QString deviceUid, QString localStorageId, QString vaultId)
{
    if (!m_db) {
        co_return;
    }
    SyncStateEntity state = m_db->syncState(vaultId, deviceUid, localStorageId)
                                .value_or(SyncStateEntity {
                                    0, deviceUid, 0, std::nullopt, std::nullopt, localStorageId, vaultId});
    state.lastCursor = cursor;
    state.lastSyncAt = nowTimestamp();
    state.lastError.reset();
    m_db->putSyncState(state);
}

QCoro::Task<> LibraryController::clearSyncStateForVaultDevice(
    QString deviceUid, QString localStorageId, QString vaultId)
{
    if (m_db) {
        m_db->deleteSyncState(vaultId, deviceUid, localStorageId);
    }
    co_return;
}

QCoro::Task<> LibraryController::clearSyncStateForStorageDevice(QString deviceUid, QString localStorageId)
{
    if (m_db) {
        m_db->deleteSyncStateForStorageDevice(deviceUid, localStorageId);
    }
    co_return;
}

}  // namespace corvan
