#pragma once

#include "api_error.h"
#include "auth_store.h"
#include "http_server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

class BlobStore;
class FolderBlobStore;
class BlobUpload;
class ChangeFeed;
struct ChangeNews;
class Connection;
class Database;
class OtpSender;
class SignInLimits;
class UrlSigner;
class WorkerPool;
struct Config;

// One request as the endpoints see it.
struct ApiRequest {
    std::shared_ptr<Exchange> exchange;
    // The parts of the path a route leaves open, decoded ([0] is the whole path).
    std::vector<std::string> matches;
    std::string body;
    // Set before the body is read for routes that authenticate first.
    std::optional<Principal> principal;
    // Set by a handler that answers later itself (through `exchange`), from another thread.
    bool answersLater = false;

    const RequestHead& head() const { return exchange->head(); }
    const std::string& method() const { return head().method; }
    std::string path() const { return std::string(head().path()); }
    const std::string& source() const { return exchange->source(); }
    // The one value of a header field ("" when absent; never decoded).
    std::string header(std::string_view lowerName) const;
    bool hasHeader(std::string_view lowerName) const { return head().field(lowerName) != nullptr; }
    std::string param(std::string_view name) const;
};

// An upload between its checks and its end: the blob being received and what it is for.
struct UploadSession;

// The endpoints. Each handler reads the request, does its work in at most one write transaction and
// answers JSON; a refusal is thrown as ApiError (see http_service.cpp for the wrapper that answers it).
// Handlers run on the worker pool.
class Api {
public:
    // `folder` is `blobs` when the blobs are in the data folder (the service serves them itself), else
    // null; `signer` signs the service's own blob URLs.
    Api(const Config& config, Database& database, const BlobStore& blobs, const FolderBlobStore* folder,
        const UrlSigner& signer, const OtpSender& otpSender, const SignInLimits& signInLimits,
        WorkerPool& files, WorkerPool& delivery, std::string codeKey);
    ~Api();

    // Sign-in: api_auth.cpp
    void requestCode(ApiRequest& request, HttpResponse& response);
    void verifyCode(ApiRequest& request, HttpResponse& response);
    void refresh(ApiRequest& request, HttpResponse& response);
    void logout(ApiRequest& request, HttpResponse& response);

    // Vaults: api_vaults.cpp
    void listVaults(ApiRequest& request, HttpResponse& response);
    void createVault(ApiRequest& request, HttpResponse& response);
    void deleteVault(ApiRequest& request, HttpResponse& response);
    void trackDownloadUrl(ApiRequest& request, HttpResponse& response);

    // The exchange: api_sync.cpp. Authenticated before its body is read.
    void sync(ApiRequest& request, HttpResponse& response);
    // The change feed's long poll: api_changes.cpp. Without a feed (switched off) the route is absent.
    void changes(ApiRequest& request, HttpResponse& response);
    void setChangeFeed(ChangeFeed* feed) { m_changeFeed = feed; }

    // Blobs behind pre-signed URLs: api_blobs.cpp. An upload is checked before its body is read
    // (`beginUpload` gives the sink the body streams into), then finished.
    std::shared_ptr<UploadSession> beginUpload(ApiRequest& request);
    std::shared_ptr<BodySink> sinkOf(const std::shared_ptr<UploadSession>& session);
    void finishUpload(ApiRequest& request, UploadSession& session, HttpResponse& response);
    void getBlob(ApiRequest& request, HttpResponse& response);

    // api_misc.cpp
    void cryptoContext(ApiRequest& request, HttpResponse& response);
    void info(ApiRequest& request, HttpResponse& response);
    void appEvent(ApiRequest& request, HttpResponse& response);
    // Drops what has expired: codes, tokens, idempotency records, old usage, idle inventories, sign-in
    // buckets that are full again; with an object store also the objects of deleted vaults and of uploads
    // nobody reported. One instance at a time, once per `interval` among all instances sharing the
    // database: false when it was not this one's turn.
    bool housekeeping(std::int64_t intervalSeconds);
    // After a large request: the page caches and the allocator give back what they no longer use.
    void releaseMemory();

    // The bearer token's principal (401 otherwise); a token's first use is recorded.
    Principal authenticate(const ApiRequest& request);
    std::size_t uploadsInProgress() const { return m_uploads.load(); }

private:
    // The Idempotency-Key header when present (checked: 1 to 200 visible ASCII characters).
    static std::optional<std::string> idempotencyKey(const ApiRequest& request);
    static std::string requestHash(const ApiRequest& request);
    // Removes the objects of deleted vaults from a direct store; the vault's record goes once no URL
    // issued before the deletion can still be used.
    void removeDeletedVaultObjects(std::int64_t now);
    // Uploads to a direct store whose URLs have expired: those nobody reported are read back and recorded
    // when their content still waits for them, else removed.
    void settleExpiredUploads(std::int64_t now);

    friend struct UploadSession;

    const Config& m_config;
    Database& m_database;
    const BlobStore& m_blobs;
    const FolderBlobStore* m_folder;
    const UrlSigner& m_signer;
    const OtpSender& m_otpSender;
    const SignInLimits& m_signInLimits;
    WorkerPool& m_files;
    WorkerPool& m_delivery;
    std::string m_codeKey;
    std::atomic<std::size_t> m_uploads = 0;
    ChangeFeed* m_changeFeed = nullptr;
};

void sendJson(HttpResponse& response, int status, const Json& body);
void sendJsonText(HttpResponse& response, int status, std::string body);
// A change poll's answer: {"changed", "latest_cursor", "upload_requested"}.
Json changeNewsJson(const ChangeNews& news);
// "encrypted/<content id>": the opaque object path offered with downloads (the service knows no names).
std::string opaqueRelativePath(const std::string& contentId);

}  // namespace corvan::service
