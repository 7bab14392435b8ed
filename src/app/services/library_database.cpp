// The per-storage database: opening, its schema and migrations, transactions and checkpoints. The
// queries of each kind of record are in library_database_*.cpp.
#include "services/library_database.h"

#include "services/library_database_rows.h"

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

}  // namespace

using namespace database_rows;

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

}  // namespace corvan
