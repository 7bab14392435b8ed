#include "services/auth_session_store.h"

#include "platform/secure_key_store.h"

#include <QUuid>

using namespace Qt::StringLiterals;

namespace corvan {

const QString AuthSessionStore::emailKey = u"sync.email"_s;
const QString AuthSessionStore::refreshTokenKey = u"sync.refresh_token"_s;
const QString AuthSessionStore::deviceUidKey = u"sync.device_uid"_s;

AuthSessionStore::AuthSessionStore(SecureKeyStore* keyStore, UuidGenerator newUuid)
    : m_keyStore(keyStore),
      m_newUuid(
          newUuid ? std::move(newUuid) : [] { return QUuid::createUuid().toString(QUuid::WithoutBraces); })
{
}

SecureKeyStore& AuthSessionStore::_store() const
{
    if (m_keyStore == nullptr) {
        throw SecureKeyStoreError(u"No secure key store on this system."_s);
    }
    return *m_keyStore;
}

// Arguments of awaited calls are named locals throughout (see core/async.h).

// Each operation takes what it needs from the object before its first suspension and only uses those
// copies afterwards: the key store belongs to the platform and outlives every store object.

QCoro::Task<AuthSessionSnapshot> AuthSessionStore::load()
{
    SecureKeyStore& store = _store();
    UuidGenerator newUuid = m_newUuid;
    AuthSessionSnapshot snapshot;
    snapshot.email = co_await store.read(emailKey);
    snapshot.refreshToken = co_await store.read(refreshTokenKey);
    snapshot.deviceUid = co_await _getOrCreateDeviceUid(&store, std::move(newUuid));
    co_return snapshot;
}

QCoro::Task<QString> AuthSessionStore::getOrCreateDeviceUid()
{
    SecureKeyStore& store = _store();
    return _getOrCreateDeviceUid(&store, m_newUuid);
}

QCoro::Task<QString> AuthSessionStore::_getOrCreateDeviceUid(SecureKeyStore* store, UuidGenerator newUuid)
{
    const std::optional<QString> stored = co_await store->read(deviceUidKey);
    if (stored && !stored->isEmpty()) {
        co_return *stored;
    }
    const QString created = newUuid();
    co_await store->write(deviceUidKey, created);
    co_return created;
}

QCoro::Task<> AuthSessionStore::saveLogin(QString email, QString refreshToken)
{
    SecureKeyStore& store = _store();
    co_await store.write(emailKey, email);
    co_await store.write(refreshTokenKey, refreshToken);
}

QCoro::Task<> AuthSessionStore::updateRefreshToken(QString token)
{
    SecureKeyStore& store = _store();
    co_await store.write(refreshTokenKey, token);
}

QCoro::Task<> AuthSessionStore::clearAuth()
{
    SecureKeyStore& store = _store();
    co_await store.remove(refreshTokenKey);
    co_await store.remove(emailKey);
}

}  // namespace corvan
