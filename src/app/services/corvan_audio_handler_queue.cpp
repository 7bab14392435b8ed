// CorvanAudioHandler: the queue the playback controller hands over, playing an entry of it, moving to the
// next or previous one, and the loop, shuffle and volume settings.
#include "services/corvan_audio_handler.h"

#include "core/log.h"
#include "core/worker.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

// ---- Queue ---------------------------------------------------------------------------------------------

QCoro::Task<> CorvanAudioHandler::setQueue(QList<Track> tracks, int initialIndex)
{
    co_await setQueue(std::move(tracks), initialIndex, QStringList());
}

QCoro::Task<> CorvanAudioHandler::setQueue(QList<Track> tracks, int initialIndex, QStringList paths)
{
    co_await setQueue(std::move(tracks), initialIndex, std::move(paths), QList<AudioPlayer::Source>());
}

QCoro::Task<> CorvanAudioHandler::setQueue(
    QList<Track> tracks, int initialIndex, QStringList paths, QList<AudioPlayer::Source> sources)
{
    const quint64 generation = ++m_queueGeneration;
    // The queue being replaced may hold the last copies of many records: freed on a pool thread.
    releaseOffEventLoop(std::exchange(m_tracks, {}));
    releaseOffEventLoop(std::exchange(m_paths, {}));
    releaseOffEventLoop(std::exchange(m_queue, {}));
    m_reportedDurations.clear();
    m_queueBuilt = false;
    if (tracks.isEmpty()) {
        m_currentIndex = 0;
        m_queueLoading = false;  // a load still under way belongs to the queue this one replaces
        _publishQueue();
        _publishMediaItem(std::nullopt);
        m_player.stop();
        co_return;
    }
    m_tracks = tracks;
    m_currentIndex = std::clamp(initialIndex, 0, int(m_tracks.size()) - 1);
    _publishQueue();
    _publishMediaItem(_itemAt(m_currentIndex));

    if (paths.size() != m_tracks.size()) {
        paths.clear();
        paths.reserve(m_tracks.size());
        for (const Track& track : std::as_const(m_tracks)) {
            paths.append(_resolvedPath(track));
        }
    }
    m_paths = std::move(paths);
    // Entries made by the caller are taken as they are (made with the paths, on a worker, for a long
    // queue); only their count and the first are looked at.
    const bool sourcesMatch = sources.size() == m_tracks.size()
        && sources.constFirst().tag == m_tracks.constFirst().id
        && sources.constFirst().path == m_paths.constFirst();
    if (!sourcesMatch) {
        sources.clear();
        sources.reserve(m_tracks.size());
        for (qsizetype i = 0; i < m_tracks.size(); ++i) {
            sources.append({m_paths.at(i), m_tracks.at(i).id});
        }
    }
    m_queueLoading = true;
    try {
        m_player.setVolume(m_volume);
    } catch (...) {
        m_queueLoading = false;
        throw;
    }

    const auto alive = m_alive.token();
    const std::function<QCoro::Task<bool>()> attempt
        = [this, sources, generation] { return _loadAttempt(sources, generation); };
    const QString failurePrefix = u"Failed to set audio source: "_s;
    co_await _withRetries(attempt, failurePrefix, generation);
    // A newer queue that is loading keeps the flag until its own load ends.
    if (*alive && generation == m_queueGeneration) {
        m_queueLoading = false;
    }
}

bool CorvanAudioHandler::_ensureFileAvailable(const Track& track)
{
    const QString path = _resolvedPath(track);
    if (QFileInfo::exists(path)) {
        return true;
    }
    if (missingFileHook) {
        missingFileHook(path);
    }
    return false;
}

QCoro::Task<bool> CorvanAudioHandler::playTrackAt(int index)
{
    if (m_tracks.isEmpty()) {
        co_return false;
    }
    const int clamped = std::clamp(index, 0, int(m_tracks.size()) - 1);
    if (!_ensureFileAvailable(m_tracks.at(clamped))) {
        co_return false;
    }
    m_currentIndex = clamped;
    if (m_audioSession != nullptr) {
        try {
            m_audioSession->activate();
        } catch (...) {
            // An audio session that cannot be activated does not keep the music from playing.
        }
    }
    const quint64 generation = m_queueGeneration;
    const std::function<QCoro::Task<bool>()> attempt
        = [this, clamped, generation] { return _startAttempt(clamped, generation); };
    const QString failurePrefix = u"Playback failed: "_s;
    const bool started = co_await _withRetries(attempt, failurePrefix, generation);
    co_return started;
}

QCoro::Task<> CorvanAudioHandler::_goToNext()
{
    if (m_tracks.isEmpty()) {
        co_return;
    }
    int index = 0;
    if (m_shuffle) {
        index = std::uniform_int_distribution<int>(0, int(m_tracks.size()) - 1)(m_random);
    } else {
        index = m_currentIndex + 1;
        if (index >= m_tracks.size()) {
            if (m_repeatMode != RepeatMode::all) {
                co_return;
            }
            index = 0;
        }
    }
    co_await playTrackAt(index);
}

QCoro::Task<> CorvanAudioHandler::_goToPrevious()
{
    if (m_tracks.isEmpty()) {
        co_return;
    }
    int index = m_currentIndex - 1;
    if (index < 0) {
        if (m_repeatMode != RepeatMode::all) {
            co_return;
        }
        index = int(m_tracks.size()) - 1;
    }
    co_await playTrackAt(index);
}

// ---- Settings ------------------------------------------------------------------------------------------

void CorvanAudioHandler::_applyLoopMode()
{
    try {
        m_player.setLoopMode(m_repeatMode == RepeatMode::one ? LoopMode::one : LoopMode::all);
    } catch (...) {
        // The loop mode is a preference; playback goes on without it.
    }
}

QCoro::Task<> CorvanAudioHandler::setShuffle(bool enabled)
{
    m_shuffle = enabled;
    try {
        m_player.setShuffleModeEnabled(enabled);
        if (enabled) {
            m_player.shuffle();
        }
    } catch (...) {
        // As with the loop mode, a shuffle order the player refuses is not an error of playback.
    }
    Q_EMIT settingsChanged();
    co_return;
}

QCoro::Task<> CorvanAudioHandler::setAppRepeatMode(RepeatMode mode)
{
    m_repeatMode = mode;
    _applyLoopMode();
    Q_EMIT settingsChanged();
    co_return;
}

QCoro::Task<> CorvanAudioHandler::setRepeatMode(MediaRepeatMode mode)
{
    // The player has no mode that stops at the end of the queue: "none" and "group" mean all.
    m_repeatMode = mode == MediaRepeatMode::one ? RepeatMode::one : RepeatMode::all;
    _applyLoopMode();
    Q_EMIT settingsChanged();
    co_return;
}

QCoro::Task<> CorvanAudioHandler::setVolume(double volume)
{
    m_volume = std::clamp(volume, 0.0, 1.0);
    m_player.setVolume(m_volume);
    Q_EMIT settingsChanged();
    co_return;
}

}  // namespace corvan
