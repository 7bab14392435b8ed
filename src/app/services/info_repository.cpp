#include "services/info_repository.h"

#include "services/sync_api_client.h"
#include "services/sync_json.h"

using namespace Qt::StringLiterals;

namespace corvan {

InfoRepository::InfoRepository(SyncApiClient& api) : m_api(api)
{
}

QCoro::Task<std::optional<QString>> InfoRepository::getLatestVersion(QString deviceUid)
{
    // Arguments of awaited calls are named locals (see core/async.h).
    const QString path = u"/v1/info"_s;
    SyncApiClient::Query query {{u"device_uid"_s, deviceUid}};
    const Json answer = co_await m_api.getJson(path, std::move(query));
    const Json& latest = jsonMember(answer, "latest_version");
    if (latest.is_null()) {
        co_return std::nullopt;
    }
    if (!latest.is_string()) {
        throw SyncApiException(u"The service's \"latest_version\" is not text."_s);
    }
    const QString version = fromStd(latest.get<std::string>()).trimmed();
    co_return version.isEmpty() ? std::nullopt : std::optional(version);
}

QCoro::Task<std::optional<std::chrono::seconds>> InfoRepository::changeFeedWait()
{
    const QString path = u"/v1/info"_s;
    const Json answer = co_await m_api.getJson(path);
    const Json& feed = jsonMember(answer, "changes_feed");
    if (!feed.is_object()) {
        co_return std::nullopt;
    }
    const qint64 seconds = _asInt(jsonMember(feed, "max_wait_seconds"));
    co_return seconds >= 1 ? std::optional(std::chrono::seconds(seconds)) : std::nullopt;
}

const QString InfoRepository::notSyncServiceMessage = u"The answer is not that of a sync service."_s;

QCoro::Task<std::optional<QString>> InfoRepository::probeService(SyncApiClient* api)
{
    const QString path = u"/v1/info"_s;
    const Json answer = co_await api->getJson(path);
    if (!answer.contains("latest_version")) {
        throw SyncApiException(notSyncServiceMessage, std::nullopt, answer);
    }
    const Json& latest = answer["latest_version"];
    if (latest.is_null()) {
        co_return std::nullopt;
    }
    if (!latest.is_string()) {
        throw SyncApiException(notSyncServiceMessage, std::nullopt, answer);
    }
    const QString version = fromStd(latest.get<std::string>()).trimmed();
    co_return version.isEmpty() ? std::nullopt : std::optional(version);
}

}  // namespace corvan
