#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace corvan {

// The per-user application support folders: "corvan" (current) and "velloquin" (legacy, only read).
// Settings files are read from the current folder when they exist there, else from the legacy folder;
// they are always written to the current folder.
struct AppSupportDirs {
    QString current;
    QString legacy;

    // The folders under the platform's per-user data location (~/.local/share on Linux).
    static AppSupportDirs standard();

    // For writing: the current folder is created if missing and its file is given.
    // For reading: the current file if it exists, else the legacy file if it exists, else the (missing)
    // current file after creating the current folder.
    QString settingsFile(const QString& fileName, bool forWrite = false) const;
    bool isLegacy(const QString& filePath) const;

    // The JSON object in the settings file at `path` (as settingsFile found it for reading); nothing when
    // there is no file or it is blank. Throws when the content is not a JSON object, after moving a
    // damaged current file aside so that the next write does not overwrite it (a legacy file stays).
    std::optional<Json> readJsonObject(const QString& path) const;
};

}  // namespace corvan
