#include "models/vault_models.h"

#include <QStringList>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QString textMember(const Json& json, const char* key)
{
    return jsonString(json, key).value_or(QString());
}

}  // namespace

VaultInfo VaultInfo::fromJson(const Json& json)
{
    return {textMember(json, "id"), textMember(json, "name")};
}

VaultsState VaultsState::copyWith(std::optional<QList<VaultInfo>> newVaults, std::optional<bool> newIsLoading,
    std::optional<bool> newHasLoaded, std::optional<QString> newErrorMessage, bool clearError) const
{
    VaultsState next = *this;
    if (newVaults) {
        next.vaults = std::move(*newVaults);
    }
    next.isLoading = newIsLoading.value_or(next.isLoading);
    next.hasLoaded = newHasLoaded.value_or(next.hasLoaded);
    if (newErrorMessage) {
        next.errorMessage = std::move(newErrorMessage);
    }
    if (clearError) {
        next.errorMessage.reset();
    }
    return next;
}

DownloadInfo DownloadInfo::fromJson(const Json& json)
{
    return {textMember(json, "download_url"), textMember(json, "relative_path")};
}

UploadIntent UploadIntent::fromJson(const Json& json)
{
    UploadIntent intent;
    intent.uploadUrl = textMember(json, "upload_url");
    const auto headers = json.is_object() ? json.find("headers") : json.end();
    if (headers != json.end() && headers->is_object()) {
        for (const auto& [name, value] : headers->items()) {
            // Text as it is; any other value in its JSON form (a number 5 becomes "5").
            intent.headers.append({fromStd(name),
                value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump())});
        }
    }
    return intent;
}

QString describe(const VaultInfo& vault)
{
    return u"VaultInfo(id=\""_s + vault.id + u"\", name=\""_s + vault.name + u"\")"_s;
}

QString describe(const VaultsState& state)
{
    QStringList vaults;
    for (const VaultInfo& vault : state.vaults) {
        vaults.append(describe(vault));
    }
    return u"VaultsState(vaults=["_s + vaults.join(u", "_s) + u"], isLoading="_s
        + (state.isLoading ? u"true"_s : u"false"_s) + u", hasLoaded="_s
        + (state.hasLoaded ? u"true"_s : u"false"_s) + u", errorMessage="_s
        + (state.errorMessage ? u'"' + *state.errorMessage + u'"' : u"none"_s) + u')';
}

}  // namespace corvan
