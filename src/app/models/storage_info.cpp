#include "models/storage_info.h"

#include <QRegularExpression>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

QString textField(const Json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    }
    return fromStd(it->get<std::string>());
}

std::optional<QString> optionalTextField(const Json& json, const char* key)
{
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is not a string");
    }
    return fromStd(it->get<std::string>());
}

Json optionalText(const std::optional<QString>& value)
{
    return value ? Json(toStd(*value)) : Json(nullptr);
}

}  // namespace

StorageInfo StorageInfo::copyWith(std::optional<QString> newId, std::optional<QString> newPath,
    std::optional<QString> newLinkedVaultId, bool clearLinkedVault) const
{
    StorageInfo copy = *this;
    if (newId) {
        copy.id = std::move(*newId);
    }
    if (newPath) {
        copy.path = std::move(*newPath);
    }
    if (clearLinkedVault) {
        copy.linkedVaultId.reset();
    } else if (newLinkedVaultId) {
        copy.linkedVaultId = std::move(newLinkedVaultId);
    }
    return copy;
}

Json StorageInfo::toJson() const
{
    Json json = Json::object();
    json["id"] = toStd(id);
    json["path"] = toStd(path);
    json["name"] = toStd(name);
    json["isInternal"] = isInternal;
    json["linkedVaultId"] = optionalText(linkedVaultId);
    return json;
}

StorageInfo StorageInfo::fromJson(const Json& json)
{
    if (!json.is_object()) {
        throw std::invalid_argument("storage is not an object");
    }
    StorageInfo info;
    info.id = textField(json, "id");
    info.path = textField(json, "path");
    info.name = textField(json, "name");
    const auto internal = json.find("isInternal");
    if (internal != json.end() && !internal->is_null()) {
        if (!internal->is_boolean()) {
            throw std::invalid_argument("\"isInternal\" is not a boolean");
        }
        info.isInternal = internal->get<bool>();
    }
    info.linkedVaultId = optionalTextField(json, "linkedVaultId");
    return info;
}

Json AppSettings::toJson() const
{
    Json json = Json::object();
    json["lastStoragePath"] = optionalText(lastStoragePath);
    Json list = Json::array();
    for (const StorageInfo& storage : storages) {
        list.push_back(storage.toJson());
    }
    json["storages"] = std::move(list);
    return json;
}

AppSettings AppSettings::fromJson(const Json& json)
{
    if (!json.is_object()) {
        throw std::invalid_argument("settings are not an object");
    }
    AppSettings settings;
    settings.lastStoragePath = optionalTextField(json, "lastStoragePath");
    const auto storages = json.find("storages");
    if (storages == json.end() || storages->is_null()) {
        return settings;
    }
    if (!storages->is_array()) {
        throw std::invalid_argument("\"storages\" is not an array");
    }
    for (const Json& element : *storages) {
        if (element.is_object()) {
            settings.storages.append(StorageInfo::fromJson(element));
        }
    }
    return settings;
}

Json SyncServerSetting::toJson() const
{
    Json json = Json::object();
    json["url"] = toStd(url.toString(QUrl::FullyEncoded));
    json["certificateSha256"] = optionalText(certificateSha256);
    return json;
}

SyncServerSetting SyncServerSetting::fromJson(const Json& json)
{
    if (!json.is_object()) {
        throw std::invalid_argument("\"syncServer\" is not an object");
    }
    SyncServerSetting setting;
    setting.url = QUrl(textField(json, "url"), QUrl::StrictMode);
    const QString scheme = setting.url.scheme();
    if (!setting.url.isValid() || (scheme != u"https"_s && scheme != u"http"_s)
        || setting.url.host().isEmpty() || setting.url.hasQuery() || setting.url.hasFragment()
        || !setting.url.userInfo().isEmpty()) {
        throw std::invalid_argument("\"syncServer\".\"url\" is not an http(s) address");
    }
    setting.certificateSha256 = optionalTextField(json, "certificateSha256");
    if (setting.certificateSha256) {
        static const QRegularExpression hex(u"^[0-9a-fA-F]{64}$"_s);
        if (!hex.match(*setting.certificateSha256).hasMatch()) {
            throw std::invalid_argument("\"syncServer\".\"certificateSha256\" is not a SHA-256 in hex");
        }
        setting.certificateSha256 = setting.certificateSha256->toLower();
    }
    return setting;
}

QString describe(const StorageInfo& info)
{
    return u"StorageInfo(id="_s + info.id + u", path="_s + info.path + u", name="_s + info.name
        + u", isInternal="_s + (info.isInternal ? u"true"_s : u"false"_s) + u", linkedVaultId="_s
        + info.linkedVaultId.value_or(u"null"_s) + u')';
}

}  // namespace corvan
