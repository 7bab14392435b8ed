// The queue's play order and mpv's window of it: mpv's playlist holds the entry playing and the next few
// in play order, never the whole queue, so a queue of a whole library is handed over at once.
#include "mpv_audio_player.h"
#include "mpv_internal.h"

#include "core/log.h"
#include "core/worker.h"

#include <algorithm>
#include <numeric>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace mpv;

namespace {

// How many entries follow the one playing in mpv's playlist: the next one for a gapless join (mpv opens
// it before the current one ends), and one more for an entry that fails to open.
constexpr size_t kEntriesAhead = 2;

}  // namespace

void MpvAudioPlayer::drawOrder()
{
    const int count = int(m_entries.size());
    m_order.resize(size_t(count));
    std::iota(m_order.begin(), m_order.end(), 0);
    if (m_shuffleEnabled && count > 1) {
        std::shuffle(m_order.begin(), m_order.end(), m_random);
    }
    m_placeInOrder.resize(size_t(count));
    for (int place = 0; place < count; ++place) {
        m_placeInOrder[size_t(m_order[size_t(place)])] = place;
    }
}

int MpvAudioPlayer::nextInOrder(int index) const
{
    const size_t place = size_t(m_placeInOrder[size_t(index)]) + 1;
    return m_order[place < m_order.size() ? place : 0];
}

int MpvAudioPlayer::windowPosition(qint64 entryId) const
{
    for (size_t p = 0; p < m_window.size(); ++p) {
        if (m_window[p].id == entryId) {
            return int(p);
        }
    }
    return -1;
}

void MpvAudioPlayer::appendToWindow(int index)
{
    const qint64 id = appendEntry(m_entries.at(index).path);
    m_window.push_back({id, index});
    m_indexById.insert(id, index);
}

void MpvAudioPlayer::removeFromWindow(int position)
{
    command({"playlist-remove", QByteArray::number(position)});
    m_indexById.remove(m_window[size_t(position)].id);
    m_window.erase(m_window.begin() + position);
}

void MpvAudioPlayer::clearQueue()
{
    if (m_ready) {
        command({"stop"});  // also empties the playlist
    }
    m_window.clear();
    m_indexById.clear();
    // The entries of a whole library's queue hold a path each, maybe the last copies: freed on a pool
    // thread, not on the event loop.
    releaseOffEventLoop(std::exchange(m_entries, {}));
    m_order.clear();
    m_placeInOrder.clear();
    m_failuresInARow = 0;
}

void MpvAudioPlayer::refillWindow(int index)
{
    command({"stop"});
    m_window.clear();
    m_indexById.clear();
    appendToWindow(index);
    for (size_t ahead = 0; ahead < kEntriesAhead; ++ahead) {
        appendToWindow(nextInOrder(m_window.back().index));
    }
}

void MpvAudioPlayer::topUpWindow()
{
    const int started = windowPosition(m_startedEntryId);
    if (started < 0) {
        return;
    }
    try {
        // The entries before it have ended (or failed).
        for (int p = 0; p < started; ++p) {
            removeFromWindow(0);
        }
        if (m_failuresInARow >= m_entries.size()) {
            return;  // nothing of the queue opens: playback ends once these have failed too
        }
        while (m_window.size() < kEntriesAhead + 1) {
            appendToWindow(nextInOrder(m_window.back().index));
        }
    } catch (const AudioPlayerError& failure) {
        logLine(u"Queueing the next entry failed: "_s + failure.text());
    }
}

void MpvAudioPlayer::replaceWindowTail()
{
    if (m_window.empty()) {
        return;
    }
    int kept = windowPosition(m_startedEntryId);
    if (kept < 0) {
        kept = windowPosition(m_requestedEntryId);
    }
    if (kept < 0) {
        return;
    }
    try {
        while (int(m_window.size()) > kept + 1) {
            removeFromWindow(int(m_window.size()) - 1);
        }
        while (m_window.size() < size_t(kept) + 1 + kEntriesAhead) {
            appendToWindow(nextInOrder(m_window.back().index));
        }
    } catch (const AudioPlayerError& failure) {
        logLine(u"Shuffle failed: "_s + failure.text());
    }
}

}  // namespace corvan
