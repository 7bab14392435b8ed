#pragma once

#include "core/app_support_dirs.h"
#include "models/storage_info.h"

namespace corvan {

// The settings file "app_settings.json": the storages and the selected path (written by the storage
// holder) and the sync server (written by the server setting). Each writer replaces only its own members
// and keeps whatever else the file holds.
class AppSettingsStore {
public:
    explicit AppSettingsStore(AppSupportDirs dirs);

    // Empty settings when the file is missing or blank. A file that is not valid JSON or has the wrong
    // shape is moved aside (never overwritten), logged, and read as empty settings; a legacy file is
    // left where it is. An unreadable file is logged and read as empty settings.
    AppSettings load() const;

    // Replaces the storages and the selected path atomically, keeping the sync server. Throws
    // FileSystemError.
    void save(const AppSettings& settings) const;

    // The chosen sync server; nothing when none was chosen, or when the file or the member cannot be read
    // (logged; the file is left as it is).
    std::optional<SyncServerSetting> loadSyncServer() const;
    // Records the choice (nothing: back to the build's address) atomically, keeping everything else.
    // Throws FileSystemError.
    void saveSyncServer(const std::optional<SyncServerSetting>& setting) const;

private:
    QString _settingsFile(bool forWrite = false) const;
    // The file's object as it stands, for a writer that replaces only its own members: an empty object
    // when the file is missing, blank, unreadable or not an object.
    Json _currentObject() const;

    AppSupportDirs m_dirs;
};

}  // namespace corvan
