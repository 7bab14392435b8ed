#pragma once

#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class SecureKeyStore;

// What survives a restart of the account session.
struct AuthSessionSnapshot {
    std::optional<QString> email;
    std::optional<QString> refreshToken;
    QString deviceUid;

    friend bool operator==(const AuthSessionSnapshot&, const AuthSessionSnapshot&) = default;
};

// The account session in the secure key store: "sync.email", "sync.refresh_token" and
// "sync.device_uid" (kept when the user signs out). Every operation throws SecureKeyStoreError when the
// store fails or there is none.
class AuthSessionStore {
public:
    using UuidGenerator = std::function<QString()>;

    // `keyStore` may be null (a build or a test without one): every operation then fails.
    explicit AuthSessionStore(SecureKeyStore* keyStore, UuidGenerator newUuid = {});

    QCoro::Task<AuthSessionSnapshot> load();
    // The stored device id, or a new UUID v4 stored now.
    QCoro::Task<QString> getOrCreateDeviceUid();
    QCoro::Task<> saveLogin(QString email, QString refreshToken);
    QCoro::Task<> updateRefreshToken(QString token);
    // Deletes the refresh token, then the e-mail; the device id stays.
    QCoro::Task<> clearAuth();

    static const QString emailKey;
    static const QString refreshTokenKey;
    static const QString deviceUidKey;

private:
    SecureKeyStore& _store() const;
    // Touches nothing of the store object after its first suspension, so a composition root torn down
    // while a key-store call is in flight (tests do this) is never read from again.
    static QCoro::Task<QString> _getOrCreateDeviceUid(SecureKeyStore* store, UuidGenerator newUuid);

    SecureKeyStore* m_keyStore;
    UuidGenerator m_newUuid;
};

}  // namespace corvan
