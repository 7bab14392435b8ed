#include "state/track_sync_markers.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

bool isContent(const QString& path)
{
    return path.startsWith(u"content://"_s);
}

bool hasUnrecoverableContent(const SyncState& sync, const Track& track)
{
    if (!track.contentSha256 || sync.unrecoverableContentHashes.isEmpty()) {
        return false;
    }
    const QString id = track.contentSha256->trimmed().toLower();
    return id.size() == 64 && sync.unrecoverableContentHashes.contains(id);
}

}  // namespace

bool _isSyncQuotaBlocked(const SyncState& sync, const QDateTime& now)
{
    return sync.status == SyncStatus::quotaExceeded && (!sync.nextRetryAt || now < *sync.nextRetryAt);
}

bool _isSyncPossible(const AuthState& auth, const std::optional<StorageInfo>& storage)
{
    return auth.isLoggedIn() && storage && storage->linkedVaultId && !storage->linkedVaultId->isEmpty();
}

bool _isTrackFileMissing(const std::optional<QString>& storagePath, const Track& track)
{
    if (!storagePath || isContent(*storagePath) || isContent(track.path)) {
        return true;
    }
    // A location that cannot be examined (no permission, a broken link) reads as missing.
    const QString file = QDir::isAbsolutePath(track.path) ? QDir::cleanPath(track.path)
                                                          : QDir::cleanPath(*storagePath + u'/' + track.path);
    return !QFileInfo::exists(file);
}

bool _isTrackSyncInProgress(const std::optional<QString>& storagePath, bool syncPossible, const Track& track)
{
    if (!syncPossible || track.hasLocalFile) {
        return false;
    }
    return _isTrackFileMissing(storagePath, track);
}

bool _isTrackSyncUnrecoverable(
    const std::optional<QString>& storagePath, const SyncState& sync, const Track& track)
{
    if (!hasUnrecoverableContent(sync, track) || track.hasLocalFile) {
        return false;
    }
    return _isTrackFileMissing(storagePath, track);
}

bool _needsSyncFileCheck(bool syncPossible, const SyncState& sync, const Track& track)
{
    return syncPossible || hasUnrecoverableContent(sync, track);
}

TrackSyncMarkers _trackSyncMarkers(const std::optional<QString>& storagePath, bool syncPossible,
    const SyncState& sync, const Track& track, const QDateTime& now)
{
    TrackSyncMarkers markers;
    if (!_needsSyncFileCheck(syncPossible, sync, track)) {
        return markers;
    }
    const bool inProgress = _isTrackSyncInProgress(storagePath, syncPossible, track);
    markers.unrecoverable = _isTrackSyncUnrecoverable(storagePath, sync, track);
    markers.quotaBlocked = inProgress && _isSyncQuotaBlocked(sync, now) && !markers.unrecoverable;
    markers.inProgress = inProgress && !markers.quotaBlocked && !markers.unrecoverable;
    return markers;
}

}  // namespace corvan
