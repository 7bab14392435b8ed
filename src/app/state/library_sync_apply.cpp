// Remote changes applied to the open storage's database, and the lookups the sync uses.
#include "state/library_controller.h"

#include "core/log.h"
#include "core/time.h"
#include "services/library_database.h"
#include "services/library_scanner.h"
#include "services/sync_json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QString trimmedText(const Json& payload, const char* key)
{
    return jsonString(payload, key).value_or(QString()).trimmed();
}

std::optional<qint64> truncatedNumber(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return _asInt(value);
    }
    if (value.is_number_float() && std::isfinite(value.get<double>())) {
        return _asInt(value);
    }
    return std::nullopt;
}

QString lastComponentWithoutExtension(const QString& relativePath)
{
    QString slashed = relativePath;
    slashed.replace(u'\\', u'/');
    const QString name = slashed.mid(slashed.lastIndexOf(u'/') + 1);
    const QString extension = LibraryScanner::extensionOf(name);
    return name.left(name.size() - extension.size());
}

void refuse(const QString& what, const QString& path)
{
    logLine(u"Sync refused a path outside the storage folder or inside its meta folder (%1): %2"_s.arg(
        what, path));
}

}  // namespace

std::optional<QString> LibraryController::storageRoot() const
{
    if (!m_state.storage || m_state.storage->path.isEmpty()) {
        return std::nullopt;
    }
    return m_state.storage->path;
}

void LibraryController::_beginSyncWriteBatch()
{
    if (m_db && !m_syncBatch) {
        m_syncRelaxed = std::make_unique<LibraryDatabase::RelaxedSync>(*m_db);
        m_syncBatch = std::make_unique<LibraryDatabase::WriteTransaction>(*m_db);
    }
}

void LibraryController::_endSyncWriteBatch()
{
    if (m_syncBatch) {
        std::unique_ptr<LibraryDatabase::WriteTransaction> batch = std::move(m_syncBatch);
        std::unique_ptr<LibraryDatabase::RelaxedSync> relaxed = std::move(m_syncRelaxed);
        batch->commit();
    }
}

QCoro::Task<> LibraryController::_waitForWorkerWrites()
{
    const auto alive = m_alive.token();
    while (*alive && m_workerWrites > 0) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(4));
    }
}

std::optional<Track> LibraryController::findTrackByUid(const QString& trackUid) const
{
    if (!m_db || trackUid.isEmpty()) {
        return std::nullopt;
    }
    std::optional<Track> track = m_db->trackByUid(trackUid);
    const auto pending = m_pendingContentHashes.constFind(trackUid);
    if (track && pending != m_pendingContentHashes.cend()) {
        track->contentSha256 = *pending;
    }
    return track;
}

std::optional<Track> LibraryController::findTrackByContentHash(const QString& contentId, bool localOnly) const
{
    const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
    if (!m_db || !id) {
        return std::nullopt;
    }
    // Content ids stored by the sync and not written yet count as stored (see setTrackContentHash): a
    // content the service asks for in the answer to the request that named it is found.
    QList<Track> tracks;
    for (const Track& track : m_db->tracksByContentSha256(*id)) {
        const auto pending = m_pendingContentHashes.constFind(track.trackUid);
        if (pending == m_pendingContentHashes.cend() || *pending == *id) {
            tracks.append(track);
        }
    }
    for (auto it = m_pendingContentHashes.cbegin(); it != m_pendingContentHashes.cend(); ++it) {
        if (it.value() != *id) {
            continue;
        }
        std::optional<Track> track = m_db->trackByUid(it.key());
        if (track && track->contentSha256 != *id) {
            track->contentSha256 = *id;
            tracks.append(*track);
        }
    }
    if (tracks.isEmpty()) {
        return std::nullopt;
    }
    for (const Track& track : tracks) {
        if (localOnly ? track.hasLocalFile : !track.hasLocalFile) {
            return track;
        }
    }
    return localOnly ? std::nullopt : std::optional(tracks.first());
}

namespace {

// A track renamed on another device: its file here moves along to the new path, so the re-check does not find
// it at the old path as a new track (a duplicate on every device). Only a file the record names, inside the
// storage, onto a free place inside the storage.
bool moveLocalFileAlong(const Track& existing, const QString& target, const QString& root)
{
    if (!existing.hasLocalFile) {
        return false;
    }
    const std::optional<QString> source = LibraryController::_confinedStoragePath(existing.path, root);
    if (!source || !QFileInfo(*source).isFile() || QFileInfo::exists(target)) {
        return false;
    }
    if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::rename(*source, target)) {
        logLine(u"Sync: could not move %1 along to %2"_s.arg(existing.path, QFileInfo(target).fileName()));
        return false;
    }
    return true;
}

}  // namespace

QCoro::Task<> LibraryController::applyTrackUpsertFromSync(Json payload)
{
    if (!m_db) {
        co_return;
    }
    const QString uid = trimmedText(payload, "track_uid");
    if (uid.isEmpty()) {
        co_return;
    }
    const QString received = trimmedText(payload, "relative_path");
    if (received.isEmpty()) {
        co_return;
    }
    const std::optional<QString> root = storageRoot();
    const QString rel = _normalizeSyncedRelativePath(received, root);
    if (rel.isEmpty()) {
        co_return;
    }
    // The record's path is where a download will write and a deletion will delete: it must stay inside.
    std::optional<QString> file;
    if (root && !StorageService::isContentUri(*root)) {
        file = _confinedStoragePath(rel, *root);
        if (!file) {
            refuse(u"track "_s + uid, received);
            co_return;
        }
    }
    std::optional<Track> existing = findTrackByUid(uid);
    const Timestamp added = parseIsoTimestamp(trimmedText(payload, "added_at")).value_or(nowTimestamp());
    const QString title = trimmedText(payload, "title");
    const QString artist = trimmedText(payload, "artist");
    const qint64 size = truncatedNumber(jsonMember(payload, "size_bytes")).value_or(0);
    const std::optional<qint64> duration = truncatedNumber(jsonMember(payload, "duration_ms"));
    const std::optional<QString> format = jsonString(payload, "format");
    const std::optional<QString> contentId = _normalizeSha256(jsonMember(payload, "content_sha256"));
    const QString state = jsonString(payload, "storage_state").value_or(QString()).toLower();

    // This device's own upsert coming back ends its flight; a remote one that comes first is older.
    const std::optional<QString> inFlight
        = m_upsertsInFlight.contains(uid) ? std::optional(m_upsertsInFlight.value(uid)) : std::nullopt;
    if (inFlight && contentId && *inFlight == *contentId) {
        m_upsertsInFlight.remove(uid);
    } else if (inFlight && contentId && existing && root && file) {
        _keepRemoteVersionAsCopy(payload, rel, *root);
        co_return;
    }

    // The file this record can be said to have, when that is known without reading it.
    std::optional<Track> fileHolder;
    if (contentId && file) {
        bool dropUpsert = false;
        fileHolder = _mergeSameFileRecords(uid, rel, *contentId, existing, dropUpsert);
        if (dropUpsert) {
            co_return;
        }
    }

    bool fileThere = file && QFileInfo(*file).isFile();
    bool movedAlong = false;
    if (existing && file && !fileThere && existing->path != rel) {
        movedAlong = moveLocalFileAlong(*existing, *file, *root);
        fileThere = movedAlong;
    }
    // Whether the file at the path holds this event's content. Without a content id the file there is the
    // track's, as it always was. With one, only a file known to hold it counts: the record's own file,
    // unchanged since it was recorded with that content. Any other file there is not taken for it unseen.
    bool holds = fileThere;
    // The record that described the file with this content, when there is one.
    std::optional<Track> describedBy;
    if (contentId && fileThere) {
        // The record's own file, recorded with this very content: the remote change left the content alone
        // (a change of it made here since is the scan's to send).
        const Track* known
            = fileHolder ? &*fileHolder : (existing && existing->hasLocalFile ? &*existing : nullptr);
        holds = known && known->contentSha256 == contentId;
        if (holds) {
            describedBy = *known;
        }
        const bool ownFile = existing && existing->hasLocalFile
            && (movedAlong || _normalizeTrackPath(existing->path, *root) == rel);
        if (!holds && ownFile) {
            // The track's content changed elsewhere. The file here makes way for the new version: set
            // aside when it is the version last synced, kept beside it as a track of its own when it
            // changed here too. Either way the new version is downloaded into its place.
            const bool moved = _hasUnsentLocalChange(*existing, *file)
                ? _keepLocalVersionAsCopy(*existing, *file, *root)
                : _setAsideSuperseded(*existing, *file, *root);
            if (!moved) {
                logLine(u"Sync: kept %1 as it is; its newer version from another device waits."_s.arg(rel));
                co_return;
            }
            fileThere = false;
        }
    }
    bool ready = existing ? existing->storageReady : false;
    if (state == u"ready"_s) {
        ready = true;
    } else if (state == u"missing"_s) {
        ready = false;
    }

    Track track = existing.value_or(Track {});
    if (!existing) {
        track.trackUid = uid;
        track.addedAt = added;
    }
    track.path = rel;
    track.title = title.isEmpty() ? lastComponentWithoutExtension(rel) : title;
    track.artist = artist.isEmpty() ? std::nullopt : std::optional<QString>(artist);
    // The modification time is a fact of the local file: the re-check recognises a renamed file by size
    // and modification time, and keeps the content id only while both are unchanged. Stamping the time of
    // applying onto a file that is here would turn the next rename into a new track and clear the id.
    // With a content id, the size and time are those the content was recorded with, not the file's now: a
    // change made here since, not yet scanned, must still look like one to the scan.
    const QDateTime fileModified = holds ? QFileInfo(*file).lastModified() : QDateTime();
    track.modifiedAt = fileModified.isValid() ? fromMillis(fileModified.toMSecsSinceEpoch()) : nowTimestamp();
    track.size = size;
    if (describedBy) {
        track.modifiedAt = describedBy->modifiedAt;
        track.size = describedBy->size;
    }
    track.durationMs = duration;
    track.format = format ? std::optional<QString>(format->toLower()) : std::nullopt;
    track.contentSha256 = contentId ? contentId : (existing ? existing->contentSha256 : std::nullopt);
    track.hasLocalFile = holds;
    track.storageReady = holds ? true : ready;
    QList<Track> records {track};
    m_db->putTracks(records);
    m_pendingContentHashes.remove(uid);
    if (existing && m_scanning) {
        m_tracksChangedDuringScan.insert(existing->id);
    }
    if (!existing) {
        _attachWaitingPlaylistEntries(uid, records.first().id);
    }
    co_return;
}

void LibraryController::_attachWaitingPlaylistEntries(const QString& trackUid, qint64 trackId)
{
    // Items that arrived before their track hold its uid and track id -1 until now.
    QList<Playlist> changed;
    for (Playlist playlist : m_db->allPlaylists()) {
        bool attached = false;
        for (PlaylistEntry& entry : playlist.entries) {
            if (entry.trackUid == trackUid && entry.trackId != trackId) {
                entry.trackId = trackId;
                attached = true;
            }
        }
        if (attached) {
            changed.append(playlist);
        }
    }
    if (!changed.isEmpty()) {
        m_db->putPlaylists(changed);
    }
}

QCoro::Task<> LibraryController::applyTrackDeleteFromSync(QString trackUid)
{
    if (!m_db || trackUid.isEmpty()) {
        co_return;
    }
    const std::optional<Track> track = m_db->trackByUid(trackUid);
    if (!track) {
        co_return;
    }
    if (m_upsertsInFlight.contains(trackUid) || m_db->hasPendingTrackUpsert(trackUid)) {
        // This device changed the track without knowing of the deletion, and that change reaches the
        // service after it (sent in this pass, or waiting in the outbox): the track lives on there, so it
        // stays here, file and all.
        logLine(u"Sync: deleted track %1 stays: it changed here, and that change follows the deletion."_s.arg(
            trackUid));
        co_return;
    }
    const std::optional<QString> root = storageRoot();
    if (root && !StorageService::isContentUri(*root) && !StorageService::isContentUri(track->path)) {
        const QString relative = _normalizeTrackPath(track->path, *root);
        const std::optional<QString> file = _confinedStoragePath(relative, *root);
        // A file another record points at is that track's file too (the same file known under two uids
        // on some device): it stays.
        bool shared = false;
        for (const Track& other : m_db->tracksByPath(track->path)) {
            shared = shared || other.trackUid != trackUid;
        }
        if (!file) {
            refuse(u"delete of track "_s + trackUid, track->path);
        } else if (shared) {
            logLine(
                u"Sync: the file of deleted track %1 stays: another track is the same file."_s.arg(trackUid));
        } else if (track->hasLocalFile && QFileInfo(*file).isFile()) {
            if (!_fileMatchesRecord(*track, *file)) {
                // Deleted elsewhere without knowing this version: the record goes, the bytes stay and
                // become a track of their own at the next scan (a new uid, sent to the other devices).
                logLine(
                    u"Sync: the file of deleted track %1 stays: it changed here since the last sync (%2)."_s
                        .arg(trackUid, relative));
            } else {
                QFile::remove(*file);  // a file that cannot be deleted does not keep its record alive
            }
        }
    }
    m_upsertsInFlight.remove(trackUid);
    const QList<qint64> ids {track->id};
    m_db->deleteTracks(ids);
    if (m_scanning) {
        m_tracksDeletedDuringScan.insert(track->id);
    }
    const std::optional<QStringList> uids = QStringList {trackUid};
    co_await _removeTracksFromPlaylists(ids, uids);
}

QCoro::Task<> LibraryController::applyPlaylistUpsertFromSync(QString name, QString playlistUid)
{
    if (!m_db || playlistUid.isEmpty()) {
        co_return;
    }
    const Timestamp now = nowTimestamp();
    Playlist playlist = m_db->playlistByUid(playlistUid).value_or(Playlist {});
    if (playlist.id == 0) {
        playlist.playlistUid = playlistUid;
        playlist.createdAt = now;
    }
    playlist.name = name;
    playlist.updatedAt = now;
    QList<Playlist> records {playlist};
    m_db->putPlaylists(records);
    co_return;
}

QCoro::Task<> LibraryController::applyPlaylistDeleteFromSync(QString playlistUid)
{
    if (!m_db || playlistUid.isEmpty()) {
        co_return;
    }
    if (const std::optional<Playlist> playlist = m_db->playlistByUid(playlistUid)) {
        m_db->deletePlaylists({playlist->id});
    }
    co_return;
}

QCoro::Task<> LibraryController::applyPlaylistItemAddFromSync(
    Timestamp addedAt, QString playlistUid, QString trackUid)
{
    if (!m_db || playlistUid.isEmpty() || trackUid.isEmpty()) {
        co_return;
    }
    const Timestamp now = nowTimestamp();
    Playlist playlist = m_db->playlistByUid(playlistUid).value_or(Playlist {});
    if (playlist.id == 0) {
        playlist.playlistUid = playlistUid;
        playlist.name = u"Playlist"_s;
        playlist.createdAt = now;
        playlist.updatedAt = now;
    }
    for (const PlaylistEntry& entry : std::as_const(playlist.entries)) {
        if (entry.trackUid == trackUid) {
            co_return;
        }
    }
    const std::optional<Track> track = m_db->trackByUid(trackUid);
    playlist.entries.append(PlaylistEntry {addedAt, track ? track->id : -1, trackUid});
    playlist.updatedAt = now;
    QList<Playlist> records {playlist};
    m_db->putPlaylists(records);
    co_return;
}

QCoro::Task<> LibraryController::applyPlaylistItemRemoveFromSync(QString playlistUid, QString trackUid)
{
    if (!m_db || playlistUid.isEmpty() || trackUid.isEmpty()) {
        co_return;
    }
    std::optional<Playlist> playlist = m_db->playlistByUid(playlistUid);
    if (!playlist) {
        co_return;
    }
    const qsizetype removed
        = playlist->entries.removeIf([&](const PlaylistEntry& entry) { return entry.trackUid == trackUid; });
    if (removed > 0) {
        playlist->updatedAt = nowTimestamp();
        QList<Playlist> records {*playlist};
        m_db->putPlaylists(records);
    }
    co_return;
}

QCoro::Task<> LibraryController::markTrackStorageReady(QString trackUid)
{
    if (!m_db || trackUid.isEmpty()) {
        co_return;
    }
    std::optional<Track> track = m_db->trackByUid(trackUid);
    if (track && !track->storageReady) {
        track->storageReady = true;
        QList<Track> records {*track};
        m_db->putTracks(records);
    }
    co_return;
}

QCoro::Task<> LibraryController::setTrackContentHash(QString contentId, QString trackUid)
{
    const std::optional<QString> id = _normalizeSha256(std::optional(contentId));
    if (!m_db || trackUid.isEmpty() || !id) {
        co_return;
    }
    const std::optional<Track> track = findTrackByUid(trackUid);
    if (!track || track->contentSha256.value_or(QString()) == *id) {
        co_return;
    }
    // Written and published together for all ids stored within a short while: a first sync stores
    // thousands, each write of its own would wait for the disk, and each replacement of the published
    // list copies it whole. An id lost to a crash meanwhile is computed again by the next sync.
    m_pendingContentHashes.insert(trackUid, *id);
    if (!m_contentHashFlushScheduled) {
        m_contentHashFlushScheduled = true;
        QTimer::singleShot(contentHashFlushDelayMs, this, [this] { _flushContentHashes(); });
    }
    co_return;
}

void LibraryController::_flushContentHashes()
{
    m_contentHashFlushScheduled = false;
    if (m_pendingContentHashes.isEmpty()) {
        return;
    }
    const QHash<QString, QString> pending = std::exchange(m_pendingContentHashes, {});
    if (!m_db) {
        return;
    }
    QHash<QString, QString> stored;
    try {
        // Content ids are computed again from the files when a power loss takes them back. One statement
        // per id and no record read: hundreds of them cost a few milliseconds of the event loop.
        const LibraryDatabase::RelaxedSync relaxed(*m_db);
        stored = m_db->setContentIds(pending);
    } catch (const std::exception& error) {
        logLine(u"Sync: storing content ids failed: "_s + QString::fromUtf8(error.what()));
        return;
    }
    _publishContentIds(stored);
}

}  // namespace corvan
