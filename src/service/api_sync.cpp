#include "api.h"

#include "blob_store.h"
#include "change_feed.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "database.h"
#include "json_input.h"
#include "log.h"
#include "quotas.h"
#include "sync_request.h"
#include "url_signer.h"
#include "vault_store.h"

#include <map>

namespace corvan::service {

namespace {

// Retry times handed out with availability statuses, in seconds.
constexpr std::int64_t retryPendingUpload = 20;
constexpr std::int64_t retryMissing = 60;
constexpr std::int64_t retryUnrecoverable = 3600;

// A direct store's reads of reported uploads together, per exchange, at most (what is left waits for
// the next report or for the housekeeping job). Bounded by what one answer asks to be uploaded, twice.
constexpr std::int64_t readBackBytesPerSync = 1024LL * 1024 * 1024;

// Names the exact file that failed, not just the content, since a new upload may give the same
// content another file before the loss is recorded.
struct LostBlob {
    std::string contentId;
    std::string blobFile;
};

// An upload to a direct store that was read back: the object that becomes the content's blob.
struct ConfirmedUpload {
    std::string contentId;
    std::string blobFile;
    BlobStore::Facts facts;
};

Json statusJson(const std::string& contentId, const char* status, std::int64_t retryAfter)
{
    Json element = Json::object();
    element["content_sha256"] = contentId;
    element["status"] = status;
    element["retry_after_seconds"] = retryAfter;
    return element;
}

// Everything the exchange does inside its one write transaction.
class SyncWork {
public:
    SyncWork(Connection& db, const Config& config, const BlobStore& blobs, std::string vaultId,
        const Principal& principal, std::int64_t now)
        : m_db(db),
          m_config(config),
          m_blobs(blobs),
          m_vaultId(std::move(vaultId)),
          m_principal(principal),
          m_now(now),
          m_events(db, m_vaultId),
          m_lastIdBefore(m_events.lastId())
    {
    }

    void applyOperations(const std::vector<SyncOperation>& operations)
    {
        // Contents only gain rows here, whatever the order: entered together after the tracks.
        std::vector<std::string> named;
        for (const SyncOperation& operation : operations) {
            const bool upsert = operation.type == "track_upsert";
            m_events.append(operation.type, operation.payload.dump(), m_now,
                upsert ? operation.track->contentId : std::nullopt);
            if (upsert) {
                upsertTrack(m_db, m_vaultId, *operation.track, m_now);
                if (operation.track->contentId) {
                    named.push_back(*operation.track->contentId);
                }
            } else if (operation.type == "track_delete") {
                markTrackDeleted(m_db, m_vaultId, operation.track->trackUid, m_now);
            }
        }
        ensureContents(m_db, m_vaultId, named, m_now);
        if (!operations.empty()) {
            touchVault(m_db, m_vaultId, m_now * 1000);
        }
    }

    void recordHoldings(const SyncRequest& request)
    {
        m_inventorySize = recordInventory(m_db, m_vaultId, m_principal.deviceUid, request.inventoryPrefixes,
            request.inventoryComplete, m_now);
        std::vector<std::string> held;
        for (const SyncOperation& operation : request.operations) {
            if (operation.hasLocalFile && operation.track && operation.track->contentId) {
                held.push_back(*operation.track->contentId);
            }
        }
        recordHeldContents(m_db, m_vaultId, m_principal.deviceUid, held);
        m_inventorySize += held.size();
    }

    // Files are only queued here. The transaction can still roll back, and the restored record
    // would then name a file that is gone. When markContentLost returns false, the file is not
    // queued.
    void forgetLostBlobs(const std::vector<LostBlob>& lost)
    {
        for (const LostBlob& blob : lost) {
            if (markContentLost(m_db, m_vaultId, blob.contentId, blob.blobFile, m_now)) {
                m_deleteAfterCommit.push_back(blob.blobFile);
            }
        }
    }

    // Objects of a direct store that were read back become their contents' blobs (while they still wait
    // for one); the upload counts for the account as the folder's PUT does.
    void recordConfirmedUploads(const std::vector<ConfirmedUpload>& confirmed)
    {
        for (const ConfirmedUpload& upload : confirmed) {
            const auto content = findContent(m_db, m_vaultId, upload.contentId);
            dropUploadIntent(m_db, m_vaultId, upload.blobFile);
            // As the folder refuses a PUT once the day's uploads reached the quota, an upload reported then
            // is not kept (the device is asked again another day).
            const bool quotaUsedUp = m_config.quotaUploadBytes > 0
                && usageToday(m_db, m_principal.accountId, m_now).uploadBytes >= m_config.quotaUploadBytes;
            if (!content || content->ready() || quotaUsedUp) {
                m_deleteAfterCommit.push_back(upload.blobFile);
                continue;
            }
            if (const auto replaced = markContentReady(m_db, m_vaultId, upload.contentId, upload.blobFile,
                    upload.facts.sha256Hex, upload.facts.size, m_now)) {
                m_deleteAfterCommit.push_back(*replaced);
            }
            addUsage(m_db, m_principal.accountId, m_now, Usage {0, upload.facts.size, 0});
        }
    }

    // A device's word that it uploaded something is checked against the content record. Ids that
    // are unknown or not ready raise no error; they are just absent from the returned list.
    Json confirmUploads(const std::vector<std::string>& uploaded)
    {
        Json ready = Json::array();
        for (const std::string& contentId : uploaded) {
            const auto content = findContent(m_db, m_vaultId, contentId);
            if (content && content->ready()) {
                announceContentReady(m_db, m_events, m_vaultId, contentId, m_now);
                ready.push_back(contentId);
            }
        }
        return ready;
    }

    Json republishTasks()
    {
        Json tasks = Json::array();
        for (const std::string& contentId : republishCandidates(m_db, m_vaultId, m_principal.deviceUid,
                 m_inventorySize, m_config.republishTasksPerSync, m_config.republishBytesPerSync)) {
            const ObjectKey object {m_vaultId, contentId};
            const std::string key = object.text();
            const BlobStore::UploadTarget target = m_blobs.uploadTarget(object, m_now);
            if (!target.objectName.empty()) {
                recordUploadIntent(m_db, m_vaultId, contentId, target.objectName, m_now);
            }
            Json headers = Json::object();
            headers["Content-Type"] = "application/octet-stream";
            Json intent = Json::object();
            intent["upload_url"] = target.url;
            intent["headers"] = std::move(headers);
            intent["object_key"] = key;
            Json task = Json::object();
            task["content_sha256"] = contentId;
            task["upload_intent"] = std::move(intent);
            tasks.push_back(std::move(task));
        }
        if (!tasks.empty()) {
            requireUploadQuota(m_db, m_config, m_principal.accountId, m_now);
        }
        return tasks;
    }

    // Offers for wanted content that is stored; a status for the rest.
    void answerWanted(const std::vector<std::string>& wanted, Json& offers, Json& statuses)
    {
        for (const std::string& contentId : wanted) {
            auto content = findContent(m_db, m_vaultId, contentId);
            const auto metadata = latestMetadataForContent(m_db, m_vaultId, contentId);
            if (!content || !metadata) {
                statuses.push_back(statusJson(contentId, "missing", retryMissing));
                continue;
            }
            if (content->ready()) {
                if (m_blobs.looksPresent(m_vaultId, *content->blobFile, *content->sizeBytes)) {
                    offers.push_back(offer(*content, *metadata));
                    m_offeredBytes += *content->sizeBytes;
                    continue;
                }
                forgetLostBlobs({LostBlob {contentId, *content->blobFile}});
                content = findContent(m_db, m_vaultId, contentId);
            }
            const bool unrecoverable = !heldByAnyDevice(m_db, m_vaultId, contentId)
                && m_now - content->pendingSince >= m_config.unrecoverableAfter;
            statuses.push_back(unrecoverable ? statusJson(contentId, "unrecoverable", retryUnrecoverable)
                                             : statusJson(contentId, "pending_upload", retryPendingUpload));
        }
        if (!offers.empty()) {
            requireDownloadQuota(m_db, m_config, m_principal.accountId, m_now);
            // Devices fetch from a direct store without the service: what it hands out is what it counts.
            if (m_blobs.direct()) {
                addUsage(m_db, m_principal.accountId, m_now, Usage {0, 0, m_offeredBytes});
            }
        }
    }

    // The page of events as JSON text. Payloads are kept as JSON text and copied as they are; a
    // "track_upsert" gets "storage_state" added before its closing brace (stored payloads never carry it).
    // At most `limit` events and, past the first, `maxBytes` of text: a page never grows with what devices
    // put into payloads. Appended to `text`, so no copy of the page is made afterwards.
    void eventPage(std::string& text, std::int64_t cursor, std::int64_t limit, std::size_t maxBytes,
        std::int64_t& nextCursor, bool& hasMore)
    {
        m_events.finish();
        const std::size_t start = text.size();
        text += "[";
        nextCursor = cursor;
        std::map<std::string, bool> readiness;
        std::string event;
        forEachEventAfter(m_db, m_vaultId, cursor, limit, [&](const StoredEvent& stored) {
            event = "{\"id\":" + std::to_string(stored.id) + ",\"type\":" + Json(stored.type).dump()
                + ",\"payload\":";
            if (stored.type == "track_upsert" && stored.payload.size() >= 2 && stored.payload.back() == '}') {
                event.append(stored.payload, 0, stored.payload.size() - 1);
                event += stored.payload.size() > 2 ? "," : "";
                event += isReady(stored.contentId, readiness) ? "\"storage_state\":\"ready\"}"
                                                              : "\"storage_state\":\"missing\"}";
            } else {
                event += stored.payload;
            }
            event += '}';
            const std::size_t used = text.size() - start;
            if (used > 1 && used + 1 + event.size() + 1 > maxBytes) {
                return false;
            }
            if (used > 1) {
                text += ',';
            }
            text += event;
            nextCursor = stored.id;
            return true;
        });
        text += ']';
        hasMore = hasEventsAfter(m_db, m_vaultId, nextCursor);
    }

    std::int64_t latestCursor() const { return m_events.lastId(); }
    bool wroteEvents() const { return m_events.lastId() != m_lastIdBefore; }
    const std::vector<std::string>& filesToDelete() const { return m_deleteAfterCommit; }

private:
    Json offer(const Content& content, const SealedMetadata& metadata) const
    {
        Json element = Json::object();
        element["content_sha256"] = content.contentId;
        element["status"] = "ready";
        element["download_url"]
            = m_blobs.downloadUrl(ObjectKey {m_vaultId, content.contentId}, *content.blobFile, m_now);
        element["expires_in"] = m_blobs.urlTtl();
        element["relative_path"] = opaqueRelativePath(content.contentId);
        element["metadata_ciphertext"] = metadata.ciphertext ? Json(*metadata.ciphertext) : Json(nullptr);
        element["metadata_nonce"] = metadata.nonce ? Json(*metadata.nonce) : Json(nullptr);
        return element;
    }

    // Looks a content id up once per page, however many events name it. The result is the state at
    // the time of this sync, not at the time of the event.
    bool isReady(const std::optional<std::string>& contentId, std::map<std::string, bool>& readiness)
    {
        if (!contentId) {
            return false;
        }
        auto known = readiness.find(*contentId);
        if (known == readiness.end()) {
            const auto content = findContent(m_db, m_vaultId, *contentId);
            known = readiness.emplace(*contentId, content && content->ready()).first;
        }
        return known->second;
    }

    Connection& m_db;
    const Config& m_config;
    const BlobStore& m_blobs;
    std::string m_vaultId;
    const Principal& m_principal;
    std::int64_t m_now;
    EventWriter m_events;
    std::int64_t m_lastIdBefore = 0;
    std::size_t m_inventorySize = 0;
    std::int64_t m_offeredBytes = 0;
    std::vector<std::string> m_deleteAfterCommit;
};

// Blobs that devices could not download: each is read through and checked against its record. Runs
// before the write transaction, since hashing large files must not hold up other writers.
std::vector<LostBlob> verifyReportedFailures(Connection& db, const BlobStore& blobs,
    const std::string& vaultId, const std::vector<std::string>& failures)
{
    std::vector<LostBlob> lost;
    for (const std::string& contentId : failures) {
        const auto content = findContent(db, vaultId, contentId);
        if (!content || !content->ready()) {
            continue;
        }
        if (!blobs.verify(vaultId, *content->blobFile, *content->blobSha256, *content->sizeBytes)) {
            lost.push_back(LostBlob {contentId, *content->blobFile});
        }
    }
    return lost;
}

// Uploads a device reports to a direct store: the newest object of each reported content that still waits
// is read back (its size within the upload limit, its SHA-256 computed), before the write transaction.
// An object over the limit is removed at once.
std::vector<ConfirmedUpload> readBackReportedUploads(Connection& db, const BlobStore& blobs,
    const Config& config, const std::string& vaultId, const std::vector<std::string>& uploaded)
{
    std::vector<ConfirmedUpload> confirmed;
    const std::int64_t maxBytes
        = config.maxUploadBytes > 0 ? config.maxUploadBytes + blobOverheadAllowance : 0;
    std::int64_t budget = readBackBytesPerSync;
    for (const std::string& contentId : uploaded) {
        const auto content = findContent(db, vaultId, contentId);
        if (!content || content->ready() || budget <= 0) {
            continue;
        }
        for (const std::string& file : uploadIntentsOf(db, vaultId, contentId, 4)) {
            bool tooLarge = false;
            const auto facts = blobs.readBack(vaultId, file, maxBytes, &tooLarge);
            if (tooLarge) {
                logLine("An upload over the size limit is removed from the object store: " + vaultId + "/"
                    + file);
                blobs.remove(vaultId, file);
                continue;
            }
            if (facts) {
                budget -= facts->size;
                confirmed.push_back(ConfirmedUpload {contentId, file, *facts});
                break;
            }
        }
    }
    return confirmed;
}

}  // namespace

void Api::sync(ApiRequest& request, HttpResponse& response)
{
    const std::string vaultId = request.matches[1];
    const Principal principal = request.principal ? *request.principal : authenticate(request);
    if (!isUuid(vaultId)) {
        throw vaultNotFound();
    }
    const auto key = idempotencyKey(request);
    const std::string hash = key ? requestHash(request) : std::string();
    SyncRequest sync;
    {
        // The text and the tree of the body go as soon as the request is read: only what it carries stays.
        Json body = parseJsonObject(request.body, JsonLimits::sync());
        std::string().swap(request.body);
        sync = parseSyncRequest(body, m_config.maxEventsPerPage, m_config.maxUploadBytes);
    }
    const std::int64_t now = nowSeconds();

    std::vector<LostBlob> lost;
    std::vector<ConfirmedUpload> confirmed;
    if (!sync.downloadFailures.empty() || (m_blobs.direct() && !sync.uploaded.empty())) {
        auto lease = m_database.acquire();
        if (findVault(*lease, vaultId, principal.accountId)) {
            lost = verifyReportedFailures(*lease, m_blobs, vaultId, sync.downloadFailures);
            if (m_blobs.direct()) {
                confirmed = readBackReportedUploads(*lease, m_blobs, m_config, vaultId, sync.uploaded);
            }
        }
    }

    WriteTransaction transaction(m_database);
    Connection& writer = transaction.db();
    lockAccount(writer, principal.accountId);
    lockVault(writer, vaultId);
    if (!findVault(writer, vaultId, principal.accountId)) {
        throw vaultNotFound();
    }
    if (key) {
        if (auto stored = findIdempotentAnswer(writer, principal.accountId, *key, hash, now)) {
            sendJsonText(response, stored->status, std::move(stored->body));
            return;
        }
    }
    requireSyncQuota(writer, m_config, principal.accountId, now);

    SyncWork exchange(writer, m_config, m_blobs, vaultId, principal, now);
    exchange.applyOperations(sync.operations);
    exchange.recordHoldings(sync);
    exchange.forgetLostBlobs(lost);
    exchange.recordConfirmedUploads(confirmed);
    const std::size_t appliedOps = sync.operations.size();
    sync.operations.clear();
    sync.operations.shrink_to_fit();
    Json uploadedReady = exchange.confirmUploads(sync.uploaded);
    Json tasks = exchange.republishTasks();
    Json offers = Json::array();
    Json statuses = Json::array();
    exchange.answerWanted(sync.wantDownloads, offers, statuses);
    std::int64_t nextCursor = 0;
    bool hasMore = false;
    // "events" leads the answer; the rest follows it.
    std::string text = "{\"events\":";
    exchange.eventPage(
        text, sync.cursor, sync.limit, static_cast<std::size_t>(m_config.maxPageBytes), nextCursor, hasMore);

    Json answer = Json::object();
    answer["uploaded_ready"] = std::move(uploadedReady);
    answer["republish_tasks"] = std::move(tasks);
    answer["download_urls"] = std::move(offers);
    answer["download_statuses"] = std::move(statuses);
    answer["applied_ops"] = appliedOps;
    answer["next_cursor"] = nextCursor;
    answer["latest_cursor"] = exchange.latestCursor();
    answer["has_more_events"] = hasMore;
    const std::string rest = answer.dump();
    answer = Json();
    text += ",";
    text.append(rest, 1);

    addUsage(writer, principal.accountId, now, Usage {1, 0, 0});
    if (key) {
        storeIdempotentAnswer(writer, principal.accountId, *key, hash, StoredAnswer {200, text}, now);
    }
    const bool wroteEvents = exchange.wroteEvents();
    transaction.commit();
    if (wroteEvents && m_changeFeed != nullptr) {
        m_changeFeed->nudge(vaultId);
    }
    for (const std::string& file : exchange.filesToDelete()) {
        m_blobs.remove(vaultId, file);
    }
    sendJsonText(response, 200, std::move(text));
}

}  // namespace corvan::service
