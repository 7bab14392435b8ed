#include "fake_audio_player.h"

#include <qcoro/qcorofuture.h>

namespace corvan::test {

void FakeAudioPlayer::emitEvent()
{
    Q_EMIT playbackEvent({m_state, Milliseconds(0), m_index});
}

void FakeAudioPlayer::advanceTo(int index)
{
    m_index = index;
    currentPosition = Milliseconds(0);
    Q_EMIT currentIndexChanged(m_index);
    emitEvent();
}

void FakeAudioPlayer::reportDuration(Milliseconds duration)
{
    currentDuration = duration;
    Q_EMIT durationChanged(currentDuration);
}

void FakeAudioPlayer::reportPosition(Milliseconds position)
{
    currentPosition = position;
    Q_EMIT positionChanged(position);
}

QCoro::Task<> FakeAudioPlayer::load(QList<Source> newSources, int startIndex)
{
    ++loads;
    if (holdLoads) {
        auto held = std::make_shared<QPromise<void>>();
        held->start();
        m_heldLoads.append(held);
        QFuture<void> released = held->future();
        co_await released;
    }
    if (!loadErrors.isEmpty()) {
        throw loadErrors.takeFirst();
    }
    sources = newSources;
    m_state = ProcessingState::ready;
    currentPosition = Milliseconds(0);
    advanceTo(startIndex);
    co_return;
}

QCoro::Task<> FakeAudioPlayer::seek(Milliseconds position, std::optional<int> index)
{
    seeks.append({position, index});
    currentPosition = position;
    if (index && index != m_index) {
        advanceTo(*index);
    }
    co_return;
}

void FakeAudioPlayer::releaseLoads()
{
    holdLoads = false;
    for (const auto& held : std::exchange(m_heldLoads, {})) {
        held->finish();
    }
}

void FakeAudioPlayer::releaseLatestLoad()
{
    if (!m_heldLoads.isEmpty()) {
        m_heldLoads.takeLast()->finish();
    }
}

void FakeAudioPlayer::releasePlays()
{
    holdPlays = false;
    for (const auto& held : std::exchange(m_heldPlays, {})) {
        held->finish();
    }
}

QCoro::Task<> FakeAudioPlayer::play()
{
    ++plays;
    if (holdPlays) {
        auto held = std::make_shared<QPromise<void>>();
        held->start();
        m_heldPlays.append(held);
        QFuture<void> released = held->future();
        co_await released;
    }
    if (!playErrors.isEmpty()) {
        throw playErrors.takeFirst();
    }
    m_playing = true;
    Q_EMIT playingChanged(true);
    emitEvent();
    co_return;
}

void FakeAudioPlayer::pause()
{
    m_playing = false;
    Q_EMIT playingChanged(false);
    emitEvent();
}

void FakeAudioPlayer::stop()
{
    ++stops;
    m_playing = false;
    m_state = ProcessingState::idle;
    Q_EMIT playingChanged(false);
    emitEvent();
}

}  // namespace corvan::test
