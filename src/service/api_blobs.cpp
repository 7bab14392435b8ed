#include "api.h"

#include "change_feed.h"

#include "blob_store.h"
#include "blob_upload.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "database.h"
#include "log.h"
#include "quotas.h"
#include "url_signer.h"
#include "vault_store.h"

namespace corvan::service {

namespace {

ObjectKey requireObjectKey(const ApiRequest& request)
{
    auto key = parseObjectKey(request.matches[1]);
    if (!key) {
        throw ApiError(400, "Invalid object key.", "INVALID_OBJECT_KEY");
    }
    return std::move(*key);
}

void requireSignature(
    const UrlSigner& signer, const ApiRequest& request, const ObjectKey& key, std::int64_t now)
{
    const std::string method = request.method() == "HEAD" ? "GET" : request.method();
    switch (signer.verify(method, key.text(), request.param("expires"), request.param("signature"), now)) {
    case UrlSigner::Verdict::Valid:
        return;
    case UrlSigner::Verdict::Expired:
        throw ApiError(403, "This link has expired.", "URL_EXPIRED");
    case UrlSigner::Verdict::BadSignature:
        break;
    }
    throw ApiError(403, "Invalid signature.", "SIGNATURE_INVALID");
}

ApiError blobNotFound()
{
    return ApiError(404, "Blob not found.", "BLOB_NOT_FOUND");
}

}  // namespace

struct UploadSession {
    UploadSession(Api& service, ObjectKey objectKey, std::int64_t account, std::int64_t bytes)
        : api(service),
          key(std::move(objectKey)),
          owner(account),
          length(bytes)
    {
    }
    ~UploadSession() { --api.m_uploads; }
    UploadSession(const UploadSession&) = delete;
    UploadSession& operator=(const UploadSession&) = delete;

    Api& api;
    ObjectKey key;
    std::int64_t owner;
    std::int64_t length;
    std::shared_ptr<BlobUpload> upload;
};

// With a direct store the service carries no blob: its own blob URLs do not exist.
ApiError noBlobRoutes()
{
    return ApiError(404, "Not found.", "NOT_FOUND");
}

std::shared_ptr<UploadSession> Api::beginUpload(ApiRequest& request)
{
    if (m_folder == nullptr) {
        throw noBlobRoutes();
    }
    const std::int64_t now = nowSeconds();
    const ObjectKey key = requireObjectKey(request);
    requireSignature(m_signer, request, key, now);
    if (!request.head().contentLength) {
        throw ApiError(411, "Content-Length is required.", "LENGTH_REQUIRED");
    }
    const auto length = static_cast<std::int64_t>(*request.head().contentLength);
    if (m_config.maxUploadBytes > 0 && length > m_config.maxUploadBytes + blobOverheadAllowance) {
        Json extra = Json::object();
        extra["max_size_bytes"] = m_config.maxUploadBytes;
        throw ApiError(
            413, "Upload is larger than the service accepts.", "PAYLOAD_TOO_LARGE", std::move(extra));
    }
    std::int64_t owner = 0;
    {
        auto lease = m_database.acquire();
        Connection& db = *lease;
        const auto found = vaultOwner(db, key.vaultId);
        if (!found || !findContent(db, key.vaultId, key.contentId)) {
            throw blobNotFound();
        }
        owner = *found;
        requireUploadQuota(db, m_config, owner, now);
    }
    // Each upload holds up to four pieces of memory while it arrives: the number at once is bounded.
    if (++m_uploads > static_cast<std::size_t>(m_config.maxUploads)) {
        --m_uploads;
        Json extra = Json::object();
        extra["retry_after_seconds"] = 5;
        throw ApiError(503, "The service is receiving many uploads. Try again in a moment.", "SERVICE_BUSY",
            std::move(extra));
    }
    auto session = std::make_shared<UploadSession>(*this, key, owner, length);
    session->upload = m_folder->beginUpload(m_files);
    return session;
}

std::shared_ptr<BodySink> Api::sinkOf(const std::shared_ptr<UploadSession>& session)
{
    return session->upload;
}

void Api::finishUpload(ApiRequest&, UploadSession& session, HttpResponse& response)
{
    const std::int64_t now = nowSeconds();
    const ObjectKey& key = session.key;
    if (session.upload->size() != session.length) {
        throw ApiError(400, "The upload did not arrive complete.", "UPLOAD_INCOMPLETE");
    }
    const FolderBlobStore::Stored stored = m_folder->place(*session.upload, key);
    session.upload.reset();

    std::optional<std::string> replaced;
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        lockVault(writer, key.vaultId);
        if (!vaultOwner(writer, key.vaultId) || !findContent(writer, key.vaultId, key.contentId)) {
            m_blobs.remove(key.vaultId, stored.file);
            throw blobNotFound();
        }
        replaced = markContentReady(
            writer, key.vaultId, key.contentId, stored.file, stored.sha256Hex, stored.size, now);
        EventWriter events(writer, key.vaultId);
        announceContentReady(writer, events, key.vaultId, key.contentId, now);
        events.finish();
        addUsage(writer, session.owner, now, Usage {0, stored.size, 0});
        transaction.commit();
    }
    // The devices waiting for this content hear of it now.
    if (m_changeFeed != nullptr) {
        m_changeFeed->nudge(key.vaultId);
    }
    if (replaced) {
        m_blobs.remove(key.vaultId, *replaced);
    }
    Json body = Json::object();
    body["ok"] = true;
    body["size_bytes"] = stored.size;
    sendJson(response, 200, body);
}

void Api::getBlob(ApiRequest& request, HttpResponse& response)
{
    if (m_folder == nullptr) {
        throw noBlobRoutes();
    }
    const std::int64_t now = nowSeconds();
    const ObjectKey key = requireObjectKey(request);
    requireSignature(m_signer, request, key, now);
    auto lease = m_database.acquire();
    Connection& db = *lease;
    const auto owner = vaultOwner(db, key.vaultId);
    auto content = owner ? findContent(db, key.vaultId, key.contentId) : std::nullopt;
    if (!content || !content->ready()) {
        throw blobNotFound();
    }
    requireDownloadQuota(db, m_config, *owner, now);
    // Served only when its bytes are the ones uploaded. A missing or altered blob is dropped and its
    // content asked for again from the devices that hold it. A new upload of the content may have replaced
    // the file between reading the record and opening it: then the new record is tried once.
    std::shared_ptr<BlobReader> blob
        = m_folder->openVerified(key.vaultId, *content->blobFile, *content->blobSha256, *content->sizeBytes);
    if (!blob) {
        const auto current = findContent(db, key.vaultId, key.contentId);
        if (current && current->ready() && current->blobFile != content->blobFile) {
            content = current;
            blob = m_folder->openVerified(
                key.vaultId, *content->blobFile, *content->blobSha256, *content->sizeBytes);
        }
    }
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        lockVault(writer, key.vaultId);
        if (!blob) {
            if (markContentLost(writer, key.vaultId, key.contentId, *content->blobFile, now)) {
                m_blobs.remove(key.vaultId, *content->blobFile);
                logLine("Blob failed verification and goes back to pending upload: " + key.text());
            }
            transaction.commit();
            throw blobNotFound();
        }
        addUsage(writer, *owner, now, Usage {0, 0, blob->size()});
        transaction.commit();
    }
    response.status = 200;
    response.contentType = "application/octet-stream";
    // Streamed from the verified file in pieces: memory stays flat whatever the blob's size.
    response.streamLength = static_cast<std::uint64_t>(blob->size());
    response.stream = [blob](std::uint64_t offset, char* buffer, std::size_t length) {
        return blob->readAt(offset, buffer, length);
    };
}

}  // namespace corvan::service
