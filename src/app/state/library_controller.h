#pragma once

#include "core/async.h"
#include "core/json.h"
#include "models/outbox_entry.h"
#include "models/playback_context.h"
#include "models/playlist.h"
#include "models/storage_info.h"
#include "models/sync_state_entity.h"
#include "models/track.h"
#include "platform/tag_reader.h"
#include "services/library_context_store.h"
#include "services/library_database.h"
#include "services/storage_service.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class LibraryDatabase;

// The local library as the screens, the search and playback see it.
struct LibraryState {
    std::optional<StorageInfo> storage;  // the storage whose database is open
    QList<Track> tracks;  // newest addedAt first
    QList<Playlist> playlists;  // newest createdAt first
    bool isScanning = false;
    LibraryContext context;

    friend bool operator==(const LibraryState&, const LibraryState&) = default;
};

// Which opening of which storage's database a long operation (a sync run) began on. A write of that
// operation is made only while the same opening is in place: ids of records and outbox entries are small
// integers in every storage's database, so a write that lands in another one corrupts it.
struct LibraryBinding {
    QString storageId;
    QString storagePath;
    quint64 generation = 0;  // changes with every storage change, opening and closing

    friend bool operator==(const LibraryBinding&, const LibraryBinding&) = default;
};

// The state holder of the local library. It follows the selected storage: opens that storage's database,
// loads and repairs its records, restores the playback context, and keeps the database in step with the
// folder (a re-check every 2 s, a scan when the folder's fingerprint changed). Editing operations and the
// members used by sync live here too, so that every access to the open database goes through one owner.
class LibraryController final : public QObject {
    Q_OBJECT

public:
    static constexpr int recheckIntervalMs = 2000;
    static constexpr int pendingOutboxLimit = 500;
    static constexpr int contentHashFlushDelayMs = 100;

    LibraryController(const TagReader& tagReader, StorageService storageService = {},
        LibraryContextStore contextStore = {}, QObject* parent = nullptr);
    ~LibraryController() override;

    const LibraryState& state() const { return m_state; }
    bool isDatabaseOpen() const { return m_db != nullptr; }
    // The opening in place now (empty ids while no storage is open).
    LibraryBinding binding() const;
    // The database `binding` was taken on is still the open one and no storage change is under way.
    bool isBound(const LibraryBinding& binding) const;
    // A storage is open and no storage change is under way: a binding taken now holds.
    bool isSettled() const { return m_db != nullptr && !m_changing && m_state.storage.has_value(); }

    // Storage changes apply strictly one after another; each completes when its own change is done.
    QCoro::Task<> onStorageChanged(std::optional<StorageInfo> storage);
    // Scans the storage when its listing changed (or always with `force`). Scans never overlap: a call
    // while one runs returns at once.
    QCoro::Task<> scanIfNeeded(bool force = false);
    QCoro::Task<> refreshStateFromDb();
    QCoro::Task<> refreshStateFromDbOnWorker();
    // Publishes the track records gathered since the last publication (see _publishTrackChanges) now; the
    // new list is built on a worker. Completes when they are in the state (or were dropped with the
    // library they belong to). One publication at a time: a call meanwhile waits for it, and it goes on
    // until nothing gathered is left.
    QCoro::Task<> publishGathered();
    static constexpr int publishGatherMs = 250;
    // Publishes the context; its file is written in the background (see _saveContext).
    QCoro::Task<> updateContext(LibraryContext context);
    // Completes once every context file write asked for so far has been done.
    QCoro::Task<> whenContextSaved();
    // Stops the controller: no more notifications, re-checks, opens or scans. The database is closed in
    // the background once a running scan has finished (at most 5 s later).
    void dispose();
    // Lets go of the open storage when it is among `paths` (it is about to be forgotten and its meta folder
    // deleted): a running scan stops at its next step, the re-check stops, the database is closed and the
    // state emptied. Completes when nothing of this controller writes into that meta folder any more.
    QCoro::Task<> releaseStorages(QStringList paths);

    // Editing.
    QCoro::Task<> createPlaylist(QString name, QList<qint64> trackIds);
    QCoro::Task<> renamePlaylist(qint64 playlistId, QString name);
    QCoro::Task<> deletePlaylists(QList<qint64> playlistIds);
    QCoro::Task<> addTracksToPlaylist(qint64 playlistId, QList<qint64> trackIds);
    QCoro::Task<> removeTracksFromPlaylist(qint64 playlistId, QList<qint64> trackIds);
    QCoro::Task<> deleteTracks(QList<qint64> trackIds);
    QList<Track> orderedTracksForScope(const PlaybackScope& scope) const;
    // The same for given records (pure, so that it can run on a worker thread over copies).
    static QList<Track> _orderedTracksForScope(
        const PlaybackScope& scope, const QList<Track>& tracks, const QList<Playlist>& playlists);
    QCoro::Task<> _removeTracksFromPlaylists(QList<qint64> trackIds, std::optional<QStringList> trackUids);

    // Outbox and sync state of the open database.
    static Json _trackUpsertPayload(const Track& track);
    QCoro::Task<> _enqueueOutboxOps(StorageInfo storage, QList<PendingOutboxOp> ops);
    // The outbox entries of these operations (none unless the storage is linked).
    static QList<OutboxEntry> _outboxEntries(const StorageInfo& storage, const QList<PendingOutboxOp>& ops);
    QCoro::Task<> _enqueuePlaylistUpsert(StorageInfo storage, Playlist playlist);
    QCoro::Task<> _enqueuePlaylistItemsAdd(
        StorageInfo storage, QString playlistUid, QList<PlaylistEntry> entries);
    QCoro::Task<> _enqueuePlaylistItemsRemove(
        StorageInfo storage, QString playlistUid, QStringList trackUids);
    QCoro::Task<> enqueueInitialMergeSnapshot(StorageInfo storage);
    QCoro::Task<QList<OutboxEntry>> pendingOutbox(QString localStorageId, QString vaultId);
    QCoro::Task<> markOutboxSent(QList<qint64> ids);
    // The same for entries read from the database of `binding`: accepted by the service, so they go from
    // that database even when another storage has been opened meanwhile (else they would be sent twice).
    QCoro::Task<> markOutboxSent(LibraryBinding binding, QList<qint64> ids);
    // Drops the storage's pending operations, except those addressed to `keepVaultId` (when not empty).
    QCoro::Task<> clearOutboxForStorage(QString localStorageId, QString keepVaultId);
    QCoro::Task<std::optional<SyncStateEntity>> getSyncState(
        QString deviceUid, QString localStorageId, QString vaultId);
    QCoro::Task<> saveSyncState(qint64 cursor, QString deviceUid, QString localStorageId, QString vaultId);
    QCoro::Task<> clearSyncStateForVaultDevice(QString deviceUid, QString localStorageId, QString vaultId);
    QCoro::Task<> clearSyncStateForStorageDevice(QString deviceUid, QString localStorageId);

    // Sync: remote events applied to the open database (each does nothing while none is open; writes run
    // in one write transaction each). Paths that would leave the storage folder are refused.
    QCoro::Task<> applyTrackUpsertFromSync(Json payload);
    QCoro::Task<> applyTrackDeleteFromSync(QString trackUid);
    QCoro::Task<> applyPlaylistUpsertFromSync(QString name, QString playlistUid);
    QCoro::Task<> applyPlaylistDeleteFromSync(QString playlistUid);
    QCoro::Task<> applyPlaylistItemAddFromSync(Timestamp addedAt, QString playlistUid, QString trackUid);
    QCoro::Task<> applyPlaylistItemRemoveFromSync(QString playlistUid, QString trackUid);
    QCoro::Task<> markTrackStorageReady(QString trackUid);
    // Stores the content id computed for the track's file, in the database and in the published tracks.
    QCoro::Task<> setTrackContentHash(QString contentId, QString trackUid);
    // The sync sent these track upserts (track uid, content id) and the service took them: until each
    // comes back as an event, a remote change of that track that arrives first is older than this one.
    void _noteTrackUpsertsSent(const QList<std::pair<QString, QString>>& uidsAndContent);
    // Content a track waits for that this library set aside when a newer version replaced it (see
    // _setAsideSuperseded) goes back into place without a download. The content ids put back.
    QCoro::Task<QStringList> restoreSetAsideContent();
    // Lookups on the open database (nothing while none is open).
    std::optional<Track> findTrackByUid(const QString& trackUid) const;
    // Among the tracks with that content id: with `localOnly` the first that has a local file; otherwise
    // the first without one, or the first when all have one.
    std::optional<Track> findTrackByContentHash(const QString& contentId, bool localOnly = false) const;
    // The path of the storage whose database is open.
    std::optional<QString> storageRoot() const;
    // Writes made between begin and end share one transaction (one disk sync instead of one per record).
    // Only for work that does not suspend in between; end commits, and runs also when the work failed.
    void _beginSyncWriteBatch();
    // With the re-check: moves the database's log into it on a worker once the log has grown past
    // `checkpointLogBytes` (about the thousand pages after which the event loop's connection did it).
    QCoro::Task<> _checkpointOnWorker();
    static constexpr qint64 checkpointLogBytes = 4 * 1024 * 1024;
    // Returns once no worker write holds the database's write lock (at once when none does), so that the
    // sync's writes never wait for the lock on the event loop. The caller checks that the controller
    // still exists afterwards.
    QCoro::Task<> _waitForWorkerWrites();
    void _endSyncWriteBatch();

    // Content downloads of sync: which content this device lacks or holds, and recording what arrived.
    // Tracks without a local file that have a content id, oldest addedAt first, at most `limit`.
    QCoro::Task<QList<Track>> pendingDownloadTracks(int limit);
    // The first 12 characters of the content ids of the tracks whose file is here (checked on a worker
    // thread), distinct, in library order, at most 4000.
    QCoro::Task<QStringList> buildInventoryPrefixes();
    QCoro::Task<> markTracksStorageReadyByContentHashes(QStringList contentIds);
    // The file at `absolutePath` (stored as `relativePath`) holds this content: recorded on the track of
    // that content that matches the path, else the last one without a file, else the first. True when
    // the database changed.
    QCoro::Task<bool> markTrackDownloadedByContentHash(
        QString contentId, QString absolutePath, QString relativePath);
    QCoro::Task<bool> markTrackDownloadedFromSync(
        QString absolutePath, QString relativePath, QString trackUid);

    // Tag text repair.
    static bool _looksBroken(const QString& text);
    static bool _looksMojibake(const QString& text);
    static QString _fixMojibake(const QString& text);

    // Path rules: stored paths are relative to the storage root when the file lies inside it.
    static QString _normalizeTrackPath(const QString& path, const QString& storageRoot);
    static QString _resolveTrackPath(const QString& path, const QString& storageRoot);
    // Moves a file downloaded under an encrypted object path to its readable place under "tracks"; the new
    // relative path, or nothing. Marks the track as having a local file when it moved the file.
    static std::optional<QString> _migrateEncryptedTrackPath(Track& track, const QString& storageRoot);
    // Title and artist repaired and trimmed; an empty or broken title becomes the file's base name.
    static void _normalizeNames(Track& track);
    // Whether the normalisation of a track on opening would change it (looks, changes nothing).
    static bool _needsNormalizing(const Track& track, const QString& storageRoot);
    // A relative path that, with backslashes as slashes, begins with "encrypted/" and whose last component
    // has no extension: a file that arrived under the service's opaque object name.
    static bool _isEncryptedObjectPath(const QString& path);
    // Characters not allowed in file names become "_", whitespace runs one space, then trimmed.
    static QString _cleanFileName(const QString& text);
    // "tracks/[artist - ]title[-<8 uid chars>].<format>", or nothing without a title or an audio format.
    static std::optional<QString> _readableRelativePathForTrack(const Track& track);

    // Paths received from other devices. Both separators count.
    // Removes a drive prefix, then a network share prefix, then leading separators.
    static QString _stripAbsoluteRoot(const QString& path);
    // A received path made relative to this storage (an absolute path of another machine loses its root,
    // leading "./" and "../" are dropped). Never empty for a non-empty input except "..".
    static QString _normalizeSyncedRelativePath(
        const QString& path, const std::optional<QString>& storageRoot);
    // The absolute path of `relativePath` inside the storage folder, or nothing when it would reach outside
    // it: an absolute path, a ".." component (either separator), a NUL or other control character, or an
    // existing file or folder on the way (a symbolic link included) that resolves outside the folder, or a
    // component that names a meta folder (any case: the storage's own, or one of a storage inside it).
    // Every file that remote input makes this program create, rename or delete goes through it.
    static std::optional<QString> _confinedStoragePath(
        const QString& relativePath, const QString& storageRoot);

    // A free place for a file beside `relativePath`: the path itself when nothing is there, else the name
    // with " (2)", " (3)"… (or `tag`, then numbers) before the extension. Empty when none is found.
    static QString _freeRelativePathBeside(
        const QString& relativePath, const QString& storageRoot, const QString& tag = QString());
    // Files of this storage set aside in its meta folder when a newer version from another device replaced
    // them and the service may not hold them: ".corvan/set-aside/<track uid>_<content id>".
    static QString _setAsideFolder(const QString& storageRoot);

    static LibraryContext _sanitizeContext(
        LibraryContext context, const QList<Track>& tracks, const QList<Playlist>& playlists);
    // The same against the ids of the tracks (built where the tracks were read).
    static LibraryContext _sanitizeContext(
        LibraryContext context, const QSet<qint64>& trackIds, const QList<Playlist>& playlists);

    // Covers.
    static std::optional<TagPicture> _selectCover(const QList<TagPicture>& pictures);
    static QString _extensionForMime(const QString& mimeType);
    static std::optional<QString> _saveArtwork(const AudioTag& tag, const QString& storagePath,
        const QString& relativePath, qint64 modifiedMs, const std::optional<QString>& oldArtworkPath);
    static void _deleteArtwork(const QString& storagePath, const std::optional<QString>& artworkPath);
    static std::optional<QString> _resolveArtworkPath(const QString& storagePath, const QString& artworkPath);

    static void _verifyDbDirectoryWritable(const QString& directory);

Q_SIGNALS:
    void stateChanged(const corvan::LibraryState& previous, const corvan::LibraryState& next);
    // Local changes (an edit, or a scan that found new or changed files) put operations into the outbox
    // of a linked storage.
    void localChangesQueued();

private:
    struct PendingChange {
        std::optional<StorageInfo> storage;
        std::shared_ptr<QPromise<void>> done;  // finished once the change has been applied (or failed)
    };

    QCoro::Task<> _runStorageChanges();
    QCoro::Task<> _applyStorageChanged(std::optional<StorageInfo> storage);
    QCoro::Task<> _waitForScanToFinish();
    QCoro::Task<> _scan(bool force);
    QCoro::Task<> _closeWhenIdle();
    void _openDatabase(const QString& storagePath);
    void _closeDatabase();
    QList<Track> _loadTracks();
    QList<Playlist> _loadPlaylists();
    QList<Track> _normalizeTracks(QList<Track> tracks, const QString& storageRoot);
    // What opening a storage publishes: its records and its context sanitised against them.
    struct OpenedLibrary {
        QList<Track> tracks;
        QList<Playlist> playlists;
        LibraryContext context;
    };
    // The storage's library and context read on a worker, when no record needs normalising and nothing
    // was written meanwhile; otherwise nothing (the caller reads and normalises on the event loop).
    QCoro::Task<std::optional<OpenedLibrary>> _readLibraryOnWorker(QString storagePath);
    QList<Playlist> _normalizePlaylists(QList<Playlist> playlists);
    // Writes the context file of the state's storage on a pool thread: serialising and syncing a queue of
    // 100k ids takes tens of milliseconds, and playback saves on every track change. Writes run one at a
    // time in order; of several waiting for the same storage only the newest is written.
    // Callers publish first and then save the state's context, not the one they published: a listener
    // may have replaced it meanwhile (playback saves its part on library changes), and the file must not
    // fall behind the state.
    void _saveContext(const LibraryContext& context);
    QCoro::Task<> _writeContextFiles();
    void _reloadPlaylistsIntoState();
    // Publishes a playlist just written (its place in the list unchanged), without reading the others.
    void _publishWrittenPlaylist(const Playlist& written);
    // The stored playlist an edit starts from (the state's copy when it is known to be the stored one).
    std::optional<Playlist> _playlistForEdit(qint64 playlistId);
    // Records read back after writes, with what publishing them takes, prepared where they were read (a
    // worker): the ids of the tracks, and whether they are what the library held already.
    struct ReadBack {
        QList<Track> tracks;  // `known` itself when the records equal it
        QSet<qint64> trackIds;
        std::optional<QList<Playlist>> playlists;  // read too, when none needs normalising
        const Track* knownData = nullptr;  // identifies the list compared with
        qsizetype knownSize = 0;
        bool sameAsKnown = false;
    };
    static ReadBack _readBack(LibraryDatabase& db, const QList<Track>& known);
    // Reloads tracks and playlists, sanitises the context against them, publishes and saves it.
    void _reloadStateFromDb();
    // The same with records read already (on another connection).
    void _publishReloaded(ReadBack back);
    // Changed records for the state, written already: gathered and published together by
    // publishGathered(), at the latest `publishGatherMs` later (one new list for many records written one
    // by one, as the sync does).
    void _publishTrackChanges(const QList<Track>& changed);
    // Content ids stored for tracks (uid → id), published the same way.
    void _publishContentIds(const QHash<QString, QString>& idsByUid);
    // Starts gathering for the library open now (what was gathered for another is dropped).
    void _gatherFor();
    // `tracksDiffer`: the caller knows that the tracks differ from the state's (no comparison needed).
    void setState(LibraryState next, bool tracksDiffer = false);
    void setScanning(bool scanning);
    void _flushContentHashes();
    void _attachWaitingPlaylistEntries(const QString& trackUid, qint64 trackId);
    // Remote changes that meet this device's own (library_sync_conflicts.cpp). All run inside the sync's
    // write batch and do not suspend.
    // One file is one track: records naming the same path and content under another uid become one, the
    // smaller uid kept on every device alike. The record that held the file when the upsert's uid is kept,
    // else nothing; `dropUpsert` tells whether the upsert's own uid was the one dropped.
    std::optional<Track> _mergeSameFileRecords(const QString& trackUid, const QString& relativePath,
        const QString& contentId, const std::optional<Track>& existing, bool& dropUpsert);
    // Folds a record into the kept uid: its playlist entries move, the record goes (its file stays), and
    // the other devices are told.
    void _retireTrack(const Track& retired, const QString& keptUid);
    // The local file of `existing` changed here while the track changed elsewhere: the local bytes move to
    // a track of their own beside it. False when the file could not be moved (nothing changed then).
    bool _keepLocalVersionAsCopy(const Track& existing, const QString& file, const QString& root);
    // A version from elsewhere that lost to this device's own later change of the track: kept as a track
    // of its own beside it (without its file, which follows as a download).
    void _keepRemoteVersionAsCopy(const Json& payload, const QString& relativePath, const QString& root);
    // The track's file here is the version last synced and a newer one replaces it: the file goes aside
    // into the meta folder until the new version has arrived. False when it could not be moved.
    bool _setAsideSuperseded(const Track& existing, const QString& file, const QString& root);
    // A local change of the track not yet sent (in the outbox, or not yet scanned).
    bool _hasUnsentLocalChange(const Track& existing, const QString& file);
    // The file has the size and modification time the record was last scanned or synced with.
    static bool _fileMatchesRecord(const Track& track, const QString& file);
    void _enqueueFromSync(const QList<PendingOutboxOp>& ops);

    const TagReader& m_tagReader;
    StorageService m_storageService;
    LibraryContextStore m_contextStore;
    LibraryState m_state;

    std::unique_ptr<LibraryDatabase> m_db;
    QString m_dbDirectory;
    QTimer m_recheckTimer;
    // See _publishTrackChanges: records by id, and the generation they belong to.
    QHash<qint64, Track> m_gatheredTracks;
    QHash<QString, QString> m_gatheredContentIds;  // track uid → content id
    quint64 m_gatheredGeneration = 0;
    QTimer m_publishTimer;
    // The publication of gathered records in flight, if any (see publishGathered).
    std::shared_ptr<QPromise<void>> m_publishing;
    // Full publications of what the database holds (_publishReloaded) so far.
    quint64 m_reloads = 0;
    bool m_scanning = false;
    bool m_stopScan = false;  // the running scan is to stop at its next step, writing nothing more
    // Tracks deleted while a scan runs: the scan's snapshot still holds them and must not write them back.
    QSet<qint64> m_tracksDeletedDuringScan;
    // Records the sync rewrote while a scan ran (a download landed, a change from elsewhere): the scan's
    // view of them is stale, so it writes nothing of them and sends nothing; the next re-check looks again.
    QSet<qint64> m_tracksChangedDuringScan;
    // Tracks whose file a download placed since a scan last read their tags (a scan reads a tag only
    // where the file is not the one its record was made from, see ScanPlan::unchanged).
    QSet<qint64> m_landedSinceScan;
    bool m_disposed = false;
    // See LibraryBinding. `m_changing` holds from the start of a storage change until its state is out.
    quint64 m_generation = 0;
    bool m_changing = false;

    // Tag reading in the worker threads: waited for on destruction, since it uses the tag reader.
    QFuture<void> m_tagWork;

    struct ContextWrite {
        QString storagePath;
        LibraryContext context;
    };
    QList<ContextWrite> m_contextWrites;  // waiting, at most one per storage
    QFuture<std::optional<QString>> m_contextWriting;  // the write under way; its failure, if any
    bool m_contextWriterRunning = false;
    // The database's change count when the state's playlists were last read or written (-1: unknown).
    qint64 m_playlistsCurrentAt = -1;
    quint64 m_contextSaves = 0;  // counts _saveContext calls: a context read elsewhere meanwhile is stale
    QList<std::shared_ptr<QPromise<void>>> m_contextSavedWaiters;

    // The sync's batch of applied events and its relaxed durability (see LibraryDatabase::RelaxedSync);
    // the batch ends first.
    std::unique_ptr<LibraryDatabase::RelaxedSync> m_syncRelaxed;
    std::unique_ptr<LibraryDatabase::WriteTransaction> m_syncBatch;
    // Write transactions under way on worker connections (a scan's, a checkpoint's): each holds the
    // database's write lock for a while, and a write on the event loop would wait for it there.
    int m_workerWrites = 0;
    bool m_checkpointRunning = false;
    // Content ids stored by the sync, not yet written (by track uid).
    QHash<QString, QString> m_pendingContentHashes;
    // See _noteTrackUpsertsSent: track uid → content id sent. Belongs to the open database.
    QHash<QString, QString> m_upsertsInFlight;
    bool m_contentHashFlushScheduled = false;

    AliveFlag m_alive;

    std::deque<PendingChange> m_pendingChanges;
    bool m_changesRunning = false;
};

QString describe(const LibraryState& state);

}  // namespace corvan
