#include "state/auth_controller.h"

#include "config/build_config.h"
#include "core/log.h"
#include "services/auth_repository.h"
#include "services/auth_session_store.h"
#include "services/sync_api_client.h"

#include <QPromise>

#include <exception>
#include <memory>

using namespace Qt::StringLiterals;

namespace corvan {

// Arguments of awaited calls are named locals throughout (see core/async.h).

namespace {

QString reasonOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return u"unknown error"_s;
    }
}

}  // namespace

AuthController::AuthController(AuthRepository& repository, AuthSessionStore& store, SyncApiClient& api,
    QFuture<void> startAfter, Clock now, QObject* parent)
    : QObject(parent),
      m_repository(repository),
      m_store(store),
      m_api(api),
      m_now(now ? std::move(now) : [] { return QDateTime::currentDateTime(); })
{
    runDetached(_restore(std::move(startAfter)), u"Account session restore failed: "_s);
}

AuthController::~AuthController() = default;

QString AuthController::platformName()
{
    return BuildConfig::platformName();
}

QString AuthController::normalizeEmail(const QString& email)
{
    return email.trimmed().toLower();
}

void AuthController::setState(AuthState next)
{
    if (next == m_state) {
        return;
    }
    const AuthState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

QCoro::Task<> AuthController::_restore(QFuture<void> startAfter)
{
    const auto alive = m_alive.token();
    if (!startAfter.isFinished()) {
        co_await startAfter;
    }
    if (!*alive) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        const AuthSessionSnapshot snapshot = co_await m_store.load();
        if (!*alive) {
            co_return;
        }
        AuthState next = m_state;
        next.status = AuthStatus::loggedOut;
        next.deviceUid = snapshot.deviceUid;
        next.email = snapshot.email;
        next.refreshToken = snapshot.refreshToken;
        setState(std::move(next));
        if (snapshot.refreshToken && !snapshot.refreshToken->isEmpty()) {
            co_await refreshTokens();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !*alive) {
        co_return;
    }
    // Signed out, and without a device id until the store answers again (the next sign-in asks it).
    logLine(u"Account session restore failed: "_s + reasonOf(failure));
    setState(m_state.copyWith(AuthStatus::loggedOut, QString()));
}

int AuthController::otpCooldownRemainingSeconds(const QString& email) const
{
    const QString normalized = normalizeEmail(email);
    if (normalized.isEmpty() || normalized != m_state.otpEmail.value_or(QString())
        || !m_state.otpRequestedAt) {
        return 0;
    }
    // Whole seconds, the fraction dropped; a clock that went back counts as no time passed.
    const qint64 elapsed = qMax<qint64>(0, m_state.otpRequestedAt->msecsTo(m_now()) / 1000);
    return elapsed > otpCooldownSeconds - 1 ? 0 : int(otpCooldownSeconds - elapsed);
}

bool AuthController::hasPendingOtpForEmail(const QString& email) const
{
    const QString normalized = normalizeEmail(email);
    return !normalized.isEmpty() && m_state.otpEmail && normalized == *m_state.otpEmail
        && m_state.otpRequestedAt.has_value();
}

QCoro::Task<> AuthController::requestOtp(QString email)
{
    const QString normalized = normalizeEmail(email);
    const int remaining = otpCooldownRemainingSeconds(normalized);
    if (remaining > 0) {
        throw SyncApiException(
            u"You can request a new code in "_s + QString::number(remaining) + u"s."_s, 429);
    }
    const auto alive = m_alive.token();
    co_await m_repository.requestEmailOtp(normalized);
    if (!*alive) {
        co_return;
    }
    AuthState next = m_state;
    next.otpEmail = normalized;
    next.otpRequestedAt = m_now();
    next.errorMessage.reset();
    setState(std::move(next));
}

QCoro::Task<> AuthController::verifyOtp(QString code, QString email)
{
    const auto alive = m_alive.token();
    const QString normalized = normalizeEmail(email);
    const QString trimmedCode = code.trimmed();
    QString deviceUid = m_state.deviceUid;
    if (deviceUid.isEmpty()) {
        deviceUid = co_await m_store.getOrCreateDeviceUid();
    }
    const TokenPair pair = co_await m_repository.verifyEmailOtp(trimmedCode, deviceUid, normalized);
    const QString refreshToken = pair.refreshToken;
    co_await m_store.saveLogin(normalized, refreshToken);
    if (!*alive) {
        co_return;
    }
    ++m_sessionGeneration;
    _applyTokens(pair, deviceUid, normalized);
}

void AuthController::_applyTokens(
    const TokenPair& pair, const QString& deviceUid, const std::optional<QString>& email)
{
    const QDateTime expiresAt = m_now().addSecs(pair.accessExpiresInSeconds);
    m_api.setAccessToken(pair.accessToken);
    AuthState next = m_state;
    next.status = AuthStatus::loggedIn;
    next.deviceUid = deviceUid;
    if (email) {
        next.email = email;
    }
    next.accessToken = pair.accessToken;
    next.refreshToken = pair.refreshToken;
    next.accessExpiresAt = expiresAt;
    next.errorMessage.reset();
    next.otpEmail.reset();
    next.otpRequestedAt.reset();
    setState(std::move(next));
}

QCoro::Task<bool> AuthController::ensureAuthorized()
{
    if (m_state.status != AuthStatus::loggedIn) {
        co_return false;
    }
    if (m_state.accessExpiresAt && *m_state.accessExpiresAt > m_now().addSecs(expiryMarginSeconds)) {
        co_return true;
    }
    const bool refreshed = co_await refreshTokens();
    co_return refreshed;
}

QCoro::Task<bool> AuthController::refreshTokens()
{
    if (!m_state.refreshToken || m_state.refreshToken->isEmpty()) {
        co_await _clearSession();
        co_return false;
    }
    if (m_refreshInFlight) {
        // Tokens rotate: a second refresh with the same token would fail, so wait for the running one.
        QFuture<bool> shared = *m_refreshInFlight;
        const bool sharedResult = co_await shared;
        co_return sharedResult;
    }

    const auto alive = m_alive.token();
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    m_refreshInFlight = promise->future();
    const quint64 serial = ++m_refreshSerial;
    std::exception_ptr failure;
    bool result = false;
    try {
        result = co_await _refreshOnce();
    } catch (...) {
        failure = std::current_exception();
    }
    if (*alive && m_refreshSerial == serial) {
        m_refreshInFlight.reset();
    }
    if (failure) {
        promise->setException(failure);
        promise->finish();
        std::rethrow_exception(failure);
    }
    promise->addResult(result);
    promise->finish();
    co_return result;
}

QCoro::Task<bool> AuthController::_refreshOnce()
{
    const auto alive = m_alive.token();
    const quint64 generation = m_sessionGeneration;
    const QString refreshToken = m_state.refreshToken.value_or(QString());
    std::optional<SyncApiException> rejected;
    TokenPair pair;
    try {
        pair = co_await m_repository.refresh(refreshToken);
    } catch (const SyncApiException& error) {
        rejected = error;
    }
    if (!*alive || generation != m_sessionGeneration) {
        // The session ended or was replaced while the service answered.
        co_return false;
    }
    if (rejected) {
        if (rejected->statusCode() == 401) {
            co_await _clearSession();
            co_return false;
        }
        // Still signed in; the next ensureAuthorized tries again.
        AuthState next = m_state;
        next.errorMessage = rejected->message();
        setState(std::move(next));
        co_return false;
    }
    const QString rotated = pair.refreshToken;
    try {
        co_await m_store.updateRefreshToken(rotated);
    } catch (const std::exception& error) {
        // The service has already retired the old token: the new one is kept for this run rather than
        // losing the session now; the next start finds the old one and signs out.
        logLine(u"Account session: storing the refreshed token failed: "_s + QString::fromUtf8(error.what()));
    }
    if (!*alive || generation != m_sessionGeneration) {
        co_return false;
    }
    _applyTokens(pair, m_state.deviceUid, m_state.email);
    co_return true;
}

QCoro::Task<> AuthController::_clearSession()
{
    const auto alive = m_alive.token();
    ++m_sessionGeneration;
    try {
        co_await m_store.clearAuth();
    } catch (const std::exception& error) {
        // Signing out never fails: the session ends in memory even when the store cannot be reached.
        logLine(u"Account session: clearing the stored session failed: "_s + QString::fromUtf8(error.what()));
    }
    if (!*alive) {
        co_return;
    }
    m_api.setAccessToken(std::nullopt);
    AuthState next = m_state;
    next.status = AuthStatus::loggedOut;
    next.accessToken.reset();
    next.refreshToken.reset();
    next.accessExpiresAt.reset();
    next.errorMessage.reset();
    next.otpEmail.reset();
    next.otpRequestedAt.reset();
    setState(std::move(next));
}

QCoro::Task<> AuthController::logout()
{
    const auto alive = m_alive.token();
    if (m_state.refreshToken && !m_state.refreshToken->isEmpty()) {
        const QString refreshToken = *m_state.refreshToken;
        try {
            co_await m_repository.logout(refreshToken);
        } catch (...) {
            // The service forgets the token on its own in time; signing out here goes on regardless.
        }
        if (!*alive) {
            co_return;
        }
    }
    co_await _clearSession();
}

}  // namespace corvan
