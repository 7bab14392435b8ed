#pragma once

#include "core/json.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

namespace corvan {

// A music folder the user added. `path` is the key that identifies it in the list.
struct StorageInfo {
    QString id;  // UUID v4 text; also written into the folder's linkage file
    QString path;  // absolute folder path, or an opaque "content://" location
    QString name;  // last path component when added; never changes
    bool isInternal = false;  // belongs to the application: forgetting it deletes the folder too
    std::optional<QString> linkedVaultId;  // server storage this folder is linked to

    StorageInfo copyWith(std::optional<QString> newId = std::nullopt,
        std::optional<QString> newPath = std::nullopt, std::optional<QString> newLinkedVaultId = std::nullopt,
        bool clearLinkedVault = false) const;

    // Keys in the order "id", "path", "name", "isInternal", "linkedVaultId"; an absent link is null.
    Json toJson() const;
    // Missing or null "id", "path", "name" read as empty text and "isInternal" as false; a value of the
    // wrong JSON type throws std::invalid_argument.
    static StorageInfo fromJson(const Json& json);

    friend bool operator==(const StorageInfo&, const StorageInfo&) = default;
};

// The application settings file: the storages in list order and the selected storage's path.
struct AppSettings {
    QList<StorageInfo> storages;
    std::optional<QString> lastStoragePath;

    // Keys in the order "lastStoragePath" (text or null), "storages".
    Json toJson() const;
    // A missing or null "storages" is an empty list; elements that are not objects are skipped. Any
    // other shape error throws std::invalid_argument.
    static AppSettings fromJson(const Json& json);

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The sync server the user chose, kept in the settings file as "syncServer": its address and, when the
// user trusted a certificate that no authority vouches for, that certificate's SHA-256 (pinned for this
// address). Without it the build's address is used, with the system's trust.
struct SyncServerSetting {
    QUrl url;  // http(s), host, optional port and path prefix; no query, fragment or user
    std::optional<QString> certificateSha256;  // 64 lower-case hex characters

    // {"url": text, "certificateSha256": text or null}
    Json toJson() const;
    // Throws std::invalid_argument for anything but such an object with an absolute http(s) URL and, if
    // given, a fingerprint of 64 hex characters (lower-cased).
    static SyncServerSetting fromJson(const Json& json);

    friend bool operator==(const SyncServerSetting&, const SyncServerSetting&) = default;
};

QString describe(const StorageInfo& info);

}  // namespace corvan
