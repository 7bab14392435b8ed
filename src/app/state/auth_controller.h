#pragma once

#include "core/async.h"
#include "models/sync_models.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthRepository;
class AuthSessionStore;
class SyncApiClient;
struct TokenPair;

// The account session: sign-in with an e-mail code, the short-lived access token kept fresh, the
// refresh token and the e-mail mirrored in the secure key store. Every cloud component watches its
// state and calls ensureAuthorized before an authenticated request.
class AuthController final : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;

    // An access token this close to its expiry counts as expired.
    static constexpr qint64 expiryMarginSeconds = 45;
    // How long after a code request the next one for the same e-mail is refused.
    static constexpr int otpCooldownSeconds = 60;

    // Starts in `loading` and restores the stored session (not awaited) once `startAfter` has finished:
    // the composition root passes the first painted frame, so start-up never waits on the key store or
    // the service.
    AuthController(AuthRepository& repository, AuthSessionStore& store, SyncApiClient& api,
        QFuture<void> startAfter = QtFuture::makeReadyFuture(), Clock now = {}, QObject* parent = nullptr);
    ~AuthController() override;

    const AuthState& state() const { return m_state; }

    // Sends a code to the e-mail. Fails with SyncApiException: 429 "You can request a new code in <n>s."
    // during the cool-down (nothing sent), or the service's error (state unchanged).
    QCoro::Task<> requestOtp(QString email);
    // Signs in with the code. Fails with SyncApiException (state unchanged) or SecureKeyStoreError.
    QCoro::Task<> verifyOtp(QString code, QString email);
    // Tells the service (failures ignored), then clears the session. Never fails.
    QCoro::Task<> logout();
    // True when a valid access token is held, refreshing it first when it is within the margin of expiry.
    QCoro::Task<bool> ensureAuthorized();
    // One refresh at a time: callers that arrive while one runs share its result.
    QCoro::Task<bool> refreshTokens();

    // 0 to 60: seconds until another code may be requested for this e-mail.
    int otpCooldownRemainingSeconds(const QString& email) const;
    bool hasPendingOtpForEmail(const QString& email) const;
    static QString platformName();

    // Trimmed and lower-cased.
    static QString normalizeEmail(const QString& email);

Q_SIGNALS:
    void stateChanged(const corvan::AuthState& previous, const corvan::AuthState& next);

private:
    QCoro::Task<> _restore(QFuture<void> startAfter);
    QCoro::Task<bool> _refreshOnce();
    QCoro::Task<> _clearSession();
    void _applyTokens(const TokenPair& pair, const QString& deviceUid, const std::optional<QString>& email);
    void setState(AuthState next);

    AuthRepository& m_repository;
    AuthSessionStore& m_store;
    SyncApiClient& m_api;
    Clock m_now;
    AuthState m_state;
    // The refresh in flight, shared by every caller that arrives while it runs.
    std::optional<QFuture<bool>> m_refreshInFlight;
    quint64 m_refreshSerial = 0;
    // Changes whenever a session ends or a new one begins, so that a refresh that was already running
    // cannot bring back a session the user has left.
    quint64 m_sessionGeneration = 0;
    AliveFlag m_alive;
};

}  // namespace corvan
