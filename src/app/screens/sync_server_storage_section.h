#pragma once

#include "models/storage_info.h"
#include "models/sync_models.h"
#include "models/vault_models.h"

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvan {

class StorageController;
class SyncController;
class VaultsController;

// The content of the settings screen's Sync card: the sync status (with the amber notice of a quota
// block), "Sync now", "Create server storage", and below a divider either the server storage the current
// folder is linked to (Unlink, delete) or the list of server storages to link it to.
class SyncServerStorageSection final : public QWidget {
    Q_OBJECT

public:
    struct Dependencies {
        StorageController& storage;
        VaultsController& vaults;
        SyncController& sync;
    };

    SyncServerStorageSection(Dependencies dependencies, QWidget* parent = nullptr);

    // Shows the status, notice and error of this sync state; the screen passes the sync holder's state on
    // every change.
    void showSyncState(const SyncState& state);
    const SyncState& shownSyncState() const { return m_syncState; }
    // Reads the selected storage and the server-storage list again.
    void refresh();

    bool isCreatingVault() const { return m_creatingVault; }

    // Asks for a name, creates the server storage and links the current folder to it when the folder has
    // no link yet.
    void _createVault();
    // Asks, deletes, and unlinks the folder when it was linked to that server storage.
    void _deleteVault(const VaultInfo& vault, const StorageInfo& storage);

Q_SIGNALS:
    // Rows were replaced: the keyboard order of the screen has to be laid again.
    void rowsRebuilt();

private:
    // What the rows under the divider are built from; they are rebuilt only when it changes, so a redraw
    // for another reason keeps the keyboard where it is.
    struct RowsKey {
        QString linkedVaultId;
        QList<VaultInfo> vaults;
        bool isLoading = false;
        QString language;
        bool operator==(const RowsKey&) const = default;
    };

    void _rebuildRows(const StorageInfo& storage);
    QWidget* _linkedVaultView(const StorageInfo& storage, QWidget* parent);
    QWidget* _vaultSelectionList(const StorageInfo& storage, QWidget* parent);
    QWidget* _vaultRow(const QString& name, QPushButton* action, const std::optional<VaultInfo>& deletable,
        const StorageInfo& storage, QWidget* parent);

    Dependencies m_deps;
    SyncState m_syncState;
    bool m_creatingVault = false;
    std::optional<RowsKey> m_rowsKey;

    QLabel* m_statusLabel;
    QWidget* m_quotaNotice;
    QLabel* m_quotaText;
    QLabel* m_syncError;
    QPushButton* m_syncNowButton;
    QPushButton* m_createButton;
    QVBoxLayout* m_rowsLayout;
    QWidget* m_rows = nullptr;
};

}  // namespace corvan
