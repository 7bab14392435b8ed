/*
 * Answers the HTTP calls that list, create and delete vaults and hand out download URLs for
 * tracks. Each handler first turns the request into a Principal with authenticate, and the account
 * id from it limits which vaults the handler can reach. Changes run inside a WriteTransaction, and
 * a success answer is sent only after its commit, so a failed commit cannot be reported as done.
 * Problems are thrown as errors rather than written to the response here.
 */
#include "api.h"

#include "blob_store.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "crypto.h"
#include "database.h"
#include "json_input.h"
#include "log.h"
#include "quotas.h"
#include "url_signer.h"
#include "vault_store.h"
#include "worker_pool.h"

namespace corvan::service {

void Api::listVaults(ApiRequest& request, HttpResponse& response)
{
    const Principal principal = authenticate(request);
    auto lease = m_database.acquire();
    // Started as an array, so an account without vaults gets an empty list and not null.
    Json vaults = Json::array();
    // The full name is needed: inside the class, plain listVaults would mean this member function.
    for (const Vault& vault : corvan::service::listVaults(*lease, principal.accountId)) {
        vaults.push_back(vaultJson(vault));
    }
    Json body = Json::object();
    body["vaults"] = std::move(vaults);
    sendJson(response, 200, body);
}

void Api::createVault(ApiRequest& request, HttpResponse& response)
{
    const Principal principal = authenticate(request);
    const Json body = parseJsonObject(request.body, JsonLimits::vault());
    const std::string name = trimmed(requireString(body, "name", 200));
    if (name.empty()) {
        throw invalidRequest("Member \"name\" must not be empty.");
    }
    // One mode exists: every device merges its library into the vault.
    const std::string syncMode = optionalString(body, "sync_mode", 64).value_or("merge_all");
    if (syncMode != "merge_all") {
        throw invalidRequest("Member \"sync_mode\" must be \"merge_all\".");
    }
    const auto key = idempotencyKey(request);
    // Without a key nothing is stored or looked up, so the hash stays empty and is not used.
    const std::string hash = key ? requestHash(request) : std::string();
    const std::int64_t now = nowSeconds();
    WriteTransaction transaction(m_database);
    Connection& writer = transaction.db();
    // Taken before the lookup, so two requests with the same key cannot both find no stored answer
    // and both create a vault.
    lockAccount(writer, principal.accountId);
    if (key) {
        if (auto stored = findIdempotentAnswer(writer, principal.accountId, *key, hash, now)) {
            sendJsonText(response, stored->status, std::move(stored->body));
            return;
        }
    }
    const Vault vault = corvan::service::createVault(
        writer, principal.accountId, name, syncMode, principal.deviceUid, nowMillis());
    // Serialised once, so the stored text and the text sent now are the same and a repeated
    // request gets an identical body.
    const std::string answer = vaultJson(vault).dump();
    if (key) {
        // Written in the transaction that creates the vault: either both are kept or neither is.
        storeIdempotentAnswer(writer, principal.accountId, *key, hash, StoredAnswer {200, answer}, now);
    }
    transaction.commit();
    sendJsonText(response, 200, answer);
}

void Api::deleteVault(ApiRequest& request, HttpResponse& response)
{
    const std::string vaultId = request.matches[1];
    const Principal principal = authenticate(request);
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        // A malformed id, an unknown vault and another account's vault give the same error, so the
        // answer does not tell which ids exist.
        if (!isUuid(vaultId)) {
            throw vaultNotFound();
        }
        lockVault(writer, vaultId);
        if (!findVault(writer, vaultId, principal.accountId)) {
            throw vaultNotFound();
        }
        corvan::service::deleteVault(writer, vaultId);
        if (m_blobs.direct()) {
            // Its objects go after the answer; until they are gone (and no URL issued before can add one)
            // the housekeeping job keeps looking.
            recordDeletedVault(writer, vaultId, nowSeconds());
        }
        transaction.commit();
    }
    if (m_blobs.direct()) {
        // The job copies vaultId because it can run after this call has returned. It catches
        // errors itself, as there may be no request left to report them to.
        m_files.post([this, vaultId] {
            try {
                m_blobs.removeVault(vaultId);
            } catch (const std::exception& error) {
                logLine(std::string("Objects of a deleted vault not removed yet: ") + error.what());
            }
        });
    } else {
        m_blobs.removeVault(vaultId);
    }
    Json body = Json::object();
    body["ok"] = true;
    sendJson(response, 200, body);
}

void Api::trackDownloadUrl(ApiRequest& request, HttpResponse& response)
{
    const std::string vaultId = request.matches[1];
    const std::string trackUid = request.matches[2];
    const Principal principal = authenticate(request);
    const std::int64_t now = nowSeconds();
    std::optional<Content> content;
    {
        auto lease = m_database.acquire();
        Connection& db = *lease;
        ReadTransaction snapshot(db);
        if (!isUuid(vaultId) || !findVault(db, vaultId, principal.accountId)) {
            throw vaultNotFound();
        }
        const auto contentId = liveTrackContent(db, vaultId, trackUid);
        content = contentId ? findContent(db, vaultId, *contentId) : std::nullopt;
        // The order matters: ready() is tested before blobFile and sizeBytes are dereferenced.
        if (!content || !content->ready()
            || !m_blobs.looksPresent(vaultId, *content->blobFile, *content->sizeBytes)) {
            throw ApiError(404, "This track's content is not available on the service.", "CONTENT_NOT_READY");
        }
        requireDownloadQuota(db, m_config, principal.accountId, now);
    }
    if (m_blobs.direct()) {
        // The device fetches from the store without the service: the URL handed out is what counts.
        WriteTransaction transaction(m_database);
        // The full size is counted for each URL, fetched or not: two URLs for a 5 MB track add 10
        // MB.
        addUsage(transaction.db(), principal.accountId, now, Usage {0, 0, *content->sizeBytes});
        transaction.commit();
    }
    Json body = Json::object();
    body["download_url"]
        = m_blobs.downloadUrl(ObjectKey {vaultId, content->contentId}, *content->blobFile, now);
    body["expires_in"] = m_blobs.urlTtl();
    body["relative_path"] = opaqueRelativePath(content->contentId);
    sendJson(response, 200, body);
}

std::optional<std::string> Api::idempotencyKey(const ApiRequest& request)
{
    if (!request.hasHeader("idempotency-key")) {
        return std::nullopt;
    }
    const std::string key = request.header("idempotency-key");
    // Space and control characters fail the first test. Bytes from 0x80 up fail one of the two,
    // whether char is signed or not. An empty key would pass, hence the separate check below.
    const bool visible = std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (key.empty() || key.size() > 200 || !visible) {
        throw invalidRequest("Header Idempotency-Key must be 1 to 200 visible characters.");
    }
    return key;
}

std::string Api::requestHash(const ApiRequest& request)
{
    // Uses the raw body, so the same JSON with other spacing gives another hash.
    return sha256(request.method() + "\n" + request.path() + "\n" + request.body);
}

}  // namespace corvan::service
