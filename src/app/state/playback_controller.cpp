// The state holder of playback: its state, the path rules, the playable queue of a scope (checked on a
// worker), play requests and the context it saves. What it does when asked is in
// playback_controller_commands.cpp, how it follows the handler and the library in
// playback_controller_follow.cpp.
#include "state/playback_controller.h"

#include "core/async.h"
#include "core/worker.h"
#include "services/corvan_audio_handler.h"
#include "state/playback_controller_internal.h"

#include <QThreadPool>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace playback_internal;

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
            workerPool().start([old = std::move(m_playableCache->playable)]() mutable { old.reset(); });
        }
        m_playableCache
            = PlayableCache {storagePath, std::move(tracks), std::move(playlists), scope, checked};
    }
    releaseOffEventLoop(std::move(tracks));
    if (checked.use_count() == 1) {
        workerPool().start([old = std::move(checked)]() mutable { old.reset(); });
    }
    // The handler may have been given another queue while the files were checked (and a controller gone
    // meanwhile has no handler to ask).
    queue.heldAlready = queue.heldAlready && *alive && m_handler.queueGeneration() == handlerGeneration;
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

}  // namespace corvan
