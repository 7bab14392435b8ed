#pragma once

#include "platform/audio_player.h"

#include <QList>
#include <QPromise>

#include <memory>

namespace corvan::test {

// An in-memory audio player: records what it is asked, answers at once, and lets a test play the part of
// the audio engine (automatic advance, a late duration) and script failures.
class FakeAudioPlayer final : public AudioPlayer {
    Q_OBJECT

public:
    QList<Source> sources;
    int loads = 0;
    int plays = 0;
    int stops = 0;
    int shuffleRequests = 0;
    QList<std::pair<Milliseconds, std::optional<int>>> seeks;
    std::optional<LoopMode> loopMode;
    bool shuffleMode = false;
    double volumeSet = 1.0;
    Milliseconds currentPosition {0};
    std::optional<Milliseconds> currentDuration;
    // Thrown, in order, by the next calls of load() and play().
    QList<AudioPlayerError> loadErrors;
    QList<AudioPlayerError> playErrors;

    // While set, play() waits until releasePlays(): lets a test interleave operations.
    bool holdPlays = false;
    void releasePlays();
    // The same for load(); releaseLatestLoad() lets only the newest held load finish.
    bool holdLoads = false;
    void releaseLoads();
    void releaseLatestLoad();

    // What the engine does at the end of an entry, or when a duration becomes known.
    void advanceTo(int index);
    void reportDuration(Milliseconds duration);
    void reportPosition(Milliseconds position);

    QCoro::Task<> load(QList<Source> newSources, int startIndex) override;
    void setVolume(double volume) override { volumeSet = volume; }
    void setShuffleModeEnabled(bool enabled) override { shuffleMode = enabled; }
    void shuffle() override { ++shuffleRequests; }
    void setLoopMode(LoopMode mode) override { loopMode = mode; }
    QCoro::Task<> seek(Milliseconds position, std::optional<int> index) override;
    QCoro::Task<> play() override;
    void pause() override;
    void stop() override;

    bool playing() const override { return m_playing; }
    Milliseconds position() const override { return currentPosition; }
    std::optional<Milliseconds> duration() const override { return currentDuration; }
    double speed() const override { return 1.0; }
    std::optional<int> currentIndex() const override { return m_index; }
    ProcessingState processingState() const override { return m_state; }

private:
    void emitEvent();

    QList<std::shared_ptr<QPromise<void>>> m_heldPlays;
    QList<std::shared_ptr<QPromise<void>>> m_heldLoads;

    bool m_playing = false;
    std::optional<int> m_index;
    ProcessingState m_state = ProcessingState::idle;
};

}  // namespace corvan::test
