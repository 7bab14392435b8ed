#pragma once

// What the parts of LibraryDatabase (library_database*.cpp) share: the columns read, the records made of
// rows, the binding of ids, and reused statements. Nothing else includes this.
#include "core/sqlite.h"
#include "core/time.h"
#include "models/outbox_entry.h"
#include "models/playlist.h"
#include "models/sync_state_entity.h"
#include "models/track.h"

#include <QString>

#include <optional>
#include <string>

namespace corvan::database_rows {

constexpr const char* kTrackColumns
    = "id, added_at, artist, artwork_path, content_sha256, duration_ms, format, has_local_file, modified_at, "
      "path, size, storage_ready, title, track_uid";
constexpr const char* kPlaylistColumns = "id, created_at, entries, name, playlist_uid, updated_at";
constexpr const char* kOutboxColumns
    = "id, attempts, created_at, last_attempt_at, local_storage_id, op_type, payload_json, status, vault_id";
constexpr const char* kSyncStateColumns
    = "id, device_uid, last_cursor, last_error, last_sync_at, local_storage_id, vault_id";

inline std::string select(const char* columns, const char* rest)
{
    return std::string("SELECT ") + columns + " " + rest;
}

inline std::optional<QString> nonEmpty(const QString& text)
{
    return text.isEmpty() ? std::nullopt : std::optional(text);
}

inline Timestamp dateColumn(const SqliteStatement& row, int column)
{
    return fromMicros(row.integer(column));
}

inline std::optional<Timestamp> optionalDateColumn(const SqliteStatement& row, int column)
{
    return row.isNull(column) ? std::nullopt : std::optional(fromMicros(row.integer(column)));
}

inline std::optional<qint64> optionalMicros(const std::optional<Timestamp>& t)
{
    return t ? std::optional(toMicros(*t)) : std::nullopt;
}

inline Track trackFromRow(const SqliteStatement& row)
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

inline Playlist playlistFromRow(const SqliteStatement& row)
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

inline OutboxEntry outboxFromRow(const SqliteStatement& row)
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

inline SyncStateEntity syncStateFromRow(const SqliteStatement& row)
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
inline void bindId(SqliteStatement& statement, qint64 id)
{
    if (id == 0) {
        statement.bindNull(1);
    } else {
        statement.bind(1, id);
    }
}

// Runs a put statement and gives the record's id.
inline qint64 runPut(SqliteDatabase& db, SqliteStatement& statement, qint64 id)
{
    statement.run();
    return id == 0 ? db.lastInsertRowId() : id;
}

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

}  // namespace corvan::database_rows
