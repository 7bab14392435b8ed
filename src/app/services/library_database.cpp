#include "services/library_database.h"

#include "core/files.h"

#include <QByteArray>

#include <string>

namespace corvan {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS track (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    added_at INTEGER,
    artist TEXT,
    artwork_path TEXT,
    content_sha256 TEXT,
    duration_ms INTEGER,
    format TEXT,
    has_local_file INTEGER,
    modified_at INTEGER,
    path TEXT,
    size INTEGER,
    storage_ready INTEGER,
    title TEXT,
    track_uid TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS track_track_uid ON track (track_uid);
CREATE INDEX IF NOT EXISTS track_path ON track (path);
CREATE INDEX IF NOT EXISTS track_content_sha256 ON track (content_sha256);
CREATE INDEX IF NOT EXISTS track_added_at ON track (added_at);
-- Tracks known from other devices whose file is not here yet, oldest first: found without reading every
-- track of a library that has all its files.
CREATE INDEX IF NOT EXISTS track_waiting_for_download ON track (added_at, id)
    WHERE COALESCE(has_local_file, 0) = 0 AND content_sha256 IS NOT NULL;

CREATE TABLE IF NOT EXISTS playlist (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER,
    entries TEXT,
    name TEXT,
    playlist_uid TEXT,
    updated_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS playlist_playlist_uid ON playlist (playlist_uid);

CREATE TABLE IF NOT EXISTS outbox_entry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    attempts INTEGER,
    created_at INTEGER,
    last_attempt_at INTEGER,
    local_storage_id TEXT,
    op_type TEXT,
    payload_json TEXT,
    status INTEGER,
    vault_id TEXT
);
CREATE INDEX IF NOT EXISTS outbox_entry_local_storage_id ON outbox_entry (local_storage_id);
CREATE INDEX IF NOT EXISTS outbox_entry_vault_id ON outbox_entry (vault_id);
-- The order entries are sent in, read a page at a time.
CREATE INDEX IF NOT EXISTS outbox_entry_order ON outbox_entry (local_storage_id, vault_id, created_at, id);

CREATE TABLE IF NOT EXISTS sync_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_uid TEXT,
    last_cursor INTEGER,
    last_error TEXT,
    last_sync_at INTEGER,
    local_storage_id TEXT,
    vault_id TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS sync_state_vault_device_storage
    ON sync_state (vault_id, device_uid, local_storage_id);
)sql";

// What an outbox entry is about: one track, one playlist, or one track's place in one playlist. Of the
// entries not yet sent, only the latest per item is kept (see putOutboxEntries).
constexpr const char* kOutboxItemKey
    = "ALTER TABLE outbox_entry ADD COLUMN item_key TEXT GENERATED ALWAYS AS (CASE WHEN "
      "json_valid(payload_json) THEN CASE WHEN op_type IN ('track_upsert', 'track_delete') THEN 'track:' || "
      "json_extract(payload_json, '$.track_uid') WHEN op_type IN ('playlist_upsert', 'playlist_delete') THEN "
      "'playlist:' || json_extract(payload_json, '$.playlist_uid') WHEN op_type IN ('playlist_item_add', "
      "'playlist_item_remove') THEN 'entry:' || json_extract(payload_json, '$.playlist_uid') || '/' || "
      "json_extract(payload_json, '$.track_uid') END END) VIRTUAL";

constexpr const char* kTrackColumns
    = "id, added_at, artist, artwork_path, content_sha256, duration_ms, format, has_local_file, modified_at, "
      "path, size, storage_ready, title, track_uid";
constexpr const char* kPlaylistColumns = "id, created_at, entries, name, playlist_uid, updated_at";
constexpr const char* kOutboxColumns
    = "id, attempts, created_at, last_attempt_at, local_storage_id, op_type, payload_json, status, vault_id";
constexpr const char* kSyncStateColumns
    = "id, device_uid, last_cursor, last_error, last_sync_at, local_storage_id, vault_id";

std::string select(const char* columns, const char* rest)
{
    return std::string("SELECT ") + columns + " " + rest;
}

std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

Timestamp dateColumn(const SqliteStatement& row, int column)
{
    return fromMicros(row.integer(column));
}

std::optional<Timestamp> optionalDateColumn(const SqliteStatement& row, int column)
{
    return row.isNull(column) ? std::nullopt : std::optional(fromMicros(row.integer(column)));
}

std::optional<qint64> optionalMicros(const std::optional<Timestamp>& t)
{
    return t ? std::optional(toMicros(*t)) : std::nullopt;
}

Track trackFromRow(const SqliteStatement& row)
{
    Track track;
    track.id = row.integer(0);
    track.addedAt = dateColumn(row, 1);
    track.artist = row.optionalText(2);
    track.artworkPath = row.optionalText(3);
    track.contentSha256 = row.optionalText(4);
    track.durationMs = row.optionalInteger(5);
    track.format = row.optionalText(6);
    track.hasLocalFile = row.integer(7) != 0;
    track.modifiedAt = dateColumn(row, 8);
    track.path = row.text(9);
    track.size = row.integer(10);
    track.storageReady = row.integer(11) != 0;
    track.title = row.text(12);
    track.trackUid = row.text(13);
    return track;
}

Playlist playlistFromRow(const SqliteStatement& row)
{
    Playlist playlist;
    playlist.id = row.integer(0);
    playlist.createdAt = dateColumn(row, 1);
    const QByteArray entries = row.utf8(2);
    if (!entries.isEmpty()) {
        try {
            playlist.entries = playlistEntriesFromJson(parseJson(entries));
        } catch (const std::exception&) {
            // A damaged item list reads as an empty one rather than hiding the playlist.
        }
    }
    playlist.name = row.text(3);
    playlist.playlistUid = row.text(4);
    playlist.updatedAt = dateColumn(row, 5);
    return playlist;
}

OutboxEntry outboxFromRow(const SqliteStatement& row)
{
    OutboxEntry entry;
    entry.id = row.integer(0);
    entry.attempts = row.integer(1);
    entry.createdAt = dateColumn(row, 2);
    entry.lastAttemptAt = optionalDateColumn(row, 3);
    entry.localStorageId = row.text(4);
    entry.opType = row.text(5);
    entry.payloadJson = row.text(6);
    const qint64 status = row.integer(7);
    entry.status = status == 1 ? OutboxStatus::sent
        : status == 2          ? OutboxStatus::failed
                               : OutboxStatus::pending;
    entry.vaultId = row.text(8);
    return entry;
}

SyncStateEntity syncStateFromRow(const SqliteStatement& row)
{
    SyncStateEntity state;
    state.id = row.integer(0);
    state.deviceUid = row.text(1);
    state.lastCursor = row.integer(2);
    state.lastError = row.optionalText(3);
    state.lastSyncAt = optionalDateColumn(row, 4);
    state.localStorageId = row.text(5);
    state.vaultId = row.text(6);
    return state;
}

// Binds a record's id: NULL for a new record so that the database assigns one.
void bindId(SqliteStatement& statement, qint64 id)
{
    if (id == 0) {
        statement.bindNull(1);
    } else {
        statement.bind(1, id);
    }
}

// Runs a put statement and gives the record's id.
qint64 runPut(SqliteDatabase& db, SqliteStatement& statement, qint64 id)
{
    statement.run();
    return id == 0 ? db.lastInsertRowId() : id;
}

}  // namespace

LibraryDatabase::LibraryDatabase(SqliteDatabase db, QString directory)
    : m_db(std::move(db)),
      m_directory(std::move(directory))
{
}

LibraryDatabase::~LibraryDatabase() = default;

std::unique_ptr<LibraryDatabase> LibraryDatabase::open(const QString& directory)
{
    SqliteDatabase db = SqliteDatabase::open(joinPath(directory, QString::fromLatin1(fileName)));
    // Playlists and the outbox are user data: commits are durable (WAL with full sync). A scan is one
    // transaction, so the cost is paid once per scan.
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=OFF; "
            "PRAGMA busy_timeout=5000;");
    std::unique_ptr<LibraryDatabase> library(new LibraryDatabase(std::move(db), directory));
    library->migrate();
    return library;
}

void LibraryDatabase::migrate()
{
    SqliteStatement version = m_db.prepare("PRAGMA user_version");
    version.step();
    const qint64 current = version.integer(0);
    version.reset();
    if (current > schemaVersion) {
        throw SqliteError("the library database was written by a newer version of the program", 0);
    }
    if (current == schemaVersion && hasOutboxItemKey()) {
        return;
    }
    SqliteTransaction transaction(m_db);
    m_db.exec(kSchema);
    if (!hasOutboxItemKey()) {
        // Added to databases of every age without a new schema version: a library moved to a computer
        // with an older program opens there as before (it never names the column).
        m_db.exec(kOutboxItemKey);
    }
    m_db.exec("CREATE INDEX IF NOT EXISTS outbox_entry_item ON outbox_entry (local_storage_id, vault_id, "
              "item_key)");
    m_db.exec(("PRAGMA user_version=" + std::to_string(schemaVersion)).c_str());
    transaction.commit();
}

bool LibraryDatabase::hasOutboxItemKey()
{
    SqliteStatement columns = m_db.prepare("SELECT 1 FROM pragma_table_xinfo('outbox_entry') WHERE name = "
                                           "'item_key'");
    return columns.step();
}

LibraryDatabase::WriteTransaction::WriteTransaction(LibraryDatabase& db) : m_db(db)
{
    if (m_db.m_transactionDepth++ == 0) {
        m_transaction.emplace(m_db.m_db);
    }
}

LibraryDatabase::WriteTransaction::~WriteTransaction()
{
    --m_db.m_transactionDepth;
}

void LibraryDatabase::leaveCheckpointsToWorkers()
{
    m_db.exec("PRAGMA wal_autocheckpoint=0");
}

void LibraryDatabase::checkpoint()
{
    SqliteStatement result = m_db.prepare("PRAGMA wal_checkpoint(PASSIVE)");
    result.step();
    const bool blocked = result.integer(0) != 0;
    const qint64 logFrames = result.integer(1);
    const qint64 movedFrames = result.integer(2);
    result.reset();
    if (blocked || logFrames <= 0 || movedFrames != logFrames) {
        return;
    }
    // All of the log is in the database now, so the next commit starts the log afresh, and syncs the new
    // log's header to disk even under normal sync. That commit is made here, on the worker: it writes the
    // schema version as it is.
    SqliteStatement version = m_db.prepare("PRAGMA user_version");
    version.step();
    const qint64 current = version.integer(0);
    version.reset();
    SqliteTransaction transaction(m_db);
    m_db.exec(("PRAGMA user_version=" + std::to_string(current)).c_str());
    transaction.commit();
}

LibraryDatabase::RelaxedSync::RelaxedSync(LibraryDatabase& db) : m_db(db)
{
    // The setting is switched only outside a transaction, by the outermost scope.
    if (m_db.m_relaxedDepth++ == 0 && m_db.m_transactionDepth == 0) {
        m_db.m_db.exec("PRAGMA synchronous=NORMAL");
        m_switched = true;
    }
}

LibraryDatabase::RelaxedSync::~RelaxedSync()
{
    --m_db.m_relaxedDepth;
    if (m_switched) {
        try {
            m_db.m_db.exec("PRAGMA synchronous=FULL");
        } catch (const std::exception&) {
            // Not reached for a pragma without I/O; a destructor must not throw.
        }
    }
}

void LibraryDatabase::WriteTransaction::commit()
{
    if (m_transaction) {
        m_transaction->commit();
    }
}

SqliteStatement& LibraryDatabase::reusable(const std::string& sql)
{
    auto found = m_reusable.find(sql);
    if (found == m_reusable.end()) {
        found = m_reusable.emplace(sql, m_db.prepare(sql.c_str())).first;
    }
    return found->second;
}

namespace {

// A reusable statement, reset (and its bindings cleared) when the lookup ends, however it ends: a statement
// left stepping would hold its read open.
class Reused {
public:
    explicit Reused(SqliteStatement& statement) : m_statement(statement) { }
    ~Reused() { m_statement.reset(); }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    SqliteStatement* operator->() const { return &m_statement; }
    SqliteStatement& operator*() const { return m_statement; }

private:
    SqliteStatement& m_statement;
};

}  // namespace

QList<Track> LibraryDatabase::queryTracks(SqliteStatement& statement)
{
    QList<Track> tracks;
    while (statement.step()) {
        tracks.append(trackFromRow(statement));
    }
    return tracks;
}

QList<Track> LibraryDatabase::allTracks()
{
    SqliteStatement statement
        = m_db.prepare(select(kTrackColumns, "FROM track ORDER BY added_at DESC, id DESC").c_str());
    return queryTracks(statement);
}

QList<Track> LibraryDatabase::allTracksInDatabaseOrder()
{
    SqliteStatement statement = m_db.prepare(select(kTrackColumns, "FROM track ORDER BY id").c_str());
    return queryTracks(statement);
}

bool LibraryDatabase::hasTracks()
{
    SqliteStatement statement = m_db.prepare("SELECT EXISTS (SELECT 1 FROM track)");
    statement.step();
    return statement.integer(0) != 0;
}

std::optional<Track> LibraryDatabase::track(qint64 id)
{
    const QList<Track> found = tracks({id});
    return found.isEmpty() ? std::nullopt : std::optional(found.constFirst());
}

QList<Track> LibraryDatabase::tracks(const QList<qint64>& ids)
{
    static const std::string sql = select(kTrackColumns, "FROM track WHERE id = ?1");
    const Reused statement(reusable(sql));
    QList<Track> found;
    for (const qint64 id : ids) {
        statement->bind(1, id);
        if (statement->step()) {
            found.append(trackFromRow(*statement));
        }
        statement->reset();
    }
    return found;
}

std::optional<Track> LibraryDatabase::trackByUid(const QString& trackUid)
{
    static const std::string sql = select(kTrackColumns, "FROM track WHERE track_uid = ?1");
    const Reused statement(reusable(sql));
    statement->bind(1, trackUid);
    return statement->step() ? std::optional(trackFromRow(*statement)) : std::nullopt;
}

QList<Track> LibraryDatabase::tracksByContentSha256(const QString& contentSha256)
{
    static const std::string sql = select(kTrackColumns, "FROM track WHERE content_sha256 = ?1 ORDER BY id");
    const Reused statement(reusable(sql));
    statement->bind(1, contentSha256);
    return queryTracks(*statement);
}

QList<Track> LibraryDatabase::tracksWaitingForDownload(int limit)
{
    SqliteStatement statement = m_db.prepare(select(kTrackColumns,
        "FROM track WHERE COALESCE(has_local_file, 0) = 0 AND content_sha256 IS NOT NULL "
        "ORDER BY added_at ASC, id ASC LIMIT ?1")
                                                 .c_str());
    statement.bind(1, qint64(limit));
    return queryTracks(statement);
}

QList<Track> LibraryDatabase::tracksByPath(const QString& path)
{
    static const std::string sql = select(kTrackColumns, "FROM track WHERE path = ?1 ORDER BY id");
    const Reused statement(reusable(sql));
    statement->bind(1, path);
    return queryTracks(*statement);
}

QList<LibraryDatabase::HeldContent> LibraryDatabase::heldContent()
{
    SqliteStatement statement
        = m_db.prepare("SELECT path, content_sha256 FROM track WHERE COALESCE(has_local_file, 0) != 0 "
                       "AND content_sha256 IS NOT NULL ORDER BY added_at DESC, id DESC");
    QList<HeldContent> held;
    while (statement.step()) {
        held.append(HeldContent {statement.text(0), statement.text(1)});
    }
    return held;
}

QHash<QString, QString> LibraryDatabase::setContentIds(const QHash<QString, QString>& idsByUid)
{
    QHash<QString, QString> changed;
    if (idsByUid.isEmpty()) {
        return changed;
    }
    WriteTransaction transaction(*this);
    SqliteStatement statement = m_db.prepare(
        "UPDATE track SET content_sha256 = ?1 WHERE track_uid = ?2 AND content_sha256 IS NOT ?1");
    for (auto it = idsByUid.cbegin(); it != idsByUid.cend(); ++it) {
        const qint64 before = m_db.totalChanges();
        statement.bind(1, it.value()).bind(2, it.key()).run();
        if (m_db.totalChanges() != before) {
            changed.insert(it.key(), it.value());
        }
    }
    transaction.commit();
    return changed;
}

void LibraryDatabase::putTracks(QList<Track>& tracks)
{
    if (tracks.isEmpty()) {
        return;
    }
    WriteTransaction transaction(*this);
    const Reused reused(reusable(
        "INSERT INTO track (id, added_at, artist, artwork_path, content_sha256, duration_ms, format, "
        "has_local_file, "
        "modified_at, path, size, storage_ready, title, track_uid) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT (id) DO UPDATE SET added_at = excluded.added_at, artist = excluded.artist, "
        "artwork_path = excluded.artwork_path, content_sha256 = excluded.content_sha256, "
        "duration_ms = excluded.duration_ms, format = excluded.format, has_local_file = "
        "excluded.has_local_file, "
        "modified_at = excluded.modified_at, path = excluded.path, size = excluded.size, "
        "storage_ready = excluded.storage_ready, title = excluded.title, track_uid = excluded.track_uid"));
    SqliteStatement& statement = *reused;
    for (Track& track : tracks) {
        bindId(statement, track.id);
        statement.bind(2, toMicros(track.addedAt))
            .bind(3, track.artist)
            .bind(4, track.artworkPath)
            .bind(5, track.contentSha256)
            .bind(6, track.durationMs)
            .bind(7, track.format)
            .bind(8, qint64(track.hasLocalFile))
            .bind(9, toMicros(track.modifiedAt))
            .bind(10, track.path)
            .bind(11, track.size)
            .bind(12, qint64(track.storageReady))
            .bind(13, track.title)
            .bind(14, nonEmpty(track.trackUid));
        track.id = runPut(m_db, statement, track.id);
    }
    transaction.commit();
}

void LibraryDatabase::deleteByIds(const char* table, const QList<qint64>& ids)
{
    if (ids.isEmpty()) {
        return;
    }
    WriteTransaction transaction(*this);
    const Reused reused(reusable(std::string("DELETE FROM ") + table + " WHERE id = ?1"));
    SqliteStatement& statement = *reused;
    for (const qint64 id : ids) {
        statement.bind(1, id);
        statement.run();
    }
    transaction.commit();
}

void LibraryDatabase::deleteTracks(const QList<qint64>& ids)
{
    deleteByIds("track", ids);
}

QList<Playlist> LibraryDatabase::queryPlaylists(SqliteStatement& statement)
{
    QList<Playlist> playlists;
    while (statement.step()) {
        playlists.append(playlistFromRow(statement));
    }
    return playlists;
}

QList<Playlist> LibraryDatabase::allPlaylists()
{
    SqliteStatement statement
        = m_db.prepare(select(kPlaylistColumns, "FROM playlist ORDER BY created_at DESC, id DESC").c_str());
    return queryPlaylists(statement);
}

QList<Playlist> LibraryDatabase::playlistsNaming(const QString& trackUid)
{
    SqliteStatement statement = m_db.prepare(select(
        kPlaylistColumns, "FROM playlist WHERE instr(entries, ?1) > 0 ORDER BY created_at DESC, id DESC")
                                                 .c_str());
    statement.bind(1, trackUid);
    return queryPlaylists(statement);
}

std::optional<Playlist> LibraryDatabase::playlist(qint64 id)
{
    const QList<Playlist> found = playlists({id});
    return found.isEmpty() ? std::nullopt : std::optional(found.constFirst());
}

QList<Playlist> LibraryDatabase::playlists(const QList<qint64>& ids)
{
    SqliteStatement statement = m_db.prepare(select(kPlaylistColumns, "FROM playlist WHERE id = ?1").c_str());
    QList<Playlist> found;
    for (const qint64 id : ids) {
        statement.bind(1, id);
        if (statement.step()) {
            found.append(playlistFromRow(statement));
        }
        statement.reset();
    }
    return found;
}

std::optional<Playlist> LibraryDatabase::playlistByUid(const QString& playlistUid)
{
    static const std::string sql = select(kPlaylistColumns, "FROM playlist WHERE playlist_uid = ?1");
    const Reused statement(reusable(sql));
    statement->bind(1, playlistUid);
    return statement->step() ? std::optional(playlistFromRow(*statement)) : std::nullopt;
}

void LibraryDatabase::putPlaylists(QList<Playlist>& playlists)
{
    if (playlists.isEmpty()) {
        return;
    }
    WriteTransaction transaction(*this);
    SqliteStatement statement = m_db.prepare(
        "INSERT INTO playlist (id, created_at, entries, name, playlist_uid, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
        "ON CONFLICT (id) DO UPDATE SET created_at = excluded.created_at, entries = excluded.entries, "
        "name = excluded.name, playlist_uid = excluded.playlist_uid, updated_at = excluded.updated_at");
    for (Playlist& playlist : playlists) {
        bindId(statement, playlist.id);
        statement.bind(2, toMicros(playlist.createdAt))
            .bind(3, compactJson(playlistEntriesToJson(playlist.entries)))
            .bind(4, playlist.name)
            .bind(5, nonEmpty(playlist.playlistUid))
            .bind(6, toMicros(playlist.updatedAt));
        playlist.id = runPut(m_db, statement, playlist.id);
    }
    transaction.commit();
}

void LibraryDatabase::deletePlaylists(const QList<qint64>& ids)
{
    deleteByIds("playlist", ids);
}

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
