#include "services/app_settings_store.h"

#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"

using namespace Qt::StringLiterals;

namespace corvan {

AppSettingsStore::AppSettingsStore(AppSupportDirs dirs) : m_dirs(std::move(dirs))
{
}

QString AppSettingsStore::_settingsFile(bool forWrite) const
{
    return m_dirs.settingsFile(u"app_settings.json"_s, forWrite);
}

AppSettings AppSettingsStore::load() const
{
    const QString path = _settingsFile();
    std::optional<QByteArray> bytes;
    try {
        bytes = readFileIfExists(path);
    } catch (const FileSystemError& error) {
        logLine(u"Settings load failed: "_s + error.message());
        return {};
    }
    if (!bytes || bytes->trimmed().isEmpty()) {
        return {};
    }
    try {
        return AppSettings::fromJson(parseJson(*bytes));
    } catch (const std::exception& error) {
        logLine(u"Settings load failed: "_s + path + u": "_s + QString::fromUtf8(error.what()));
        if (!m_dirs.isLegacy(path)) {
            moveAsideCorruptFile(path);
        }
        return {};
    }
}

Json AppSettingsStore::_currentObject() const
{
    try {
        const std::optional<QByteArray> bytes = readFileIfExists(_settingsFile());
        if (bytes && !bytes->trimmed().isEmpty()) {
            Json json = parseJson(*bytes);
            if (json.is_object()) {
                return json;
            }
        }
    } catch (const std::exception&) {
        // What cannot be read is not kept; loading already moved a damaged file aside.
    }
    return Json::object();
}

void AppSettingsStore::save(const AppSettings& settings) const
{
    Json json = settings.toJson();
    const Json current = _currentObject();
    if (const auto server = current.find("syncServer"); server != current.end()) {
        json["syncServer"] = *server;
    }
    writeFileAtomically(_settingsFile(true), prettyJson(json));
}

std::optional<SyncServerSetting> AppSettingsStore::loadSyncServer() const
{
    const QString path = _settingsFile();
    try {
        const std::optional<QByteArray> bytes = readFileIfExists(path);
        if (!bytes || bytes->trimmed().isEmpty()) {
            return std::nullopt;
        }
        const Json json = parseJson(*bytes);
        if (!json.is_object()) {
            return std::nullopt;
        }
        const auto server = json.find("syncServer");
        if (server == json.end() || server->is_null()) {
            return std::nullopt;
        }
        return SyncServerSetting::fromJson(*server);
    } catch (const std::exception& error) {
        logLine(u"Sync server setting ignored: "_s + path + u": "_s + QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

void AppSettingsStore::saveSyncServer(const std::optional<SyncServerSetting>& setting) const
{
    Json json = _currentObject();
    if (setting) {
        json["syncServer"] = setting->toJson();
    } else {
        json.erase("syncServer");
    }
    writeFileAtomically(_settingsFile(true), prettyJson(json));
}

}  // namespace corvan
