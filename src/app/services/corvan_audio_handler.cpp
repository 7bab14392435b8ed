#include "services/corvan_audio_handler.h"

#include "core/log.h"
#include "core/worker.h"
#include "platform/media_session.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// At most three attempts; the pause before attempt i + 1 is 300 ms × (i + 1).
constexpr int kMaxRetries = 2;
constexpr Milliseconds kRetryStep {300};

QCoro::Task<> sleepFor(Milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

std::optional<QUrl> artUriFor(const std::optional<QString>& path)
{
    if (!path || path->isEmpty()) {
        return std::nullopt;
    }
    for (const QString& scheme : {u"content://"_s, u"file://"_s, u"http://"_s, u"https://"_s}) {
        if (path->startsWith(scheme)) {
            const QUrl url(*path, QUrl::StrictMode);
            return url.isValid() ? std::optional(url) : std::nullopt;
        }
    }
    return QUrl::fromLocalFile(*path);
}

}  // namespace

CorvanAudioHandler::CorvanAudioHandler(AudioPlayer& player, AudioSession* audioSession, QObject* parent)
    : MediaSessionHandler(parent),
      m_player(player),
      m_audioSession(audioSession)
{
    pauseBeforeRetry = &sleepFor;
    connect(&m_player, &AudioPlayer::playbackEvent, this, [this](const PlayerEvent& event) {
        m_lastEvent = event;
        _broadcastState();
    });
    connect(&m_player, &AudioPlayer::playingChanged, this, [this] { _broadcastState(); });
    connect(&m_player, &AudioPlayer::currentIndexChanged, this, &CorvanAudioHandler::_onCurrentIndexChanged);
    connect(&m_player, &AudioPlayer::durationChanged, this, &CorvanAudioHandler::_onDurationChanged);
    connect(&m_player, &AudioPlayer::positionChanged, this, &CorvanAudioHandler::positionChanged);
    connect(&m_player, &AudioPlayer::durationChanged, this, &CorvanAudioHandler::durationChanged);
    _broadcastState();
}

CorvanAudioHandler::~CorvanAudioHandler() = default;

bool CorvanAudioHandler::_isTransientAvError(const AudioPlayerError& error)
{
    if (!error.isPlatformError()) {
        return false;
    }
    const QString marker = u"11800"_s;
    return error.code().contains(marker) || error.message().contains(marker) || error.text().contains(marker);
}

QCoro::Task<> CorvanAudioHandler::_pauseBeforeRetry(int attempt)
{
    co_await pauseBeforeRetry(kRetryStep * (attempt + 1));
}

QCoro::Task<bool> CorvanAudioHandler::_withRetries(
    std::function<QCoro::Task<bool>()> attempt, QString failurePrefix, quint64 generation)
{
    const auto alive = m_alive.token();
    for (int attemptNumber = 0;; ++attemptNumber) {
        std::optional<AudioPlayerError> failure;
        bool succeeded = false;
        try {
            succeeded = co_await attempt();
        } catch (const AudioPlayerError& error) {
            failure = error;
        }
        if (!*alive) {
            co_return false;
        }
        if (!failure) {
            co_return succeeded;
        }
        if (generation != m_queueGeneration) {
            co_return false;  // the failure belongs to a queue that has been replaced
        }
        if (attemptNumber < kMaxRetries && isTransientError(*failure)) {
            co_await _pauseBeforeRetry(attemptNumber);
            if (!*alive || generation != m_queueGeneration) {
                co_return false;
            }
            continue;
        }
        logLine(failurePrefix + failure->text());
        m_player.stop();
        co_return false;
    }
}

QCoro::Task<bool> CorvanAudioHandler::_loadAttempt(QList<AudioPlayer::Source> sources, quint64 generation)
{
    co_await m_player.load(sources, m_currentIndex);
    if (generation != m_queueGeneration) {
        co_return false;
    }
    m_player.setShuffleModeEnabled(m_shuffle);
    if (m_shuffle) {
        m_player.shuffle();
    }
    co_return true;
}

QCoro::Task<bool> CorvanAudioHandler::_startAttempt(int index, quint64 generation)
{
    co_await m_player.seek(Milliseconds(0), index);
    // The queue may have been replaced while the player moved: its entries are not this one's.
    if (generation != m_queueGeneration) {
        co_return false;
    }
    _publishMediaItem(_itemAt(index));
    co_await m_player.play();
    co_return generation == m_queueGeneration;
}

QString CorvanAudioHandler::_resolvedPath(const Track& track) const
{
    return trackPathResolver ? trackPathResolver(track) : track.path;
}

MediaItem CorvanAudioHandler::_toMediaItem(const Track& track) const
{
    const std::optional<QString> artwork
        = artworkPathResolver ? artworkPathResolver(track) : track.artworkPath;
    MediaItem item;
    item.id = QString::number(track.id);
    item.title = track.title;
    item.artist = track.artist.value_or(QString());
    if (track.durationMs && *track.durationMs >= 1) {
        item.duration = Milliseconds(*track.durationMs);
    }
    item.artUri = artUriFor(artwork);
    item.playable = true;
    item.extras.insert(u"trackId"_s, track.id);
    item.extras.insert(u"path"_s, track.path);
    if (artwork && !artwork->isEmpty()) {
        item.extras.insert(u"artworkPath"_s, *artwork);
    }
    return item;
}

// ---- Publishing ----------------------------------------------------------------------------------------

void CorvanAudioHandler::_broadcastState()
{
    const bool playing = m_player.playing();
    MediaPlaybackState state;
    state.processingState = m_lastEvent.processingState;
    state.playing = playing;
    state.position = m_player.position();
    state.bufferedPosition = m_lastEvent.bufferedPosition;
    state.speed = m_player.speed();
    state.queueIndex = m_lastEvent.currentIndex;
    state.controls = {
        {u"Previous"_s, MediaAction::skipToPrevious},
        {u"Rewind"_s, MediaAction::rewind},
        playing ? MediaControl {u"Pause"_s, MediaAction::pause} : MediaControl {u"Play"_s, MediaAction::play},
        {u"Fast Forward"_s, MediaAction::fastForward},
        {u"Next"_s, MediaAction::skipToNext},
    };
    state.systemActions = {MediaAction::seek, MediaAction::seekForward, MediaAction::seekBackward};
    state.compactControlIndices = {0, 2, 4};
    m_playbackState = state;
    Q_EMIT playbackStateChanged(m_playbackState);
}

void CorvanAudioHandler::_publishMediaItem(std::optional<MediaItem> item)
{
    m_mediaItem = std::move(item);
    Q_EMIT mediaItemChanged(m_mediaItem);
}

const QList<MediaItem>& CorvanAudioHandler::queue() const
{
    if (!m_queueBuilt) {
        m_queue.reserve(m_tracks.size());
        for (int i = 0; i < m_tracks.size(); ++i) {
            m_queue.append(_itemAt(i));
        }
        m_queueBuilt = true;
    }
    return m_queue;
}

MediaItem CorvanAudioHandler::_itemAt(int index) const
{
    MediaItem item = _toMediaItem(m_tracks.at(index));
    if (const auto reported = m_reportedDurations.constFind(index); reported != m_reportedDurations.cend()) {
        item.duration = *reported;
    }
    return item;
}

void CorvanAudioHandler::_publishQueue()
{
    // Only a listener makes the items worth building.
    if (isSignalConnected(QMetaMethod::fromSignal(&MediaSessionHandler::queueChanged))) {
        Q_EMIT queueChanged(queue());
    }
}

void CorvanAudioHandler::_onCurrentIndexChanged(std::optional<int> index)
{
    if (m_queueLoading || !index || *index < 0 || *index >= m_tracks.size()) {
        return;
    }
    m_currentIndex = *index;
    _publishMediaItem(_itemAt(*index));
}

void CorvanAudioHandler::_onDurationChanged(std::optional<Milliseconds> duration)
{
    if (!duration || m_tracks.isEmpty() || m_currentIndex < 0 || m_currentIndex >= m_tracks.size()) {
        return;
    }
    if (_itemAt(m_currentIndex).duration == duration) {
        return;
    }
    m_reportedDurations.insert(m_currentIndex, *duration);
    if (m_queueBuilt && m_currentIndex < m_queue.size()) {
        m_queue[m_currentIndex].duration = duration;
    }
    _publishMediaItem(_itemAt(m_currentIndex));
    _publishQueue();
}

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
    Q_EMIT seeked(position);
}

QCoro::Task<> CorvanAudioHandler::skipToNext()
{
    co_await _goToNext();
}

QCoro::Task<> CorvanAudioHandler::skipToPrevious()
{
    co_await _goToPrevious();
}

QCoro::Task<> CorvanAudioHandler::seekForward(bool begin)
{
    if (begin) {
        co_return;
    }
    Milliseconds target = m_player.position() + skipInterval;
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
