#include "models/sync_models.h"

#include <QStringList>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

template <class T>
void keepOr(T& field, std::optional<T> value)
{
    if (value) {
        field = std::move(*value);
    }
}

QString optionalText(const std::optional<QString>& text)
{
    return text ? u'"' + *text + u'"' : u"none"_s;
}

QString optionalTime(const std::optional<QDateTime>& time)
{
    return time ? time->toString(Qt::ISODateWithMs) : u"none"_s;
}

}  // namespace

AuthState AuthState::copyWith(std::optional<AuthStatus> newStatus, std::optional<QString> newDeviceUid,
    std::optional<QString> newEmail, std::optional<QString> newAccessToken,
    std::optional<QString> newRefreshToken, std::optional<QDateTime> newAccessExpiresAt,
    std::optional<QString> newErrorMessage, std::optional<QString> newOtpEmail,
    std::optional<QDateTime> newOtpRequestedAt, bool clearError, bool clearOtpState) const
{
    AuthState next = *this;
    keepOr(next.status, newStatus);
    keepOr(next.deviceUid, std::move(newDeviceUid));
    if (newEmail) {
        next.email = std::move(newEmail);
    }
    if (newAccessToken) {
        next.accessToken = std::move(newAccessToken);
    }
    if (newRefreshToken) {
        next.refreshToken = std::move(newRefreshToken);
    }
    if (newAccessExpiresAt) {
        next.accessExpiresAt = std::move(newAccessExpiresAt);
    }
    if (newErrorMessage) {
        next.errorMessage = std::move(newErrorMessage);
    }
    if (newOtpEmail) {
        next.otpEmail = std::move(newOtpEmail);
    }
    if (newOtpRequestedAt) {
        next.otpRequestedAt = std::move(newOtpRequestedAt);
    }
    if (clearError) {
        next.errorMessage.reset();
    }
    if (clearOtpState) {
        next.otpEmail.reset();
        next.otpRequestedAt.reset();
    }
    return next;
}

SyncState SyncState::copyWith(std::optional<SyncStatus> newStatus, std::optional<QDateTime> newLastSyncedAt,
    std::optional<QString> newErrorMessage, std::optional<QDateTime> newNextRetryAt,
    std::optional<QString> newQuotaCode, std::optional<QSet<QString>> newUnrecoverableContentHashes,
    bool clearError, bool clearRetryAt, bool clearQuotaCode, bool clearUnrecoverableContentHashes) const
{
    SyncState next = *this;
    keepOr(next.status, newStatus);
    if (newLastSyncedAt) {
        next.lastSyncedAt = std::move(newLastSyncedAt);
    }
    if (newErrorMessage) {
        next.errorMessage = std::move(newErrorMessage);
    }
    if (newNextRetryAt) {
        next.nextRetryAt = std::move(newNextRetryAt);
    }
    if (newQuotaCode) {
        next.quotaCode = std::move(newQuotaCode);
    }
    keepOr(next.unrecoverableContentHashes, std::move(newUnrecoverableContentHashes));
    if (clearError) {
        next.errorMessage.reset();
    }
    if (clearRetryAt) {
        next.nextRetryAt.reset();
    }
    if (clearQuotaCode) {
        next.quotaCode.reset();
    }
    if (clearUnrecoverableContentHashes) {
        next.unrecoverableContentHashes.clear();
    }
    return next;
}

QString authStatusName(AuthStatus status)
{
    switch (status) {
    case AuthStatus::loading:
        return u"loading"_s;
    case AuthStatus::loggedOut:
        return u"loggedOut"_s;
    case AuthStatus::loggedIn:
        return u"loggedIn"_s;
    }
    return {};
}

QString syncStatusName(SyncStatus status)
{
    switch (status) {
    case SyncStatus::disabled:
        return u"disabled"_s;
    case SyncStatus::syncing:
        return u"syncing"_s;
    case SyncStatus::upToDate:
        return u"upToDate"_s;
    case SyncStatus::error:
        return u"error"_s;
    case SyncStatus::quotaExceeded:
        return u"quotaExceeded"_s;
    }
    return {};
}

QString describe(const AuthState& state)
{
    // Tokens are never written out, only whether they are there.
    return u"AuthState(status=%1, device=%2, email=%3, tokens=%4, error=%5)"_s.arg(
        authStatusName(state.status), state.deviceUid, optionalText(state.email),
        state.accessToken ? u"yes"_s : u"no"_s, optionalText(state.errorMessage));
}

QString describe(const SyncState& state)
{
    QStringList hashes(state.unrecoverableContentHashes.cbegin(), state.unrecoverableContentHashes.cend());
    std::sort(hashes.begin(), hashes.end());
    return u"SyncState(status=%1, lastSynced=%2, error=%3, nextRetry=%4, quota=%5, unrecoverable=[%6])"_s.arg(
        syncStatusName(state.status), optionalTime(state.lastSyncedAt), optionalText(state.errorMessage),
        optionalTime(state.nextRetryAt), optionalText(state.quotaCode), hashes.join(u','));
}

}  // namespace corvan
