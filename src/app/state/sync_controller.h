#pragma once

#include "core/async.h"
#include "models/storage_info.h"
#include "models/sync_models.h"

#include <QObject>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace corvan {

class AuthController;
class LibraryController;
class StorageController;
class VaultsController;

// The sync of the selected storage with the server storage linked to it. Here: its state and the three
// linkage flows (link, unlink, a server storage that disappeared), which keep the storage's cursors and
// outbox consistent with its link.
class SyncController final : public QObject {
    Q_OBJECT

public:
    // Holders read only when an operation needs them, so creating the sync controller at the first
    // frame creates nothing else.
    struct Dependencies {
        StorageController& storage;
        AuthController& auth;
        std::function<LibraryController&()> library;
        std::function<VaultsController&()> vaults;
    };

    explicit SyncController(Dependencies dependencies, QObject* parent = nullptr);
    ~SyncController() override;

    const SyncState& state() const { return m_state; }

    // Syncs the selected storage with its linked server storage; completes when the attempt has ended
    // and never fails. While the account is signed out, no storage is selected or it is not linked, the
    // state returns to its initial value (sync off).
    QCoro::Task<> syncSelectedStorage(bool force = false);

    // Links the storage to a server storage: the link is recorded (storage list, linkage file, settings),
    // this device's cursors of the storage for any server storage and the storage's whole outbox are
    // dropped, so the next sync starts from the beginning with the whole library, and a sync starts.
    QCoro::Task<> linkStorageToVault(StorageInfo storage, QString vaultId);
    // Removes the link and this device's cursor for the server storage it had. The library stays as it is;
    // pending operations stay addressed to the old server storage and are never sent elsewhere.
    QCoro::Task<> unlinkStorageFromVault(StorageInfo storage);
    // The linked server storage is gone: unlink, then reload the server-storage list.
    QCoro::Task<> _handleMissingVault(StorageInfo storage);

Q_SIGNALS:
    void stateChanged(const corvan::SyncState& previous, const corvan::SyncState& next);

private:
    void setState(SyncState next);

    Dependencies m_deps;
    SyncState m_state;
    AliveFlag m_alive;
};

}  // namespace corvan
