#pragma once

#include "models/storage_info.h"
#include "models/sync_models.h"
#include "models/track.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvan {

// The sync markers of a track row and the rules behind them, shared by every list that shows tracks.
// Pure except for the file check (whether the track's file is on this device).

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

}  // namespace corvan
