#include "services/locale_settings_store.h"

#include "core/files.h"
#include "core/json.h"

using namespace Qt::StringLiterals;

namespace corvan {

LocaleSettingsStore::LocaleSettingsStore(AppSupportDirs dirs) : m_dirs(std::move(dirs))
{
}

QString LocaleSettingsStore::_settingsFile(bool forWrite) const
{
    return m_dirs.settingsFile(u"locale_settings.json"_s, forWrite);
}

std::optional<QString> LocaleSettingsStore::loadLocaleCode() const
{
    const std::optional<Json> json = m_dirs.readJsonObject(_settingsFile());
    if (!json) {
        return std::nullopt;
    }
    const auto code = jsonString(*json, "localeCode");
    if (!code || code->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return code->trimmed();
}

void LocaleSettingsStore::saveLocaleCode(const QString& code) const
{
    Json json = Json::object();
    json["localeCode"] = toStd(code);
    writeFileAtomically(_settingsFile(true), prettyJson(json));
}

}  // namespace corvan
