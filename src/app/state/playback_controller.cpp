#include "state/playback_controller.h"

#include "core/async.h"
#include "core/files.h"
#include "services/corvan_audio_handler.h"
#include "services/library_scanner.h"
#include "services/storage_service.h"
#include "state/track_downloads.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isContentUri(const QString& path)
{
    return StorageService::isContentUri(path);
}

QList<qint64> idsOf(const QList<Track>& tracks)
{
    QList<qint64> ids;
    ids.reserve(tracks.size());
    for (const Track& track : tracks) {
        ids.append(track.id);
    }
    return ids;
}

// Formats the player can play on this device.
bool hasPlayableExtension(const QString& path)
{
    static const QStringList extensions {
        u".mp3"_s, u".m4a"_s, u".aac"_s, u".alac"_s, u".wav"_s, u".aiff"_s, u".flac"_s};
    return extensions.contains(LibraryScanner::extensionOf(path));
}

}  // namespace

QString describe(const PlaybackViewState& state)
{
    QStringList ids;
    for (const qint64 id : state.queueIds) {
        ids.append(QString::number(id));
    }
    return u"PlaybackViewState(current=%1, playing=%2, index=%3, queue=[%4], repeat=%5, shuffle=%6, volume=%7)"_s
        .arg(state.currentTrack ? QString::number(state.currentTrack->id) : u"none"_s,
            state.isPlaying ? u"true"_s : u"false"_s)
        .arg(state.currentIndex)
        .arg(
            ids.join(u","_s), repeatModeName(state.repeatMode), state.shuffleEnabled ? u"true"_s : u"false"_s)
        .arg(state.volume);
}

PlaybackController::PlaybackController(
    LibraryController& library, CorvanAudioHandler& handler, TrackDownloads& downloads, QObject* parent)
    : QObject(parent),
      m_library(library),
      m_handler(handler),
      m_downloads(downloads)
{
    m_handler.trackPathResolver = [this](const Track& track) { return _resolveTrackPath(track); };
    m_handler.artworkPathResolver = [this](const Track& track) { return _resolveArtworkPath(track); };
    m_handler.missingFileHook = [this](const QString&) { _onMissingFile(); };
    runDetached(m_handler.setVolume(1.0), u"Playback failed: "_s);

    m_subscriptions.append(connect(&m_handler, &MediaSessionHandler::playbackStateChanged, this,
        [this](const MediaPlaybackState& playback) {
            PlaybackViewState next = m_state;
            next.isPlaying = playback.playing;
            setState(next);
        }));
    m_subscriptions.append(
        connect(&m_handler, &CorvanAudioHandler::positionChanged, this, [this](Milliseconds position) {
            PlaybackViewState next = m_state;
            next.position = position;
            setState(next);
        }));
    m_subscriptions.append(connect(
        &m_handler, &CorvanAudioHandler::durationChanged, this, [this](std::optional<Milliseconds> duration) {
            PlaybackViewState next = m_state;
            next.duration = duration;
            setState(next);
        }));
    m_subscriptions.append(connect(&m_handler, &MediaSessionHandler::mediaItemChanged, this,
        [this](const std::optional<MediaItem>& item) {
            runDetached(_onMediaItem(item), u"Playback failed: "_s);
        }));
    connect(&m_library, &LibraryController::stateChanged, this,
        [this](const LibraryState& previous, const LibraryState& next) {
            runDetached(_onLibraryChanged(previous, next), u"Playback failed: "_s);
        });
    // A library that is already open when playback starts is restored at once; later changes arrive
    // through the listener.
    if (m_library.state().storage) {
        runDetached(_restoreFromContext(m_library.state()), u"Playback failed: "_s);
    }
}

PlaybackController::~PlaybackController()
{
    dispose();
    m_handler.trackPathResolver = nullptr;
    m_handler.artworkPathResolver = nullptr;
    m_handler.missingFileHook = nullptr;
}

void PlaybackController::dispose()
{
    for (const QMetaObject::Connection& connection : std::as_const(m_subscriptions)) {
        disconnect(connection);
    }
    m_subscriptions.clear();
}

void PlaybackController::setState(PlaybackViewState next)
{
    if (next == m_state) {
        return;
    }
    const PlaybackViewState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

// ---- Paths and playable tracks -------------------------------------------------------------------------

QString PlaybackController::_resolveTrackPath(const Track& track) const
{
    const auto& storage = m_library.state().storage;
    if (!storage || isContentUri(track.path) || QDir::isAbsolutePath(track.path)) {
        return track.path;
    }
    if (isContentUri(storage->path)) {
        return track.path;
    }
    return QDir::cleanPath(joinPath(storage->path, track.path));
}

std::optional<QString> PlaybackController::_resolveArtworkPath(const Track& track) const
{
    if (!track.artworkPath || track.artworkPath->isEmpty()) {
        return std::nullopt;
    }
    const QString& artwork = *track.artworkPath;
    const auto& storage = m_library.state().storage;
    if (!storage) {
        return QDir::isAbsolutePath(artwork) ? QDir::cleanPath(artwork) : artwork;
    }
    if (isContentUri(artwork) || QDir::isAbsolutePath(artwork)) {
        return artwork;
    }
    if (isContentUri(storage->path)) {
        return std::nullopt;
    }
    return QDir::cleanPath(joinPath(storage->path, artwork));
}

bool PlaybackController::_isLocallyPresent(const Track& track) const
{
    if (track.hasLocalFile) {
        return true;
    }
    const QString path = _resolveTrackPath(track);
    return !isContentUri(path) && QFileInfo::exists(path);
}

bool PlaybackController::_isPlayableOnDevice(const Track& track) const
{
    const QString path = _resolveTrackPath(track);
    const QFileInfo file(path);
    return file.isFile() && file.size() >= 1 && hasPlayableExtension(path);
}

QList<Track> PlaybackController::_playableTracks(const QList<Track>& tracks) const
{
    QList<Track> playable;
    for (const Track& track : tracks) {
        if (_isLocallyPresent(track) && _isPlayableOnDevice(track)) {
            playable.append(track);
        }
    }
    return playable;
}

std::optional<Track> PlaybackController::_libraryTrack(qint64 id) const
{
    for (const Track& track : m_library.state().tracks) {
        if (track.id == id) {
            return track;
        }
    }
    return std::nullopt;
}

QList<qint64> PlaybackController::_queueIdsOfHandler() const
{
    return idsOf(m_handler.queueTracks());
}

// ---- Context -------------------------------------------------------------------------------------------

void PlaybackController::_updateContext(const ContextChange& change)
{
    LibraryContext context = m_library.state().context;
    if (change.scope) {
        context.scope = *change.scope;
    }
    if (change.queueIds) {
        context.queueIds = *change.queueIds;
    }
    if (change.currentIndex) {
        context.currentIndex = *change.currentIndex;
    }
    if (change.lastPlayedTrackId) {
        context.lastPlayedTrackId = *change.lastPlayedTrackId;
    }
    if (change.repeatMode) {
        context.repeatMode = *change.repeatMode;
    }
    if (change.shuffleEnabled) {
        context.shuffleEnabled = *change.shuffleEnabled;
    }
    if (change.volume) {
        context.volume = *change.volume;
    }
    runDetached(m_library.updateContext(context), u"Context save failed: "_s);
}

// ---- Playing -------------------------------------------------------------------------------------------

QCoro::Task<bool> PlaybackController::_ensureTrackAvailable(Track track, QString path)
{
    if (!isContentUri(path) && QFileInfo::exists(path)) {
        co_return true;
    }
    const auto& storage = m_library.state().storage;
    if (!storage || !storage->linkedVaultId || storage->linkedVaultId->isEmpty()
        || track.trackUid.isEmpty()) {
        co_return false;
    }
    const bool downloaded = co_await m_downloads.downloadBeforePlay(*storage, track);
    co_return downloaded;
}

QCoro::Task<> PlaybackController::playTrack(Track track, PlaybackScope scope)
{
    const auto alive = m_alive.token();
    const quint64 request = ++m_playRequest;
    const QString path = _resolveTrackPath(track);
    const bool available = co_await _ensureTrackAvailable(track, path);
    if (!*alive) {
        co_return;
    }
    if (!available) {
        co_await m_library.scanIfNeeded(true);
        co_return;
    }
    if (request != m_playRequest || !_isPlayableOnDevice(track)) {
        co_return;
    }
    const QList<Track> queue = _playableTracks(m_library.orderedTracksForScope(scope));
    const QList<qint64> ids = idsOf(queue);
    const int index = int(ids.indexOf(track.id));
    if (index < 0) {
        co_return;
    }
    // The handler's queue is reloaded when it does not hold this queue, also when the state's ids
    // already match (after the current track left the scope the handler holds nothing).
    if (ids != m_state.queueIds || _queueIdsOfHandler() != ids) {
        co_await m_handler.setQueue(queue, index);
        co_await m_handler.setShuffle(m_state.shuffleEnabled);
    }
    if (!*alive || request != m_playRequest) {
        co_return;
    }
    co_await m_handler.playTrackAt(index);
    if (!*alive || request != m_playRequest) {
        co_return;
    }
    PlaybackViewState next = m_state;
    next.scope = scope;
    next.queueIds = ids;
    next.currentIndex = index;
    next.currentTrack = track;
    next.isPlaying = true;
    next.position = Milliseconds(0);
    setState(next);
    _updateContext({scope, ids, index, std::optional<qint64>(track.id), {}, {}, {}});
}

QCoro::Task<> PlaybackController::setScope(PlaybackScope scope)
{
    const QList<Track> queue = _playableTracks(m_library.orderedTracksForScope(scope));
    const QList<qint64> ids = idsOf(queue);
    co_await m_handler.setQueue(queue, 0);
    co_await m_handler.setShuffle(m_state.shuffleEnabled);
    PlaybackViewState next = m_state;
    next.scope = scope;
    next.queueIds = ids;
    next.currentIndex = 0;
    next.currentTrack = queue.isEmpty() ? std::nullopt : std::optional(queue.constFirst());
    next.position = Milliseconds(0);
    next.duration = m_handler.duration();
    next.isPlaying = false;
    setState(next);
    _updateContext({scope, ids, 0, {}, {}, {}, {}});
}

QCoro::Task<> PlaybackController::playPlaylist(Playlist playlist)
{
    const auto alive = m_alive.token();
    const quint64 request = ++m_playRequest;
    co_await setScope(PlaybackScope::forPlaylist(playlist.id));
    if (!*alive || request != m_playRequest || m_state.queueIds.isEmpty()) {
        co_return;
    }
    co_await m_handler.playTrackAt(0);
    if (!*alive || request != m_playRequest) {
        co_return;
    }
    const std::optional<Track> first = _libraryTrack(m_state.queueIds.constFirst());
    PlaybackViewState next = m_state;
    next.currentTrack = first;
    next.isPlaying = true;
    setState(next);
    if (first) {
        _updateContext({{}, {}, 0, std::optional<qint64>(first->id), {}, {}, {}});
    }
}

QCoro::Task<> PlaybackController::togglePlayPause()
{
    const auto alive = m_alive.token();
    const quint64 request = ++m_playRequest;
    if (!m_state.currentTrack) {
        const QList<Track> queue = _playableTracks(m_library.orderedTracksForScope(m_state.scope));
        if (queue.isEmpty()) {
            co_return;
        }
        co_await m_handler.setQueue(queue, 0);
        co_await m_handler.playTrackAt(0);
        if (!*alive || request != m_playRequest) {
            co_return;
        }
        PlaybackViewState next = m_state;
        next.currentTrack = queue.constFirst();
        next.queueIds = idsOf(queue);
        next.currentIndex = 0;
        next.isPlaying = true;
        next.position = Milliseconds(0);
        setState(next);
        _updateContext({{}, idsOf(queue), 0, std::optional<qint64>(queue.constFirst().id), {}, {}, {}});
        co_return;
    }
    if (!m_handler.isPlaying() && !m_state.isPlaying) {
        co_await m_handler.play();
        if (*alive && request == m_playRequest) {
            PlaybackViewState next = m_state;
            next.isPlaying = true;
            setState(next);
        }
    } else {
        co_await m_handler.pause();
        if (*alive && request == m_playRequest) {
            PlaybackViewState next = m_state;
            next.isPlaying = false;
            setState(next);
        }
    }
}

QCoro::Task<> PlaybackController::_afterQueueMove()
{
    const int index = m_handler.currentIndex();
    const QList<Track>& tracks = m_handler.queueTracks();
    if (index < 0 || index >= tracks.size()) {
        co_return;
    }
    const std::optional<Track> track = _libraryTrack(tracks.at(index).id);
    if (!track) {
        co_return;
    }
    PlaybackViewState next = m_state;
    next.currentTrack = track;
    next.currentIndex = index;
    next.position = Milliseconds(0);
    setState(next);
    _updateContext({{}, {}, index, std::optional<qint64>(track->id), {}, {}, {}});
}

QCoro::Task<> PlaybackController::nextTrack()
{
    const auto alive = m_alive.token();
    if (m_state.shuffleEnabled && !m_state.queueIds.isEmpty()) {
        const int pick = std::uniform_int_distribution<int>(0, int(m_state.queueIds.size()) - 1)(m_random);
        if (const std::optional<Track> track = _libraryTrack(m_state.queueIds.at(pick))) {
            co_await playTrack(*track, m_state.scope);
            co_return;
        }
    }
    if (m_handler.queueTracks().isEmpty()) {
        co_return;
    }
    co_await m_handler.skipToNext();
    if (*alive) {
        co_await _afterQueueMove();
    }
}

QCoro::Task<> PlaybackController::previousTrack()
{
    const auto alive = m_alive.token();
    if (std::chrono::floor<std::chrono::seconds>(m_handler.position()).count() >= 6) {
        co_await m_handler.seek(Milliseconds(0));
        co_return;
    }
    if (m_handler.queueTracks().isEmpty()) {
        co_return;
    }
    co_await m_handler.skipToPrevious();
    if (*alive) {
        co_await _afterQueueMove();
    }
}

QCoro::Task<> PlaybackController::toggleShuffle()
{
    const bool enabled = !m_state.shuffleEnabled;
    co_await m_handler.setShuffle(enabled);
    PlaybackViewState next = m_state;
    next.shuffleEnabled = enabled;
    setState(next);
    _updateContext({{}, {}, {}, {}, {}, enabled, {}});
}

QCoro::Task<> PlaybackController::toggleRepeat()
{
    const RepeatMode mode = m_state.repeatMode == RepeatMode::all ? RepeatMode::one : RepeatMode::all;
    co_await m_handler.setAppRepeatMode(mode);
    bool shuffle = m_state.shuffleEnabled;
    if (mode == RepeatMode::one && shuffle) {
        co_await m_handler.setShuffle(false);
        shuffle = false;
    }
    PlaybackViewState next = m_state;
    next.repeatMode = mode;
    next.shuffleEnabled = shuffle;
    setState(next);
    _updateContext({{}, {}, {}, {}, mode, shuffle, {}});
}

QCoro::Task<> PlaybackController::seek(Milliseconds position)
{
    co_await m_handler.seek(position);
    PlaybackViewState next = m_state;
    next.position = position;
    setState(next);
}

QCoro::Task<> PlaybackController::setVolume(double volume)
{
    const double clamped = std::clamp(volume, 0.0, 1.0);
    co_await m_handler.setVolume(clamped);
    PlaybackViewState next = m_state;
    next.volume = clamped;
    setState(next);
    _updateContext({{}, {}, {}, {}, {}, {}, clamped});
}

// ---- Following the handler and the library -------------------------------------------------------------

QCoro::Task<> PlaybackController::_onMediaItem(std::optional<MediaItem> item)
{
    if (!item || !item->extras.contains(u"trackId"_s)) {
        co_return;
    }
    const qint64 id = item->extras.value(u"trackId"_s).toLongLong();
    const std::optional<Track> track = _libraryTrack(id);
    if (!track) {
        co_return;
    }
    const int position = int(m_state.queueIds.indexOf(id));
    if (!m_state.queueIds.isEmpty() && position < 0) {
        co_return;  // not a track of this queue
    }
    PlaybackViewState next = m_state;
    next.currentTrack = track;
    next.currentIndex = position >= 0 ? position : m_state.currentIndex;
    setState(next);
    _updateContext({{}, {}, next.currentIndex, std::optional<qint64>(id), {}, {}, {}});
}

void PlaybackController::_onMissingFile()
{
    runDetached(m_library.scanIfNeeded(true), u"Scan failed: "_s);
    PlaybackViewState next = m_state;
    next.currentTrack.reset();
    next.isPlaying = false;
    next.position = Milliseconds(0);
    next.duration.reset();
    setState(next);
    _updateContext({{}, {}, {}, std::optional<qint64>(), {}, {}, {}});
}

QCoro::Task<> PlaybackController::_onLibraryChanged(LibraryState previous, LibraryState next)
{
    const std::optional<QString> previousPath
        = previous.storage ? std::optional(previous.storage->path) : std::nullopt;
    const std::optional<QString> nextPath = next.storage ? std::optional(next.storage->path) : std::nullopt;
    // The scope is compared by value: choosing the scope already in effect is no new scope.
    if (previousPath == nextPath && previous.context.scope == next.context.scope) {
        if (idsOf(previous.tracks) != idsOf(next.tracks)) {
            co_await _syncQueueWithScope();
        }
        co_return;
    }
    co_await _restoreFromContext(next);
}

QCoro::Task<> PlaybackController::_syncQueueWithScope()
{
    const QList<Track> queue = _playableTracks(m_library.orderedTracksForScope(m_state.scope));
    const QList<qint64> ids = idsOf(queue);
    if (m_state.currentTrack && !ids.contains(m_state.currentTrack->id)) {
        const QList<Track> nothing;
        co_await m_handler.setQueue(nothing, 0);
        PlaybackViewState next = m_state;
        next.currentTrack.reset();
        next.queueIds = ids;
        next.currentIndex = 0;
        next.position = Milliseconds(0);
        next.isPlaying = false;
        setState(next);
        _updateContext({{}, ids, 0, std::optional<qint64>(), {}, {}, {}});
        co_return;
    }
    if (ids == m_state.queueIds) {
        co_return;
    }
    const int index = m_state.currentTrack ? int(ids.indexOf(m_state.currentTrack->id)) : 0;
    co_await m_handler.setQueue(queue, index);
    co_await m_handler.setShuffle(m_state.shuffleEnabled);
    PlaybackViewState next = m_state;
    next.queueIds = ids;
    next.currentIndex = index;
    next.currentTrack = queue.isEmpty() ? std::nullopt : std::optional(queue.at(index));
    setState(next);
    _updateContext({{}, ids, index, {}, {}, {}, {}});
}

QCoro::Task<> PlaybackController::_restoreFromContext(LibraryState library)
{
    if (!library.storage) {
        setState(PlaybackViewState {});
        co_return;
    }
    const LibraryContext& context = library.context;
    const QList<Track> playable = _playableTracks(m_library.orderedTracksForScope(context.scope));
    const QList<qint64> wanted = context.queueIds.isEmpty() ? idsOf(playable) : context.queueIds;
    QHash<qint64, qsizetype> playableById;
    for (qsizetype i = 0; i < playable.size(); ++i) {
        playableById.insert(playable.at(i).id, i);
    }
    QList<Track> queue;
    for (const qint64 id : wanted) {
        if (const auto it = playableById.constFind(id); it != playableById.cend()) {
            queue.append(playable.at(*it));
        }
    }
    const int index = queue.isEmpty() ? 0 : std::clamp(context.currentIndex, 0, int(queue.size()) - 1);
    const QList<qint64> ids = idsOf(queue);
    const auto alive = m_alive.token();
    const quint64 requestAtStart = m_playRequest;

    // A handler that already holds this very queue at this index is left alone, so a restore that follows
    // a choice made on this device does not interrupt the track that just started.
    if (_queueIdsOfHandler() != ids || m_handler.currentIndex() != index) {
        co_await m_handler.setQueue(queue, index);
        if (!*alive) {
            co_return;
        }
    }
    // Another storage was chosen while the queue loaded: its own restore follows.
    const std::optional<StorageInfo>& storageNow = m_library.state().storage;
    if (!storageNow || storageNow->path != library.storage->path) {
        co_return;
    }
    // Repeat, shuffle and volume chosen while the queue loaded are already in the saved context, which is
    // newer than the one this restore began with; a track chosen meanwhile keeps its own queue.
    const LibraryContext latest = m_library.state().context;
    const bool superseded = m_playRequest != requestAtStart;
    const double volume = std::clamp(latest.volume.value_or(1.0), 0.0, 1.0);
    co_await m_handler.setShuffle(latest.shuffleEnabled);
    co_await m_handler.setAppRepeatMode(latest.repeatMode);
    co_await m_handler.setVolume(volume);
    if (!*alive) {
        co_return;
    }

    PlaybackViewState next = superseded ? m_state : PlaybackViewState {};
    if (!superseded) {
        next.currentTrack = queue.isEmpty() ? std::nullopt : std::optional(queue.at(index));
        next.scope = context.scope;
        next.queueIds = ids;
        next.currentIndex = index;
        next.position = Milliseconds(0);
        next.duration = m_handler.duration();
        next.isPlaying = m_handler.isPlaying();
    }
    next.shuffleEnabled = latest.shuffleEnabled;
    next.repeatMode = latest.repeatMode;
    next.volume = volume;
    setState(next);
    if (!superseded) {
        _updateContext({context.scope, ids, index, {}, {}, {}, {}});
    }
}

}  // namespace corvan
