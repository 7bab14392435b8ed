#pragma once

#include <qcoro/qcorotask.h>

namespace corvan {

class SyncApiClient;

// Events about the application itself, sent without an account.
class AppEventsRepository {
public:
    explicit AppEventsRepository(SyncApiClient& api);

    // POST /v1/app/events {"event": "first_open"}; the answer is not used. Throws SyncApiException.
    QCoro::Task<> sendFirstOpen();

private:
    SyncApiClient& m_api;
};

}  // namespace corvan
