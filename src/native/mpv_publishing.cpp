// Waiters of the player's operations and the publication of its state as signals.
#include "mpv_audio_player.h"
#include "mpv_internal.h"

#include "core/log.h"

using namespace Qt::StringLiterals;

namespace corvan {

QFuture<void> MpvAudioPlayer::addWaiter(Waiter::Kind kind, qint64 entryId)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    m_waiters.push_back({kind, entryId, std::move(promise)});
    return future;
}

void MpvAudioPlayer::finishWaiters(Waiter::Kind kind)
{
    // Taken out first: finishing may run code that adds waiters.
    std::vector<Waiter> done;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->kind == kind) {
            done.push_back(std::move(*it));
            it = m_waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (Waiter& waiter : done) {
        waiter.promise->finish();
    }
}

void MpvAudioPlayer::finishAllWaiters()
{
    std::vector<Waiter> done;
    done.swap(m_waiters);
    for (Waiter& waiter : done) {
        waiter.promise->finish();
    }
}

void MpvAudioPlayer::settleWaiters(Waiter::Kind kind, qint64 entryId, std::exception_ptr error)
{
    std::vector<Waiter> settled;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->kind == kind && it->entryId == entryId) {
            settled.push_back(std::move(*it));
            it = m_waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (Waiter& waiter : settled) {
        if (error) {
            waiter.promise->setException(error);
        }
        waiter.promise->finish();
    }
}

// ---- Publishing ------------------------------------------------------------------------------------------

bool MpvAudioPlayer::playing() const
{
    return m_active && !m_paused;
}

void MpvAudioPlayer::publish(bool forceEvent)
{
    // Each value is compared with what was last announced right before its signal, so a slot that changes
    // the player and publishes in between does not make this call announce stale values.
    const bool isPlaying = playing();
    if (isPlaying != m_positionTimer.isActive()) {
        if (isPlaying) {
            m_positionTimer.start();
        } else {
            m_positionTimer.stop();
        }
    }
    if (m_currentIndex != m_published.index) {
        m_published.index = m_currentIndex;
        Q_EMIT currentIndexChanged(m_currentIndex);
    }
    if (m_duration != m_published.duration) {
        m_published.duration = m_duration;
        Q_EMIT durationChanged(m_duration);
    }
    if (m_position != m_published.position) {
        m_published.position = m_position;
        Q_EMIT positionChanged(m_position);
    }
    bool eventDue = forceEvent;
    if (playing() != m_published.playing) {
        m_published.playing = playing();
        eventDue = true;
        Q_EMIT playingChanged(m_published.playing);
    }
    const Milliseconds buffered = m_loadedEntryId != 0 ? m_duration.value_or(m_position) : Milliseconds(0);
    const PlayerEvent event {m_processingState, buffered, m_currentIndex};
    if (eventDue || event != m_published.event) {
        m_published.event = event;
        Q_EMIT playbackEvent(event);
    }
}

}  // namespace corvan
