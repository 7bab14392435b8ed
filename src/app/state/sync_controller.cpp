#include "state/sync_controller.h"

#include "state/auth_controller.h"
#include "state/library_controller.h"
#include "state/storage_controller.h"
#include "state/vaults_controller.h"

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

std::optional<StorageInfo> storageWithId(const StorageController& storage, const QString& id)
{
    for (const StorageInfo& info : storage.state().storages) {
        if (info.id == id) {
            return info;
        }
    }
    return std::nullopt;
}

bool hasLink(const std::optional<QString>& vaultId)
{
    return vaultId && !vaultId->isEmpty();
}

}  // namespace

SyncController::SyncController(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      m_deps(std::move(dependencies))
{
}

SyncController::~SyncController() = default;

void SyncController::setState(SyncState next)
{
    if (next == m_state) {
        return;
    }
    const SyncState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
}

QCoro::Task<> SyncController::syncSelectedStorage(bool force)
{
    Q_UNUSED(force);
    const std::optional<StorageInfo>& selected = m_deps.storage.state().selected;
    if (!m_deps.auth.state().isLoggedIn() || !selected || !hasLink(selected->linkedVaultId)) {
        setState(SyncState {});
    }
    // The exchange with the service is the sync engine's; until it runs here, a linked storage waits.
    co_return;
}

// Arguments of awaited calls are named locals throughout (see core/async.h). After every suspension a
// coroutine first checks that the controller still exists.

QCoro::Task<> SyncController::linkStorageToVault(StorageInfo storage, QString vaultId)
{
    const auto alive = m_alive.token();
    const QString storageId = storage.id;
    co_await m_deps.storage.linkStorageToVault(storageId, vaultId);
    if (!*alive) {
        co_return;
    }
    const std::optional<StorageInfo> updated = storageWithId(m_deps.storage, storageId);
    const QString deviceUid = m_deps.auth.state().deviceUid;
    LibraryController& library = m_deps.library();
    if (!deviceUid.isEmpty()) {
        co_await library.clearSyncStateForStorageDevice(deviceUid, storageId);
        if (!*alive) {
            co_return;
        }
    }
    co_await library.clearOutboxForStorage(storageId);
    if (!*alive) {
        co_return;
    }
    if (updated && hasLink(updated->linkedVaultId)) {
        runDetached(syncSelectedStorage(), u"Sync failed: "_s);
    }
}

QCoro::Task<> SyncController::unlinkStorageFromVault(StorageInfo storage)
{
    const auto alive = m_alive.token();
    const QString storageId = storage.id;
    // The link as it stands now; the caller's record may be older.
    const std::optional<StorageInfo> current = storageWithId(m_deps.storage, storageId);
    const QString previousVaultId
        = (current ? current->linkedVaultId : storage.linkedVaultId).value_or(QString());
    co_await m_deps.storage.unlinkStorageFromVault(storageId);
    if (!*alive) {
        co_return;
    }
    const QString deviceUid = m_deps.auth.state().deviceUid;
    if (!previousVaultId.isEmpty() && !deviceUid.isEmpty()) {
        LibraryController& library = m_deps.library();
        co_await library.clearSyncStateForVaultDevice(deviceUid, storageId, previousVaultId);
    }
}

QCoro::Task<> SyncController::_handleMissingVault(StorageInfo storage)
{
    const auto alive = m_alive.token();
    co_await unlinkStorageFromVault(storage);
    if (!*alive) {
        co_return;
    }
    VaultsController& vaults = m_deps.vaults();
    co_await vaults.refresh();
}

}  // namespace corvan
