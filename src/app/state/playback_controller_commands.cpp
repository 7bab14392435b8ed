// PlaybackController: the operations the screens call (play a track, a playlist or the scope's queue,
// pause, skip, shuffle, repeat, seek, volume).
#include "state/playback_controller.h"

#include "core/async.h"
#include "services/corvan_audio_handler.h"
#include "state/playback_controller_internal.h"
#include "state/track_downloads.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace playback_internal;

// ---- Playing -------------------------------------------------------------------------------------------

QCoro::Task<bool> PlaybackController::_ensureTrackAvailable(Track track, QString path)
{
    // A content URI never passes this test, whatever exists behind it, so such a track goes on to
    // the fetch below.
    if (!isContentUri(path) && QFileInfo::exists(path)) {
        co_return true;
    }
    const auto& storage = m_library.state().storage;
    // A fetch needs both a linked vault and the track's uid; without either the answer is false at
    // once and no loading mark is shown.
    if (!storage || !storage->linkedVaultId || storage->linkedVaultId->isEmpty()
        || track.trackUid.isEmpty()) {
        co_return false;
    }
    const auto alive = m_alive.token();
    PlaybackViewState loading = m_state;
    loading.loadingTrack = track;
    setState(loading);
    // A copy, because the reference points into the library's state, which may be replaced during
    // the wait.
    const StorageInfo storageInfo = *storage;
    const bool downloaded = co_await m_downloads.downloadBeforePlay(storageInfo, track);
    // The mark is cleared only while it still names this track. If track 9 began loading while
    // track 5 was being fetched, the end of 5 leaves the mark of 9 alone.
    if (*alive && m_state.loadingTrack && m_state.loadingTrack->id == track.id) {
        PlaybackViewState done = m_state;
        done.loadingTrack.reset();
        setState(done);
    }
    co_return downloaded;
}

// Goes from file to queue to handler and publishes the new state only once the handler reports
// that it started. The ticket is taken before the first wait, so a later play request makes this
// one stop at its next check.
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
        // Only the storage is compared, not the request: a missing file is worth a scan even when
        // another track was chosen meanwhile, but not once its storage is no longer the current
        // one.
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
    // The track is not among the playable tracks of the scope. Leaving here, before the handler is
    // touched, keeps the present queue as it is.
    if (index < 0) {
        co_return;
    }
    // The handler's queue is reloaded when it does not hold these tracks with these files: the state's
    // ids may match while the handler holds nothing (the current track left the scope), another
    // storage's tracks of the same ids, or files that have moved since.
    if (queue->ids != m_state.queueIds || !queue->heldAlready) {
        co_await m_handler.setQueue(queue->tracks(), index, queue->paths, queue->sources);
        if (!*alive) {
            co_return;
        }
        co_await m_handler.setShuffle(m_state.shuffleEnabled);
    }
    // The index is valid only for this queue. A newer request may have loaded another one during
    // the waits, where the same index would start a different track.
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
    // The values follow the field order of ContextChange: scope, queue ids, index, last played
    // track, repeat, shuffle, volume. An empty {} keeps the saved value; the typed optional around
    // the id fills the outer optional, so the id is saved.
    _updateContext({scope, queue->ids, index, std::optional<qint64>(track.id), {}, {}, {}});
}

// Takes a storage ticket and no play request, so choosing a scope does not supersede a track that
// is still waiting to play.
QCoro::Task<> PlaybackController::setScope(PlaybackScope scope)
{
    const Ticket ticket = _storageTicket();
    co_await _applyScope(scope, ticket);
}

// Loads the scope's queue at its first track without starting it. Returns true only after state
// and context are written. A scope with no playable tracks is accepted too: the queue is then
// empty, the index 0 and the current track none.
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
    if (!*alive) {
        co_return false;
    }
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
    // The last played track is left out, since nothing of the new queue has played yet.
    _updateContext({scope, queue->ids, 0, {}, {}, {}, {}});
    co_return true;
}

QCoro::Task<> PlaybackController::playPlaylist(Playlist playlist)
{
    const auto alive = m_alive.token();
    const Ticket ticket = _takePlayRequest();
    // The ticket is passed by value, so the request that _applyScope drops from its copy is still
    // in this one, and the check below notices a newer play request.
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

// Without a current track this starts the scope's queue from its first track; otherwise it plays
// or pauses. Pausing takes a play request as well, so a playTrack still waiting for its file or
// queue does not start afterwards.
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
    // Resumes only when handler and state both say nothing plays. If they disagree, for instance
    // the state says playing while the handler has stopped, the press counts as a pause.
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

// Publishes where the handler stands after a skip. The index is looked up in the handler's own
// track list, which it refers to, and the record is then taken from the library. An index outside
// the list, or a track the library no longer has, leaves the state unchanged.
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
        // The bounds are inclusive, so 4 ids give a pick from 0 to 3; an empty queue would give
        // the invalid range 0 to -1, hence the test above. The pick may be the current track
        // again. It goes through playTrack, so a missing file is fetched first, and an id without
        // a record falls through to the handler's own skip.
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
    // Whole seconds are compared: at 5999 ms the count is 5 and the previous track is chosen, at
    // 6000 ms the current one starts over.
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
    // Copied from m_state after the wait, so that changes published during it are not overwritten
    // with older values.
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
    // Repeating one track switches shuffle off, and returning to repeat all does not switch it on
    // again. Shuffle is therefore saved together with the mode below.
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
    // The position goes to the handler and the state only; the saved context has no field for it.
    co_await m_handler.seek(position);
    PlaybackViewState next = m_state;
    next.position = position;
    setState(next);
}

QCoro::Task<> PlaybackController::setVolume(double volume)
{
    // Handler, state and context all receive the limited value, so they agree: 1.3 becomes 1.0 and
    // -0.2 becomes 0.0.
    const double clamped = std::clamp(volume, 0.0, 1.0);
    co_await m_handler.setVolume(clamped);
    PlaybackViewState next = m_state;
    next.volume = clamped;
    setState(next);
    _updateContext({{}, {}, {}, {}, {}, {}, clamped});
}

}  // namespace corvan
