#include "mpris_media_session.h"

#include "core/log.h"
#include "mpris_adaptors.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>

using namespace Qt::StringLiterals;

namespace corvan {

MprisMediaSession::MprisMediaSession() = default;

MprisMediaSession::~MprisMediaSession()
{
    unpublish();
}

MediaSessionHandler* MprisMediaSession::initialize(const MediaSessionConfig& config,
    std::function<MediaSessionHandler*()> makeHandler, std::function<void()> raiseWindow)
{
    Q_UNUSED(config);
    MediaSessionHandler* handler = makeHandler();
    if (handler == nullptr) {
        return nullptr;
    }
    unpublish();

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        logLine(u"Media controls unavailable: no session bus: "_s + bus.lastError().message());
        return handler;
    }
    m_host = std::make_unique<QObject>();
    new MprisRootAdaptor(m_host.get(), std::move(raiseWindow));
    m_player = new MprisPlayerAdaptor(m_host.get(), *handler, bus);
    if (!bus.registerObject(
            QString::fromLatin1(kMprisObjectPath), m_host.get(), QDBusConnection::ExportAdaptors)) {
        logLine(u"Media controls unavailable: cannot publish "_s + QString::fromLatin1(kMprisObjectPath)
            + u": "_s + bus.lastError().message());
        m_host.reset();
        return handler;
    }
    const QString name = QString::fromLatin1(kBusName);
    const QString instanceName = name + u".instance"_s + QString::number(QCoreApplication::applicationPid());
    for (const QString& candidate : {name, instanceName}) {
        if (bus.registerService(candidate)) {
            m_busName = candidate;
            break;
        }
    }
    if (m_busName.isEmpty()) {
        logLine(u"Media controls unavailable: cannot own "_s + name + u": "_s + bus.lastError().message());
        bus.unregisterObject(QString::fromLatin1(kMprisObjectPath));
        m_host.reset();
        return handler;
    }

    MprisPlayerAdaptor* player = m_player;
    const auto announce = [player] { player->announceChanges(); };
    QObject::connect(handler, &MediaSessionHandler::playbackStateChanged, m_host.get(), announce);
    // A new queue is announced with its current item (mediaItemChanged), which every queue change sends.
    QObject::connect(handler, &MediaSessionHandler::mediaItemChanged, m_host.get(), announce);
    QObject::connect(handler, &MediaSessionHandler::settingsChanged, m_host.get(), announce);
    QObject::connect(handler, &MediaSessionHandler::seeked, m_host.get(),
        [player](Milliseconds position) { Q_EMIT player->Seeked(position.count() * 1000); });
    return handler;
}

void MprisMediaSession::unpublish()
{
    if (!m_host) {
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!m_busName.isEmpty()) {
        bus.unregisterService(m_busName);
        m_busName.clear();
    }
    bus.unregisterObject(QString::fromLatin1(kMprisObjectPath));
    m_host.reset();
}

}  // namespace corvan
