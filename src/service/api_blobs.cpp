#include "api.h"

#include "blob_store.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "log.h"
#include "quotas.h"
#include "sqlite_db.h"
#include "url_signer.h"
#include "vault_store.h"

#include <charconv>

namespace corvan::service {

namespace {

constexpr std::size_t sendChunk = 256 * 1024;
// An encrypted blob is its track plus a small header; a track at the size limit must still fit.
constexpr std::int64_t blobOverheadAllowance = 64 * 1024;

ObjectKey requireObjectKey(const httplib::Request& request)
{
    auto key = parseObjectKey(request.matches[1].str());
    if (!key) {
        throw ApiError(400, "Invalid object key.", "INVALID_OBJECT_KEY");
    }
    return std::move(*key);
}

void requireSignature(
    const UrlSigner& signer, const httplib::Request& request, const ObjectKey& key, std::int64_t now)
{
    switch (signer.verify(request.method, key.text(), request.get_param_value("expires"),
        request.get_param_value("signature"), now)) {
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

void Api::putBlob(
    const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader)
{
    const std::int64_t now = nowSeconds();
    const ObjectKey key = requireObjectKey(request);
    requireSignature(m_signer, request, key, now);
    std::int64_t length = -1;
    const std::string lengthText = request.get_header_value("Content-Length");
    std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (length < 0) {
        throw ApiError(411, "Content-Length is required.", "LENGTH_REQUIRED");
    }
    if (m_config.maxUploadBytes > 0 && length > m_config.maxUploadBytes + blobOverheadAllowance) {
        Json extra = Json::object();
        extra["max_size_bytes"] = m_config.maxUploadBytes;
        throw ApiError(
            413, "Upload is larger than the service accepts.", "PAYLOAD_TOO_LARGE", std::move(extra));
    }
    auto lease = m_database.acquire();
    Connection& db = *lease;
    const auto owner = vaultOwner(db, key.vaultId);
    if (!owner || !findContent(db, key.vaultId, key.contentId)) {
        throw blobNotFound();
    }
    requireUploadQuota(db, m_config, *owner, now);

    const auto upload = m_blobs.beginUpload();
    const bool received
        = reader([&upload](const char* data, std::size_t size) { return upload->write(data, size); });
    if (!received || upload->size() != length) {
        throw ApiError(400, "The upload did not arrive complete.", "UPLOAD_INCOMPLETE");
    }
    const BlobStore::Stored stored = upload->commit(m_blobs, key);

    std::optional<std::string> replaced;
    {
        WriteTransaction transaction(m_database, db);
        if (!vaultOwner(db, key.vaultId) || !findContent(db, key.vaultId, key.contentId)) {
            m_blobs.remove(key.vaultId, stored.file);
            throw blobNotFound();
        }
        replaced = markContentReady(
            db, key.vaultId, key.contentId, stored.file, stored.sha256Hex, stored.size, now);
        EventWriter events(db, key.vaultId);
        announceContentReady(db, events, key.vaultId, key.contentId, now);
        events.finish();
        addUsage(db, *owner, now, Usage {0, stored.size, 0});
        transaction.commit();
    }
    if (replaced) {
        m_blobs.remove(key.vaultId, *replaced);
    }
    Json body = Json::object();
    body["ok"] = true;
    body["size_bytes"] = stored.size;
    sendJson(response, 200, body);
}

void Api::getBlob(const httplib::Request& request, httplib::Response& response)
{
    const std::int64_t now = nowSeconds();
    const ObjectKey key = requireObjectKey(request);
    requireSignature(m_signer, request, key, now);
    auto lease = m_database.acquire();
    Connection& db = *lease;
    const auto owner = vaultOwner(db, key.vaultId);
    const auto content = owner ? findContent(db, key.vaultId, key.contentId) : std::nullopt;
    if (!content || !content->ready()) {
        throw blobNotFound();
    }
    requireDownloadQuota(db, m_config, *owner, now);
    // Served only when its bytes are the ones uploaded. A missing or altered blob is dropped and its
    // content asked for again from the devices that hold it.
    std::shared_ptr<BlobReader> blob
        = m_blobs.openVerified(key.vaultId, *content->blobFile, *content->blobSha256, *content->sizeBytes);
    {
        WriteTransaction transaction(m_database, db);
        if (!blob) {
            if (markContentLost(db, key.vaultId, key.contentId, *content->blobFile, now)) {
                m_blobs.remove(key.vaultId, *content->blobFile);
                logLine("Blob failed verification and goes back to pending upload: " + key.text());
            }
            transaction.commit();
            throw blobNotFound();
        }
        addUsage(db, *owner, now, Usage {0, 0, blob->size()});
        transaction.commit();
    }
    response.status = 200;
    // Streamed from the verified file in pieces: memory stays flat whatever the blob's size.
    auto buffer = std::make_shared<std::vector<char>>(sendChunk);
    response.set_content_provider(static_cast<std::size_t>(blob->size()), "application/octet-stream",
        [blob, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const long long count = blob->readAt(offset, buffer->data(), std::min(length, buffer->size()));
            if (count <= 0) {
                return false;
            }
            return sink.write(buffer->data(), static_cast<std::size_t>(count));
        });
}

}  // namespace corvan::service
