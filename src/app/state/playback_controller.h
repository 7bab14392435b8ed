#pragma once

#include "models/playback_context.h"
#include "models/track.h"
#include "platform/audio_player.h"
#include "platform/media_session.h"
#include "state/library_controller.h"
#include "state/playable_queue.h"

#include <QObject>

#include <memory>
#include <optional>
#include <random>

#include <qcoro/qcorotask.h>

namespace corvan {

class CorvanAudioHandler;
class TrackDownloads;

struct PlaybackViewState {
    std::optional<Track> currentTrack;
    bool isPlaying = false;
    Milliseconds position {0};
    std::optional<Milliseconds> duration;
    bool shuffleEnabled = false;
    RepeatMode repeatMode = RepeatMode::all;
    PlaybackScope scope;
    QList<qint64> queueIds;
    int currentIndex = 0;
    double volume = 1.0;
    // The track whose file is being fetched from the service before it plays; none otherwise.
    std::optional<Track> loadingTrack;

    friend bool operator==(const PlaybackViewState&, const PlaybackViewState&) = default;
};

QString describe(const PlaybackViewState& state);

// The state holder of playback: turns a scope (all tracks, or one playlist) into the handler's queue,
// publishes what plays, and keeps the playback part of the storage's context up to date so that queue,
// index, repeat, shuffle and volume survive restarts.
class PlaybackController final : public QObject {
    Q_OBJECT

public:
    PlaybackController(LibraryController& library, CorvanAudioHandler& handler, TrackDownloads& downloads,
        QObject* parent = nullptr);
    ~PlaybackController() override;

    const PlaybackViewState& state() const { return m_state; }

    QCoro::Task<> playTrack(Track track, PlaybackScope scope);
    QCoro::Task<> playPlaylist(Playlist playlist);
    QCoro::Task<> setScope(PlaybackScope scope);
    QCoro::Task<> togglePlayPause();
    QCoro::Task<> nextTrack();
    QCoro::Task<> previousTrack();
    QCoro::Task<> toggleShuffle();
    QCoro::Task<> toggleRepeat();
    QCoro::Task<> seek(Milliseconds position);
    QCoro::Task<> setVolume(double volume);
    void dispose();

    // Path rules of playback (against the library state's storage).
    QString _resolveTrackPath(const Track& track) const;
    std::optional<QString> _resolveArtworkPath(const Track& track) const;
    bool _isLocallyPresent(const Track& track) const;
    bool _isPlayableOnDevice(const Track& track) const;
    // The playable tracks of a scope of the library (in the order of `order` when given), and whether
    // the handler holds exactly them (valid until the next suspension). Every file of the scope is
    // checked, so this runs on a worker thread, over copies of the records, and is awaited.
    QCoro::Task<PlayableQueue> _playableTracks(PlaybackScope scope, std::optional<QList<qint64>> order);

Q_SIGNALS:
    void stateChanged(const corvan::PlaybackViewState& previous, const corvan::PlaybackViewState& next);

private:
    // What an operation that waits belongs to: its play request (for playTrack, playPlaylist and
    // togglePlayPause; a newer one supersedes it) and the storage it began on (another storage
    // supersedes every operation begun on the one before).
    struct Ticket {
        std::optional<quint64> request;
        quint64 storage = 0;
    };
    // The library changes that playback follows, at most one at a time; a restore covers a repair.
    enum class Follow { none, repair, restore };

    struct ContextChange {
        std::optional<PlaybackScope> scope;
        std::optional<QList<qint64>> queueIds;
        std::optional<int> currentIndex;
        std::optional<std::optional<qint64>> lastPlayedTrackId;  // an empty inner value clears it
        std::optional<RepeatMode> repeatMode;
        std::optional<bool> shuffleEnabled;
        std::optional<double> volume;
    };

    // Saves the given fields into the storage's context (the others keep their values).
    void _updateContext(const ContextChange& change);
    QCoro::Task<bool> _ensureTrackAvailable(Track track, QString path);
    Ticket _takePlayRequest();
    Ticket _storageTicket() const { return {std::nullopt, m_storageEpoch}; }
    bool _isCurrent(const Ticket& ticket) const;
    // The playable queue of a scope for an operation: built again when the library changed while it was
    // built; nothing when the operation was superseded meanwhile or the controller is gone.
    QCoro::Task<std::optional<PlayableQueue>> _queueForScope(PlaybackScope scope, Ticket ticket);
    QCoro::Task<bool> _applyScope(PlaybackScope scope, Ticket ticket);
    void _onLibraryChanged(const LibraryState& previous, const LibraryState& next);
    void _follow(Follow step);
    QCoro::Task<> _runFollowSteps();
    QCoro::Task<> _syncQueueWithScope();
    QCoro::Task<> _restoreFromContext();
    QCoro::Task<> _afterQueueMove();
    QCoro::Task<> _onMediaItem(std::optional<MediaItem> item);
    void _onMissingFile();
    std::optional<Track> _libraryTrack(qint64 id) const;
    void setState(PlaybackViewState next);

    // The playable tracks of the scope last checked, in scope order, with the records they were checked
    // for (kept, so that their identity means "not reloaded since").
    struct PlayableCache {
        std::optional<QString> storagePath;
        QList<Track> tracks;
        QList<Playlist> playlists;
        PlaybackScope scope;
        std::shared_ptr<const PlayableQueue> playable;
    };

    LibraryController& m_library;
    CorvanAudioHandler& m_handler;
    TrackDownloads& m_downloads;
    PlaybackViewState m_state;
    quint64 m_playRequest = 0;
    quint64 m_storageEpoch = 0;  // counts changes of the library's storage
    std::optional<PlayableCache> m_playableCache;
    Follow m_pendingFollow = Follow::none;
    bool m_following = false;
    std::mt19937 m_random {std::random_device {}()};
    QList<QMetaObject::Connection> m_subscriptions;
    AliveFlag m_alive;
};

}  // namespace corvan
