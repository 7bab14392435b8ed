#pragma once

#include "core/async.h"
#include "models/playback_context.h"
#include "models/track.h"
#include "platform/audio_player.h"
#include "platform/media_session.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <random>

#include <qcoro/qcorotask.h>

namespace corvan {

class AudioSession;

// The one handler of playback: owns the play queue, drives the audio player, answers the operating
// system's media controls and publishes the playback state, the queue and the current item, which both
// the media controls and the playback controller follow.
class CorvanAudioHandler final : public MediaSessionHandler {
    Q_OBJECT

public:
    static constexpr Milliseconds skipInterval {10000};  // fast forward, rewind, seek forward/backward

    // `audioSession` may be null (no session to activate).
    CorvanAudioHandler(AudioPlayer& player, AudioSession* audioSession, QObject* parent = nullptr);
    ~CorvanAudioHandler() override;

    // Hooks installed by the playback controller.
    std::function<void(const QString& path)> missingFileHook;
    std::function<QString(const Track& track)> trackPathResolver;
    std::function<std::optional<QString>(const Track& track)> artworkPathResolver;
    // Whether a failed load or start is worth another attempt (a transient platform error); replaceable
    // so that other platforms' transient errors can be recognised.
    std::function<bool(const AudioPlayerError& error)> isTransientError
        = &CorvanAudioHandler::_isTransientAvError;
    // How the retry rule waits between attempts; replaceable so that tests need not wait.
    std::function<QCoro::Task<>(Milliseconds)> pauseBeforeRetry;

    static bool _isTransientAvError(const AudioPlayerError& error);
    MediaItem _toMediaItem(const Track& track) const;

    // Media controls.
    const MediaPlaybackState& playbackState() const override { return m_playbackState; }
    // The whole queue as media items, built when first asked for after a change (a queue of a whole
    // library is not turned into items that nobody reads).
    const QList<MediaItem>& queue() const override;
    const std::optional<MediaItem>& mediaItem() const override { return m_mediaItem; }
    QCoro::Task<> play() override;
    QCoro::Task<> pause() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> seek(Milliseconds position) override;
    QCoro::Task<> skipToNext() override;
    QCoro::Task<> skipToPrevious() override;
    QCoro::Task<> seekForward(bool begin) override;
    QCoro::Task<> seekBackward(bool begin) override;
    QCoro::Task<> fastForward() override;
    QCoro::Task<> rewind() override;
    QCoro::Task<> setRepeatMode(MediaRepeatMode mode) override;
    QCoro::Task<> click(MediaButton button) override;
    QCoro::Task<> onNotificationDeleted() override;
    bool isRepeatOne() const override { return m_repeatMode == RepeatMode::one; }
    bool isShuffleEnabled() const override { return m_shuffle; }
    double volume() const override { return m_volume; }
    Milliseconds currentPosition() const override { return m_player.position(); }

    // Used by the playback controller.
    QCoro::Task<> setQueue(QList<Track> tracks, int initialIndex = 0);
    // The same with the tracks' files resolved already (as the track path resolver gives them, in the
    // same order), so that a long queue is not resolved again here.
    QCoro::Task<> setQueue(QList<Track> tracks, int initialIndex, QStringList paths);
    // The same with the player's entries made already (each path with its track's id, in the same order).
    QCoro::Task<> setQueue(
        QList<Track> tracks, int initialIndex, QStringList paths, QList<AudioPlayer::Source> sources);
    // True once playback of the entry has started; false when the queue is empty, the file is missing,
    // the player gave up, or a new queue replaced this one meanwhile.
    QCoro::Task<bool> playTrackAt(int index);
    QCoro::Task<> setShuffle(bool enabled);
    QCoro::Task<> setAppRepeatMode(RepeatMode mode);
    QCoro::Task<> setVolume(double volume);
    bool isPlaying() const { return m_player.playing(); }
    Milliseconds position() const { return m_player.position(); }
    std::optional<Milliseconds> duration() const { return m_player.duration(); }
    int currentIndex() const { return m_currentIndex; }
    const QList<Track>& queueTracks() const { return m_tracks; }
    // The files of the queue's tracks as they were resolved when the queue was set.
    const QStringList& queuePaths() const { return m_paths; }
    // Counts the queues set so far: work begun for one queue ends when another replaced it.
    quint64 queueGeneration() const { return m_queueGeneration; }
    RepeatMode appRepeatMode() const { return m_repeatMode; }

Q_SIGNALS:
    void positionChanged(corvan::Milliseconds position);
    void durationChanged(std::optional<corvan::Milliseconds> duration);

private:
    QCoro::Task<> _goToNext();
    QCoro::Task<> _goToPrevious();
    bool _ensureFileAvailable(const Track& track);
    QString _resolvedPath(const Track& track) const;
    void _applyLoopMode();
    void _broadcastState();
    void _publishMediaItem(std::optional<MediaItem> item);
    // The media item of the queue entry at `index`, with the duration the player reported for it.
    MediaItem _itemAt(int index) const;
    void _publishQueue();
    void _onCurrentIndexChanged(std::optional<int> index);
    void _onDurationChanged(std::optional<Milliseconds> duration);
    QCoro::Task<> _pauseBeforeRetry(int attempt);
    // Runs an attempt made for the queue of `generation` under the retry rule: a transient error is retried
    // after 300 ms, then 600 ms; any other error, or a third failure, is logged with `failurePrefix` and
    // stops the player. Once a new queue has been set the attempt is given up quietly (the player now
    // belongs to that queue). True when the attempt succeeded for its own queue.
    QCoro::Task<bool> _withRetries(
        std::function<QCoro::Task<bool>()> attempt, QString failurePrefix, quint64 generation);
    QCoro::Task<bool> _loadAttempt(QList<AudioPlayer::Source> sources, quint64 generation);
    QCoro::Task<bool> _startAttempt(int index, quint64 generation);

    AudioPlayer& m_player;
    AudioSession* m_audioSession;
    std::mt19937 m_random {std::random_device {}()};
    // See queue(): the items when built, and durations the player reported (by queue index).
    mutable QList<MediaItem> m_queue;
    mutable bool m_queueBuilt = true;
    QHash<int, Milliseconds> m_reportedDurations;
    QList<Track> m_tracks;
    QStringList m_paths;
    quint64 m_queueGeneration = 0;
    int m_currentIndex = 0;
    double m_volume = 1.0;
    bool m_queueLoading = false;
    RepeatMode m_repeatMode = RepeatMode::all;
    bool m_shuffle = false;
    PlayerEvent m_lastEvent;
    MediaPlaybackState m_playbackState;
    std::optional<MediaItem> m_mediaItem;
    AliveFlag m_alive;
};

}  // namespace corvan
