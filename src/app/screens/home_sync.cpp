/*
 * Helpers that turn sync, account and artwork state into display text or usable paths, and that
 * show notices at the top of a screen. The text and path functions depend on their arguments
 * alone, while both notice functions go through _showSyncTopNotice, which replaces the notice
 * already on the host.
 */
#include "screens/home_sync.h"

#include "l10n/app_localizations.h"
#include "services/storage_service.h"
#include "widgets/modal_layer.h"
#include "widgets/top_notice.h"

#include <QDir>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

// Such values are URIs, not file paths, so _resolveArtworkPath neither joins nor cleans them.
bool isContent(const QString& path)
{
    return path.startsWith(u"content://"_s);
}

}  // namespace

QString _syncStatusLabel(SyncStatus status, const AppLocalizations& l10n)
{
    switch (status) {
    case SyncStatus::disabled:
        return l10n.e2eeDisabled();
    case SyncStatus::syncing:
        return l10n.homeSyncStatusSyncing();
    case SyncStatus::upToDate:
        return l10n.homeSyncStatusUpToDate();
    case SyncStatus::quotaExceeded:
        return l10n.homeSyncStatusQuotaExceeded();
    case SyncStatus::error:
        return l10n.syncStatusError();
    }
    // Reached only by a value outside the listed ones. Having no default case lets compilers warn
    // when a new status is left out.
    return l10n.e2eeDisabled();
}

QString _accountLine(const AuthState& auth, const SyncState& sync, const AppLocalizations& l10n)
{
    const QString status = _syncStatusLabel(sync.status, l10n);
    if (!auth.isLoggedIn()) {
        return l10n.homeLoginWithStatus(status);
    }
    // A missing and an empty email are treated alike, and both give the general signed-in text.
    const QString account = auth.email && !auth.email->isEmpty() ? *auth.email : l10n.homeLoggedIn();
    return l10n.homeLoggedInWithStatus(account, status);
}

// Gives nullopt when no path can be formed. A URI passes unchanged, an absolute path is cleaned,
// and a relative one needs a storage that is a plain directory: "/music" with
// "art/../covers/a.jpg" gives "/music/covers/a.jpg".
std::optional<QString> _resolveArtworkPath(const std::optional<QString>& storagePath, const Track& track)
{
    if (!track.artworkPath || track.artworkPath->isEmpty()) {
        return std::nullopt;
    }
    const QString& path = *track.artworkPath;
    if (isContent(path)) {
        return path;
    }
    if (QDir::isAbsolutePath(path)) {
        return QDir::cleanPath(path);
    }
    if (!storagePath || isContent(*storagePath)) {
        return std::nullopt;
    }
    return QDir::cleanPath(*storagePath + u'/' + path);
}

// Gives up to two lines, the trimmed error message and the retry time in local time; the general
// text appears only when both are missing.
QString _quotaNoticeText(const SyncState& sync, const AppLocalizations& l10n)
{
    QStringList lines;
    if (sync.errorMessage && !sync.errorMessage->trimmed().isEmpty()) {
        lines.append(sync.errorMessage->trimmed());
    }
    if (sync.nextRetryAt) {
        lines.append(
            l10n.homeLimitsUpdatedAt(sync.nextRetryAt->toLocalTime().toString(u"yyyy-MM-dd HH:mm"_s)));
    }
    return lines.isEmpty() ? l10n.homeSyncLimitsExceeded() : lines.join(u'\n');
}

void _showSyncTopNotice(QWidget* anchor, const QColor& accent, const QString& text)
{
    QWidget* host = overlayHostOf(anchor);
    if (host == nullptr) {
        return;
    }
    // The old notice is hidden at once but deleted later from the event loop, so the two do not
    // overlap on screen and pending events can still reach it.
    if (TopNotice* previous = TopNotice::current(host)) {
        previous->hide();
        previous->deleteLater();
    }
    new TopNotice(host, accent, text);
}

void _showQuotaNotice(QWidget* anchor, const SyncState& sync)
{
    _showSyncTopNotice(
        anchor, QColor(quotaNoticeAccent), _quotaNoticeText(sync, AppLocalizations::of(anchor)));
}

void _showUnrecoverableNotice(QWidget* anchor)
{
    _showSyncTopNotice(anchor, QColor(unrecoverableNoticeAccent),
        AppLocalizations::of(anchor).homeTrackUnrecoverableNotice());
}

}  // namespace corvan
