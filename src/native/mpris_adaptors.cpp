#include "mpris_adaptors.h"

#include "core/async.h"

#include <QDBusError>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

constexpr auto kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr qint64 kMicrosecondsPerMillisecond = 1000;

// The Player properties announced with PropertiesChanged. Position is not among them: MPRIS clients
// extrapolate it from the rate and learn of jumps through the Seeked signal.
const QStringList kAnnouncedProperties = {u"PlaybackStatus"_s, u"LoopStatus"_s, u"Rate"_s, u"Shuffle"_s,
    u"Metadata"_s, u"Volume"_s, u"MinimumRate"_s, u"MaximumRate"_s, u"CanGoNext"_s, u"CanGoPrevious"_s,
    u"CanPlay"_s, u"CanPause"_s, u"CanSeek"_s, u"CanControl"_s};

}  // namespace

QString mprisTrackId(const MediaItem& item)
{
    QString element = item.id;
    for (QChar& c : element) {
        const char16_t u = c.unicode();
        const bool allowed
            = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
        if (!allowed) {
            c = u'_';
        }
    }
    if (element.isEmpty()) {
        element = u"_"_s;
    }
    return u"/org/mpris/MediaPlayer2/Track/"_s + element;
}

// ---- org.mpris.MediaPlayer2 ------------------------------------------------------------------------------

MprisRootAdaptor::MprisRootAdaptor(QObject* host, std::function<void()> raiseWindow)
    : QDBusAbstractAdaptor(host),
      m_raiseWindow(std::move(raiseWindow))
{
}

QString MprisRootAdaptor::identity() const
{
    return u"Corvan"_s;
}

QString MprisRootAdaptor::desktopEntry() const
{
    return u"corvan"_s;
}

void MprisRootAdaptor::Raise()
{
    if (m_raiseWindow) {
        m_raiseWindow();
    }
}

// ---- org.mpris.MediaPlayer2.Player -----------------------------------------------------------------------

MprisPlayerAdaptor::MprisPlayerAdaptor(
    QObject* host, MediaSessionHandler& handler, QDBusConnection connection)
    : QDBusAbstractAdaptor(host),
      m_handler(&handler),
      m_connection(std::move(connection))
{
    m_announced = publishedValues();
}

QString MprisPlayerAdaptor::playbackStatus() const
{
    if (!m_handler) {
        return u"Stopped"_s;
    }
    const MediaPlaybackState& state = m_handler->playbackState();
    if (!m_handler->mediaItem() || state.processingState == ProcessingState::idle
        || state.processingState == ProcessingState::completed) {
        return u"Stopped"_s;
    }
    return state.playing ? u"Playing"_s : u"Paused"_s;
}

QString MprisPlayerAdaptor::loopStatus() const
{
    // The handler knows only repeat one and repeat all; it never stops at the end of the queue.
    return m_handler && m_handler->isRepeatOne() ? u"Track"_s : u"Playlist"_s;
}

void MprisPlayerAdaptor::setLoopStatus(const QString& status)
{
    MediaRepeatMode mode = MediaRepeatMode::all;
    if (status == u"Track"_s) {
        mode = MediaRepeatMode::one;
    } else if (status == u"None"_s) {
        mode = MediaRepeatMode::none;
    } else if (status != u"Playlist"_s) {
        announceChanges({u"LoopStatus"_s});
        return;
    }
    request(requestRepeatMode(mode));
}

QCoro::Task<> MprisPlayerAdaptor::requestRepeatMode(MediaRepeatMode mode)
{
    const QPointer<MprisPlayerAdaptor> self(this);
    if (m_handler) {
        co_await m_handler->setRepeatMode(mode);
    }
    // The handler may keep another mode than the one written ("None" becomes "Playlist").
    if (self) {
        announceChanges({u"LoopStatus"_s});
    }
}

void MprisPlayerAdaptor::setRate(double rate)
{
    Q_UNUSED(rate);
    announceChanges({u"Rate"_s});
}

bool MprisPlayerAdaptor::shuffle() const
{
    return m_handler && m_handler->isShuffleEnabled();
}

void MprisPlayerAdaptor::setShuffle(bool shuffle)
{
    Q_UNUSED(shuffle);
    announceChanges({u"Shuffle"_s});
}

QVariantMap MprisPlayerAdaptor::metadata() const
{
    QVariantMap metadata;
    const std::optional<MediaItem>* item = m_handler ? &m_handler->mediaItem() : nullptr;
    if (item == nullptr || !item->has_value()) {
        metadata.insert(
            u"mpris:trackid"_s, QVariant::fromValue(QDBusObjectPath(QString::fromLatin1(kMprisNoTrack))));
        return metadata;
    }
    const MediaItem& current = **item;
    metadata.insert(u"mpris:trackid"_s, QVariant::fromValue(QDBusObjectPath(mprisTrackId(current))));
    metadata.insert(u"xesam:title"_s, current.title);
    if (!current.artist.isEmpty()) {
        metadata.insert(u"xesam:artist"_s, QStringList {current.artist});
    }
    if (current.duration) {
        metadata.insert(
            u"mpris:length"_s, qlonglong(current.duration->count() * kMicrosecondsPerMillisecond));
    }
    if (current.artUri && current.artUri->isValid()) {
        metadata.insert(u"mpris:artUrl"_s, current.artUri->toString());
    }
    return metadata;
}

double MprisPlayerAdaptor::volume() const
{
    return m_handler ? m_handler->volume() : 1.0;
}

void MprisPlayerAdaptor::setVolume(double volume)
{
    Q_UNUSED(volume);
    announceChanges({u"Volume"_s});
}

qlonglong MprisPlayerAdaptor::position() const
{
    return m_handler ? m_handler->currentPosition().count() * kMicrosecondsPerMillisecond : 0;
}

bool MprisPlayerAdaptor::hasQueue() const
{
    // The handler has a current item exactly while its queue is not empty; asking for the queue itself
    // would build media items for all of it.
    return m_handler && m_handler->mediaItem().has_value();
}

QVariantMap MprisPlayerAdaptor::publishedValues() const
{
    const bool queue = hasQueue();
    return {
        {u"PlaybackStatus"_s, playbackStatus()},
        {u"LoopStatus"_s, loopStatus()},
        {u"Rate"_s, rate()},
        {u"Shuffle"_s, shuffle()},
        {u"Metadata"_s, metadata()},
        {u"Volume"_s, volume()},
        {u"MinimumRate"_s, rate()},
        {u"MaximumRate"_s, rate()},
        {u"CanGoNext"_s, queue},
        {u"CanGoPrevious"_s, queue},
        {u"CanPlay"_s, queue},
        {u"CanPause"_s, queue},
        {u"CanSeek"_s, queue},
        {u"CanControl"_s, canControl()},
    };
}

void MprisPlayerAdaptor::announceChanges(const QStringList& alwaysInclude)
{
    const QVariantMap values = publishedValues();
    QVariantMap changed;
    for (const QString& name : kAnnouncedProperties) {
        const QVariant value = values.value(name);
        if (alwaysInclude.contains(name) || value != m_announced.value(name)) {
            changed.insert(name, value);
        }
    }
    m_announced = values;
    if (changed.isEmpty()) {
        return;
    }
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(kMprisObjectPath), u"org.freedesktop.DBus.Properties"_s, u"PropertiesChanged"_s);
    signal << QString::fromLatin1(kPlayerInterface) << changed << QStringList();
    m_connection.send(signal);
}

void MprisPlayerAdaptor::request(QCoro::Task<> task)
{
    runDetached(std::move(task), u"Media control failed: "_s);
}

void MprisPlayerAdaptor::Next()
{
    if (m_handler) {
        request(m_handler->skipToNext());
    }
}

void MprisPlayerAdaptor::Previous()
{
    if (m_handler) {
        request(m_handler->skipToPrevious());
    }
}

void MprisPlayerAdaptor::Pause()
{
    if (m_handler) {
        request(m_handler->pause());
    }
}

void MprisPlayerAdaptor::PlayPause()
{
    if (!m_handler) {
        return;
    }
    if (m_handler->playbackState().playing) {
        request(m_handler->pause());
    } else {
        request(m_handler->play());
    }
}

void MprisPlayerAdaptor::Stop()
{
    if (m_handler) {
        request(m_handler->stop());
    }
}

void MprisPlayerAdaptor::Play()
{
    if (m_handler) {
        request(m_handler->play());
    }
}

void MprisPlayerAdaptor::Seek(qlonglong Offset)
{
    if (!m_handler || !hasQueue()) {
        return;
    }
    const qint64 target = m_handler->currentPosition().count() + Offset / kMicrosecondsPerMillisecond;
    const std::optional<MediaItem>& item = m_handler->mediaItem();
    if (item && item->duration && target > item->duration->count()) {
        request(m_handler->skipToNext());
        return;
    }
    request(m_handler->seek(Milliseconds(std::max<qint64>(0, target))));
}

void MprisPlayerAdaptor::SetPosition(const QDBusObjectPath& TrackId, qlonglong Position)
{
    if (!m_handler) {
        return;
    }
    const std::optional<MediaItem>& item = m_handler->mediaItem();
    if (!item || TrackId.path() != mprisTrackId(*item) || Position < 0) {
        return;
    }
    const Milliseconds target(Position / kMicrosecondsPerMillisecond);
    if (item->duration && target > *item->duration) {
        return;
    }
    request(m_handler->seek(target));
}

void MprisPlayerAdaptor::OpenUri(const QString& Uri, const QDBusMessage& message)
{
    Q_UNUSED(Uri);
    message.setDelayedReply(true);
    m_connection.send(message.createErrorReply(QDBusError::NotSupported, u"Corvan plays its library only"_s));
}

}  // namespace corvan
