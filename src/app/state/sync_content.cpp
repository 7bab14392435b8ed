// Content transfer inside the sync: what this device holds and wants, blob downloads and uploads, and the
// downloads-only sync. Until it is built, every step reports that there is nothing to do.
#include "state/sync_controller.h"

namespace corvan {

QCoro::Task<QStringList> SyncController::_buildWantDownloadHashes()
{
    co_return QStringList {};
}

QCoro::Task<QStringList> SyncController::_buildDownloadFailures(QString vaultId)
{
    Q_UNUSED(vaultId);
    co_return QStringList {};
}

QCoro::Task<QStringList> SyncController::buildInventoryPrefixes()
{
    co_return QStringList {};
}

QCoro::Task<> SyncController::_removeReportedDownloadFailures(QStringList contentIds, QString vaultId)
{
    Q_UNUSED(contentIds);
    Q_UNUSED(vaultId);
    co_return;
}

QCoro::Task<> SyncController::_markContentsStorageReady(QStringList contentIds)
{
    Q_UNUSED(contentIds);
    co_return;
}

QCoro::Task<RepublishOutcome> SyncController::_processRepublishTasks(
    StorageInfo storage, QList<RepublishTask> tasks)
{
    Q_UNUSED(storage);
    RepublishOutcome outcome;
    outcome.unserved = int(tasks.size());
    co_return outcome;
}

QCoro::Task<bool> SyncController::_processDownloadUrls(QList<DownloadAvailabilityStatus> statuses,
    QList<ContentDownloadUrl> downloads, QStringList wanted, StorageInfo storage)
{
    Q_UNUSED(statuses);
    Q_UNUSED(downloads);
    Q_UNUSED(wanted);
    Q_UNUSED(storage);
    co_return false;
}

void SyncController::_markHashesAsUnrecoverable(const QStringList& contentIds)
{
    Q_UNUSED(contentIds);
}

void SyncController::_clearHashesFromUnrecoverable(const QStringList& contentIds)
{
    Q_UNUSED(contentIds);
}

QCoro::Task<> SyncController::_syncDownloadsOnlyForSelectedStorage()
{
    co_return;
}

}  // namespace corvan
