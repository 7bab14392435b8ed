#include "state/playback_controller.h"

#include "core/async.h"
#include "core/worker.h"
#include "services/corvan_audio_handler.h"
#include "services/storage_service.h"
#include "state/track_downloads.h"

#include <QFileInfo>
#include <QThreadPool>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isContentUri(const QString& path)
{
    return StorageService::isContentUri(path);
}

std::optional<QString> storagePathOf(const LibraryState& library)
{
    return library.storage ? std::optional(library.storage->path) : std::nullopt;
}

// Whether two track lists name the same tracks at the same places in the same order. Lists that share
// their data (no reload happened) answer at once.
bool sameTracksAndFiles(const QList<Track>& a, const QList<Track>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    if (a.constData() == b.constData()) {
        return true;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a.at(i).id != b.at(i).id || a.at(i).path != b.at(i).path) {
            return false;
        }
    }
    return true;
}

bool sameData(const QList<Track>& a, const QList<Track>& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

bool sameData(const QList<Playlist>& a, const QList<Playlist>& b)
{
    return a.size() == b.size() && a.constData() == b.constData();
}

// A library that keeps changing while queues are built is followed this many times, then taken as it is.
constexpr int kQueueBuildAttempts = 3;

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
        [this](
            const LibraryState& previous, const LibraryState& next) { _onLibraryChanged(previous, next); });
    // A library that is already open when playback starts is restored at once; later changes arrive
    // through the listener.
    if (m_library.state().storage) {
        _follow(Follow::restore);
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
    return resolvePlaybackPath(storagePathOf(m_library.state()), track);
}

std::optional<QString> PlaybackController::_resolveArtworkPath(const Track& track) const
{
    return resolvePlaybackArtworkPath(storagePathOf(m_library.state()), track);
}

bool PlaybackController::_isLocallyPresent(const Track& track) const
{
    return isLocallyPresent(_resolveTrackPath(track), track);
}

bool PlaybackController::_isPlayableOnDevice(const Track& track) const
{
    return isPlayableOnDevice(_resolveTrackPath(track));
}

QCoro::Task<PlayableQueue> PlaybackController::_playableTracks(
    PlaybackScope scope, std::optional<QList<qint64>> order)
{
    const auto alive = m_alive.token();
    const LibraryState& library = m_library.state();
    const std::optional<QString> storagePath = storagePathOf(library);
    // The files of a scope were checked already for these very records (the library has not been
    // reloaded since: a change in the folder reloads it at the next re-check): only arranged again.
    const bool cached = m_playableCache && m_playableCache->storagePath == storagePath
        && m_playableCache->scope == scope && sameData(m_playableCache->tracks, library.tracks)
        && sameData(m_playableCache->playlists, library.playlists);
    std::shared_ptr<const PlayableQueue> playable = cached ? m_playableCache->playable : nullptr;
    // The records checked, for the cache: the library may replace its lists while the files are
    // checked, and these may then be the last copies of a whole library (let go of on a pool thread).
    QList<Track> tracks = cached ? QList<Track>() : library.tracks;
    QList<Playlist> playlists = cached ? QList<Playlist>() : library.playlists;
    const quint64 handlerGeneration = m_handler.queueGeneration();
    // Everything the job reads is its own (moved in, freed on the worker with it).
    auto job = [scope, storagePath, tracks, playlists, order = std::move(order),
                   held = HeldQueue {m_handler.queueTracks(), m_handler.queuePaths()}, playable]() mutable {
        if (!playable) {
            const QList<Track> inScope = LibraryController::_orderedTracksForScope(scope, tracks, playlists);
            playable = std::make_shared<const PlayableQueue>(playableOf(storagePath, inScope));
        }
        return std::pair(playable, arrangedQueue(*playable, order, held));
    };
    QCoro::Task<std::pair<std::shared_ptr<const PlayableQueue>, PlayableQueue>> checking
        = onWorkerThread(std::move(job));
    auto [checked, queue] = co_await std::move(checking);
    if (*alive && !cached) {
        if (m_playableCache) {
            // What the old entry held may be the last copies of a whole library: freed on a pool thread.
            releaseOffEventLoop(std::move(m_playableCache->tracks));
            QThreadPool::globalInstance()->start(
                [old = std::move(m_playableCache->playable)]() mutable { old.reset(); });
        }
        m_playableCache
            = PlayableCache {storagePath, std::move(tracks), std::move(playlists), scope, checked};
    }
    releaseOffEventLoop(std::move(tracks));
    if (checked.use_count() == 1) {
        QThreadPool::globalInstance()->start([old = std::move(checked)]() mutable { old.reset(); });
    }
    // The handler may have been given another queue while the files were checked.
    queue.heldAlready = queue.heldAlready && m_handler.queueGeneration() == handlerGeneration;
    co_return queue;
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

// ---- Requests ------------------------------------------------------------------------------------------

PlaybackController::Ticket PlaybackController::_takePlayRequest()
{
    return {++m_playRequest, m_storageEpoch};
}

bool PlaybackController::_isCurrent(const Ticket& ticket) const
{
    return ticket.storage == m_storageEpoch && (!ticket.request || *ticket.request == m_playRequest);
}

QCoro::Task<std::optional<PlayableQueue>> PlaybackController::_queueForScope(
    PlaybackScope scope, Ticket ticket)
{
    const auto alive = m_alive.token();
    for (int attempt = 1;; ++attempt) {
        // Held only to tell afterwards whether the library replaced them; let go of off the event loop,
        // since they may outlive the library's own copy.
        QList<Track> tracks = m_library.state().tracks;
        const QList<Playlist> playlists = m_library.state().playlists;
        const std::optional<QList<qint64>> inScopeOrder;
        PlayableQueue queue = co_await _playableTracks(scope, inScopeOrder);
        if (!*alive || !_isCurrent(ticket)) {
            releaseOffEventLoop(std::move(tracks));
            co_return std::nullopt;
        }
        // A queue of records that were replaced meanwhile could bring back a deleted track or miss a new
        // one: built again from the library as it is now.
        const LibraryState& now = m_library.state();
        const bool unchanged = sameData(now.tracks, tracks) && sameData(now.playlists, playlists);
        releaseOffEventLoop(std::move(tracks));
        if (attempt >= kQueueBuildAttempts || unchanged) {
            co_return queue;
        }
    }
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
    const auto alive = m_alive.token();
    PlaybackViewState loading = m_state;
    loading.loadingTrack = track;
    setState(loading);
    const StorageInfo storageInfo = *storage;
    const bool downloaded = co_await m_downloads.downloadBeforePlay(storageInfo, track);
    if (*alive && m_state.loadingTrack && m_state.loadingTrack->id == track.id) {
        PlaybackViewState done = m_state;
        done.loadingTrack.reset();
        setState(done);
    }
    co_return downloaded;
}

QCoro::Task<> PlaybackController::playTrack(Track track, PlaybackScope scope)
{
    const auto alive = m_alive.token();
    const Ticket ticket = _takePlayRequest();
    const QString path = _resolveTrackPath(track);
    const bool available = co_await _ensureTrackAvailable(track, path);
    if (!*alive) {
        co_return;
    }
    if (!available) {
        if (ticket.storage == m_storageEpoch) {
            co_await m_library.scanIfNeeded(true);
        }
        co_return;
    }
    if (!QFileInfo::exists(path)) {
        // Fetched just now, possibly under another path: the library's record tells where it is.
        if (const std::optional<Track> fetched = _libraryTrack(track.id)) {
            track = *fetched;
        }
    }
    if (!_isCurrent(ticket) || !_isPlayableOnDevice(track)) {
        co_return;
    }
    const std::optional<PlayableQueue> queue = co_await _queueForScope(scope, ticket);
    if (!*alive || !queue) {
        co_return;
    }
    const int index = int(queue->ids.indexOf(track.id));
    if (index < 0) {
        co_return;
    }
    // The handler's queue is reloaded when it does not hold these tracks with these files: the state's
    // ids may match while the handler holds nothing (the current track left the scope), another
    // storage's tracks of the same ids, or files that have moved since.
    if (queue->ids != m_state.queueIds || !queue->heldAlready) {
        co_await m_handler.setQueue(queue->tracks(), index, queue->paths, queue->sources);
        co_await m_handler.setShuffle(m_state.shuffleEnabled);
    }
    if (!*alive || !_isCurrent(ticket)) {
        co_return;
    }
    const bool started = co_await m_handler.playTrackAt(index);
    if (!*alive || !_isCurrent(ticket) || !started) {
        co_return;
    }
    PlaybackViewState next = m_state;
    next.scope = scope;
    next.queueIds = queue->ids;
    next.currentIndex = index;
    next.currentTrack = track;
    next.isPlaying = true;
    next.position = Milliseconds(0);
    setState(next);
    _updateContext({scope, queue->ids, index, std::optional<qint64>(track.id), {}, {}, {}});
}

QCoro::Task<> PlaybackController::setScope(PlaybackScope scope)
{
    const Ticket ticket = _storageTicket();
    co_await _applyScope(scope, ticket);
}

QCoro::Task<bool> PlaybackController::_applyScope(PlaybackScope scope, Ticket ticket)
{
    const auto alive = m_alive.token();
    // Only another storage stops the scope from being set: a play request superseded meanwhile still
    // leaves the scope it chose.
    ticket.request.reset();
    const std::optional<PlayableQueue> queue = co_await _queueForScope(scope, ticket);
    if (!*alive || !queue) {
        co_return false;
    }
    const QList<Track>& tracks = queue->tracks();
    co_await m_handler.setQueue(tracks, 0, queue->paths, queue->sources);
    co_await m_handler.setShuffle(m_state.shuffleEnabled);
    if (!*alive || !_isCurrent(ticket)) {
        co_return false;
    }
    PlaybackViewState next = m_state;
    next.scope = scope;
    next.queueIds = queue->ids;
    next.currentIndex = 0;
    next.currentTrack = tracks.isEmpty() ? std::nullopt : std::optional(tracks.constFirst());
    next.position = Milliseconds(0);
    next.duration = m_handler.duration();
    next.isPlaying = false;
    setState(next);
    _updateContext({scope, queue->ids, 0, {}, {}, {}, {}});
    co_return true;
}

QCoro::Task<> PlaybackController::playPlaylist(Playlist playlist)
{
    const auto alive = m_alive.token();
    const Ticket ticket = _takePlayRequest();
    co_await _applyScope(PlaybackScope::forPlaylist(playlist.id), ticket);
    if (!*alive || !_isCurrent(ticket) || m_state.queueIds.isEmpty()) {
        co_return;
    }
    const bool started = co_await m_handler.playTrackAt(0);
    if (!*alive || !_isCurrent(ticket) || !started) {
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
    const Ticket ticket = _takePlayRequest();
    if (!m_state.currentTrack) {
        const std::optional<PlayableQueue> queue = co_await _queueForScope(m_state.scope, ticket);
        if (!*alive || !queue || queue->isEmpty()) {
            co_return;
        }
        co_await m_handler.setQueue(queue->tracks(), 0, queue->paths, queue->sources);
        if (!*alive || !_isCurrent(ticket)) {
            co_return;
        }
        const bool started = co_await m_handler.playTrackAt(0);
        if (!*alive || !_isCurrent(ticket) || !started) {
            co_return;
        }
        const Track& first = queue->at(0);
        PlaybackViewState next = m_state;
        next.currentTrack = first;
        next.queueIds = queue->ids;
        next.currentIndex = 0;
        next.isPlaying = true;
        next.position = Milliseconds(0);
        setState(next);
        _updateContext({{}, queue->ids, 0, std::optional<qint64>(first.id), {}, {}, {}});
        co_return;
    }
    if (!m_handler.isPlaying() && !m_state.isPlaying) {
        co_await m_handler.play();
        if (*alive && _isCurrent(ticket)) {
            PlaybackViewState next = m_state;
            next.isPlaying = true;
            setState(next);
        }
    } else {
        co_await m_handler.pause();
        if (*alive && _isCurrent(ticket)) {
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

void PlaybackController::_onLibraryChanged(const LibraryState& previous, const LibraryState& next)
{
    // Another storage supersedes at once everything begun on the one before.
    if (storagePathOf(previous) != storagePathOf(next)) {
        ++m_storageEpoch;
        _follow(Follow::restore);
        return;
    }
    // The scope is compared by value: choosing the scope already in effect is no new scope.
    if (previous.context.scope != next.context.scope) {
        _follow(Follow::restore);
        return;
    }
    // A moved file keeps its track and id, but the player must be given its new place.
    if (!sameTracksAndFiles(previous.tracks, next.tracks)) {
        _follow(Follow::repair);
    }
}

void PlaybackController::_follow(Follow step)
{
    m_pendingFollow = std::max(m_pendingFollow, step);
    if (!m_following) {
        runDetached(_runFollowSteps(), u"Playback failed: "_s);
    }
}

// Library changes are followed one at a time, each from the library as it is when its turn comes, so
// that an older queue never lands after a newer one.
QCoro::Task<> PlaybackController::_runFollowSteps()
{
    const auto alive = m_alive.token();
    m_following = true;
    while (m_pendingFollow != Follow::none) {
        const Follow step = std::exchange(m_pendingFollow, Follow::none);
        if (step == Follow::restore) {
            co_await _restoreFromContext();
        } else {
            co_await _syncQueueWithScope();
        }
        if (!*alive) {
            co_return;
        }
    }
    m_following = false;
}

QCoro::Task<> PlaybackController::_syncQueueWithScope()
{
    const auto alive = m_alive.token();
    const Ticket ticket = _storageTicket();
    const quint64 requestAtStart = m_playRequest;
    const std::optional<QList<qint64>> inScopeOrder;
    const PlayableQueue queue = co_await _playableTracks(m_state.scope, inScopeOrder);
    // Another storage, or a newer change waiting its turn: that step does the work. A track chosen
    // meanwhile brought its own queue, built from this library or a newer one.
    if (!*alive || !_isCurrent(ticket) || m_pendingFollow != Follow::none
        || m_playRequest != requestAtStart) {
        co_return;
    }
    const QList<qint64>& ids = queue.ids;
    if (m_state.currentTrack && !ids.contains(m_state.currentTrack->id)) {
        const QList<Track> nothing;
        co_await m_handler.setQueue(nothing, 0);
        if (!*alive || !_isCurrent(ticket)) {
            co_return;
        }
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
    // Same ids: reloaded only when the handler holds other files for them (moved files). A handler that
    // holds nothing since the current track left keeps nothing until a track is chosen.
    if (ids == m_state.queueIds && (queue.heldAlready || m_handler.queueTracks().isEmpty())) {
        co_return;
    }
    const int index = m_state.currentTrack ? int(ids.indexOf(m_state.currentTrack->id)) : 0;
    co_await m_handler.setQueue(queue.tracks(), index, queue.paths, queue.sources);
    co_await m_handler.setShuffle(m_state.shuffleEnabled);
    if (!*alive || !_isCurrent(ticket)) {
        co_return;
    }
    PlaybackViewState next = m_state;
    next.queueIds = ids;
    next.currentIndex = index;
    next.currentTrack = queue.isEmpty() ? std::nullopt : std::optional(queue.at(index));
    setState(next);
    _updateContext({{}, ids, index, {}, {}, {}, {}});
}

QCoro::Task<> PlaybackController::_restoreFromContext()
{
    if (!m_library.state().storage) {
        setState(PlaybackViewState {});
        co_return;
    }
    const auto alive = m_alive.token();
    const Ticket ticket = _storageTicket();
    const quint64 requestAtStart = m_playRequest;
    // Only the context is kept across the wait (a copy of the records could outlive the library's own).
    const LibraryContext context = m_library.state().context;
    const std::optional<QList<qint64>> order
        = context.queueIds.isEmpty() ? std::nullopt : std::optional(context.queueIds);
    const PlayableQueue queue = co_await _playableTracks(context.scope, order);
    if (!*alive || !_isCurrent(ticket)) {
        co_return;  // another storage was chosen meanwhile: its own restore follows
    }
    const int index = queue.isEmpty() ? 0 : std::clamp(context.currentIndex, 0, int(queue.size()) - 1);

    // A handler that already holds this very queue at this index is left alone, so a restore that follows
    // a choice made on this device does not interrupt the track that just started; nor is the queue of a
    // track chosen while the files were checked replaced.
    if (m_playRequest == requestAtStart && (!queue.heldAlready || m_handler.currentIndex() != index)) {
        co_await m_handler.setQueue(queue.tracks(), index, queue.paths, queue.sources);
        if (!*alive || !_isCurrent(ticket)) {
            co_return;
        }
    }
    // Repeat, shuffle and volume chosen while the queue loaded are already in the saved context, which is
    // newer than the one this restore began with; a track chosen meanwhile keeps its own queue.
    const LibraryContext latest = m_library.state().context;
    const bool superseded = m_playRequest != requestAtStart;
    const double volume = std::clamp(latest.volume.value_or(1.0), 0.0, 1.0);
    co_await m_handler.setShuffle(latest.shuffleEnabled);
    co_await m_handler.setAppRepeatMode(latest.repeatMode);
    co_await m_handler.setVolume(volume);
    if (!*alive || !_isCurrent(ticket)) {
        co_return;
    }

    PlaybackViewState next = superseded ? m_state : PlaybackViewState {};
    if (!superseded) {
        next.currentTrack = queue.isEmpty() ? std::nullopt : std::optional(queue.at(index));
        next.scope = context.scope;
        next.queueIds = queue.ids;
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
        _updateContext({context.scope, queue.ids, index, {}, {}, {}, {}});
    }
}

}  // namespace corvan
