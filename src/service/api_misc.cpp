/*
 * Serves the small account and service endpoints, runs the periodic upkeep and holds the helpers
 * that other handlers use to read parameters and send JSON. Upkeep has two stages: one write
 * transaction claims the job and prunes old rows, then, for a direct store, deleted vaults and
 * unreported uploads are worked through one by one. Reads and transfers of objects stay outside
 * write transactions, and each result is recorded in a short transaction of its own. Objects are
 * judged only when their upload URLs can no longer be in use.
 */
#include "api.h"

#include <malloc.h>

#include "auth_store.h"
#include "blob_store.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "crypto.h"
#include "database.h"
#include "json_input.h"
#include "log.h"
#include "quotas.h"
#include "sign_in_limits.h"
#include "vault_store.h"

namespace corvan::service {

namespace {

// Devices that have not synced a vault for this long are forgotten as holders of its content.
constexpr std::int64_t inventoryIdleSeconds = 90 * 86400;
// A URL may be used until it expires, and an upload under way then may still complete: objects are looked
// at once this much longer has passed.
constexpr std::int64_t urlGraceSeconds = 300;
// Work of one housekeeping run on a direct store, at most (the next run goes on).
constexpr std::int64_t uploadsPerRun = 500;
constexpr std::int64_t deletedVaultsPerRun = 100;

}  // namespace

// The change feed is not among the arguments, so code that uses m_changeFeed checks it for null
// first.
Api::Api(const Config& config, Database& database, const BlobStore& blobs, const FolderBlobStore* folder,
    const UrlSigner& signer, const OtpSender& otpSender, const SignInLimits& signInLimits, WorkerPool& files,
    WorkerPool& delivery, std::string codeKey)
    : m_config(config),
      m_database(database),
      m_blobs(blobs),
      m_folder(folder),
      m_signer(signer),
      m_otpSender(otpSender),
      m_signInLimits(signInLimits),
      m_files(files),
      m_delivery(delivery),
      m_codeKey(std::move(codeKey))
{
}

Api::~Api() = default;

// An absent header and an empty one both come back as an empty string. The name is looked up as
// given, without changing its case.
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
    // The member is present even without a configured version, then as null.
    body["latest_version"] = m_config.latestVersion ? Json(*m_config.latestVersion) : Json(nullptr);
    // Present only when there is a feed, matching changes(), which answers 404 without one. The
    // value is rounded as there, so a client may send it back as "wait".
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

// Returns false when another instance holds the lock or the job was claimed too recently. With an
// interval of 3600 seconds, a claim is asked for with 3240.
bool Api::housekeeping(std::int64_t intervalSeconds)
{
    const std::int64_t now = nowSeconds();
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        // One instance at a time, and once per interval among them all (a margin of a tenth keeps
        // instances that woke up together from skipping a round).
        if (!writer.tryLock("housekeeping")
            || !claimJob(writer, "housekeeping", now, intervalSeconds * 9 / 10)) {
            return false;
        }
        pruneAuth(writer, now);
        pruneIdempotency(writer, now);
        pruneUsage(writer, now);
        pruneInventory(writer, now, inventoryIdleSeconds);
        SignInLimits::prune(writer, static_cast<double>(nowMillis()) / 1000.0);
        // Committed before any object is touched: the store work below may be slow and must not
        // hold up other writers. The claim also stands if that work fails, so the rest waits for a
        // later run.
        transaction.commit();
    }
    if (m_blobs.direct()) {
        removeDeletedVaultObjects(now);
        settleExpiredUploads(now);
    }
    return true;
}

// Objects are removed on each run while the vault's row remains, because a URL handed out before
// the deletion may still bring new ones. With a URL lifetime of 900 seconds, the row goes once
// more than 1200 have passed. It goes after the removal, so a removal that throws leaves it for
// the next run.
void Api::removeDeletedVaultObjects(std::int64_t now)
{
    std::vector<DeletedVault> vaults;
    {
        auto lease = m_database.acquire();
        vaults = deletedVaults(*lease, deletedVaultsPerRun);
    }
    for (const DeletedVault& vault : vaults) {
        m_blobs.removeVault(vault.vaultId);
        if (vault.deletedAt < now - m_blobs.urlTtl() - urlGraceSeconds) {
            WriteTransaction transaction(m_database);
            dropDeletedVault(transaction.db(), vault.vaultId);
            transaction.commit();
        }
    }
}

// Settles each expired upload intent in three steps: read the object back without a transaction,
// decide under the vault's lock, then delete the object if nothing refers to it.
void Api::settleExpiredUploads(std::int64_t now)
{
    std::vector<UploadIntent> intents;
    {
        auto lease = m_database.acquire();
        intents = uploadIntentsBefore(*lease, now - m_blobs.urlTtl() - urlGraceSeconds, uploadsPerRun);
    }
    const std::int64_t maxBytes
        = m_config.maxUploadBytes > 0 ? m_config.maxUploadBytes + blobOverheadAllowance : 0;
    for (const UploadIntent& intent : intents) {
        std::optional<Content> content;
        {
            auto lease = m_database.acquire();
            content = findContent(*lease, intent.vaultId, intent.contentId);
        }
        std::optional<BlobStore::Facts> facts;
        // Content that is gone or already has its blob needs no read; the object's fate is then
        // decided below without facts.
        if (content && !content->ready()) {
            bool tooLarge = false;
            facts = m_blobs.readBack(intent.vaultId, intent.blobFile, maxBytes, &tooLarge);
        }
        bool keep = false;
        {
            WriteTransaction transaction(m_database);
            Connection& writer = transaction.db();
            lockVault(writer, intent.vaultId);
            dropUploadIntent(writer, intent.vaultId, intent.blobFile);
            // Looked up again under the lock, since a sync may have completed or changed this
            // content while the object was being read.
            content = findContent(writer, intent.vaultId, intent.contentId);
            const auto owner = vaultOwner(writer, intent.vaultId);
            // A quota of 0 means no limit. Only earlier usage counts: with a quota of 1000 and 999
            // used, an upload of 500 is still accepted.
            const bool quotaUsedUp = owner && m_config.quotaUploadBytes > 0
                && usageToday(writer, *owner, now).uploadBytes >= m_config.quotaUploadBytes;
            if (facts && content && !content->ready() && owner && !quotaUsedUp) {
                // An upload nobody reported (its device went away first): recorded as if reported.
                markContentReady(writer, intent.vaultId, intent.contentId, intent.blobFile, facts->sha256Hex,
                    facts->size, now);
                EventWriter events(writer, intent.vaultId);
                announceContentReady(writer, events, intent.vaultId, intent.contentId, now);
                events.finish();
                addUsage(writer, *owner, now, Usage {0, facts->size, 0});
                keep = true;
            } else if (content && content->blobFile == intent.blobFile) {
                // This object already became the content's blob, for instance through a sync that
                // reported it. Deleting it would lose stored data.
                keep = true;
            }
            transaction.commit();
        }
        // Deleted only after the commit, so a transaction that fails cannot leave a record without
        // its object.
        if (!keep) {
            m_blobs.remove(intent.vaultId, intent.blobFile);
        }
    }
}

void Api::releaseMemory()
{
    // The database lets go of its memory first, so that malloc_trim can return that to the system
    // as well.
    m_database.releaseMemory();
    ::malloc_trim(0);
}

void sendJson(HttpResponse& response, int status, const Json& body)
{
    // With "replace", invalid UTF-8 in a string becomes the replacement character; the default
    // handler would throw and the answer would be lost.
    sendJsonText(response, status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Takes the body by value so that a caller with a large text, such as a sync page, can move it in
// without a copy.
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
