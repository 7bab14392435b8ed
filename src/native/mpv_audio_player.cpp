#include "mpv_audio_player.h"

#include "core/log.h"

#include <QFile>
#include <QFileInfo>

#include <mpv/client.h>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <clocale>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Ids of the observed mpv properties (mpv's reply_userdata).
enum ObservedProperty : quint64 {
    kPause = 1,
    kCoreIdle,
    kIdleActive,
    kDuration,
    kCurrentAo,
    kPausedForCache,
};

// How often the position is read while playing; nothing is read while paused or stopped.
constexpr auto kPositionInterval = std::chrono::milliseconds(250);
// How often a waiting play() reads whether playback has started, besides mpv's own reports.
constexpr auto kStartCheckInterval = std::chrono::milliseconds(20);
// How long the reason of a fallback to the null output is collected from mpv's log.
constexpr auto kFallbackReasonDelay = std::chrono::milliseconds(300);
// How many recent audio output warnings are kept to explain a fallback to the null output.
constexpr qsizetype kKeptOutputErrors = 6;

// The options every instance starts with. A music player shows no video, cover art or window, reads no
// user configuration or scripts, and keeps mpv running without a file (idle) for the whole process.
// Paused from the start, so a loaded entry waits for play(); the loop mode starts as "all".
const MpvOption kBaseOptions[] = {
    {u"vo"_s, u"null"_s},
    {u"vid"_s, u"no"_s},
    {u"audio-display"_s, u"no"_s},
    {u"terminal"_s, u"no"_s},
    {u"config"_s, u"no"_s},
    {u"load-scripts"_s, u"no"_s},
    {u"ytdl"_s, u"no"_s},
    {u"idle"_s, u"yes"_s},
    {u"input-default-bindings"_s, u"no"_s},
    {u"resume-playback"_s, u"no"_s},
    {u"sub-auto"_s, u"no"_s},
    {u"cover-art-auto"_s, u"no"_s},
    {u"audio-fallback-to-null"_s, u"yes"_s},
    // One audio output for consecutive entries, even when their formats differ (a later entry is converted
    // to the output's format): tracks of an album join without a gap or a click.
    {u"gapless-audio"_s, u"yes"_s},
    {u"pause"_s, u"yes"_s},
    {u"volume"_s, u"100"_s},
    {u"volume-max"_s, u"100"_s},
    {u"loop-file"_s, u"no"_s},
    {u"loop-playlist"_s, u"inf"_s},
};

AudioPlayerError mpvError(int code, const QString& what)
{
    const QString message = QString::fromUtf8(mpv_error_string(code));
    return AudioPlayerError(what + u": "_s + message, true, QString::number(code), message);
}

QByteArray secondsText(Milliseconds position)
{
    return QByteArray::number(static_cast<double>(position.count()) / 1000.0, 'f', 3);
}

}  // namespace

MpvAudioPlayer::MpvAudioPlayer(QList<MpvOption> extraOptions, QObject* parent) : AudioPlayer(parent)
{
    m_readyPromise->start();
    m_positionTimer.setInterval(kPositionInterval);
    connect(&m_positionTimer, &QTimer::timeout, this, [this] {
        readPosition();
        publish();
    });
    m_startCheckTimer.setInterval(kStartCheckInterval);
    connect(&m_startCheckTimer, &QTimer::timeout, this, &MpvAudioPlayer::checkPlaybackStarted);

    // mpv refuses to start under a numeric locale other than "C", and QCoreApplication has set the
    // user's locale by now. Qt formats numbers with its own locale data, so nothing else depends on it.
    std::setlocale(LC_NUMERIC, "C");
    m_mpv = mpv_create();
    if (m_mpv == nullptr) {
        m_startError = u"mpv could not be created"_s;
        logLine(u"Audio player unavailable: "_s + m_startError);
        return;
    }
    QList<MpvOption> options(std::begin(kBaseOptions), std::end(kBaseOptions));
    options += extraOptions;
    for (const MpvOption& option : std::as_const(options)) {
        const int result = mpv_set_option_string(
            m_mpv, option.name.toUtf8().constData(), option.value.toUtf8().constData());
        if (result < 0) {
            m_startError = u"option %1=%2: %3"_s.arg(
                option.name, option.value, QString::fromUtf8(mpv_error_string(result)));
            break;
        }
        if (option.name == u"ao"_s) {
            m_nullOutputRequested = option.value.trimmed() == u"null"_s;
        }
    }
    if (m_startError.isEmpty()) {
        mpv_request_log_messages(m_mpv, "warn");
        mpv_observe_property(m_mpv, kPause, "pause", MPV_FORMAT_FLAG);
        mpv_observe_property(m_mpv, kCoreIdle, "core-idle", MPV_FORMAT_FLAG);
        mpv_observe_property(m_mpv, kIdleActive, "idle-active", MPV_FORMAT_FLAG);
        mpv_observe_property(m_mpv, kDuration, "duration", MPV_FORMAT_DOUBLE);
        mpv_observe_property(m_mpv, kCurrentAo, "current-ao", MPV_FORMAT_STRING);
        mpv_observe_property(m_mpv, kPausedForCache, "paused-for-cache", MPV_FORMAT_FLAG);
        mpv_set_wakeup_callback(m_mpv, &MpvAudioPlayer::onMpvWakeup, this);
        const int result = mpv_initialize(m_mpv);
        if (result < 0) {
            m_startError = u"mpv could not start: "_s + QString::fromUtf8(mpv_error_string(result));
        }
    }
    if (!m_startError.isEmpty()) {
        mpv_set_wakeup_callback(m_mpv, nullptr, nullptr);
        mpv_terminate_destroy(m_mpv);
        m_mpv = nullptr;
        logLine(u"Audio player unavailable: "_s + m_startError);
    }
}

MpvAudioPlayer::~MpvAudioPlayer()
{
    if (m_mpv != nullptr) {
        // Once this returns mpv calls no wake-up any more; queued wake-ups die with this object.
        mpv_set_wakeup_callback(m_mpv, nullptr, nullptr);
        mpv_terminate_destroy(m_mpv);
    }
}

QList<MpvOption> MpvAudioPlayer::silentOptions()
{
    return {{u"ao"_s, u"null"_s}};
}

void MpvAudioPlayer::setAudioClientName(const QString& name)
{
    if (m_mpv != nullptr) {
        mpv_set_property_string(m_mpv, "audio-client-name", name.toUtf8().constData());
    }
}

double MpvAudioPlayer::outputVolume() const
{
    double volume = -1;
    if (m_mpv == nullptr || mpv_get_property(m_mpv, "volume", MPV_FORMAT_DOUBLE, &volume) < 0) {
        return -1;
    }
    return volume;
}

// ---- mpv's event queue -----------------------------------------------------------------------------------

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
            // mpv goes on with the next entry by itself; whoever waited for this one learns why it failed.
            const QString path = m_entries.at(m_indexById.value(id)).path;
            settleWaiters(Waiter::Kind::entryLoaded, id,
                std::make_exception_ptr(mpvError(error, u"Cannot play "_s + path)));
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
        // mpv ran out of entries by itself (every remaining entry failed, or the end of the playlist
        // without looping). An idle state after our own stop or load follows an end with reason stop and
        // is not a completion.
        if (hasFlag && flag && m_ready && m_active
            && (m_lastEndReason == MPV_END_FILE_REASON_EOF || m_lastEndReason == MPV_END_FILE_REASON_ERROR)) {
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

// ---- Commands --------------------------------------------------------------------------------------------

QFuture<void> MpvAudioPlayer::whenReady() const
{
    return m_ready ? QtFuture::makeReadyFuture() : m_readyPromise->future();
}

void MpvAudioPlayer::ensureStarted() const
{
    if (m_mpv == nullptr) {
        throw AudioPlayerError(u"Audio player unavailable: "_s + m_startError, true,
            QString::number(MPV_ERROR_UNINITIALIZED), m_startError);
    }
}

void MpvAudioPlayer::command(const QList<QByteArray>& arguments)
{
    std::vector<const char*> argv;
    argv.reserve(static_cast<size_t>(arguments.size()) + 1);
    for (const QByteArray& argument : arguments) {
        argv.push_back(argument.constData());
    }
    argv.push_back(nullptr);
    const int result = mpv_command(m_mpv, argv.data());
    if (result < 0) {
        throw mpvError(result, u"mpv command "_s + QString::fromUtf8(arguments.first()));
    }
}

qint64 MpvAudioPlayer::appendEntry(const QString& path)
{
    // An absolute path is never taken for a URL or an option by mpv.
    const QByteArray file = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    const char* argv[] = {"loadfile", file.constData(), "append", nullptr};
    mpv_node result;
    const int status = mpv_command_ret(m_mpv, argv, &result);
    if (status < 0) {
        throw mpvError(status, u"Cannot queue "_s + path);
    }
    qint64 id = 0;
    if (result.format == MPV_FORMAT_NODE_MAP) {
        for (int n = 0; n < result.u.list->num; ++n) {
            if (qstrcmp(result.u.list->keys[n], "playlist_entry_id") == 0
                && result.u.list->values[n].format == MPV_FORMAT_INT64) {
                id = result.u.list->values[n].u.int64;
            }
        }
    }
    mpv_free_node_contents(&result);
    if (id == 0) {
        throw AudioPlayerError(u"Cannot queue "_s + path + u": mpv gave no playlist entry id"_s, true,
            QString::number(MPV_ERROR_GENERIC), QString::fromUtf8(mpv_error_string(MPV_ERROR_GENERIC)));
    }
    return id;
}

void MpvAudioPlayer::setFlag(const char* name, bool value)
{
    int flag = value ? 1 : 0;
    mpv_set_property(m_mpv, name, MPV_FORMAT_FLAG, &flag);
}

void MpvAudioPlayer::setText(const char* name, const QString& value)
{
    mpv_set_property_string(m_mpv, name, value.toUtf8().constData());
}

QFuture<void> MpvAudioPlayer::startEntry(int index)
{
    finishWaiters(Waiter::Kind::entryLoaded);
    const qint64 id = m_entries.at(index).id;
    command({"playlist-play-index", QByteArray::number(mpvPosition(id))});
    m_active = true;
    m_loadedEntryId = 0;
    m_position = Milliseconds(0);
    QFuture<void> loaded = addWaiter(Waiter::Kind::entryLoaded, id);
    updateProcessingState();
    publish();
    return loaded;
}

void MpvAudioPlayer::readPlaylistOrder()
{
    m_mpvOrder.clear();
    mpv_node playlist;
    if (mpv_get_property(m_mpv, "playlist", MPV_FORMAT_NODE, &playlist) < 0) {
        return;
    }
    if (playlist.format == MPV_FORMAT_NODE_ARRAY) {
        m_mpvOrder.reserve(static_cast<size_t>(playlist.u.list->num));
        for (int n = 0; n < playlist.u.list->num; ++n) {
            const mpv_node& entry = playlist.u.list->values[n];
            qint64 id = 0;
            if (entry.format == MPV_FORMAT_NODE_MAP) {
                for (int k = 0; k < entry.u.list->num; ++k) {
                    if (qstrcmp(entry.u.list->keys[k], "id") == 0
                        && entry.u.list->values[k].format == MPV_FORMAT_INT64) {
                        id = entry.u.list->values[k].u.int64;
                    }
                }
            }
            m_mpvOrder.push_back(id);
        }
    }
    mpv_free_node_contents(&playlist);
}

int MpvAudioPlayer::mpvPosition(qint64 entryId) const
{
    const auto found = std::find(m_mpvOrder.cbegin(), m_mpvOrder.cend(), entryId);
    if (found == m_mpvOrder.cend()) {
        throw AudioPlayerError(u"The entry is not in mpv's playlist"_s, true,
            QString::number(MPV_ERROR_GENERIC), QString::fromUtf8(mpv_error_string(MPV_ERROR_GENERIC)));
    }
    return static_cast<int>(found - m_mpvOrder.cbegin());
}

void MpvAudioPlayer::applyShuffleOrder()
{
    // mpv's own shuffle reorders its playlist, so its automatic advance (gapless, skipping broken entries,
    // wrapping) follows a random order of the queue. Indexes stay those of the queue: entries are known by
    // id. Unshuffling first keeps mpv's record of the order before shuffling equal to the queue order.
    if (m_entries.size() < 2) {
        return;
    }
    try {
        if (m_mpvShuffled) {
            command({"playlist-unshuffle"});
        }
        command({"playlist-shuffle"});
        m_mpvShuffled = true;
    } catch (const AudioPlayerError& error) {
        logLine(u"Shuffle failed: "_s + error.text());
    }
    readPlaylistOrder();
}

void MpvAudioPlayer::restoreQueueOrder()
{
    if (!m_mpvShuffled) {
        return;
    }
    m_mpvShuffled = false;
    try {
        command({"playlist-unshuffle"});
        readPlaylistOrder();
        // Put any entry mpv did not restore back in place by hand; one move per misplaced entry.
        for (qsizetype target = 0; target < m_entries.size(); ++target) {
            const int current = mpvPosition(m_entries.at(target).id);
            if (current != target) {
                command({"playlist-move", QByteArray::number(current), QByteArray::number(target)});
                const qint64 id = m_mpvOrder[static_cast<size_t>(current)];
                m_mpvOrder.erase(m_mpvOrder.begin() + current);
                m_mpvOrder.insert(m_mpvOrder.begin() + target, id);
            }
        }
    } catch (const AudioPlayerError& error) {
        logLine(u"Shuffle failed: "_s + error.text());
    }
    readPlaylistOrder();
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

// ---- Waiters ---------------------------------------------------------------------------------------------

QFuture<void> MpvAudioPlayer::addWaiter(Waiter::Kind kind, qint64 entryId)
{
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    m_waiters.push_back({kind, entryId, std::move(promise)});
    return future;
}

void MpvAudioPlayer::finishWaiters(Waiter::Kind kind)
{
    // Taken out first: finishing may run code that adds waiters.
    std::vector<Waiter> done;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->kind == kind) {
            done.push_back(std::move(*it));
            it = m_waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (Waiter& waiter : done) {
        waiter.promise->finish();
    }
}

void MpvAudioPlayer::finishAllWaiters()
{
    std::vector<Waiter> done;
    done.swap(m_waiters);
    for (Waiter& waiter : done) {
        waiter.promise->finish();
    }
}

void MpvAudioPlayer::settleWaiters(Waiter::Kind kind, qint64 entryId, std::exception_ptr error)
{
    std::vector<Waiter> settled;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (it->kind == kind && it->entryId == entryId) {
            settled.push_back(std::move(*it));
            it = m_waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (Waiter& waiter : settled) {
        if (error) {
            waiter.promise->setException(error);
        }
        waiter.promise->finish();
    }
}

// ---- Publishing ------------------------------------------------------------------------------------------

bool MpvAudioPlayer::playing() const
{
    return m_active && !m_paused;
}

void MpvAudioPlayer::publish(bool forceEvent)
{
    // Each value is compared with what was last announced right before its signal, so a slot that changes
    // the player and publishes in between does not make this call announce stale values.
    const bool isPlaying = playing();
    if (isPlaying != m_positionTimer.isActive()) {
        if (isPlaying) {
            m_positionTimer.start();
        } else {
            m_positionTimer.stop();
        }
    }
    if (m_currentIndex != m_published.index) {
        m_published.index = m_currentIndex;
        Q_EMIT currentIndexChanged(m_currentIndex);
    }
    if (m_duration != m_published.duration) {
        m_published.duration = m_duration;
        Q_EMIT durationChanged(m_duration);
    }
    if (m_position != m_published.position) {
        m_published.position = m_position;
        Q_EMIT positionChanged(m_position);
    }
    bool eventDue = forceEvent;
    if (playing() != m_published.playing) {
        m_published.playing = playing();
        eventDue = true;
        Q_EMIT playingChanged(m_published.playing);
    }
    const Milliseconds buffered = m_loadedEntryId != 0 ? m_duration.value_or(m_position) : Milliseconds(0);
    const PlayerEvent event {m_processingState, buffered, m_currentIndex};
    if (eventDue || event != m_published.event) {
        m_published.event = event;
        Q_EMIT playbackEvent(event);
    }
}

// ---- Operations ------------------------------------------------------------------------------------------

QCoro::Task<> MpvAudioPlayer::load(QList<Source> sources, int startIndex)
{
    const auto alive = m_alive.token();
    ensureStarted();
    QFuture<void> ready = whenReady();
    co_await ready;
    if (!*alive) {
        co_return;
    }
    // A load, seek or play still waiting was overtaken by this load: it completes without error.
    finishAllWaiters();
    m_paused = true;
    setFlag("pause", true);
    command({"stop"});  // also empties the playlist
    m_entries.clear();
    m_indexById.clear();
    m_mpvOrder.clear();
    m_mpvShuffled = false;
    m_active = false;
    m_startedEntryId = 0;
    m_loadedEntryId = 0;
    m_lastEndReason = -1;
    m_processingState = ProcessingState::idle;
    m_duration = std::nullopt;
    m_position = Milliseconds(0);
    if (sources.isEmpty()) {
        m_currentIndex = std::nullopt;
        publish();
        co_return;
    }

    m_entries.reserve(sources.size());
    try {
        for (const Source& source : std::as_const(sources)) {
            const qint64 id = appendEntry(source.path);
            m_indexById.insert(id, static_cast<int>(m_entries.size()));
            m_entries.append({id, source.tag, source.path});
            m_mpvOrder.push_back(id);
        }
    } catch (const AudioPlayerError&) {
        command({"stop"});
        m_entries.clear();
        m_indexById.clear();
        m_mpvOrder.clear();
        m_currentIndex = std::nullopt;
        publish();
        throw;
    }
    if (m_shuffleEnabled) {
        applyShuffleOrder();
    }
    m_currentIndex = std::clamp(startIndex, 0, static_cast<int>(m_entries.size()) - 1);
    QFuture<void> loaded = startEntry(*m_currentIndex);
    co_await loaded;
}

void MpvAudioPlayer::setVolume(double volume)
{
    if (!std::isfinite(volume)) {
        return;
    }
    m_volume = std::clamp(volume, 0.0, 1.0);
    if (m_mpv != nullptr) {
        // mpv's volume is in percent and would accept up to its volume-max.
        double percent = m_volume * 100.0;
        mpv_set_property(m_mpv, "volume", MPV_FORMAT_DOUBLE, &percent);
    }
}

void MpvAudioPlayer::setShuffleModeEnabled(bool enabled)
{
    if (enabled == m_shuffleEnabled) {
        return;
    }
    m_shuffleEnabled = enabled;
    // Before the first load there is no playlist; load() applies the mode.
    if (m_mpv == nullptr || m_entries.isEmpty()) {
        return;
    }
    if (enabled) {
        applyShuffleOrder();
    } else {
        restoreQueueOrder();
    }
}

void MpvAudioPlayer::shuffle()
{
    if (m_mpv != nullptr && m_shuffleEnabled && !m_entries.isEmpty()) {
        applyShuffleOrder();
    }
}

void MpvAudioPlayer::setLoopMode(LoopMode mode)
{
    m_loopMode = mode;
    if (m_mpv == nullptr) {
        return;
    }
    const bool one = mode == LoopMode::one;
    setText("loop-file", one ? u"inf"_s : u"no"_s);
    setText("loop-playlist", one ? u"no"_s : u"inf"_s);
}

QCoro::Task<> MpvAudioPlayer::seek(Milliseconds position, std::optional<int> index)
{
    const auto alive = m_alive.token();
    ensureStarted();
    QFuture<void> ready = whenReady();
    co_await ready;
    if (!*alive) {
        co_return;
    }
    if (m_entries.isEmpty()) {
        throw AudioPlayerError(u"Cannot seek: no audio source is loaded"_s);
    }
    const int target = index.value_or(m_currentIndex.value_or(0));
    if (target < 0 || target >= m_entries.size()) {
        throw AudioPlayerError(u"Cannot seek: the source has no entry %1"_s.arg(target));
    }
    position = std::max(position, Milliseconds(0));
    const qint64 id = m_entries.at(target).id;
    if (m_loadedEntryId != id) {
        QFuture<void> loaded = startEntry(target);
        co_await loaded;
        if (!*alive || m_loadedEntryId != id) {
            co_return;  // overtaken by another operation
        }
        if (position == Milliseconds(0)) {
            publish(true);
            co_return;
        }
    }
    command({"seek", secondsText(position), "absolute"});
    m_position = position;
    publish(true);
}

QCoro::Task<> MpvAudioPlayer::play()
{
    const auto alive = m_alive.token();
    ensureStarted();
    QFuture<void> ready = whenReady();
    co_await ready;
    if (!*alive) {
        co_return;
    }
    if (m_entries.isEmpty()) {
        throw AudioPlayerError(u"Cannot play: no audio source is loaded"_s);
    }
    // Already playing: nothing to wait for. Otherwise mpv reports the start through core-idle turning
    // false; the value last seen here may be stale, so only a report after unpausing counts.
    const bool wasPlaying = playing() && m_loadedEntryId != 0 && !m_coreIdle;
    m_paused = false;
    setFlag("pause", false);
    if (!m_active) {
        // Stopped, or ran out: start the current entry again. Its failure shows as a failed start below
        // when no other entry can be played.
        QFuture<void> restarted = startEntry(m_currentIndex.value_or(0));
        Q_UNUSED(restarted);
    }
    if (wasPlaying) {
        publish();
        co_return;
    }
    m_coreIdle = true;
    QFuture<void> started = addWaiter(Waiter::Kind::playbackStarted);
    m_startCheckTimer.start();
    publish();
    co_await started;
}

void MpvAudioPlayer::checkPlaybackStarted()
{
    // mpv sends a property change only when the value differs from the one it sent last; a quick
    // pause and play may leave core-idle where it was, so it is also read directly while a play() waits.
    const bool waiting = std::any_of(m_waiters.cbegin(), m_waiters.cend(),
        [](const Waiter& waiter) { return waiter.kind == Waiter::Kind::playbackStarted; });
    if (!waiting) {
        m_startCheckTimer.stop();
        return;
    }
    int coreIdle = 1;
    if (m_loadedEntryId != 0 && !m_paused
        && mpv_get_property(m_mpv, "core-idle", MPV_FORMAT_FLAG, &coreIdle) >= 0 && coreIdle == 0) {
        m_coreIdle = false;
        m_startCheckTimer.stop();
        finishWaiters(Waiter::Kind::playbackStarted);
    }
}

void MpvAudioPlayer::pause()
{
    if (m_mpv == nullptr) {
        return;
    }
    m_paused = true;
    setFlag("pause", true);
    readPosition();
    finishWaiters(Waiter::Kind::playbackStarted);
    publish();
}

void MpvAudioPlayer::stop()
{
    if (m_mpv == nullptr) {
        return;
    }
    finishAllWaiters();
    m_paused = true;
    setFlag("pause", true);
    if (m_ready) {
        try {
            command({"stop", "keep-playlist"});
        } catch (const AudioPlayerError& error) {
            logLine(u"Stopping playback failed: "_s + error.text());
        }
    }
    m_active = false;
    m_loadedEntryId = 0;
    m_position = Milliseconds(0);
    m_processingState = ProcessingState::idle;
    publish();
}

}  // namespace corvan
