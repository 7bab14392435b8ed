// LibraryDatabase: the tracks.
#include "services/library_database.h"

#include "services/library_database_rows.h"

namespace corvan {

using namespace database_rows;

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

}  // namespace corvan
