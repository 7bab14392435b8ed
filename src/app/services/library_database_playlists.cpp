// LibraryDatabase: the playlists (their entries stored as JSON inside the record).
#include "services/library_database.h"

#include "services/library_database_rows.h"

namespace corvan {

using namespace database_rows;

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

}  // namespace corvan
