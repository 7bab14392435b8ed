#include "services/storage_service.h"

#include "core/errors.h"
#include "core/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

const QString kMetaFolderName = u".corvan"_s;

void makeFolder(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        return;
    }
    if (info.exists() || info.isSymLink()) {
        throw FileSystemError(u"Cannot create folder "_s + path + u": a file is in the way"_s);
    }
    if (!QDir().mkpath(path)) {
        throw FileSystemError(u"Cannot create folder "_s + path);
    }
}

// Removes a folder tree without following a symbolic link out of it.
void removeTree(const QString& path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) {
        QFile::remove(path);
    } else if (info.isDir()) {
        QDir(path).removeRecursively();
    }
}

}  // namespace

bool StorageService::isContentUri(const QString& path)
{
    return path.startsWith(u"content://"_s);
}

bool StorageService::isMetaFolderName(const QString& name)
{
    return name.compare(kMetaFolderName, Qt::CaseInsensitive) == 0
        || name.compare(u"_corvan"_s, Qt::CaseInsensitive) == 0;
}

QString StorageService::hiddenDirPath(const QString& storagePath) const
{
    return joinPath(storagePath, kMetaFolderName);
}

QString StorageService::dbDirPath(const QString& storagePath) const
{
    return joinPath(hiddenDirPath(storagePath), u"db"_s);
}

QString StorageService::contextFilePath(const QString& storagePath) const
{
    return joinPath(hiddenDirPath(storagePath), u"context.json"_s);
}

QString StorageService::linkageFilePath(const QString& storagePath) const
{
    return joinPath(hiddenDirPath(storagePath), u"linkage.json"_s);
}

void StorageService::ensureStorageDirectory(const QString& storagePath) const
{
    if (!isContentUri(storagePath)) {
        makeFolder(storagePath);
    }
    makeFolder(hiddenDirPath(storagePath));
    makeFolder(dbDirPath(storagePath));
}

std::optional<Json> StorageService::readLinkage(const QString& storagePath) const
{
    if (isContentUri(storagePath)) {
        return std::nullopt;
    }
    try {
        const auto bytes = readFileIfExists(linkageFilePath(storagePath));
        if (!bytes || bytes->trimmed().isEmpty()) {
            return std::nullopt;
        }
        Json json = parseJson(*bytes);
        if (!json.is_object()) {
            return std::nullopt;
        }
        return json;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void StorageService::writeLinkage(const QString& storagePath, const std::optional<QString>& linkedVaultId,
    const QString& localStorageId) const
{
    if (isContentUri(storagePath)) {
        return;
    }
    if (!QFileInfo(storagePath).isDir()) {
        throw FileSystemError(u"Storage folder is not available: "_s + storagePath);
    }
    makeFolder(hiddenDirPath(storagePath));
    Json json = Json::object();
    json["local_storage_id"] = toStd(localStorageId);
    json["linked_vault_id"] = linkedVaultId ? Json(toStd(*linkedVaultId)) : Json(nullptr);
    writeFileAtomically(linkageFilePath(storagePath), prettyJson(json));
}

QString StorageService::storageNameFromPath(const QString& path) const
{
    if (isContentUri(path)) {
        return u"External storage"_s;
    }
    const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
    return name.isEmpty() ? path : name;
}

void StorageService::deleteStorageData(const QString& storagePath, bool deleteStorageFolder) const
{
    removeTree(hiddenDirPath(storagePath));
    if (deleteStorageFolder && !isContentUri(storagePath)) {
        removeTree(storagePath);
    }
}

}  // namespace corvan
