// PlaybackController: following the handler (the media item it moved to, a missing file) and the library
// (another storage, another scope, tracks reloaded), one library change at a time.
#include "state/playback_controller.h"

#include "core/async.h"
#include "services/corvan_audio_handler.h"
#include "state/playback_controller_internal.h"

using namespace Qt::StringLiterals;

namespace corvan {

using namespace playback_internal;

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
    if (!*alive) {
        co_return;
    }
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
