#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace corvan {

// The file-system side of storages: the ".corvan" meta folder layout and the linkage file that gives a
// folder an identity travelling with it. Stateless; paths are joined with the platform separator.
// A location beginning with "content://" is opaque: its meta paths are computed the same way, but it is
// never created, listed, linked or deleted as a folder.
class StorageService {
public:
    static bool isContentUri(const QString& path);
    // The names of the folders a storage keeps its own data in (".corvan", and "_corvan" where a leading
    // dot is not allowed), compared without regard to case: the scanner never lists them and nothing that
    // arrives from another device may name a path inside them.
    static bool isMetaFolderName(const QString& name);

    QString hiddenDirPath(const QString& storagePath) const;
    QString dbDirPath(const QString& storagePath) const;
    QString contextFilePath(const QString& storagePath) const;
    QString linkageFilePath(const QString& storagePath) const;

    // Creates the storage folder, its meta folder and the "db" folder, each only if missing.
    // Throws FileSystemError with the reason when one cannot be created.
    void ensureStorageDirectory(const QString& storagePath) const;

    // The linkage file's object; nothing when missing, blank, not JSON, not an object or unreadable.
    std::optional<Json> readLinkage(const QString& storagePath) const;

    // Writes {"local_storage_id": id, "linked_vault_id": link or null} atomically, creating the meta
    // folder when missing. The storage folder itself is never created here: a folder that is not there
    // (a drive that is not mounted) throws FileSystemError instead of growing an empty copy elsewhere.
    void writeLinkage(const QString& storagePath, const std::optional<QString>& linkedVaultId,
        const QString& localStorageId) const;

    // The folder's last path component; "External storage" for an opaque location.
    QString storageNameFromPath(const QString& path) const;

    // Deletes the meta folder, and with `deleteStorageFolder` the storage folder too. Errors are ignored.
    void deleteStorageData(const QString& storagePath, bool deleteStorageFolder) const;
};

}  // namespace corvan
