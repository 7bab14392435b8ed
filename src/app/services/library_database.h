#pragma once

#include "core/sqlite.h"
#include "models/outbox_entry.h"
#include "models/playlist.h"
#include "models/sync_state_entity.h"
#include "models/track.h"

#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvan {

// The database of one storage, in its meta folder's "db" directory: the collections Track, Playlist (with
// embedded items), OutboxEntry and SyncStateEntity. Text is UTF-8; dates are microseconds since the
// epoch (a missing never-absent date reads as the epoch); empty uids are stored as NULL so that only
// real uids meet the unique indexes.
//
// Writes: every put and delete runs in a write transaction; inside `WriteTransaction` they all share one.
// A put of a record whose id exists replaces it; a put of a second record with an existing trackUid or
// playlistUid fails with SqliteError and the whole transaction is rolled back.
class LibraryDatabase {
public:
    static constexpr int schemaVersion = 1;
    static constexpr const char* fileName = "library.sqlite";

    // Opens or creates the database in `directory` (which must exist). Throws SqliteError.
    static std::unique_ptr<LibraryDatabase> open(const QString& directory);
    ~LibraryDatabase();

    const QString& directory() const { return m_directory; }
    // Rows written through this connection so far: tells whether it wrote while another connection worked.
    qint64 changeCount() const { return m_db.totalChanges(); }

    class WriteTransaction {
    public:
        explicit WriteTransaction(LibraryDatabase& db);
        ~WriteTransaction();
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;
        void commit();

    private:
        LibraryDatabase& m_db;
        std::optional<SqliteTransaction> m_transaction;
    };

    // While one exists, commits on this connection are not synced to disk on their own (WAL with normal
    // sync): for what the sync writes and would fetch or find again. A killed process loses none of them;
    // a power loss may roll back the latest of them, each whole, but never one that came before a fully
    // synced commit (the log is synced as a whole). Spares the event loop a disk flush per sync step.
    // The event loop's connection leaves moving the log into the database to a worker (checkpoint()):
    // that step syncs the database file to disk, which would stall the loop for up to a few hundred
    // milliseconds once every thousand pages written.
    void leaveCheckpointsToWorkers();
    // Moves what it can of the log into the database without waiting for anyone (run on a worker), and
    // when that was all of it, starts the log afresh with a commit of its own (see the definition). A
    // write: the event loop's sync writes wait for it as for a scan's.
    void checkpoint();

    class RelaxedSync {
    public:
        explicit RelaxedSync(LibraryDatabase& db);
        ~RelaxedSync();
        RelaxedSync(const RelaxedSync&) = delete;
        RelaxedSync& operator=(const RelaxedSync&) = delete;

    private:
        LibraryDatabase& m_db;
        bool m_switched = false;
    };

    // Track
    QList<Track> allTracks();  // newest addedAt first
    QList<Track> allTracksInDatabaseOrder();
    bool hasTracks();
    std::optional<Track> track(qint64 id);
    QList<Track> tracks(const QList<qint64>& ids);  // existing ones, in the order asked
    std::optional<Track> trackByUid(const QString& trackUid);
    QList<Track> tracksByContentSha256(const QString& contentSha256);
    // Tracks without a local file that have a content id, oldest addedAt first.
    QList<Track> tracksWaitingForDownload(int limit);
    // Tracks whose stored path is exactly `path`, in database order.
    QList<Track> tracksByPath(const QString& path);
    // The path and content id of every track recorded with its file here and a content id, newest addedAt
    // first (only these two columns are read: this runs over the whole library).
    struct HeldContent {
        QString path;
        QString contentSha256;
    };
    QList<HeldContent> heldContent();
    // Inserts records with id 0 (assigning their ids) and replaces the others.
    void putTracks(QList<Track>& tracks);
    // Content ids by track uid, in one transaction: those that changed a record (uid → id).
    QHash<QString, QString> setContentIds(const QHash<QString, QString>& idsByUid);
    void deleteTracks(const QList<qint64>& ids);

    // Playlist
    QList<Playlist> allPlaylists();  // newest createdAt first
    // The playlists whose stored entries mention this track uid (the caller checks the entries themselves).
    QList<Playlist> playlistsNaming(const QString& trackUid);
    std::optional<Playlist> playlist(qint64 id);
    QList<Playlist> playlists(const QList<qint64>& ids);
    std::optional<Playlist> playlistByUid(const QString& playlistUid);
    void putPlaylists(QList<Playlist>& playlists);
    void deletePlaylists(const QList<qint64>& ids);

    // OutboxEntry. A new entry replaces the pending entries of the same item (track, playlist, or a track
    // in a playlist) of its storage and vault: the outbox holds the latest change per item.
    void putOutboxEntries(QList<OutboxEntry>& entries);
    // Pending entries of one storage and vault, oldest createdAt first (insertion order within a batch).
    QList<OutboxEntry> pendingOutbox(const QString& localStorageId, const QString& vaultId, int limit);
    void deleteOutboxEntries(const QList<qint64>& ids);
    // Whether a track_upsert for this track waits in the outbox (a local change not sent yet), and dropping
    // those entries.
    bool hasPendingTrackUpsert(const QString& trackUid);
    void deletePendingTrackUpserts(const QString& trackUid);
    // Every entry of the storage, except those addressed to `keepVaultId` when it is not empty.
    void deleteOutboxForStorage(const QString& localStorageId, const QString& keepVaultId = QString());

    // SyncStateEntity
    std::optional<SyncStateEntity> syncState(
        const QString& vaultId, const QString& deviceUid, const QString& localStorageId);
    void putSyncState(SyncStateEntity& state);
    void deleteSyncState(const QString& vaultId, const QString& deviceUid, const QString& localStorageId);
    void deleteSyncStateForStorageDevice(const QString& deviceUid, const QString& localStorageId);

private:
    LibraryDatabase(SqliteDatabase db, QString directory);
    void migrate();
    bool hasOutboxItemKey();
    QList<Track> queryTracks(SqliteStatement& statement);
    QList<Playlist> queryPlaylists(SqliteStatement& statement);
    void deleteByIds(const char* table, const QList<qint64>& ids);

    // A statement of a lookup that sync runs once per record (thousands of times in a pass), prepared once
    // per connection and reset when the lookup is done (see Reused in the definition).
    SqliteStatement& reusable(const std::string& sql);

    SqliteDatabase m_db;
    // After m_db: finalized before the connection closes.
    std::map<std::string, SqliteStatement> m_reusable;
    QString m_directory;
    int m_transactionDepth = 0;
    int m_relaxedDepth = 0;
};

}  // namespace corvan
