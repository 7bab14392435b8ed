#pragma once

#include "core/async.h"
#include "models/storage_info.h"
#include "services/app_settings_store.h"
#include "services/storage_service.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

struct StorageState {
    QList<StorageInfo> storages;
    std::optional<StorageInfo> selected;
    bool isLoading = true;  // true from creation until the first load has finished

    friend bool operator==(const StorageState&, const StorageState&) = default;
};

QString describe(const StorageState& state);

// The one source of the storage list and the selected storage. Every operation replaces the state at
// once, then persists; operations are not queued against each other.
class StorageController final : public QObject {
    Q_OBJECT

public:
    // Starts loading the saved storages at once (not awaited; the files are read off the event loop).
    StorageController(
        AppSettingsStore settingsStore, StorageService storageService, QObject* parent = nullptr);
    ~StorageController() override;

    const StorageState& state() const { return m_state; }

    // Adds or refreshes a storage (its linkage file may supply the id and the link) and selects it.
    QCoro::Task<> addStorage(StorageInfo info);
    // Selects a storage, adding it when its path is new. The linkage file is not touched.
    QCoro::Task<> selectStorage(StorageInfo info);
    // Removes the storages with these paths and deletes their meta folders.
    QCoro::Task<> forgetStorages(QStringList paths);
    QCoro::Task<> linkStorageToVault(QString storageId, QString vaultId);
    QCoro::Task<> unlinkStorageFromVault(QString storageId);

    // Completes once the first load has finished (at once when it already has).
    QCoro::Task<> whenLoaded();

    // Called with the paths of forgotten storages before their meta folders are deleted, and awaited: the
    // open library closes the database it keeps there first (set by the composition root).
    std::function<QCoro::Task<>(QStringList paths)> beforeDeletingStorageData;

Q_SIGNALS:
    void stateChanged(const corvan::StorageState& previous, const corvan::StorageState& next);
    // Emitted after stateChanged when the selected record differs from the previous one (another
    // storage, or the same one with a new id or link).
    void selectedStorageChanged(const std::optional<corvan::StorageInfo>& selected);
    void loaded();

private:
    QCoro::Task<> _load();
    QCoro::Task<> _setLink(QString storageId, std::optional<QString> vaultId);
    void _moveToEndAndSelect(const StorageInfo& info);
    void _saveSettings(const QList<StorageInfo>& storages, const std::optional<QString>& selectedPath);
    void _writeLinkage(const StorageInfo& storage);
    void setState(StorageState next);

    AppSettingsStore m_settingsStore;
    StorageService m_storageService;
    StorageState m_state;
    AliveFlag m_alive;
};

}  // namespace corvan
