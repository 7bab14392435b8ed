#pragma once

#include "core/json.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvan {

class SyncApiClient;

// The tokens of a sign-in or a refresh. Members missing from the answer read as empty and 0.
struct TokenPair {
    QString accessToken;
    QString refreshToken;
    qint64 accessExpiresInSeconds = 0;

    // From {"access_token", "refresh_token", "access_expires_in"}; "refresh_expires_in" is not kept.
    static TokenPair fromJson(const Json& json);

    friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

// The four sign-in endpoints of the service. None of them is sent with the bearer token; those that
// carry a one-time code or a refresh token are held to the client's transport rule for credentials.
class AuthRepository {
public:
    explicit AuthRepository(SyncApiClient& api);

    // POST /v1/auth/email/request {"email"}; the answer is not used.
    QCoro::Task<> requestEmailOtp(QString email);
    // POST /v1/auth/email/verify {"email", "code", "device_uid", "platform"}.
    QCoro::Task<TokenPair> verifyEmailOtp(QString code, QString deviceUid, QString email);
    // POST /v1/auth/refresh {"refresh_token"}.
    QCoro::Task<TokenPair> refresh(QString refreshToken);
    // POST /v1/auth/logout {"refresh_token"}; the answer is not used.
    QCoro::Task<> logout(QString refreshToken);

private:
    SyncApiClient& m_api;
};

}  // namespace corvan
