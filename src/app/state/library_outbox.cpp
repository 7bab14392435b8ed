// The outbox of local changes and the sync state, in the open storage's database.
#include "state/library_controller.h"

#include "core/files.h"
#include "core/worker.h"
#include "services/library_database.h"
#include "services/library_scanner.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr qint64 kSnapshotSliceMs = 4;
// Writing an entry replaces what the outbox holds for its item (tens of microseconds): a slice also ends
// after this many, so its write stays a few milliseconds however fast the entries were made.
constexpr qsizetype kSnapshotSliceEntries = 128;

// An empty vault id counts as not linked, just like a missing one.
bool isLinked(const StorageInfo& storage)
{
    return storage.linkedVaultId && !storage.linkedVaultId->isEmpty();
}

// Shared by single edits and the initial snapshot, so that both send an item in the same form.
Json itemAddPayload(const QString& playlistUid, const QString& trackUid, Timestamp addedAt)
{
    Json payload = Json::object();
    payload["playlist_uid"] = toStd(playlistUid);
    payload["track_uid"] = toStd(trackUid);
    payload["added_at"] = toStd(toIsoUtc(addedAt));
    return payload;
}

// Carries no entries: these follow as item operations of their own.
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
        // The extension comes with its dot, which mid(1) drops: ".mp3" becomes "mp3".
        format = LibraryScanner::extensionOf(track.path).mid(1);
    }
    Json payload = Json::object();
    payload["track_uid"] = toStd(track.trackUid);
    payload["relative_path"] = toStd(track.path);
    payload["added_at"] = toStd(toIsoUtc(track.addedAt));
    payload["format"] = toStd(format);
    payload["size_bytes"] = track.size;
    payload["title"] = toStd(track.title);
    // An unknown artist or duration is sent as an explicit null, while an unknown content_sha256
    // is left out of the payload altogether.
    payload["artist"] = track.artist ? Json(toStd(*track.artist)) : Json(nullptr);
    payload["duration_ms"] = track.durationMs ? Json(*track.durationMs) : Json(nullptr);
    // For "tracks/a.mp3" the last slash is at 6, so the name starts at 7. Without a slash the
    // search gives -1 and the whole path is taken.
    payload["filename"] = toStd(track.path.mid(track.path.lastIndexOf(u'/') + 1));
    // Holds for both callers: the snapshot skips tracks without a local file, and the scan builds
    // payloads only for files it found.
    payload["has_local_file"] = true;
    if (track.contentSha256) {
        payload["content_sha256"] = toStd(*track.contentSha256);
    }
    return payload;
}

// Uses nothing but its arguments, which lets _scan call it on a worker thread. No operations or an
// unlinked storage give an empty list.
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
        Q_EMIT localChangesQueued();
    }
}

QCoro::Task<> LibraryController::_enqueuePlaylistUpsert(StorageInfo storage, Playlist playlist)
{
    // Operations name a playlist by its uid; without one there is nothing other devices could
    // match.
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
        // An entry without a uid stays local. If that goes for all of them, the empty list ends in
        // _outboxEntries.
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
    // A large library makes tens of thousands of entries: they are written in slices of a few
    // milliseconds with the event loop turning in between, so the window keeps painting. Each entry
    // replaces what the outbox holds for its item (a scan's upsert of a file found before the link, or the
    // entries of a snapshot cut short by a kill, which the next sync writes again), so each item goes once.
    const auto alive = m_alive.token();
    const quint64 generation = m_generation;
    QList<Track> tracks = m_state.tracks;
    // The state moves on while the slices are written: this copy may be the last one left at the end,
    // and freeing 100k records here would hold the window.
    struct ReleaseAtEnd {
        QList<Track>& list;
        ~ReleaseAtEnd() { releaseOffEventLoop(std::move(list)); }
    } releaseAtEnd {tracks};
    const QList<Playlist> playlists = m_state.playlists;
    const QString upsert = syncOperationTypeToApi(SyncOperationType::trackUpsert);
    const QString itemAdd = syncOperationTypeToApi(SyncOperationType::playlistItemAdd);
    // Filled as the slices go (built in one piece, 100k insertions held the window ~20 ms).
    QHash<qint64, QString> uidsById;
    QList<PendingOutboxOp> ops;
    QElapsedTimer slice;
    slice.start();
    // Writes what has been gathered once the slice is used up (or at the end) and lets the loop turn;
    // false when the library went away or moved to another storage meanwhile.
    auto flush = [&](bool last) -> QCoro::Task<bool> {
        if (!last && slice.elapsed() < kSnapshotSliceMs && ops.size() < kSnapshotSliceEntries) {
            co_return true;
        }
        QList<OutboxEntry> entries = _outboxEntries(storage, ops);
        ops.clear();
        if (!entries.isEmpty()) {
            // Without a disk flush per slice (one took 40 ms of the loop): entries a power loss takes
            // back are written again by the next sync, as after a kill.
            const LibraryDatabase::RelaxedSync relaxed(*m_db);
            m_db->putOutboxEntries(entries);
        }
        if (last) {
            co_return true;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        slice.restart();
        co_return *alive&& m_db&& generation == m_generation;
    };
    for (const Track& track : std::as_const(tracks)) {
        if (!track.trackUid.isEmpty()) {
            uidsById.insert(track.id, track.trackUid);
        }
        if (!track.trackUid.isEmpty() && track.hasLocalFile) {
            ops.append({upsert, _trackUpsertPayload(track)});
            if (!co_await flush(false)) {
                co_return;
            }
        }
    }
    for (const Playlist& playlist : playlists) {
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
        if (!co_await flush(false)) {
            co_return;
        }
    }
    co_await flush(true);
}

QCoro::Task<QList<OutboxEntry>> LibraryController::pendingOutbox(QString localStorageId, QString vaultId)
{
    if (!m_db) {
        co_return QList<OutboxEntry> {};
    }
    // Gives at most pendingOutboxLimit entries. A longer queue takes several rounds, with the sent
    // ones deleted in between.
    co_return m_db->pendingOutbox(localStorageId, vaultId, pendingOutboxLimit);
}

QCoro::Task<> LibraryController::markOutboxSent(QList<qint64> ids)
{
    // Binds to the storage that is open now. A caller that waited since reading the entries should
    // pass the binding from that time to the other overload.
    LibraryBinding current = binding();
    co_await markOutboxSent(std::move(current), std::move(ids));
}

// The ids are meaningful only in the database they were read from. While that one is open they are
// deleted through m_db, otherwise through a separate connection on a worker thread.
QCoro::Task<> LibraryController::markOutboxSent(LibraryBinding binding, QList<qint64> ids)
{
    if (ids.isEmpty() || binding.storagePath.isEmpty()) {
        co_return;
    }
    const auto alive = m_alive.token();
    if (binding.generation == m_generation && m_db) {
        // A scan may be writing its transaction from a worker. Waiting here suspends the
        // coroutine, where a direct delete would block the event loop until the database is free.
        co_await _waitForWorkerWrites();
        // Checked again, because the storage may have been closed or switched during the wait.
        if (*alive && m_db && binding.generation == m_generation) {
            // Entries that come back after a power loss are sent again; the service takes them again.
            const LibraryDatabase::RelaxedSync relaxed(*m_db);
            m_db->deleteOutboxEntries(ids);
            co_return;
        }
        // The code below still uses m_storageService, a member of this object.
        if (!*alive) {
            co_return;
        }
    }
    // Another storage (or none) was opened since the entries were read: they go from their own database,
    // through a connection of its own (one folder unplugged meanwhile keeps them, to be sent once more).
    const QString directory = m_storageService.dbDirPath(binding.storagePath);
    // Captures copies only, as it runs on another thread and must not touch the controller.
    auto remove = [directory, ids] {
        if (!QFileInfo::exists(joinPath(directory, QString::fromLatin1(LibraryDatabase::fileName)))) {
            return false;
        }
        LibraryDatabase::open(directory)->deleteOutboxEntries(ids);
        return true;
    };
    QCoro::Task<bool> removing = onWorkerThread(std::move(remove));
    co_await std::move(removing);
}

QCoro::Task<> LibraryController::clearOutboxForStorage(QString localStorageId, QString keepVaultId)
{
    if (m_db && !localStorageId.isEmpty()) {
        m_db->deleteOutboxForStorage(localStorageId, keepVaultId);
    }
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
}

QCoro::Task<std::optional<SyncStateEntity>> LibraryController::getSyncState(
    QString deviceUid, QString localStorageId, QString vaultId)
{
    if (!m_db) {
        co_return std::nullopt;
    }
    // The database takes the ids in another order than this method, vault first. All three are
    // strings, so a mix-up would compile. No result means either no open database or no saved
    // state.
    co_return m_db->syncState(vaultId, deviceUid, localStorageId);
}

QCoro::Task<> LibraryController::saveSyncState(
    qint64 cursor, QString deviceUid, QString localStorageId, QString vaultId)
{
    const auto alive = m_alive.token();
    // Taken before the wait: the cursor belongs to the storage open at the call and must not land
    // in the database of another.
    const quint64 generation = m_generation;
    co_await _waitForWorkerWrites();
    if (!*alive || !m_db || generation != m_generation) {
        co_return;
    }
    // An existing record is updated, so its remaining fields survive; a new one is made only at
    // the first save.
    SyncStateEntity state = m_db->syncState(vaultId, deviceUid, localStorageId)
                                .value_or(SyncStateEntity {
                                    0, deviceUid, 0, std::nullopt, std::nullopt, localStorageId, vaultId});
    state.lastCursor = cursor;
    state.lastSyncAt = nowTimestamp();
    // A cursor is saved after progress, so an earlier error no longer applies.
    state.lastError.reset();
    // A cursor a power loss takes back is read from again: the events it passed are applied again.
    const LibraryDatabase::RelaxedSync relaxed(*m_db);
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

// Takes no vault id, so unlike the method above it is not limited to one vault.
QCoro::Task<> LibraryController::clearSyncStateForStorageDevice(QString deviceUid, QString localStorageId)
{
    if (m_db) {
        m_db->deleteSyncStateForStorageDevice(deviceUid, localStorageId);
    }
    co_return;
}

}  // namespace corvan
