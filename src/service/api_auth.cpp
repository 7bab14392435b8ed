#include "api.h"

#include "auth_store.h"
#include "clock.h"
#include "config.h"
#include "crypto.h"
#include "database.h"
#include "json_input.h"
#include "log.h"
#include "otp_sender.h"
#include "sign_in_limits.h"
#include "worker_pool.h"

#include <algorithm>

namespace corvan::service {

namespace {

constexpr std::int64_t codeRequestInterval = 60;
constexpr std::int64_t maxWrongCodes = 5;
constexpr std::size_t maxTokenLength = 512;

// Trimmed and lower-cased; a plain address of ASCII letters, digits and the usual signs. A leading "-"
// is refused so the address can never read as an option to a delivery program.
std::string normalizedEmail(const Json& body)
{
    const std::string email = lowerCased(trimmed(requireString(body, "email", 320)));
    const auto at = email.find('@');
    const bool shaped = email.size() >= 3 && email.size() <= 254 && at != std::string::npos && at > 0
        && at + 1 < email.size() && email.find('@', at + 1) == std::string::npos && email.front() != '-';
    const bool plain = std::all_of(email.begin(), email.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::string_view(".!#$%&'*+/=?^_`{|}~-@").find(c) != std::string_view::npos;
    });
    if (!shaped || !plain) {
        throw ApiError(400, "Enter a valid e-mail address.", "INVALID_EMAIL");
    }
    return email;
}

std::string randomCode()
{
    // Rejection sampling keeps all million codes equally likely.
    for (;;) {
        const std::string bytes = randomBytes(4);
        std::uint32_t value = 0;
        for (const char c : bytes) {
            value = (value << 8) | static_cast<unsigned char>(c);
        }
        if (value < 4294000000U) {
            const std::string digits = std::to_string(value % 1000000);
            return std::string(6 - digits.size(), '0') + digits;
        }
    }
}

Json tokensJson(const TokenPair& pair, const Config& config)
{
    Json body = Json::object();
    body["access_token"] = pair.accessToken;
    body["refresh_token"] = pair.refreshToken;
    body["access_expires_in"] = config.accessTokenTtl;
    body["refresh_expires_in"] = config.refreshTokenTtl;
    return body;
}

// Wall-clock seconds with a fraction: the rate buckets live in the database, shared by instances that
// share no monotonic clock.
double rateClock()
{
    return static_cast<double>(nowMillis()) / 1000.0;
}

// Write transactions of one e-mail's sign-in (its codes, its account) apply one after the other, also
// across instances.
void lockEmail(Connection& db, const std::string& email)
{
    db.lock("email " + email);
}

void lockSession(Connection& db, std::int64_t sessionId)
{
    db.lock("session " + std::to_string(sessionId));
}

Json ok()
{
    Json body = Json::object();
    body["ok"] = true;
    return body;
}

}  // namespace

void Api::requestCode(ApiRequest& request, HttpResponse& response)
{
    const Json body = parseJsonObject(request.body, JsonLimits::small());
    const std::string email = normalizedEmail(body);
    const std::string& requester = request.source();
    const std::int64_t now = nowSeconds();
    {
        // The minute between requests is the requester's own: another address asking for the same e-mail
        // neither waits for nor replaces this one's code.
        auto lease = m_database.acquire();
        if (const auto earlier = findCode(*lease, email, requester);
            earlier && now - earlier->requestedAt < codeRequestInterval) {
            Json extra = Json::object();
            extra["retry_after_seconds"] = codeRequestInterval - (now - earlier->requestedAt);
            throw ApiError(429, "A code was sent moments ago. Wait a minute before asking again.",
                "OTP_RATE_LIMITED", std::move(extra));
        }
    }
    const std::string code = m_config.testFixedOtpCode.value_or(randomCode());
    const std::string codeHash = hmacSha256(m_codeKey, email + ":" + code);
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        lockEmail(writer, email);
        if (const auto earlier = findCode(writer, email, requester);
            earlier && now - earlier->requestedAt < codeRequestInterval) {
            Json extra = Json::object();
            extra["retry_after_seconds"] = codeRequestInterval - (now - earlier->requestedAt);
            throw ApiError(429, "A code was sent moments ago. Wait a minute before asking again.",
                "OTP_RATE_LIMITED", std::move(extra));
        }
        std::int64_t retryAfter = 0;
        if (!m_signInLimits.takeCodeRequest(writer, requester, rateClock(), retryAfter)) {
            Json extra = Json::object();
            extra["retry_after_seconds"] = retryAfter;
            throw ApiError(
                429, "Too many codes were asked for. Try again later.", "OTP_RATE_LIMITED", std::move(extra));
        }
        storeCode(writer, email, requester, codeHash, now, now + m_config.otpTtl);
        transaction.commit();
    }
    // Delivery runs outside the transaction; a code that did not go out is withdrawn, so asking again is not
    // held back by the wait above. A delivery program may take seconds: it runs on threads of its own and
    // answers the request when it is done, so request handlers never wait for it.
    const auto deliver = [this, email, code, codeHash, requester]() {
        HttpResponse answer;
        if (m_otpSender.deliver(email, code)) {
            sendJson(answer, 200, ok());
            return answer;
        }
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        lockEmail(writer, email);
        if (const auto stored = findCode(writer, email, requester); stored && stored->codeHash == codeHash) {
            deleteCode(writer, email, requester);
        }
        m_signInLimits.returnCode(writer, rateClock());
        transaction.commit();
        sendJson(
            answer, 503, errorBody("The code could not be sent. Try again later.", "OTP_DELIVERY_FAILED"));
        return answer;
    };
    if (m_config.otpDelivery == OtpDelivery::Log) {
        response = deliver();
        return;
    }
    request.answersLater = true;
    m_delivery.post([deliver, exchange = request.exchange] {
        try {
            exchange->respond(deliver());
        } catch (const std::exception& error) {
            logLine(std::string("Code delivery failed: ") + error.what());
            HttpResponse failed;
            sendJson(failed, 500, errorBody("Internal error.", "INTERNAL_ERROR"));
            exchange->respond(std::move(failed));
        }
    });
}

void Api::verifyCode(ApiRequest& request, HttpResponse& response)
{
    const Json body = parseJsonObject(request.body, JsonLimits::small());
    const std::string email = normalizedEmail(body);
    const std::string code = trimmed(requireString(body, "code", 64));
    const std::string deviceUid = trimmed(requireString(body, "device_uid", 200));
    const std::string platform = trimmed(requireString(body, "platform", 64));
    if (deviceUid.empty()) {
        throw invalidRequest("Member \"device_uid\" must not be empty.");
    }
    const std::string& requester = request.source();
    const std::int64_t now = nowSeconds();
    const double clock = rateClock();
    WriteTransaction transaction(m_database);
    Connection& writer = transaction.db();
    lockEmail(writer, email);
    std::int64_t retryAfter = 0;
    if (!m_signInLimits.mayVerify(writer, requester, clock, retryAfter)) {
        Json extra = Json::object();
        extra["retry_after_seconds"] = retryAfter;
        throw ApiError(
            429, "Too many wrong codes. Try again later.", "OTP_ATTEMPTS_RATE_LIMITED", std::move(extra));
    }
    const auto stored = findCode(writer, email, requester);
    if (!stored) {
        m_signInLimits.countFailure(writer, requester, false, clock);
        transaction.commit();
        throw ApiError(401, "No valid code for this e-mail. Request a new code.", "OTP_INVALID");
    }
    // Refusals below change state (an expired code is dropped, a wrong try is counted) and so
    // commit before they answer.
    if (now >= stored->expiresAt) {
        deleteCode(writer, email, requester);
        transaction.commit();
        throw ApiError(401, "The code has expired. Request a new code.", "OTP_EXPIRED");
    }
    // A used-up code stays until it expires, so the minute between code requests still bounds guessing.
    if (stored->failedAttempts >= maxWrongCodes) {
        throw ApiError(401, "Too many wrong codes. Request a new code.", "OTP_ATTEMPTS_EXCEEDED");
    }
    if (!constantTimeEquals(hmacSha256(m_codeKey, email + ":" + code), stored->codeHash)) {
        const std::int64_t failed = stored->failedAttempts + 1;
        countFailedCodeAttempt(writer, email, requester);
        m_signInLimits.countFailure(writer, requester, true, clock);
        transaction.commit();
        if (failed >= maxWrongCodes) {
            throw ApiError(401, "Too many wrong codes. Request a new code.", "OTP_ATTEMPTS_EXCEEDED");
        }
        Json extra = Json::object();
        extra["attempts_left"] = maxWrongCodes - failed;
        throw ApiError(401, "The code is not correct.", "OTP_INVALID", std::move(extra));
    }
    deleteCodes(writer, email);
    const Account account = findAccountByEmail(writer, email).value_or(Account {});
    const std::int64_t accountId = account.id != 0 ? account.id : createAccount(writer, email, now).id;
    const std::int64_t sessionId = createSession(writer, accountId, deviceUid, platform, now);
    const TokenPair pair
        = issueTokens(writer, sessionId, now, m_config.accessTokenTtl, m_config.refreshTokenTtl);
    transaction.commit();
    sendJson(response, 200, tokensJson(pair, m_config));
}

void Api::refresh(ApiRequest& request, HttpResponse& response)
{
    const Json body = parseJsonObject(request.body, JsonLimits::small());
    const std::string token = requireString(body, "refresh_token", maxTokenLength);
    const std::int64_t now = nowSeconds();
    WriteTransaction transaction(m_database);
    Connection& writer = transaction.db();
    auto record = findRefreshToken(writer, token);
    if (record) {
        // Refreshes, logouts and first uses of one session apply one after the other (two instances must
        // never rotate the same token twice): the record is read again under the session's lock.
        lockSession(writer, record->sessionId);
        record = findRefreshToken(writer, token);
    }
    if (!record || record->sessionRevoked) {
        throw ApiError(401, "Session is not valid. Sign in again.", "REFRESH_TOKEN_INVALID");
    }
    if (record->rotated && !record->successorUnused) {
        // A refresh token works once. Seeing it again after its successor was used (refreshed, or its
        // access token presented) means two parties hold it: end the session for both.
        revokeSession(writer, record->sessionId, now);
        transaction.commit();
        throw ApiError(401, "Session is not valid. Sign in again.", "REFRESH_TOKEN_REUSED");
    }
    if (record->expiresAt <= now) {
        throw ApiError(401, "Session has expired. Sign in again.", "REFRESH_TOKEN_EXPIRED");
    }
    const TokenPair pair
        = issueTokens(writer, record->sessionId, now, m_config.accessTokenTtl, m_config.refreshTokenTtl);
    if (record->rotated) {
        // The answer to the earlier refresh never reached its client (it stopped or was cut off between
        // our rotation and storing the new token), since nobody used what it carried: that pair is
        // withdrawn and a fresh one takes its place. Only one pair of the chain is ever live.
        reissueRefreshToken(writer, token, pair.refreshToken);
    } else {
        markRefreshTokenRotated(writer, token, pair.refreshToken, now);
    }
    transaction.commit();
    sendJson(response, 200, tokensJson(pair, m_config));
}

void Api::logout(ApiRequest& request, HttpResponse& response)
{
    const Json body = parseJsonObject(request.body, JsonLimits::small());
    const std::string token = requireString(body, "refresh_token", maxTokenLength);
    WriteTransaction transaction(m_database);
    Connection& writer = transaction.db();
    if (const auto record = findRefreshToken(writer, token)) {
        lockSession(writer, record->sessionId);
        revokeSession(writer, record->sessionId, nowSeconds());
    }
    transaction.commit();
    sendJson(response, 200, ok());
}

Principal Api::authenticate(const ApiRequest& request)
{
    const std::string header = request.header("authorization");
    const std::string scheme = "bearer ";
    if (header.size() <= scheme.size() || lowerCased(header.substr(0, scheme.size())) != scheme) {
        throw ApiError(401, "Authorization required.", "UNAUTHORIZED");
    }
    const std::string token = trimmed(header.substr(scheme.size()));
    // Tokens are unpadded base64url: anything else cannot be one, whatever follows it.
    const bool shaped = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
    });
    if (token.empty() || token.size() > maxTokenLength) {
        throw ApiError(401, "Authorization required.", "UNAUTHORIZED");
    }
    if (!shaped) {
        throw ApiError(401, "Access token is invalid or has expired.", "TOKEN_INVALID");
    }
    const std::int64_t now = nowSeconds();
    std::optional<Principal> principal;
    {
        auto lease = m_database.acquire();
        principal = findPrincipal(*lease, token, now);
    }
    if (!principal) {
        throw ApiError(401, "Access token is invalid or has expired.", "TOKEN_INVALID");
    }
    if (principal->firstUse) {
        // From now on the pair this token came with has been used: its predecessor presented again is a
        // copy in other hands.
        WriteTransaction transaction(m_database);
        lockSession(transaction.db(), principal->sessionId);
        markAccessTokenUsed(transaction.db(), token, now);
        transaction.commit();
    }
    return std::move(*principal);
}

}  // namespace corvan::service
