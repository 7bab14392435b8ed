#include "services/auth_repository.h"

#include "config/build_config.h"
#include "services/sync_api_client.h"
#include "services/sync_api_exception.h"
#include "services/sync_json.h"

using namespace Qt::StringLiterals;

namespace corvan {

TokenPair TokenPair::fromJson(const Json& json)
{
    TokenPair pair;
    pair.accessToken = jsonString(json, "access_token").value_or(QString());
    pair.refreshToken = jsonString(json, "refresh_token").value_or(QString());
    pair.accessExpiresInSeconds = _asInt(jsonMember(json, "access_expires_in"));
    return pair;
}

namespace {

// A session answer must hold both tokens. One without them (an empty body, an answer cut off after its
// head) is a failed call, never a session whose tokens are empty: storing an empty refresh token would
// end the session at the next start.
TokenPair requireTokens(const Json& answer)
{
    TokenPair pair = TokenPair::fromJson(answer);
    if (pair.accessToken.isEmpty() || pair.refreshToken.isEmpty()) {
        throw SyncApiException(u"The service's answer holds no session tokens."_s);
    }
    return pair;
}

}  // namespace

AuthRepository::AuthRepository(SyncApiClient& api) : m_api(api)
{
}

// Arguments of awaited calls are named locals throughout (see core/async.h).

QCoro::Task<> AuthRepository::requestEmailOtp(QString email)
{
    const QString path = u"/v1/auth/email/request"_s;
    std::optional<Json> body = Json {{"email", toStd(email)}};
    SyncApiClient::Headers headers;
    co_await m_api.postJson(path, std::move(body), std::move(headers));
}

QCoro::Task<TokenPair> AuthRepository::verifyEmailOtp(QString code, QString deviceUid, QString email)
{
    const QString path = u"/v1/auth/email/verify"_s;
    std::optional<Json> body = Json {{"email", toStd(email)}, {"code", toStd(code)},
        {"device_uid", toStd(deviceUid)}, {"platform", toStd(BuildConfig::platformName())}};
    SyncApiClient::Headers headers;
    const Json answer = co_await m_api.postJson(path, std::move(body), std::move(headers), false, true);
    co_return requireTokens(answer);
}

QCoro::Task<TokenPair> AuthRepository::refresh(QString refreshToken)
{
    const QString path = u"/v1/auth/refresh"_s;
    std::optional<Json> body = Json {{"refresh_token", toStd(refreshToken)}};
    SyncApiClient::Headers headers;
    const Json answer = co_await m_api.postJson(path, std::move(body), std::move(headers), false, true);
    co_return requireTokens(answer);
}

QCoro::Task<> AuthRepository::logout(QString refreshToken)
{
    const QString path = u"/v1/auth/logout"_s;
    std::optional<Json> body = Json {{"refresh_token", toStd(refreshToken)}};
    SyncApiClient::Headers headers;
    co_await m_api.postJson(path, std::move(body), std::move(headers), false, true);
}

}  // namespace corvan
