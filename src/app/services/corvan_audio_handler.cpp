// The media-session handler: owns the audio player, retries it on transient errors, and publishes the
// playback state, the queue's media items and the current item. The queue and its settings are in
// corvan_audio_handler_queue.cpp, the answers to the system's media controls in
// corvan_audio_handler_controls.cpp.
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
    // The pause is a replaceable function, so the delay can be swapped without touching the retry
    // loop.
    pauseBeforeRetry = &sleepFor;
    connect(&m_player, &AudioPlayer::playbackEvent, this, [this](const PlayerEvent& event) {
        // Stored before broadcasting, because `_broadcastState` takes the processing state,
        // buffered position and index from the last event.
        m_lastEvent = event;
        _broadcastState();
    });
    connect(&m_player, &AudioPlayer::playingChanged, this, [this] { _broadcastState(); });
    connect(&m_player, &AudioPlayer::currentIndexChanged, this, &CorvanAudioHandler::_onCurrentIndexChanged);
    // Connected ahead of the forwarding of the same signal below: slots run in connection order,
    // so listeners to `durationChanged` find the media item already updated.
    connect(&m_player, &AudioPlayer::durationChanged, this, &CorvanAudioHandler::_onDurationChanged);
    connect(&m_player, &AudioPlayer::positionChanged, this, &CorvanAudioHandler::positionChanged);
    connect(&m_player, &AudioPlayer::durationChanged, this, &CorvanAudioHandler::durationChanged);
    // Gives `m_playbackState` its controls and player values before the first event arrives.
    _broadcastState();
}

CorvanAudioHandler::~CorvanAudioHandler() = default;

bool CorvanAudioHandler::_isTransientAvError(const AudioPlayerError& error)
{
    if (!error.isPlatformError()) {
        return false;
    }
    const QString marker = u"11800"_s;
    // Matches the marker anywhere in the three texts, so a code such as "-11800" counts whichever
    // field carries it.
    return error.code().contains(marker) || error.message().contains(marker) || error.text().contains(marker);
}

QCoro::Task<> CorvanAudioHandler::_pauseBeforeRetry(int attempt)
{
    co_await pauseBeforeRetry(kRetryStep * (attempt + 1));
}

// Runs `attempt` until it finishes without an `AudioPlayerError`, the error is not worth retrying,
// or the retries are used up. `generation` is the queue's number the work belongs to; once it
// differs from `m_queueGeneration`, a failure is dropped without a log line or a stop, as the
// player now serves another queue. False therefore means either failed or overtaken.
QCoro::Task<bool> CorvanAudioHandler::_withRetries(
    std::function<QCoro::Task<bool>()> attempt, QString failurePrefix, quint64 generation)
{
    // Held in the coroutine's own frame, so it can still be read after the handler is destroyed
    // during a wait.
    const auto alive = m_alive.token();
    for (int attemptNumber = 0;; ++attemptNumber) {
        // The error is carried out of the handler because C++ does not allow `co_await` inside a
        // catch block, and the pause below needs one.
        std::optional<AudioPlayerError> failure;
        bool succeeded = false;
        try {
            succeeded = co_await attempt();
        } catch (const AudioPlayerError& error) {
            failure = error;
        }
        // Comes before any member is read: the handler may have gone while the attempt was
        // suspended.
        if (!*alive) {
            co_return false;
        }
        if (!failure) {
            co_return succeeded;
        }
        if (generation != m_queueGeneration) {
            co_return false;  // the failure belongs to a queue that has been replaced
        }
        // Attempts count from 0: failures of attempts 0 and 1 may be retried, after 300 and 600
        // ms, and a failure of attempt 2 falls through to the stop.
        if (attemptNumber < kMaxRetries && isTransientError(*failure)) {
            co_await _pauseBeforeRetry(attemptNumber);
            // The pause is another suspension, so both conditions have to be tested afresh before
            // the next attempt touches the player.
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
    // `m_currentIndex` is read anew on each attempt, so a retry loads at the index current by
    // then.
    co_await m_player.load(sources, m_currentIndex);
    if (generation != m_queueGeneration) {
        co_return false;
    }
    // Applied only after the load and the generation check, so an overtaken load does not change
    // the shuffle mode of the queue that replaced it.
    m_player.setShuffleModeEnabled(m_shuffle);
    if (m_shuffle) {
        m_player.shuffle();
    }
    co_return true;
}

QCoro::Task<bool> CorvanAudioHandler::_startAttempt(int index, quint64 generation)
{
    // Moves first, publishes the item second and plays last, so listeners learn of the new track
    // before playback is requested. `index` must lie within `m_tracks`, since `_itemAt` does not
    // check it.
    co_await m_player.seek(Milliseconds(0), index);
    // The queue may have been replaced while the player moved: its entries are not this one's.
    if (generation != m_queueGeneration) {
        co_return false;
    }
    _publishMediaItem(_itemAt(index));
    co_await m_player.play();
    // The queue may also change while play is pending; the start then counts as overtaken, not as
    // a success.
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
    // A stored duration of zero or less is treated as unknown, leaving the item without one until
    // the player reports it.
    if (track.durationMs && *track.durationMs >= 1) {
        item.duration = Milliseconds(*track.durationMs);
    }
    item.artUri = artUriFor(artwork);
    item.playable = true;
    item.extras.insert(u"trackId"_s, track.id);
    // The track's own path goes in here, not the result of `trackPathResolver`.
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
    // Playing, position and speed are read from the player now; processing state, buffered
    // position and index are those of the last event.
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
    // Positions in `controls` above: Previous, Play or Pause, and Next. Reordering that list means
    // changing these too.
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
    // Builds the items on first request and keeps them. Items are appended, so whoever clears
    // `m_queueBuilt` must empty `m_queue` as well.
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
    // A duration reported by the player wins over the track's stored one. The key is the position
    // in the queue, not the track's id, so entries hold only for the current order of `m_tracks`.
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
    // Index changes during a queue load are ignored, as are positions outside the track list,
    // which `_itemAt` could not look up.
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
    // Stops here when the item already shows this duration, so a repeated report does not publish
    // the item and the queue again.
    if (_itemAt(m_currentIndex).duration == duration) {
        return;
    }
    m_reportedDurations.insert(m_currentIndex, *duration);
    // An already built queue is patched in place; one not yet built picks the value up from
    // `m_reportedDurations` later.
    if (m_queueBuilt && m_currentIndex < m_queue.size()) {
        m_queue[m_currentIndex].duration = duration;
    }
    _publishMediaItem(_itemAt(m_currentIndex));
    _publishQueue();
}

}  // namespace corvan
