#include "services/app_lifecycle_events_store.h"

#include "core/files.h"
#include "core/json.h"

using namespace Qt::StringLiterals;

namespace corvan {

AppLifecycleEventsStore::AppLifecycleEventsStore(AppSupportDirs dirs) : m_dirs(std::move(dirs))
{
}

QString AppLifecycleEventsStore::_stateFile(bool forWrite) const
{
    return m_dirs.settingsFile(u"app_lifecycle_events_state.json"_s, forWrite);
}

bool AppLifecycleEventsStore::loadFirstOpenSent() const
{
    const std::optional<Json> json = m_dirs.readJsonObject(_stateFile());
    if (!json) {
        return false;
    }
    const auto sent = json->find("firstOpenSent");
    return sent != json->end() && sent->is_boolean() && sent->get<bool>();
}

void AppLifecycleEventsStore::saveFirstOpenSent() const
{
    Json json = Json::object();
    json["firstOpenSent"] = true;
    writeFileAtomically(_stateFile(true), prettyJson(json));
}

}  // namespace corvan
