#pragma once

#include "models/storage_info.h"
#include "models/sync_models.h"
#include "models/track.h"
#include "state/track_sync_markers.h"

#include <QColor>
#include <QDateTime>
#include <QString>

#include <optional>

class QWidget;

namespace corvan {

class AppLocalizations;

// Sync notices of the home screen and what its rows show, shared by its track list and the playlist
// overlay (the marker rules themselves are in state/track_sync_markers.h). Pure where they can be; the
// notices need a widget whose overlay host shows them.

// The account and the sync state as the home screen reads them. Until the sync holders exist the
// screen is given the initial values: signed out, sync disabled.
struct AccountSyncSnapshot {
    AuthState auth;
    SyncState sync;

    friend bool operator==(const AccountSyncSnapshot&, const AccountSyncSnapshot&) = default;
};

// The one-word label of a sync status.
QString _syncStatusLabel(SyncStatus status, const AppLocalizations& l10n);
// The subtitle of the drawer's "Account & Sync" item.
QString _accountLine(const AuthState& auth, const SyncState& sync, const AppLocalizations& l10n);

// The artwork file to show, or nothing.
std::optional<QString> _resolveArtworkPath(const std::optional<QString>& storagePath, const Track& track);

inline constexpr QRgb quotaNoticeAccent = 0xff7fd1ae;
inline constexpr QRgb unrecoverableNoticeAccent = 0xffff6b6b;

// The quota notice: the state's message and the time the limits reset, one per line, or "Sync limits
// exceeded." when there is neither.
QString _quotaNoticeText(const SyncState& sync, const AppLocalizations& l10n);

// Shows a notice at the top of `anchor`'s overlay host, replacing the one shown there. Nothing happens
// without a host.
void _showSyncTopNotice(QWidget* anchor, const QColor& accent, const QString& text);
void _showQuotaNotice(QWidget* anchor, const SyncState& sync);
void _showUnrecoverableNotice(QWidget* anchor);

}  // namespace corvan
