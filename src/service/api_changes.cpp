// The change feed: a long poll that a device keeps open to learn of news in a vault at once.
#include "api.h"

#include "change_feed.h"
#include "config.h"
#include "content_store.h"
#include "json_input.h"
#include "sqlite_db.h"
#include "vault_store.h"

#include <charconv>
#include <limits>

namespace corvan::service {

namespace {

// A query parameter as a whole number from `minimum` to `maximum`; absent when the parameter is.
std::optional<std::int64_t> numberParam(
    const ApiRequest& request, std::string_view name, std::int64_t minimum, std::int64_t maximum)
{
    const std::string text = request.param(name);
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    // from_chars reports a number too large for 64 bits as an error and stops at the first
    // character that is no digit, so "12x" leaves end short of the text and is refused. " 12" and
    // "+12" fail too, since it skips neither spaces nor a plus sign.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < minimum || value > maximum) {
        throw invalidRequest(std::string("\"") + std::string(name) + "\" must be a whole number from "
            + std::to_string(minimum) + " to " + std::to_string(maximum) + ".");
    }
    return value;
}

ApiError busy(int status, const char* message, const char* code)
{
    Json extra = Json::object();
    extra["retry_after_seconds"] = 20;
    return ApiError(status, message, code, std::move(extra));
}

}  // namespace

Json changeNewsJson(const ChangeNews& news)
{
    Json body = Json::object();
    body["changed"] = news.changed;
    body["latest_cursor"] = news.latestCursor;
    body["upload_requested"] = news.uploadRequested;
    return body;
}

// Looks at the database first and answers at once if there is news or no wait is wanted; otherwise
// the request is handed to the change feed. A malformed vault id, an unknown vault and one that
// findVault does not find for this account all get the same refusal.
void Api::changes(ApiRequest& request, HttpResponse& response)
{
    const std::string vaultId = request.matches[1];
    const Principal principal = authenticate(request);
    if (m_changeFeed == nullptr) {
        throw ApiError(404, "Not found.", "NOT_FOUND");
    }
    if (!isUuid(vaultId)) {
        throw vaultNotFound();
    }
    const std::optional<std::int64_t> cursor
        = numberParam(request, "cursor", 0, std::numeric_limits<std::int64_t>::max());
    if (!cursor) {
        throw invalidRequest("\"cursor\" is required.");
    }
    // Whole seconds, rounded down: 25500 ms allow a wait of 25. A setting below 1000 gives 0, and
    // each poll is then answered at once.
    const std::int64_t maxWaitSeconds = m_config.changesWaitMs / 1000;
    const std::int64_t waitSeconds = numberParam(request, "wait", 0, maxWaitSeconds).value_or(maxWaitSeconds);
    ChangeNews now;
    {
        // The lease ends with this block, before the wait below, so an open poll does not hold it
        // meanwhile.
        auto lease = m_database.acquire();
        if (!findVault(*lease, vaultId, principal.accountId)) {
            throw vaultNotFound();
        }
        now.latestCursor = latestEventId(*lease, vaultId);
        now.changed = now.latestCursor > *cursor;
        // Only whether a candidate exists matters here, so one is asked for, with the size limits
        // opened fully.
        now.uploadRequested = !republishCandidates(*lease, vaultId, principal.deviceUid,
            std::numeric_limits<std::size_t>::max(), 1, std::numeric_limits<std::int64_t>::max())
                                   .empty();
    }
    if (waitSeconds == 0 || now.changed || now.uploadRequested) {
        sendJson(response, 200, changeNewsJson(now));
        return;
    }
    switch (m_changeFeed->wait(
        request.exchange, principal.accountId, vaultId, *cursor, std::chrono::seconds(waitSeconds), now)) {
    case ChangeFeed::Admission::waiting:
        // The response stays unfilled on this path; the flag marks that the answer comes later.
        request.answersLater = true;
        return;
    case ChangeFeed::Admission::overAccountLimit:
        throw busy(429, "Too many change polls of this account at once.", "TOO_MANY_POLLS");
    case ChangeFeed::Admission::overLimit:
    case ChangeFeed::Admission::stopping:
        throw busy(503, "The service is busy. Try again in a moment.", "SERVICE_BUSY");
    }
}

}  // namespace corvan::service
