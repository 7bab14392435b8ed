#include "state/storage_controller.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/worker.h"

#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QString newStorageId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::optional<QString> trimmedLinkageValue(const std::optional<Json>& linkage, const char* key)
{
    if (!linkage) {
        return std::nullopt;
    }
    const auto value = jsonString(*linkage, key);
    if (!value || value->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return value->trimmed();
}

// The stored record with the identity its folder's linkage file carries, when it carries one.
StorageInfo withLinkage(StorageInfo info, const std::optional<Json>& linkage)
{
    if (auto id = trimmedLinkageValue(linkage, "local_storage_id")) {
        info.id = *id;
    }
    if (auto vault = trimmedLinkageValue(linkage, "linked_vault_id")) {
        info.linkedVaultId = *vault;
    }
    return info;
}

struct LoadResult {
    QList<StorageInfo> storages;
    std::optional<QString> lastStoragePath;
};

// Reads the settings and every storage's linkage file and brings the linkage files up to date.
// Runs off the event loop: a slow or absent drive must not hold up the window.
LoadResult loadFromDisk(const AppSettingsStore& settingsStore, const StorageService& storageService)
{
    const AppSettings settings = settingsStore.load();
    LoadResult result {{}, settings.lastStoragePath};
    for (StorageInfo info : settings.storages) {
        if (info.id.isEmpty()) {
            info.id = newStorageId();
        }
        const auto linkage = storageService.readLinkage(info.path);
        result.storages.append(withLinkage(std::move(info), linkage));
    }
    for (const StorageInfo& storage : std::as_const(result.storages)) {
        try {
            storageService.writeLinkage(storage.path, storage.linkedVaultId, storage.id);
        } catch (const FileSystemError& error) {
            // An unreachable folder stays in the list; its linkage is written when it is back.
            logLine(u"Linkage write skipped: "_s + error.message());
        }
    }
    return result;
}

void deleteAll(const StorageService& service, const QList<StorageInfo>& storages)
{
    for (const StorageInfo& storage : storages) {
        service.deleteStorageData(storage.path, storage.isInternal);
    }
}

}  // namespace

QString describe(const StorageState& state)
{
    QStringList storages;
    for (const StorageInfo& storage : state.storages) {
        storages.append(describe(storage));
    }
    return u"StorageState(storages=["_s + storages.join(u", "_s) + u"], selected="_s
        + (state.selected ? describe(*state.selected) : u"none"_s) + u", isLoading="_s
        + (state.isLoading ? u"true"_s : u"false"_s) + u')';
}

StorageController::StorageController(
    AppSettingsStore settingsStore, StorageService storageService, QObject* parent)
    : QObject(parent),
      m_settingsStore(std::move(settingsStore)),
      m_storageService(std::move(storageService))
{
    runDetached(_load(), u"Storage load failed: "_s);
}

StorageController::~StorageController() = default;

void StorageController::setState(StorageState next)
{
    if (next == m_state) {
        return;
    }
    StorageState previous = std::exchange(m_state, std::move(next));
    Q_EMIT stateChanged(previous, m_state);
    if (previous.selected != m_state.selected) {
        Q_EMIT selectedStorageChanged(m_state.selected);
    }
}

QCoro::Task<> StorageController::_load()
{
    // The future is a named local: awaiting a temporary QFuture miscompiles with this compiler.
    const auto alive = m_alive.token();
    QFuture<LoadResult> loading
        = QtConcurrent::run(&workerPool(), loadFromDisk, m_settingsStore, m_storageService);
    const LoadResult result = co_await loading;
    if (!*alive) {
        co_return;
    }

    std::optional<StorageInfo> selected;
    for (const StorageInfo& storage : result.storages) {
        if (result.lastStoragePath && storage.path == *result.lastStoragePath) {
            selected = storage;
            break;
        }
    }
    if (!selected && !result.storages.isEmpty()) {
        selected = result.storages.last();
    }
    setState({result.storages, selected, false});
    Q_EMIT loaded();

    if (selected && selected->path != result.lastStoragePath) {
        _saveSettings(result.storages, selected->path);
    }
}

QCoro::Task<> StorageController::whenLoaded()
{
    if (m_state.isLoading) {
        co_await qCoro(this, &StorageController::loaded);
    }
}

void StorageController::_moveToEndAndSelect(const StorageInfo& info)
{
    QList<StorageInfo> storages = m_state.storages;
    storages.removeIf([&](const StorageInfo& s) { return s.path == info.path; });
    storages.append(info);
    setState({storages, info, m_state.isLoading});
    _saveSettings(storages, info.path);
}

QCoro::Task<> StorageController::addStorage(StorageInfo info)
{
    const auto linkage = m_storageService.readLinkage(info.path);
    const StorageInfo storage = withLinkage(std::move(info), linkage);
    _moveToEndAndSelect(storage);
    _writeLinkage(storage);
    co_return;
}

QCoro::Task<> StorageController::selectStorage(StorageInfo info)
{
    _moveToEndAndSelect(info);
    co_return;
}

QCoro::Task<> StorageController::forgetStorages(QStringList paths)
{
    QList<StorageInfo> forgotten;
    for (const StorageInfo& storage : m_state.storages) {
        if (paths.contains(storage.path)) {
            forgotten.append(storage);
        }
    }
    const auto alive = m_alive.token();
    if (beforeDeletingStorageData && !forgotten.isEmpty()) {
        co_await beforeDeletingStorageData(paths);
        if (!*alive) {
            co_return;
        }
    }
    // Deleting a meta folder (database, covers) or an internal storage can take a while.
    QFuture<void> deleting = QtConcurrent::run(&workerPool(), deleteAll, m_storageService, forgotten);
    co_await deleting;
    if (!*alive) {
        co_return;
    }

    QList<StorageInfo> remaining = m_state.storages;
    remaining.removeIf([&](const StorageInfo& s) { return paths.contains(s.path); });
    std::optional<StorageInfo> selected = m_state.selected;
    if (selected && std::none_of(remaining.cbegin(), remaining.cend(), [&](const StorageInfo& s) {
            return s.path == selected->path;
        })) {
        selected.reset();
    }
    setState({remaining, selected, m_state.isLoading});
    _saveSettings(remaining, selected ? std::optional(selected->path) : std::nullopt);
}

QCoro::Task<> StorageController::linkStorageToVault(QString storageId, QString vaultId)
{
    return _setLink(std::move(storageId), std::move(vaultId));
}

QCoro::Task<> StorageController::unlinkStorageFromVault(QString storageId)
{
    return _setLink(std::move(storageId), std::nullopt);
}

QCoro::Task<> StorageController::_setLink(QString storageId, std::optional<QString> vaultId)
{
    QList<StorageInfo> storages = m_state.storages;
    std::optional<StorageInfo> changed;
    for (StorageInfo& storage : storages) {
        if (storage.id == storageId) {
            storage = vaultId ? storage.copyWith(std::nullopt, std::nullopt, vaultId)
                              : storage.copyWith(std::nullopt, std::nullopt, std::nullopt, true);
            changed = storage;
        }
    }
    std::optional<StorageInfo> selected;
    if (m_state.selected) {
        for (const StorageInfo& storage : std::as_const(storages)) {
            if (storage.path == m_state.selected->path) {
                selected = storage;
            }
        }
    }
    setState({storages, selected, m_state.isLoading});
    if (changed) {
        _writeLinkage(*changed);
    }
    _saveSettings(storages, selected ? std::optional(selected->path) : std::nullopt);
    co_return;
}

void StorageController::_saveSettings(
    const QList<StorageInfo>& storages, const std::optional<QString>& selectedPath)
{
    try {
        m_settingsStore.save({storages, selectedPath});
    } catch (const FileSystemError& error) {
        logLine(u"Settings save failed: "_s + error.message());
    }
}

void StorageController::_writeLinkage(const StorageInfo& storage)
{
    try {
        m_storageService.writeLinkage(storage.path, storage.linkedVaultId, storage.id);
    } catch (const FileSystemError& error) {
        logLine(u"Linkage write failed: "_s + error.message());
    }
}

}  // namespace corvan
