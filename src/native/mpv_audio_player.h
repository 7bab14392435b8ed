#pragma once

#include "core/async.h"
#include "platform/audio_player.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <memory>
#include <random>
#include <vector>

struct mpv_handle;
struct mpv_event;

namespace corvan {

// One mpv option set before mpv starts, as mpv's own option parser reads it ("ao", "null").
struct MpvOption {
    QString name;
    QString value;
};

// The audio player over one libmpv instance that lives as long as this object.
//
// mpv runs its own threads; its event queue is drained on the thread that owns this object, woken by
// mpv's wake-up callback through a queued call, so every signal is emitted on that thread.
//
// The queue stays here, in queue order, with its play order (the queue order, or a random order of it in
// shuffle mode). mpv's playlist holds only a window of it: the entry playing and the next few in play
// order, topped up as each entry starts, so that a queue of a whole library is handed over at once and
// mpv still opens the next entry early enough to join it without a gap. Entries in mpv are known by
// mpv's playlist entry ids; every index this class reports or takes is the index in the queue as given
// to load(). Repeating the queue is done here too: after its last entry in play order comes its first.
//
// What the signals mean and when they fire:
// - currentIndexChanged, durationChanged: when an entry has been loaded (mpv's file-loaded), in that
//   order, so a duration always belongs to the index reported before it. load() reports its start index
//   at once, with no duration, and the duration once the entry has loaded. An entry that fails to open
//   never becomes current: playback moves on to the next entry, which is reported once it has loaded.
// - positionChanged: every 250 ms while playing, and at once after a seek, a load, a pause and a stop.
//   Never negative (mpv reports negative times at the start of an entry after a gapless switch).
// - playingChanged: the playing flag is true while playback is unpaused and an entry is active.
// - playbackEvent: after the signals above whenever the processing state, the buffered position, the
//   current index or the playing flag changes, and after every seek.
//
// Without a usable sound device mpv falls back to its null output, so playback goes on silently; this is
// logged once.
class MpvAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    // `extraOptions` are set after this class's own options and override them; tests pass silentOptions().
    explicit MpvAudioPlayer(QList<MpvOption> extraOptions = {}, QObject* parent = nullptr);
    ~MpvAudioPlayer() override;
    MpvAudioPlayer(const MpvAudioPlayer&) = delete;
    MpvAudioPlayer& operator=(const MpvAudioPlayer&) = delete;

    // mpv's null audio output: decoding and timing as usual, no sound device touched.
    static QList<MpvOption> silentOptions();

    // The name the sound server shows for this player (mpv's audio-client-name); applies from the next
    // opening of the audio output.
    void setAudioClientName(const QString& name);
    // mpv's volume, 0 to 100, as mpv reports it; -1 when mpv cannot tell.
    double outputVolume() const;

    QCoro::Task<> load(QList<Source> sources, int startIndex) override;
    void setVolume(double volume) override;
    void setShuffleModeEnabled(bool enabled) override;
    void shuffle() override;
    void setLoopMode(LoopMode mode) override;
    QCoro::Task<> seek(Milliseconds position, std::optional<int> index = std::nullopt) override;
    QCoro::Task<> play() override;
    void pause() override;
    void stop() override;

    bool playing() const override;
    Milliseconds position() const override { return m_position; }
    std::optional<Milliseconds> duration() const override { return m_duration; }
    double speed() const override { return 1.0; }
    std::optional<int> currentIndex() const override { return m_currentIndex; }
    ProcessingState processingState() const override { return m_processingState; }

private:
    // An entry in mpv's playlist: mpv's id for it and the queue index it plays.
    struct WindowEntry {
        qint64 id = 0;
        int index = 0;
    };

    // An operation waiting for something mpv reports later.
    struct Waiter {
        enum class Kind { entryLoaded, playbackStarted };
        Kind kind;
        qint64 entryId = 0;  // for entryLoaded
        std::shared_ptr<QPromise<void>> promise;
    };

    static void onMpvWakeup(void* context);
    void drainEvents();
    void handleEvent(const mpv_event& event);
    void handlePropertyChange(const mpv_event& event);
    void handleLogMessage(const mpv_event& event);

    void ensureStarted() const;
    // Finished once mpv has started (at once when it has).
    QFuture<void> whenReady() const;
    void command(const QList<QByteArray>& arguments);
    qint64 appendEntry(const QString& path);
    void setFlag(const char* name, bool value);
    void setText(const char* name, const QString& value);
    QFuture<void> startEntry(int index);

    // The play order and mpv's window of it (mpv_queue_window.cpp).
    // The queue order, or a new random order of it in shuffle mode.
    void drawOrder();
    // The entry after `index` in play order (after the last, the first).
    int nextInOrder(int index) const;
    // Where the entry with this mpv id is in mpv's playlist; -1 when it is not there.
    int windowPosition(qint64 entryId) const;
    // Appends the entry at `index` to mpv's playlist.
    void appendToWindow(int index);
    // Empties mpv's playlist (stopping playback) and fills it from `index` on in play order.
    void refillWindow(int index);
    // Drops the entries before the one mpv has started and appends entries in play order until a few
    // follow it; nothing once every entry of the queue failed to open in a row.
    void topUpWindow();
    // After a change of the play order: the entries after the one mpv has started follow the new order.
    void replaceWindowTail();
    void removeFromWindow(int position);
    // Drops the queue and mpv's playlist.
    void clearQueue();
    std::optional<Milliseconds> readDuration() const;
    void readPosition();
    void updateProcessingState();
    void checkPlaybackStarted();

    QFuture<void> addWaiter(Waiter::Kind kind, qint64 entryId = 0);
    // Ends waiters whose operation was replaced by another one; their callers complete normally.
    void finishWaiters(Waiter::Kind kind);
    void finishAllWaiters();
    // Completes the waiters of one kind for one entry; with `error` they fail with it instead.
    void settleWaiters(Waiter::Kind kind, qint64 entryId, std::exception_ptr error = nullptr);

    // Emits the signals for every published value that changed; `forceEvent` sends a playback event even
    // when nothing in it changed (after a seek).
    void publish(bool forceEvent = false);

    mpv_handle* m_mpv = nullptr;
    QString m_startError;  // why mpv could not start; empty when it did
    bool m_ready = false;  // mpv reached its idle state once after start
    std::shared_ptr<QPromise<void>> m_readyPromise = std::make_shared<QPromise<void>>();
    std::atomic<bool> m_wakeupPending {false};
    bool m_draining = false;
    bool m_drainAgain = false;

    // The loaded queue, in queue order; its play order (queue indexes) and each index's place in it.
    QList<Source> m_entries;
    std::vector<int> m_order;
    std::vector<int> m_placeInOrder;
    // mpv's playlist, in its order, and the queue index of each mpv id in it.
    std::vector<WindowEntry> m_window;
    QHash<qint64, int> m_indexById;
    // Entries that failed to open one after another since one last opened: once the whole queue has, the
    // window is not topped up again and playback ends.
    int m_failuresInARow = 0;
    std::mt19937 m_random {std::random_device {}()};

    qint64 m_requestedEntryId = 0;  // the entry last asked to play
    qint64 m_startedEntryId = 0;  // the entry mpv is opening or playing
    qint64 m_loadedEntryId = 0;  // the entry mpv has opened and not yet ended
    int m_lastEndReason = -1;  // mpv's end-file reason of the last ended entry, -1 after a start
    bool m_active = false;  // an entry was asked to play and mpv has not been stopped or run out
    bool m_paused = true;  // mpv's pause property
    bool m_coreIdle = true;  // mpv's core-idle property: not advancing playback
    bool m_pausedForCache = false;

    std::optional<int> m_currentIndex;
    std::optional<Milliseconds> m_duration;
    Milliseconds m_position {0};
    ProcessingState m_processingState = ProcessingState::idle;
    LoopMode m_loopMode = LoopMode::all;
    bool m_shuffleEnabled = false;
    double m_volume = 1.0;

    // What the signals last announced.
    struct Published {
        std::optional<int> index;
        std::optional<Milliseconds> duration;
        Milliseconds position {0};
        bool playing = false;
        PlayerEvent event;
    };
    Published m_published;

    std::vector<Waiter> m_waiters;
    QTimer m_positionTimer;
    QTimer m_startCheckTimer;  // runs only while a play() waits

    bool m_nullOutputRequested = false;
    bool m_fallbackLogged = false;
    QStringList m_outputErrors;  // recent warnings of mpv's audio outputs, the reason of a fallback

    AliveFlag m_alive;
};

}  // namespace corvan
