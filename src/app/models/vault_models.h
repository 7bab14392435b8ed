#pragma once

#include "core/json.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace corvan {

// A server storage ("vault" on the wire). Only the id and the name are kept; the service's other members
// ("sync_mode", "primary_device_id", "created_at", "updated_at") are read past.
struct VaultInfo {
    QString id;  // empty when missing
    QString name;  // empty when missing

    // Members that are not text read as missing.
    static VaultInfo fromJson(const Json& json);

    friend bool operator==(const VaultInfo&, const VaultInfo&) = default;
};

// The list of server storages the settings screen shows.
struct VaultsState {
    QList<VaultInfo> vaults;  // in the order last received or built
    bool isLoading = false;
    bool hasLoaded = false;  // a list has been received at least once since the last reset
    std::optional<QString> errorMessage;

    // Absent arguments keep their field; only `clearError` clears the error.
    VaultsState copyWith(std::optional<QList<VaultInfo>> newVaults = std::nullopt,
        std::optional<bool> newIsLoading = std::nullopt, std::optional<bool> newHasLoaded = std::nullopt,
        std::optional<QString> newErrorMessage = std::nullopt, bool clearError = false) const;

    friend bool operator==(const VaultsState&, const VaultsState&) = default;
};

// Where to fetch one track's blob: {"download_url", "expires_in" (not kept), "relative_path"}.
struct DownloadInfo {
    QString downloadUrl;  // empty when missing
    QString relativePath;  // empty when missing

    static DownloadInfo fromJson(const Json& json);

    friend bool operator==(const DownloadInfo&, const DownloadInfo&) = default;
};

// Where and how to upload one blob: {"upload_url", "headers", "object_key" (not kept)}.
struct UploadIntent {
    using Headers = QList<std::pair<QString, QString>>;

    QString uploadUrl;  // absolute; empty when missing
    Headers headers;  // every member of "headers" in order, its value as text; empty when missing

    static UploadIntent fromJson(const Json& json);

    friend bool operator==(const UploadIntent&, const UploadIntent&) = default;
};

QString describe(const VaultInfo& vault);
QString describe(const VaultsState& state);

}  // namespace corvan
