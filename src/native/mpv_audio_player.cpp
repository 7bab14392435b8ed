#include "mpv_audio_player.h"

#include "mp4_gapless.h"
#include "mpv_internal.h"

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

using namespace mpv;

namespace {

// How often the position is read while playing; nothing is read while paused or stopped.
constexpr auto kPositionInterval = std::chrono::milliseconds(250);
// How often a waiting play() reads whether playback has started, besides mpv's own reports.
constexpr auto kStartCheckInterval = std::chrono::milliseconds(20);
// The options every instance starts with. A music player shows no video, cover art or window, reads no
// user configuration or scripts, and keeps mpv running without a file (idle) for the whole process.
// Paused from the start, so a loaded entry waits for play(). mpv never loops its playlist (it holds a
// window of the queue, which this class repeats itself); looping one entry is mpv's.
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
    {u"loop-playlist"_s, u"no"_s},
};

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
        throw error(result, u"mpv command "_s + QString::fromUtf8(arguments.first()));
    }
}

qint64 MpvAudioPlayer::appendEntry(const QString& path)
{
    // An absolute path is never taken for a URL or an option by mpv.
    const QByteArray file = QFile::encodeName(QFileInfo(path).absoluteFilePath());
    // An MP4 file that tells where its audio ends is cut there: mpv (libavformat) drops the encoder delay
    // at the start but plays the padding of the last frame, a gap of up to 1024 samples at the next join.
    QByteArray options;
    if (const std::optional<double> end = mp4GaplessEndSeconds(path)) {
        options = "end=" + QByteArray::number(*end, 'f', 9);
    }
    const char* argv[] = {
        "loadfile", file.constData(), "append", options.isEmpty() ? nullptr : options.constData(), nullptr};
    mpv_node result;
    const int status = mpv_command_ret(m_mpv, argv, &result);
    if (status < 0) {
        throw error(status, u"Cannot queue "_s + path);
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
    // An entry already in mpv's playlist is started there (mpv may have opened it already, for a gapless
    // join); any other starts a window of its own.
    int position = -1;
    for (size_t p = 0; p < m_window.size(); ++p) {
        if (m_window[p].index == index && (m_window[p].id != m_startedEntryId || m_loadedEntryId == 0)) {
            position = int(p);
            break;
        }
    }
    if (position < 0) {
        refillWindow(index);
        position = 0;
    }
    const qint64 id = m_window[size_t(position)].id;
    m_failuresInARow = 0;
    m_requestedEntryId = id;
    command({"playlist-play-index", QByteArray::number(position)});
    m_active = true;
    m_loadedEntryId = 0;
    m_position = Milliseconds(0);
    QFuture<void> loaded = addWaiter(Waiter::Kind::entryLoaded, id);
    updateProcessingState();
    publish();
    return loaded;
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
    clearQueue();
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

    m_entries = std::move(sources);
    drawOrder();
    m_currentIndex = std::clamp(startIndex, 0, static_cast<int>(m_entries.size()) - 1);
    QFuture<void> loaded;
    try {
        loaded = startEntry(*m_currentIndex);
    } catch (const AudioPlayerError&) {
        clearQueue();
        m_active = false;
        m_currentIndex = std::nullopt;
        publish();
        throw;
    }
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
    // Before the first load there is no queue; load() applies the mode.
    if (m_mpv == nullptr || m_entries.isEmpty()) {
        return;
    }
    drawOrder();
    replaceWindowTail();
}

void MpvAudioPlayer::shuffle()
{
    if (m_mpv != nullptr && m_shuffleEnabled && !m_entries.isEmpty()) {
        drawOrder();
        replaceWindowTail();
    }
}

void MpvAudioPlayer::setLoopMode(LoopMode mode)
{
    m_loopMode = mode;
    if (m_mpv == nullptr) {
        return;
    }
    setText("loop-file", mode == LoopMode::one ? u"inf"_s : u"no"_s);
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
    if (m_loadedEntryId == 0 || m_currentIndex != target) {
        QFuture<void> loaded = startEntry(target);
        const qint64 id = m_requestedEntryId;
        co_await loaded;
        if (!*alive || m_loadedEntryId != id || id == 0) {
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
