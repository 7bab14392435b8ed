// LibraryController: the playback context, sanitised against the library and written to its file in the
// background, one write at a time.
#include "state/library_controller.h"

#include "core/async.h"
#include "core/log.h"
#include "core/worker.h"
#include "state/library_controller_internal.h"

#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace library_internal;

// ---- Context -------------------------------------------------------------------------------------------

LibraryContext LibraryController::_sanitizeContext(
    LibraryContext context, const QList<Track>& tracks, const QList<Playlist>& playlists)
{
    QSet<qint64> trackIds;
    trackIds.reserve(tracks.size());
    for (const Track& track : tracks) {
        trackIds.insert(track.id);
    }
    return _sanitizeContext(std::move(context), trackIds, playlists);
}

// Queue ids the library no longer has are dropped; the rest keep their order and any duplicates.
// The context is taken by value, so the caller's copy stays as it was.
LibraryContext LibraryController::_sanitizeContext(
    LibraryContext context, const QSet<qint64>& trackIds, const QList<Playlist>& playlists)
{
    QList<qint64> queue;
    queue.reserve(context.queueIds.size());
    for (const qint64 id : std::as_const(context.queueIds)) {
        if (trackIds.contains(id)) {
            queue.append(id);
        }
    }
    context.queueIds = queue;
    // The empty case is split off because std::clamp needs a lower bound no higher than the upper
    // one, and an empty queue would give -1. With three ids left, an index of 5 becomes 2.
    context.currentIndex = queue.isEmpty() ? 0 : std::clamp(context.currentIndex, 0, int(queue.size()) - 1);
    // A playlist scope that carries no id, or the id of a playlist not in the list, falls back to
    // all tracks.
    if (context.scope.type == ScopeType::playlist) {
        const bool exists = context.scope.playlistId
            && std::any_of(playlists.begin(), playlists.end(),
                [&](const Playlist& playlist) { return playlist.id == *context.scope.playlistId; });
        if (!exists) {
            context.scope = PlaybackScope::allTracks();
        }
    }
    if (context.lastPlayedTrackId && !trackIds.contains(*context.lastPlayedTrackId)) {
        context.lastPlayedTrackId.reset();
    }
    return context;
}

// Keeps at most one waiting write per storage path: a newer context replaces the one still
// waiting, so a burst of changes costs few writes. A write already under way has left the list, so
// a save made during it is queued and written after it.
void LibraryController::_saveContext(const LibraryContext& context)
{
    if (!m_state.storage) {
        return;
    }
    ++m_contextSaves;
    const QString& path = m_state.storage->path;
    const auto waiting = std::find_if(m_contextWrites.begin(), m_contextWrites.end(),
        [&](const ContextWrite& write) { return write.storagePath == path; });
    if (waiting != m_contextWrites.end()) {
        waiting->context = context;
    } else {
        m_contextWrites.append({path, context});
    }
    if (!m_contextWriterRunning) {
        runDetached(_writeContextFiles(), u"Context save failed: "_s);
    }
}

QCoro::Task<> LibraryController::_writeContextFiles()
{
    const auto alive = m_alive.token();
    // Set before the first suspension, so a save arriving while a write is awaited only queues its
    // context and starts no second writer.
    m_contextWriterRunning = true;
    while (!m_contextWrites.isEmpty()) {
        const ContextWrite write = m_contextWrites.takeFirst();
        m_contextWriting = QtConcurrent::run(
            &workerPool(), writeContextFile, m_contextStore, write.storagePath, write.context);
        // The await uses a copy held by the coroutine itself, so it does not depend on the member
        // while suspended.
        QFuture<std::optional<QString>> writing = m_contextWriting;
        const std::optional<QString> failure = co_await writing;
        // The controller may be gone once the write ends; from here on no member may be touched
        // unless the token still says alive.
        if (!*alive) {
            co_return;
        }
        // A failed write is logged and dropped, and the loop goes on with the next one.
        if (failure) {
            logLine(u"Context save failed: "_s + *failure);
        }
    }
    // Nothing suspends between the empty check and this line, so no save can slip in and be left
    // without a writer.
    m_contextWriterRunning = false;
    for (const auto& waiter : std::exchange(m_contextSavedWaiters, {})) {
        waiter->finish();
    }
}

// Returns at once when no writer runs. Otherwise it resumes when the whole list is written,
// including saves queued after this call, and it does not report failed writes.
QCoro::Task<> LibraryController::whenContextSaved()
{
    if (!m_contextWriterRunning) {
        co_return;
    }
    auto waiter = std::make_shared<QPromise<void>>();
    waiter->start();
    m_contextSavedWaiters.append(waiter);
    QFuture<void> saved = waiter->future();
    co_await saved;
}

QCoro::Task<> LibraryController::updateContext(LibraryContext context)
{
    LibraryState next = m_state;
    next.context = context;
    // The state is set first because the save takes its context from m_state. The task ends
    // without waiting for the file; whenContextSaved does that.
    setState(std::move(next));
    _saveContext(m_state.context);
    co_return;
}

}  // namespace corvan
