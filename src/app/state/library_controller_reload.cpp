// LibraryController: the library's records read again after writes (normalised where needed) and
// published, and single playlists published as written.
#include "state/library_controller.h"

#include "core/worker.h"
#include "services/library_database.h"
#include "state/library_controller_internal.h"

#include <QThreadPool>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace library_internal;

// ---- Normalisation -------------------------------------------------------------------------------------

QList<Track> LibraryController::_normalizeTracks(QList<Track> tracks, const QString& storageRoot)
{
    if (!m_db || tracks.isEmpty()) {
        return tracks;
    }
    QList<Track> changed;
    for (const Track& original : std::as_const(tracks)) {
        Track track = original;
        track.path = _normalizeTrackPath(track.path, storageRoot);
        const std::optional<QString> migrated = _migrateEncryptedTrackPath(track, storageRoot);
        if (migrated && !migrated->isEmpty()) {
            track.path = *migrated;
        }
        const bool newUid = track.trackUid.isEmpty();
        if (newUid) {
            track.trackUid = newUuid();
        }
        _normalizeNames(track);
        if (track.path != original.path || (migrated && !migrated->isEmpty()) || newUid
            || track.title != original.title || track.artist != original.artist) {
            changed.append(track);
        }
    }
    if (changed.isEmpty()) {
        return tracks;
    }
    m_db->putTracks(changed);
    return m_db->allTracks();
}

QList<Playlist> LibraryController::_normalizePlaylists(QList<Playlist> playlists)
{
    if (!m_db) {
        return playlists;
    }
    QList<Playlist> changed;
    for (Playlist playlist : std::as_const(playlists)) {
        bool isChanged = false;
        if (playlist.playlistUid.isEmpty()) {
            playlist.playlistUid = newUuid();
            isChanged = true;
        }
        // Under one millisecond counts as never set.
        if (toMicros(playlist.updatedAt) < 1000) {
            playlist.updatedAt = playlist.createdAt;
            isChanged = true;
        }
        if (isChanged) {
            changed.append(playlist);
        }
    }
    if (changed.isEmpty()) {
        return playlists;
    }
    m_db->putPlaylists(changed);
    return m_db->allPlaylists();
}

std::optional<Playlist> LibraryController::_playlistForEdit(qint64 playlistId)
{
    // The state's copy is the stored record as long as nothing was written since the state's playlists
    // were read or written (parsing a playlist of thousands of entries costs milliseconds).
    if (m_db->changeCount() == m_playlistsCurrentAt) {
        const auto held = std::find_if(m_state.playlists.cbegin(), m_state.playlists.cend(),
            [&](const Playlist& playlist) { return playlist.id == playlistId; });
        if (held != m_state.playlists.cend()) {
            return *held;
        }
    }
    return m_db->playlist(playlistId);
}

void LibraryController::_publishWrittenPlaylist(const Playlist& written)
{
    // The record as written is what a reload would read back; the others are as the state holds them.
    // (Reading every playlist again parses every entry of every playlist: milliseconds for a large one.)
    const auto place = std::find_if(m_state.playlists.cbegin(), m_state.playlists.cend(),
        [&](const Playlist& playlist) { return playlist.id == written.id; });
    if (place == m_state.playlists.cend() || playlistNeedsNormalizing(written)
        || place->createdAt != written.createdAt) {
        _reloadPlaylistsIntoState();
        return;
    }
    LibraryState next = m_state;
    next.playlists[place - m_state.playlists.cbegin()] = written;
    setState(std::move(next));
    m_playlistsCurrentAt = m_db->changeCount();
}

void LibraryController::_reloadPlaylistsIntoState()
{
    LibraryState next = m_state;
    next.playlists = _normalizePlaylists(_loadPlaylists());
    setState(std::move(next));
    m_playlistsCurrentAt = m_db ? m_db->changeCount() : -1;
}

LibraryController::ReadBack LibraryController::_readBack(LibraryDatabase& db, const QList<Track>& known)
{
    ReadBack back;
    back.tracks = db.allTracks();
    back.trackIds.reserve(back.tracks.size());
    for (const Track& track : std::as_const(back.tracks)) {
        back.trackIds.insert(track.id);
    }
    // Records read again that hold what the library holds already stay the library's own list: the
    // state then compares equal at once, and nothing that follows the library works for nothing.
    back.knownData = known.constData();
    back.knownSize = known.size();
    back.sameAsKnown = back.tracks == known;
    if (back.sameAsKnown) {
        back.tracks = known;  // the copy read is freed here, on the worker
    }
    QList<Playlist> playlists = db.allPlaylists();
    if (std::none_of(playlists.cbegin(), playlists.cend(), playlistNeedsNormalizing)) {
        back.playlists = std::move(playlists);
    }
    return back;
}

void LibraryController::_reloadStateFromDb()
{
    ReadBack back;
    back.tracks = _loadTracks();
    for (const Track& track : std::as_const(back.tracks)) {
        back.trackIds.insert(track.id);
    }
    _publishReloaded(std::move(back));
}

void LibraryController::_publishReloaded(ReadBack back)
{
    // Read after every write so far: what was gathered is in it.
    m_gatheredTracks.clear();
    m_gatheredContentIds.clear();
    m_publishTimer.stop();
    ++m_reloads;
    LibraryState next = m_state;
    // Told apart on the worker already, when the state still holds what that read was compared with.
    const bool known = m_state.tracks.constData() == back.knownData && m_state.tracks.size() == back.knownSize
        && back.knownData != nullptr;
    const bool tracksDiffer = known && !back.sameAsKnown;
    next.tracks = std::move(back.tracks);
    next.playlists = back.playlists ? std::move(*back.playlists) : _normalizePlaylists(_loadPlaylists());
    next.context = _sanitizeContext(m_state.context, back.trackIds, next.playlists);
    setState(std::move(next), tracksDiffer);
    m_playlistsCurrentAt = m_db ? m_db->changeCount() : -1;
    _saveContext(m_state.context);
    workerPool().start([ids = std::move(back.trackIds)]() mutable { ids = {}; });
}

QCoro::Task<> LibraryController::refreshStateFromDb()
{
    if (m_db) {
        _reloadStateFromDb();
    }
    co_return;
}

QCoro::Task<> LibraryController::refreshStateFromDbOnWorker()
{
    if (!m_db) {
        co_return;
    }
    // For the end of a sync. Reading every track of a large library takes tens of milliseconds, so it
    // happens on a worker with its own connection, and again when this side wrote meanwhile (what was
    // read may miss that write). Not for the user's edits: the workers may be busy reading a scan's tags,
    // and an edit must show at once.
    const auto alive = m_alive.token();
    const QString directory = m_dbDirectory;
    const LibraryDatabase* const db = m_db.get();
    const auto sameDatabase
        = [&] { return *alive && m_db && m_db.get() == db && m_dbDirectory == directory; };
    qint64 changesBefore = m_db->changeCount();
    std::optional<ReadBack> back;
    for (;;) {
        auto read = [directory, known = m_state.tracks] {
            return _readBack(*LibraryDatabase::open(directory), known);
        };
        QCoro::Task<ReadBack> reading = onWorkerThread(std::move(read));
        if (back) {
            releaseOffEventLoop(std::move(back->tracks));
        }
        back = co_await std::move(reading);
        if (!sameDatabase()) {
            releaseOffEventLoop(std::move(back->tracks));
            co_return;
        }
        if (m_db->changeCount() == changesBefore) {
            break;
        }
        changesBefore = m_db->changeCount();
    }
    _publishReloaded(std::move(*back));
}

}  // namespace corvan
