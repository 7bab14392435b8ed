// Playlist and track editing.
#include "state/library_controller.h"

#include "core/async.h"
#include "services/library_database.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Built once per edit so that each new entry finds its uid by hash instead of searching the track
// list.
QHash<qint64, QString> trackUidsById(const QList<Track>& tracks)
{
    QHash<qint64, QString> uids;
    uids.reserve(tracks.size());
    for (const Track& track : tracks) {
        uids.insert(track.id, track.trackUid);
    }
    return uids;
}

// The tracks of the library with these ids: looked up in the database one by one for a few (a row's
// delete button), else found by one pass over the library's records.
QList<Track> tracksWithIds(LibraryDatabase& db, const QList<Track>& libraryTracks, const QSet<qint64>& ids)
{
    constexpr qsizetype kLookedUpOneByOne = 64;
    // Up to 64 ids go to the database; from 65 on, the records come from the list passed in, so
    // the result then reflects that list and not the stored rows.
    if (ids.size() <= kLookedUpOneByOne) {
        return db.tracks(QList<qint64>(ids.cbegin(), ids.cend()));
    }
    QList<Track> found;
    for (const Track& track : libraryTracks) {
        if (ids.contains(track.id)) {
            found.append(track);
        }
    }
    return found;
}

// An unknown track and a track with an empty uid both give an empty string here, which is stored
// as no uid at all.
PlaylistEntry entryFor(qint64 trackId, Timestamp now, const QHash<qint64, QString>& uids)
{
    const QString uid = uids.value(trackId);
    return {now, trackId, uid.isEmpty() ? std::nullopt : std::optional(uid)};
}

}  // namespace

QCoro::Task<> LibraryController::createPlaylist(QString name, QList<qint64> trackIds)
{
    if (!m_db || !m_state.storage) {
        co_return;
    }
    // Copied because the state may change while the calls below are awaited; both operations then
    // still go to the storage the edit began with.
    const StorageInfo storage = *m_state.storage;
    const Timestamp now = nowTimestamp();
    const QHash<qint64, QString> uids = trackUidsById(m_state.tracks);

    Playlist playlist;
    playlist.playlistUid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    playlist.name = name;
    playlist.createdAt = now;
    playlist.updatedAt = now;
    // All entries share one time, and _orderedTracksForScope sorts stably by time, so the playlist
    // plays in the order the ids were given.
    for (const qint64 id : std::as_const(trackIds)) {
        playlist.entries.append(entryFor(id, now, uids));
    }
    QList<Playlist> batch {playlist};
    m_db->putPlaylists(batch);

    co_await _enqueuePlaylistUpsert(storage, batch.constFirst());
    co_await _enqueuePlaylistItemsAdd(storage, playlist.playlistUid, playlist.entries);
    // The state has no record of the new playlist to replace, so the playlists are read again in
    // full.
    _reloadPlaylistsIntoState();
}

QCoro::Task<> LibraryController::renamePlaylist(qint64 playlistId, QString name)
{
    if (!m_db || !m_state.storage) {
        co_return;
    }
    const StorageInfo storage = *m_state.storage;
    // This is a copy, from the state or the database, so changing it does not touch the published
    // state before the write.
    std::optional<Playlist> playlist = _playlistForEdit(playlistId);
    if (!playlist) {
        co_return;
    }
    playlist->name = name;
    playlist->updatedAt = nowTimestamp();
    QList<Playlist> batch {*playlist};
    m_db->putPlaylists(batch);
    co_await _enqueuePlaylistUpsert(storage, *playlist);
    // Published only after the operation is queued. Until then the database's change count is
    // ahead of m_playlistsCurrentAt, so another edit made meanwhile reads the stored record and
    // not the state's older one.
    _publishWrittenPlaylist(batch.constFirst());
}

QCoro::Task<> LibraryController::deletePlaylists(QList<qint64> playlistIds)
{
    if (!m_db || playlistIds.isEmpty()) {
        co_return;
    }
    // Read before the deletion, since the uids needed for the sync operations go with the records.
    const QList<Playlist> existing = m_db->playlists(playlistIds);
    m_db->deletePlaylists(playlistIds);

    // Delete operations are queued only for a storage linked to a vault, one per distinct uid;
    // playlists without a uid are left out.
    if (m_state.storage && m_state.storage->linkedVaultId && !existing.isEmpty()) {
        QList<PendingOutboxOp> operations;
        QSet<QString> seen;
        for (const Playlist& playlist : existing) {
            if (!playlist.playlistUid.isEmpty() && !seen.contains(playlist.playlistUid)) {
                seen.insert(playlist.playlistUid);
                Json payload = Json::object();
                payload["playlist_uid"] = toStd(playlist.playlistUid);
                operations.append({syncOperationTypeToApi(SyncOperationType::playlistDelete), payload});
            }
        }
        co_await _enqueueOutboxOps(*m_state.storage, operations);
    }

    // Taken after the await, so changes made to the state meanwhile are kept. Sanitising against
    // the new list moves a scope that named a deleted playlist back to all tracks.
    LibraryState next = m_state;
    next.playlists = _normalizePlaylists(_loadPlaylists());
    next.context = _sanitizeContext(m_state.context, m_state.tracks, next.playlists);
    setState(next);
    _saveContext(m_state.context);
}

QCoro::Task<> LibraryController::addTracksToPlaylist(qint64 playlistId, QList<qint64> trackIds)
{
    if (!m_db || !m_state.storage) {
        co_return;
    }
    const StorageInfo storage = *m_state.storage;
    std::optional<Playlist> playlist = _playlistForEdit(playlistId);
    if (!playlist) {
        co_return;
    }
    const Timestamp now = nowTimestamp();
    const QHash<qint64, QString> uids = trackUidsById(m_state.tracks);
    // Tracks the playlist already holds are skipped: adding 2 and 3 to a playlist with 1 and 2
    // appends just 3.
    QSet<qint64> held;
    for (const PlaylistEntry& entry : std::as_const(playlist->entries)) {
        held.insert(entry.trackId);
    }
    QList<PlaylistEntry> added;
    for (const qint64 id : std::as_const(trackIds)) {
        if (!held.contains(id)) {
            added.append(entryFor(id, now, uids));
        }
    }
    // With nothing new, the playlist keeps its time of change, and nothing is written or queued.
    if (added.isEmpty()) {
        co_return;
    }
    playlist->entries.append(added);
    playlist->updatedAt = now;
    QList<Playlist> batch {*playlist};
    m_db->putPlaylists(batch);
    // Only the added entries are sent, not the whole playlist.
    co_await _enqueuePlaylistItemsAdd(storage, playlist->playlistUid, added);
    _publishWrittenPlaylist(batch.constFirst());
}

QCoro::Task<> LibraryController::removeTracksFromPlaylist(qint64 playlistId, QList<qint64> trackIds)
{
    if (!m_db || !m_state.storage) {
        co_return;
    }
    const StorageInfo storage = *m_state.storage;
    std::optional<Playlist> playlist = _playlistForEdit(playlistId);
    if (!playlist) {
        co_return;
    }
    const QSet<qint64> ids(trackIds.cbegin(), trackIds.cend());
    // Entries are matched by uid as well as by id, so an entry that refers to the same track under
    // a different id is removed too.
    QSet<QString> uids;
    for (const Track& track : tracksWithIds(*m_db, m_state.tracks, ids)) {
        if (!track.trackUid.isEmpty()) {
            uids.insert(track.trackUid);
        }
    }
    QStringList removedUids;
    QList<PlaylistEntry> kept;
    for (const PlaylistEntry& entry : std::as_const(playlist->entries)) {
        const bool uidMatches
            = entry.trackUid && !entry.trackUid->isEmpty() && uids.contains(*entry.trackUid);
        if (ids.contains(entry.trackId) || uidMatches) {
            // An entry without a uid is removed here as well, but it adds nothing to the operation
            // queued below, which names tracks by uid.
            if (entry.trackUid && !entry.trackUid->isEmpty()) {
                removedUids.append(*entry.trackUid);
            }
        } else {
            kept.append(entry);
        }
    }
    playlist->entries = kept;
    playlist->updatedAt = nowTimestamp();
    QList<Playlist> batch {*playlist};
    m_db->putPlaylists(batch);
    co_await _enqueuePlaylistItemsRemove(storage, playlist->playlistUid, removedUids);
    _publishWrittenPlaylist(batch.constFirst());
}

QCoro::Task<> LibraryController::deleteTracks(QList<qint64> trackIds)
{
    if (!m_db || !m_state.storage) {
        co_return;
    }
    const StorageInfo storage = *m_state.storage;
    const QSet<qint64> ids(trackIds.cbegin(), trackIds.cend());
    // Collected while the state still lists the tracks: their uids and paths are needed below,
    // after which the records are deleted.
    QList<Track> selected;
    for (const Track& track : std::as_const(m_state.tracks)) {
        if (ids.contains(track.id)) {
            selected.append(track);
        }
    }
    QList<PendingOutboxOp> operations;
    for (const Track& track : std::as_const(selected)) {
        if (!track.trackUid.isEmpty()) {
            Json payload = Json::object();
            payload["track_uid"] = toStd(track.trackUid);
            operations.append({syncOperationTypeToApi(SyncOperationType::trackDelete), payload});
        }
    }
    for (const Track& track : std::as_const(selected)) {
        const QString file = _resolveTrackPath(track.path, storage.path);
        // Only regular files are removed from disk; content URIs, empty paths and directories are
        // left alone, though their records still go.
        if (!file.isEmpty() && !StorageService::isContentUri(file) && QFileInfo(file).isFile()) {
            QFile::remove(file);  // a file that cannot be deleted does not keep its record alive
        }
    }
    m_db->deleteTracks(trackIds);
    // Noted only while a scan is running, since that scan may have begun with these tracks still
    // present.
    if (m_scanning) {
        m_tracksDeletedDuringScan.unite(ids);
    }
    const std::optional<QStringList> noUids;
    // Entries go before the reload below, so the state it publishes has neither the tracks nor the
    // entries that pointed to them. No uids are passed, so entries are matched by id alone.
    co_await _removeTracksFromPlaylists(trackIds, noUids);
    co_await _enqueueOutboxOps(storage, operations);
    // The reload also drops the deleted ids from the playback queue and saves the context.
    co_await refreshStateFromDb();
    // Started detached, so the deletion does not wait for the scan to finish.
    runDetached(scanIfNeeded(true), u"Scan failed: "_s);
}

// Works on the stored playlists and publishes nothing, so the caller has to reload the state
// afterwards. It queues no sync operation and leaves each playlist's time of change alone.
QCoro::Task<> LibraryController::_removeTracksFromPlaylists(
    QList<qint64> trackIds, std::optional<QStringList> trackUids)
{
    if (!m_db) {
        co_return;
    }
    const QSet<qint64> ids(trackIds.cbegin(), trackIds.cend());
    QSet<QString> uids;
    if (trackUids) {
        for (const QString& uid : std::as_const(*trackUids)) {
            if (!uid.isEmpty()) {
                uids.insert(uid);
            }
        }
    }
    QList<Playlist> changed;
    for (Playlist playlist : _normalizePlaylists(_loadPlaylists())) {
        const qsizetype before = playlist.entries.size();
        playlist.entries.removeIf([&](const PlaylistEntry& entry) {
            return ids.contains(entry.trackId)
                || (entry.trackUid && !entry.trackUid->isEmpty() && uids.contains(*entry.trackUid));
        });
        // A changed entry count is enough to detect a removal, so untouched playlists are not
        // written again.
        if (playlist.entries.size() != before) {
            changed.append(playlist);
        }
    }
    m_db->putPlaylists(changed);
}

QList<Track> LibraryController::orderedTracksForScope(const PlaybackScope& scope) const
{
    return _orderedTracksForScope(scope, m_state.tracks, m_state.playlists);
}

// Any scope other than a playlist, and a playlist scope whose id is missing or not found, returns
// the tracks in the order given. An existing but empty playlist returns an empty list.
QList<Track> LibraryController::_orderedTracksForScope(
    const PlaybackScope& scope, const QList<Track>& tracks, const QList<Playlist>& playlists)
{
    if (scope.type == ScopeType::playlist && scope.playlistId) {
        const auto playlist = std::find_if(playlists.cbegin(), playlists.cend(),
            [&](const Playlist& p) { return p.id == *scope.playlistId; });
        if (playlist != playlists.cend()) {
            // A copy is sorted, so the stored order stays as it is. Entries A and B added at 10:00
            // and C at 11:00 come out as C, A, B.
            QList<PlaylistEntry> entries = playlist->entries;
            // Newest first; entries added together keep their stored order.
            std::stable_sort(entries.begin(), entries.end(),
                [](const PlaylistEntry& a, const PlaylistEntry& b) { return a.addedAt > b.addedAt; });
            // The maps hold positions in the track list, so each entry is found without a search
            // and no track is copied until it is used.
            QHash<qint64, qsizetype> byId;
            QHash<QString, qsizetype> byUid;
            for (qsizetype i = 0; i < tracks.size(); ++i) {
                byId.insert(tracks.at(i).id, i);
                if (!tracks.at(i).trackUid.isEmpty()) {
                    byUid.insert(tracks.at(i).trackUid, i);
                }
            }
            QList<Track> ordered;
            for (const PlaylistEntry& entry : std::as_const(entries)) {
                // The id is tried first and the uid only when the id is unknown: an entry for id 7
                // still finds its track stored as id 12 if the uids match. An entry that matches
                // neither way is skipped.
                qsizetype index = byId.value(entry.trackId, -1);
                if (index < 0 && entry.trackUid && !entry.trackUid->isEmpty()) {
                    index = byUid.value(*entry.trackUid, -1);
                }
                if (index >= 0) {
                    ordered.append(tracks.at(index));
                }
            }
            return ordered;
        }
    }
    return tracks;
}

}  // namespace corvan
