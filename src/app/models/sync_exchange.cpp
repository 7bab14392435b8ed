#include "models/sync_exchange.h"

#include "core/lenient_json.h"

#include <QHash>

#include <cmath>

using namespace Qt::StringLiterals;

namespace corvan {

namespace {

std::optional<QString> optionalText(const Json& object, const char* key)
{
    return jsonString(object, key);
}

QString textOrEmpty(const Json& object, const char* key)
{
    return jsonString(object, key).value_or(QString());
}

QString statusText(const QString& raw)
{
    return downloadContentStatusToApi(downloadContentStatusFromApi(raw));
}

}  // namespace

QString downloadContentStatusToApi(DownloadContentStatus status)
{
    switch (status) {
    case DownloadContentStatus::ready:
        return u"ready"_s;
    case DownloadContentStatus::pendingUpload:
        return u"pending_upload"_s;
    case DownloadContentStatus::expired:
        return u"expired"_s;
    case DownloadContentStatus::missing:
        return u"missing"_s;
    case DownloadContentStatus::unrecoverable:
        return u"unrecoverable"_s;
    case DownloadContentStatus::unknown:
        return u"unknown"_s;
    }
    return u"unknown"_s;
}

DownloadContentStatus downloadContentStatusFromApi(const QString& text)
{
    const QString key = text.trimmed().toLower();
    for (DownloadContentStatus status :
        {DownloadContentStatus::ready, DownloadContentStatus::pendingUpload, DownloadContentStatus::expired,
            DownloadContentStatus::missing, DownloadContentStatus::unrecoverable}) {
        if (key == downloadContentStatusToApi(status)) {
            return status;
        }
    }
    return DownloadContentStatus::unknown;
}

std::optional<qint64> readWholeNumber(const Json& value)
{
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return _asInt(value);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) {
            return std::nullopt;
        }
        return _asInt(value);
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 parsed = fromStd(value.get<std::string>()).trimmed().toLongLong(&ok);
        if (ok) {
            return parsed;
        }
    }
    return std::nullopt;
}

ContentDownloadUrl ContentDownloadUrl::fromJson(const Json& json)
{
    ContentDownloadUrl offer;
    offer.contentSha256 = textOrEmpty(json, "content_sha256");
    if (const std::optional<QString> url = optionalText(json, "download_url")) {
        offer.downloadUrl = url->trimmed();
    }
    QString status = textOrEmpty(json, "status").trimmed().toLower();
    if (status.isEmpty()) {
        status = offer.downloadUrl && !offer.downloadUrl->isEmpty() ? u"ready"_s : u"missing"_s;
    }
    offer.status = statusText(status);
    offer.retryAfterSeconds = readWholeNumber(jsonMember(json, "retry_after_seconds"));
    offer.relativePath = optionalText(json, "relative_path");
    offer.metadataCiphertext = optionalText(json, "metadata_ciphertext");
    offer.metadataNonce = optionalText(json, "metadata_nonce");
    return offer;
}

DownloadAvailabilityStatus DownloadAvailabilityStatus::fromJson(const Json& json)
{
    DownloadAvailabilityStatus status;
    status.contentSha256 = textOrEmpty(json, "content_sha256");
    status.status = statusText(textOrEmpty(json, "status"));
    status.retryAfterSeconds = readWholeNumber(jsonMember(json, "retry_after_seconds"));
    return status;
}

RepublishTask RepublishTask::fromJson(const Json& json)
{
    RepublishTask task;
    task.contentSha256 = textOrEmpty(json, "content_sha256");
    const Json& intent = jsonMember(json, "upload_intent");
    task.uploadIntent = UploadIntent::fromJson(intent.is_object() ? intent : Json::object());
    return task;
}

Json UploadedContent::toJson() const
{
    Json json = Json::object();
    json["content_sha256"] = toStd(contentSha256);
    return json;
}

Json SyncRequest::toJson() const
{
    const auto textList = [](const QStringList& texts) {
        Json list = Json::array();
        for (const QString& text : texts) {
            list.push_back(toStd(text));
        }
        return list;
    };
    Json body = Json::object();
    body["cursor"] = cursor;
    body["limit"] = eventLimit;
    if (!operations.isEmpty()) {
        Json list = Json::array();
        for (const SyncOperation& operation : operations) {
            list.push_back(operation.toJson());
        }
        body["operations"] = std::move(list);
    }
    if (!inventoryPrefixes.isEmpty()) {
        body["inventory_sha256_prefixes"] = textList(inventoryPrefixes);
    }
    if (!uploaded.isEmpty()) {
        Json list = Json::array();
        for (const UploadedContent& content : uploaded) {
            list.push_back(content.toJson());
        }
        body["uploaded"] = std::move(list);
    }
    if (!wantDownloads.isEmpty()) {
        body["want_downloads"] = textList(wantDownloads);
    }
    if (!downloadFailures.isEmpty()) {
        body["download_failures"] = textList(downloadFailures);
    }
    return body;
}

SyncResult SyncResult::fromJson(const Json& json)
{
    SyncResult result;
    const auto objectsOf = [&json](const char* key, auto&& take) {
        const Json& list = jsonMember(json, key);
        if (!list.is_array()) {
            return;
        }
        for (const Json& element : list) {
            if (element.is_object()) {
                take(element);
            }
        }
    };
    objectsOf("events", [&result](const Json& element) {
        VaultEvent event;
        event.id = _asInt(jsonMember(element, "id"));
        event.type = textOrEmpty(element, "type");
        const Json& payload = jsonMember(element, "payload");
        event.payload = payload.is_object() ? payload : Json::object();
        result.events.append(std::move(event));
    });
    const Json& ready = jsonMember(json, "uploaded_ready");
    if (ready.is_array()) {
        for (const Json& element : ready) {
            if (element.is_string()) {
                result.uploadedReady.append(fromStd(element.get<std::string>()));
            }
        }
    }
    objectsOf("republish_tasks",
        [&result](const Json& element) { result.republishTasks.append(RepublishTask::fromJson(element)); });

    QHash<QString, qsizetype> statusIndex;
    const auto addStatus = [&result, &statusIndex](DownloadAvailabilityStatus status) {
        const QString key = status.contentSha256.trimmed().toLower();
        const auto found = statusIndex.constFind(key);
        if (found != statusIndex.cend()) {
            result.downloadStatuses[*found] = std::move(status);
            return;
        }
        statusIndex.insert(key, result.downloadStatuses.size());
        result.downloadStatuses.append(std::move(status));
    };
    objectsOf("download_urls", [&result, &addStatus](const Json& element) {
        ContentDownloadUrl offer = ContentDownloadUrl::fromJson(element);
        if (offer.status == u"ready"_s && offer.downloadUrl && !offer.downloadUrl->isEmpty()) {
            result.downloads.append(std::move(offer));
        } else if (!offer.contentSha256.isEmpty()) {
            addStatus({offer.contentSha256, offer.status, offer.retryAfterSeconds});
        }
    });
    const char* statusKey = "download_statuses";
    if (!json.contains(statusKey)) {
        statusKey = json.contains("want_download_statuses") ? "want_download_statuses" : "download_states";
    }
    objectsOf(statusKey,
        [&addStatus](const Json& element) { addStatus(DownloadAvailabilityStatus::fromJson(element)); });

    result.appliedOps = _asInt(jsonMember(json, "applied_ops"));
    result.latestCursor = _asInt(jsonMember(json, "latest_cursor"));
    result.nextCursor = _asInt(jsonMember(json, "next_cursor"));
    result.hasMoreEvents
        = _asBool(jsonMember(json, "has_more_events"), _asBool(jsonMember(json, "has_more")));
    return result;
}

}  // namespace corvan
