#pragma once

#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

namespace corvan {

class SyncApiClient;

// What the service says about the published application.
class InfoRepository {
public:
    explicit InfoRepository(SyncApiClient& api);

    // GET /v1/info?device_uid=<uid>: the latest published version, trimmed; nothing when the answer's
    // "latest_version" is null, missing or blank. Throws SyncApiException, also when it is neither text
    // nor null.
    QCoro::Task<std::optional<QString>> getLatestVersion(QString deviceUid);
    // GET /v1/info: how long the service's change feed holds a poll at most, when it announces one
    // ("changes_feed": {"max_wait_seconds"}); nothing when it has none. Throws SyncApiException.
    QCoro::Task<std::optional<std::chrono::seconds>> changeFeedWait();

    // Whether a sync service answers at `api`'s base URL, before that address is used: GET /v1/info
    // (no device id) must give an object whose "latest_version" is text or null. Gives that version
    // (trimmed; nothing for null or blank); throws SyncApiException for a failed call, and with the
    // message `notSyncServiceMessage` for any other answer. `api` outlives the call.
    static QCoro::Task<std::optional<QString>> probeService(SyncApiClient* api);
    static const QString notSyncServiceMessage;

private:
    SyncApiClient& m_api;
};

}  // namespace corvan
