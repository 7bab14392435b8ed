#pragma once

#include "models/storage_info.h"
#include "models/sync_models.h"
#include "models/track.h"

#include <QColor>
#include <QDateTime>
#include <QString>

#include <optional>

class QWidget;

namespace corvan {

class AppLocalizations;

// Sync notices and per-row sync markers of the home screen, shared by its track list and the playlist
// overlay. Pure where they can be; the notices need a widget whose overlay host shows them.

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

// Quota exceeded and, when a retry time is known, not yet past it.
bool _isSyncQuotaBlocked(const SyncState& sync, const QDateTime& now = QDateTime::currentDateTime());
// Signed in and the selected storage is linked to a server storage.
bool _isSyncPossible(const AuthState& auth, const std::optional<StorageInfo>& storage);
// Whether the track's file is not readable on this device: no storage path, a "content://" location on
// either side, a file that does not exist, or an error while checking.
bool _isTrackFileMissing(const std::optional<QString>& storagePath, const Track& track);
// Sync possible, the track not marked as locally present, and its file missing.
bool _isTrackSyncInProgress(const std::optional<QString>& storagePath, bool syncPossible, const Track& track);
// The track's content id is in the unrecoverable set, it is not marked as locally present, and its file
// is missing.
bool _isTrackSyncUnrecoverable(
    const std::optional<QString>& storagePath, const SyncState& sync, const Track& track);
// Whether a row needs the file check at all: sync possible or content in the unrecoverable set.
bool _needsSyncFileCheck(bool syncPossible, const SyncState& sync, const Track& track);
// The artwork file to show, or nothing.
std::optional<QString> _resolveArtworkPath(const std::optional<QString>& storagePath, const Track& track);

// The sync markers of one row.
struct TrackSyncMarkers {
    bool inProgress = false;  // shown only when neither of the others is
    bool quotaBlocked = false;
    bool unrecoverable = false;

    bool any() const { return inProgress || quotaBlocked || unrecoverable; }
    friend bool operator==(const TrackSyncMarkers&, const TrackSyncMarkers&) = default;
};
TrackSyncMarkers _trackSyncMarkers(const std::optional<QString>& storagePath, bool syncPossible,
    const SyncState& sync, const Track& track, const QDateTime& now = QDateTime::currentDateTime());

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
