#pragma once

#include <QString>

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

private:
    SyncApiClient& m_api;
};

}  // namespace corvan
