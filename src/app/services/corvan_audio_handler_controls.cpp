// CorvanAudioHandler: the requests of the system's media controls (play, pause, stop, seek, skip, fast
// forward, rewind, repeat, media buttons, a dismissed notification).
#include "services/corvan_audio_handler.h"

#include "core/log.h"

using namespace Qt::StringLiterals;

namespace corvan {

// ---- Media controls ------------------------------------------------------------------------------------

QCoro::Task<> CorvanAudioHandler::play()
{
    if (m_audioSession != nullptr) {
        try {
            m_audioSession->activate();
        } catch (...) {
            // See playTrackAt.
        }
    }
    // Goes straight to the player, without the file check and the retries of playTrackAt, so an
    // exception from the player reaches whoever awaits this.
    co_await m_player.play();
}

QCoro::Task<> CorvanAudioHandler::pause()
{
    m_player.pause();
    co_return;
}

QCoro::Task<> CorvanAudioHandler::stop()
{
    m_player.stop();
    co_return;
}

QCoro::Task<> CorvanAudioHandler::seek(Milliseconds position)
{
    co_await m_player.seek(position);
    // Emitted only once the player's seek has completed; a seek that throws announces nothing.
    Q_EMIT seeked(position);
}

QCoro::Task<> CorvanAudioHandler::skipToNext()
{
    // With shuffle on this is a random draw that may pick the current entry again; otherwise the
    // last entry wraps to the first only under repeat all.
    co_await _goToNext();
}

QCoro::Task<> CorvanAudioHandler::skipToPrevious()
{
    // Shuffle plays no part here: the step is always to the entry before in queue order.
    co_await _goToPrevious();
}

QCoro::Task<> CorvanAudioHandler::seekForward(bool begin)
{
    // Only the call with false jumps, so a begin and end pair moves by one interval, not two.
    if (begin) {
        co_return;
    }
    Milliseconds target = m_player.position() + skipInterval;
    // At 175 s of a 180 s track the target is 180 s, not 185 s; with no known duration it stays
    // uncapped.
    if (const auto duration = m_player.duration()) {
        target = std::min(target, *duration);
    }
    co_await seek(target);
}

QCoro::Task<> CorvanAudioHandler::seekBackward(bool begin)
{
    if (begin) {
        co_return;
    }
    co_await seek(std::max(Milliseconds(0), m_player.position() - skipInterval));
}

QCoro::Task<> CorvanAudioHandler::fastForward()
{
    // Counts from the published position, whereas seekForward asks the player for its own.
    Milliseconds target = m_playbackState.position + skipInterval;
    // Capped at the item's length when it is known; an item of unknown length is not sent back to zero.
    if (m_mediaItem && m_mediaItem->duration) {
        target = std::min(target, *m_mediaItem->duration);
    }
    co_await seek(std::max(Milliseconds(0), target));
}

QCoro::Task<> CorvanAudioHandler::rewind()
{
    Milliseconds target = std::max(Milliseconds(0), m_playbackState.position - skipInterval);
    // Matters when the published position lies far past the end: 200 s in a 180 s item gives 190
    // s, then 180 s.
    if (m_mediaItem && m_mediaItem->duration) {
        target = std::min(target, *m_mediaItem->duration);
    }
    co_await seek(target);
}

QCoro::Task<> CorvanAudioHandler::click(MediaButton button)
{
    switch (button) {
    case MediaButton::media:
        if (m_playbackState.playing) {
            co_await pause();
        } else {
            co_await play();
        }
        break;
    case MediaButton::next:
        co_await skipToNext();
        break;
    case MediaButton::previous:
        co_await skipToPrevious();
        break;
    }
}

QCoro::Task<> CorvanAudioHandler::onNotificationDeleted()
{
    co_await stop();
}

}  // namespace corvan
