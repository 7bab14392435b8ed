#pragma once

#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>

namespace corvan {

// Where the account session stands. `loading` lasts only until the stored session has been read.
enum class AuthStatus { loading, loggedOut, loggedIn };

// The account session as the screens see it; replaced whole on every change.
struct AuthState {
    AuthStatus status = AuthStatus::loading;
    QString deviceUid;  // UUID v4 text; empty only initially and after a failed restore
    std::optional<QString> email;  // lower-case
    std::optional<QString> accessToken;
    std::optional<QString> refreshToken;
    std::optional<QDateTime> accessExpiresAt;  // local time
    std::optional<QString> errorMessage;  // last failed token refresh that was not a 401
    std::optional<QString> otpEmail;  // where the last code was sent
    std::optional<QDateTime> otpRequestedAt;

    bool isLoggedIn() const { return status == AuthStatus::loggedIn; }

    // Absent arguments keep their field; only the flags clear.
    AuthState copyWith(std::optional<AuthStatus> newStatus = std::nullopt,
        std::optional<QString> newDeviceUid = std::nullopt, std::optional<QString> newEmail = std::nullopt,
        std::optional<QString> newAccessToken = std::nullopt,
        std::optional<QString> newRefreshToken = std::nullopt,
        std::optional<QDateTime> newAccessExpiresAt = std::nullopt,
        std::optional<QString> newErrorMessage = std::nullopt,
        std::optional<QString> newOtpEmail = std::nullopt,
        std::optional<QDateTime> newOtpRequestedAt = std::nullopt, bool clearError = false,
        bool clearOtpState = false) const;

    friend bool operator==(const AuthState&, const AuthState&) = default;
};

enum class SyncStatus { disabled, syncing, upToDate, error, quotaExceeded };

// The sync of the selected storage as the screens see it; replaced whole on every change. The initial
// value is also the value whenever sync is off.
struct SyncState {
    SyncStatus status = SyncStatus::disabled;
    std::optional<QDateTime> lastSyncedAt;  // local time; end of the last full sync that finished up to date
    std::optional<QString> errorMessage;  // what the user is told for error, quota and some disabled states
    std::optional<QDateTime> nextRetryAt;  // local time; end of the active quota block
    std::optional<QString> quotaCode;  // upper-case code from the service
    QSet<QString> unrecoverableContentHashes;  // content ids (64 lower-case hex digits)

    SyncState copyWith(std::optional<SyncStatus> newStatus = std::nullopt,
        std::optional<QDateTime> newLastSyncedAt = std::nullopt,
        std::optional<QString> newErrorMessage = std::nullopt,
        std::optional<QDateTime> newNextRetryAt = std::nullopt,
        std::optional<QString> newQuotaCode = std::nullopt,
        std::optional<QSet<QString>> newUnrecoverableContentHashes = std::nullopt, bool clearError = false,
        bool clearRetryAt = false, bool clearQuotaCode = false,
        bool clearUnrecoverableContentHashes = false) const;

    friend bool operator==(const SyncState&, const SyncState&) = default;
};

QString authStatusName(AuthStatus status);
QString syncStatusName(SyncStatus status);
QString describe(const AuthState& state);
QString describe(const SyncState& state);

}  // namespace corvan
