#pragma once

#include "blob_store.h"
#include "s3_signer.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvan::service {

struct S3Settings {
    std::string bucket;
    std::string prefix;  // "" or "some/prefix/"
    S3Endpoint endpoint;  // where the service reaches the store
    S3Endpoint publicEndpoint;  // where devices reach it (the host of the URLs they get)
    std::string region = "us-east-1";
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string caFile;  // trusted certificates for an https endpoint; empty: the system's
    std::int64_t urlTtl = 900;
};

// Blobs in a bucket of an S3-compatible object store: objects "<prefix><vault id>/<content id>.<16 hex>".
// Devices upload and download with the store's own pre-signed URLs (Signature Version 4, query form), so no
// blob byte passes through the service. Each upload URL names a new object (its 16 hex are random), so an
// upload never replaces the object a record points at; the service reads an object back (size and
// SHA-256) before it records it as a content's blob, and reads it again when a device reports that a
// download failed. The service's own requests (HEAD, GET, DELETE, listings) are signed the same way.
class S3BlobStore final : public BlobStore {
public:
    explicit S3BlobStore(S3Settings settings);

    // A listing of at most one object: throws with the store's answer when the bucket cannot be used with
    // these settings (at start, so a wrong key or bucket stops the service there).
    void check() const;

    bool direct() const override { return true; }
    UploadTarget uploadTarget(const ObjectKey& key, std::int64_t now) const override;
    std::string downloadUrl(
        const ObjectKey& key, const std::string& blobFile, std::int64_t now) const override;
    std::int64_t urlTtl() const override { return m_settings.urlTtl; }
    // The store keeps what it acknowledged: no request per offer (a device that finds a blob missing or
    // damaged reports it, and the service then reads it back).
    bool looksPresent(const std::string&, const std::string&, std::int64_t) const override { return true; }
    std::optional<Facts> readBack(const std::string& vaultId, const std::string& file, std::int64_t maxBytes,
        bool* tooLarge = nullptr) const override;
    void remove(const std::string& vaultId, const std::string& file) const override;
    void removeVault(const std::string& vaultId) const override;

    // The key of a blob in the bucket.
    std::string objectKey(const std::string& vaultId, const std::string& file) const;
    // Every object key under `prefix` (of the bucket), listing page by page.
    void list(const std::string& prefix, const std::function<void(const std::string& key)>& each) const;

private:
    struct Answer {
        int status = 0;  // 0: no answer
        std::string body;
        std::int64_t length = -1;  // Content-Length, when given
    };
    // One signed request of the service's own; `sink` receives a GET's body as it arrives (and may stop
    // it by giving false).
    Answer request(const std::string& method, const std::string& key,
        const std::map<std::string, std::string>& query,
        const std::function<bool(const char*, std::size_t)>& sink = {}) const;
    Answer requestOnce(const std::string& method, const std::string& key,
        const std::map<std::string, std::string>& query,
        const std::function<bool(const char*, std::size_t)>& sink, bool& bodyStarted) const;

    S3Settings m_settings;
    S3Signer m_signer;
};

}  // namespace corvan::service
