#include "api.h"

#include <malloc.h>

#include "auth_store.h"
#include "blob_store.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "crypto.h"
#include "json_input.h"
#include "log.h"
#include "quotas.h"
#include "sign_in_limits.h"
#include "sqlite_db.h"

namespace corvan::service {

namespace {

// Devices that have not synced a vault for this long are forgotten as holders of its content.
constexpr std::int64_t inventoryIdleSeconds = 90 * 86400;

}  // namespace

Api::Api(const Config& config, Database& database, const BlobStore& blobs, const UrlSigner& signer,
    const OtpSender& otpSender, SignInLimits& signInLimits, WorkerPool& files, WorkerPool& delivery,
    std::string codeKey)
    : m_config(config),
      m_database(database),
      m_blobs(blobs),
      m_signer(signer),
      m_otpSender(otpSender),
      m_signInLimits(signInLimits),
      m_files(files),
      m_delivery(delivery),
      m_codeKey(std::move(codeKey))
{
}

Api::~Api() = default;

std::string ApiRequest::header(std::string_view lowerName) const
{
    const std::string* value = head().field(lowerName);
    return value != nullptr ? *value : std::string();
}

std::string ApiRequest::param(std::string_view name) const
{
    return queryParameter(head().query(), name);
}

void Api::cryptoContext(ApiRequest& request, HttpResponse& response)
{
    const Principal principal = authenticate(request);
    auto lease = m_database.acquire();
    const auto salt = accountSalt(*lease, principal.accountId);
    if (!salt) {
        throw ApiError(401, "Authorization required.", "UNAUTHORIZED");
    }
    Json body = Json::object();
    body["salt"] = base64(*salt);
    sendJson(response, 200, body);
}

void Api::info(ApiRequest&, HttpResponse& response)
{
    // "device_uid" is accepted and not recorded.
    Json body = Json::object();
    body["latest_version"] = m_config.latestVersion ? Json(*m_config.latestVersion) : Json(nullptr);
    if (m_changeFeed != nullptr) {
        Json feed = Json::object();
        feed["max_wait_seconds"] = m_config.changesWaitMs / 1000;
        body["changes_feed"] = std::move(feed);
    }
    sendJson(response, 200, body);
}

void Api::appEvent(ApiRequest& request, HttpResponse& response)
{
    const Json body = parseJsonObject(request.body, JsonLimits::small());
    const std::string event = requireString(body, "event", 64);
    // Only known events are counted: the endpoint needs no sign-in, so free names would let anyone fill
    // the table.
    if (event != "first_open") {
        throw invalidRequest("Unknown event.");
    }
    WriteTransaction transaction(m_database);
    countAppEvent(transaction.db(), utcDay(nowSeconds()), event);
    transaction.commit();
    Json answer = Json::object();
    answer["ok"] = true;
    sendJson(response, 200, answer);
}

void Api::housekeeping()
{
    const std::int64_t now = nowSeconds();
    WriteTransaction transaction(m_database);
    Connection& writer = transaction.db();
    pruneAuth(writer, now);
    pruneIdempotency(writer, now);
    pruneUsage(writer, now);
    pruneInventory(writer, now, inventoryIdleSeconds);
    transaction.commit();
    m_signInLimits.prune(monotonicSeconds());
}

void Api::releaseMemory()
{
    m_database.releaseMemory();
    ::malloc_trim(0);
}

void sendJson(HttpResponse& response, int status, const Json& body)
{
    sendJsonText(response, status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void sendJsonText(HttpResponse& response, int status, std::string body)
{
    response.status = status;
    response.contentType = "application/json";
    response.body = std::move(body);
}

std::string opaqueRelativePath(const std::string& contentId)
{
    return "encrypted/" + contentId;
}

}  // namespace corvan::service
