#include "services/app_events_repository.h"

#include "services/sync_api_client.h"

using namespace Qt::StringLiterals;

namespace corvan {

AppEventsRepository::AppEventsRepository(SyncApiClient& api) : m_api(api)
{
}

QCoro::Task<> AppEventsRepository::sendFirstOpen()
{
    // Arguments of awaited calls are named locals (see core/async.h).
    const QString path = u"/v1/app/events"_s;
    Json body = {{"event", "first_open"}};
    co_await m_api.postJson(path, std::move(body));
}

}  // namespace corvan
