// mpv's event queue: drained on the owner's thread, each event turned into the player's state.
#include "mpv_audio_player.h"
#include "mpv_internal.h"

#include "core/log.h"

#include <QTimer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

using namespace mpv;

namespace {

// How long the reason of a fallback to the null output is collected from mpv's log.
constexpr auto kFallbackReasonDelay = std::chrono::milliseconds(300);
// How many recent audio output warnings are kept to explain a fallback to the null output.
constexpr qsizetype kKeptOutputErrors = 6;

}  // namespace

void MpvAudioPlayer::onMpvWakeup(void* context)
{
    // Called on one of mpv's threads: only hand over to the owner's thread, once per batch of events.
    auto* self = static_cast<MpvAudioPlayer*>(context);
    if (!self->m_wakeupPending.exchange(true)) {
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->m_wakeupPending = false;
                self->drainEvents();
            },
            Qt::QueuedConnection);
    }
}

void MpvAudioPlayer::drainEvents()
{
    // A slot connected to a signal emitted here may run a nested event loop that drains as well: every
    // handler copies what it needs from the event before it emits anything.
    const auto alive = m_alive.token();
    while (m_mpv != nullptr) {
        mpv_event* event = mpv_wait_event(m_mpv, 0);
        if (event->event_id == MPV_EVENT_NONE) {
            return;
        }
        handleEvent(*event);
        if (!*alive) {
            return;
        }
    }
}

void MpvAudioPlayer::handleEvent(const mpv_event& event)
{
    switch (event.event_id) {
    case MPV_EVENT_IDLE:
        // The first idle after start: from now on playlist commands are obeyed, start index included.
        if (!m_ready) {
            m_ready = true;
            m_readyPromise->finish();
        }
        break;
    case MPV_EVENT_START_FILE: {
        const qint64 id = static_cast<const mpv_event_start_file*>(event.data)->playlist_entry_id;
        m_startedEntryId = id;
        m_lastEndReason = -1;
        // Nothing of this entry plays before mpv reports core-idle false for it.
        m_coreIdle = true;
        if (m_indexById.contains(id)) {
            topUpWindow();
            updateProcessingState();
            publish();
        }
        break;
    }
    case MPV_EVENT_FILE_LOADED: {
        // Belongs to the entry of the last start-file event.
        const qint64 id = m_startedEntryId;
        const auto found = m_indexById.constFind(id);
        if (found == m_indexById.cend()) {
            break;
        }
        m_loadedEntryId = id;
        m_failuresInARow = 0;
        m_currentIndex = *found;
        m_duration = readDuration();
        m_position = Milliseconds(0);
        readPosition();
        updateProcessingState();
        publish();
        settleWaiters(Waiter::Kind::entryLoaded, id);
        if (!m_paused && !m_coreIdle) {
            finishWaiters(Waiter::Kind::playbackStarted);
        }
        break;
    }
    case MPV_EVENT_END_FILE: {
        const auto* ended = static_cast<const mpv_event_end_file*>(event.data);
        const qint64 id = ended->playlist_entry_id;
        const int reason = ended->reason;
        const int error = ended->error;
        if (!m_indexById.contains(id)) {
            break;
        }
        if (id == m_loadedEntryId) {
            m_loadedEntryId = 0;
        }
        m_lastEndReason = reason;
        if (reason == MPV_END_FILE_REASON_ERROR) {
            ++m_failuresInARow;
            // mpv goes on with the next entry by itself; whoever waited for this one learns why it failed.
            const QString path = m_entries.at(m_indexById.value(id)).path;
            settleWaiters(Waiter::Kind::entryLoaded, id,
                std::make_exception_ptr(mpv::error(error, u"Cannot play "_s + path)));
        }
        updateProcessingState();
        publish();
        break;
    }
    case MPV_EVENT_PLAYBACK_RESTART:
        readPosition();
        publish();
        break;
    case MPV_EVENT_PROPERTY_CHANGE:
        handlePropertyChange(event);
        break;
    case MPV_EVENT_LOG_MESSAGE:
        handleLogMessage(event);
        break;
    default:
        break;
    }
}

void MpvAudioPlayer::handlePropertyChange(const mpv_event& event)
{
    const auto* property = static_cast<const mpv_event_property*>(event.data);
    const bool hasFlag = property->format == MPV_FORMAT_FLAG;
    const bool flag = hasFlag && *static_cast<const int*>(property->data) != 0;
    switch (event.reply_userdata) {
    case kPause:
        if (hasFlag) {
            m_paused = flag;
            if (m_paused) {
                readPosition();
            }
            publish();
        }
        break;
    case kCoreIdle:
        if (hasFlag) {
            m_coreIdle = flag;
            if (!m_coreIdle && !m_paused && m_loadedEntryId != 0) {
                finishWaiters(Waiter::Kind::playbackStarted);
            }
        }
        break;
    case kIdleActive:
        // mpv ran out of entries by itself: every entry of its playlist failed (or ended) before it was
        // topped up. An idle state after our own stop or load follows an end with reason stop and is not
        // a completion.
        if (hasFlag && flag && m_ready && m_active
            && (m_lastEndReason == MPV_END_FILE_REASON_EOF || m_lastEndReason == MPV_END_FILE_REASON_ERROR)) {
            if (m_failuresInARow < m_entries.size() && !m_window.empty()) {
                // Entries of the queue not tried yet: playback goes on with the next one in play order.
                try {
                    QFuture<void> next = startEntry(nextInOrder(m_window.back().index));
                    Q_UNUSED(next);
                    break;
                } catch (const AudioPlayerError& failure) {
                    logLine(u"Queueing the next entry failed: "_s + failure.text());
                }
            }
            m_active = false;
            m_loadedEntryId = 0;
            m_processingState = ProcessingState::completed;
            publish();
            settleWaiters(Waiter::Kind::playbackStarted, 0,
                std::make_exception_ptr(AudioPlayerError(u"Playback ended: no entry could be played"_s)));
            finishAllWaiters();
        }
        break;
    case kDuration:
        // Only for the loaded entry: between entries the value belongs to the one mpv is opening, and
        // file-loaded reads it together with the index.
        if (m_loadedEntryId != 0 && m_loadedEntryId == m_startedEntryId) {
            if (property->format == MPV_FORMAT_DOUBLE) {
                const double seconds = *static_cast<const double*>(property->data);
                if (seconds > 0) {
                    m_duration = Milliseconds(std::llround(seconds * 1000.0));
                }
            }
            publish();
        }
        break;
    case kCurrentAo:
        if (property->format == MPV_FORMAT_STRING) {
            const QString output = QString::fromUtf8(*static_cast<char* const*>(property->data));
            if (output == u"null"_s && !m_nullOutputRequested && !m_fallbackLogged) {
                // mpv delivers its log apart from its events: the outputs' complaints may come a little
                // after the switch, so the line waits for them.
                m_fallbackLogged = true;
                QTimer::singleShot(kFallbackReasonDelay, this, [this] {
                    const QString reason = m_outputErrors.isEmpty() ? u"no audio output could be opened"_s
                                                                    : m_outputErrors.join(u"; "_s);
                    logLine(u"Audio output unavailable, playing silently: "_s + reason);
                });
            }
        }
        break;
    case kPausedForCache:
        if (hasFlag) {
            m_pausedForCache = flag;
            updateProcessingState();
            publish();
        }
        break;
    default:
        break;
    }
}

void MpvAudioPlayer::handleLogMessage(const mpv_event& event)
{
    const auto* message = static_cast<const mpv_event_log_message*>(event.data);
    const QString prefix = QString::fromUtf8(message->prefix);
    if (!prefix.startsWith(u"ao"_s)) {
        return;
    }
    m_outputErrors.append(prefix + u": "_s + QString::fromUtf8(message->text).trimmed());
    if (m_outputErrors.size() > kKeptOutputErrors) {
        m_outputErrors.removeFirst();
    }
}

std::optional<Milliseconds> MpvAudioPlayer::readDuration() const
{
    double seconds = 0;
    if (mpv_get_property(m_mpv, "duration", MPV_FORMAT_DOUBLE, &seconds) < 0 || !(seconds > 0)) {
        return std::nullopt;
    }
    return Milliseconds(std::llround(seconds * 1000.0));
}

void MpvAudioPlayer::readPosition()
{
    if (m_mpv == nullptr || m_loadedEntryId == 0) {
        return;
    }
    double seconds = 0;
    if (mpv_get_property(m_mpv, "time-pos", MPV_FORMAT_DOUBLE, &seconds) >= 0 && std::isfinite(seconds)) {
        // After a gapless switch the new entry starts at a negative time.
        m_position = Milliseconds(std::max<qint64>(0, std::llround(seconds * 1000.0)));
    }
}

void MpvAudioPlayer::updateProcessingState()
{
    if (!m_active) {
        if (m_processingState != ProcessingState::completed) {
            m_processingState = ProcessingState::idle;
        }
    } else if (m_loadedEntryId == 0) {
        m_processingState = ProcessingState::loading;
    } else if (m_pausedForCache) {
        m_processingState = ProcessingState::buffering;
    } else {
        m_processingState = ProcessingState::ready;
    }
}

}  // namespace corvan
