#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvan::service {

class BlobUpload;
class WorkerPool;

// An encrypted blob is its track plus a small header; a track at the size limit must still fit.
constexpr std::int64_t blobOverheadAllowance = 64 * 1024;

// An object key names one content of one vault: "<vault uuid>/<content id>", nothing else. Keys arrive in
// URLs, so they are parsed strictly (fixed length and charset) before they come near a path.
struct ObjectKey {
    std::string vaultId;
    std::string contentId;

    std::string text() const { return vaultId + "/" + contentId; }
};
std::optional<ObjectKey> parseObjectKey(std::string_view text);

// A blob file opened for reading, closed when the last holder lets go.
class BlobReader {
public:
    BlobReader(int fd, std::int64_t size) : m_fd(fd), m_size(size) { }
    ~BlobReader();
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;

    std::int64_t size() const { return m_size; }
    // Reads up to `length` bytes at `offset`; -1 on error.
    long long readAt(std::uint64_t offset, char* buffer, std::size_t length) const;

private:
    int m_fd;
    std::int64_t m_size;
};

// Where the encrypted blobs are kept. Devices move them through pre-signed URLs the service hands out:
// of the service itself for the folder (FolderBlobStore, the default), or of an S3-compatible object store
// (S3BlobStore), whose own URLs carry the bytes so that none passes through the service. A blob is one
// object of a vault, named "<content id>.<16 hex>" inside the vault (`blobFile`): a new upload of a
// content never changes the bytes a record points at.
class BlobStore {
public:
    virtual ~BlobStore() = default;

    // True when devices transfer blobs with the store itself: the service's own blob routes are closed,
    // and an upload is known only once the service has looked at the object (`readBack`).
    virtual bool direct() const = 0;

    // The URL a device PUTs a content's blob to, with `headers`. `objectName` is the blob file the upload
    // will create when the store names it now (direct stores); empty when it is named on arrival.
    struct UploadTarget {
        std::string url;
        std::string objectName;
    };
    virtual UploadTarget uploadTarget(const ObjectKey& key, std::int64_t now) const = 0;
    // The URL a device GETs the content's current blob (`blobFile`) from.
    virtual std::string downloadUrl(
        const ObjectKey& key, const std::string& blobFile, std::int64_t now) const = 0;
    // Seconds those URLs stay valid.
    virtual std::int64_t urlTtl() const = 0;

    // Whether the blob looks present with the recorded size, cheaply (before an offer).
    virtual bool looksPresent(
        const std::string& vaultId, const std::string& file, std::int64_t size) const = 0;

    // Reads the stored object through: its size and SHA-256, or nothing when it is missing, unreadable or
    // larger than `maxBytes` (0: no bound; a larger one is not read at all, and `tooLarge` says so).
    struct Facts {
        std::int64_t size = 0;
        std::string sha256Hex;
    };
    virtual std::optional<Facts> readBack(const std::string& vaultId, const std::string& file,
        std::int64_t maxBytes, bool* tooLarge = nullptr) const = 0;
    // Whether the stored object still has the recorded size and SHA-256 (read through). Throws when the
    // store cannot be asked (a store that is down has lost nothing).
    virtual bool verify(const std::string& vaultId, const std::string& file, const std::string& sha256Hex,
        std::int64_t size) const;

    virtual void remove(const std::string& vaultId, const std::string& file) const = 0;
    // Every blob of the vault. Throws when the store could not be told (a direct store is asked again by
    // the housekeeping job).
    virtual void removeVault(const std::string& vaultId) const = 0;
};

// File names inside a vault: "<content id>.<16 hex>".
bool isBlobFileName(std::string_view name);

class UrlSigner;

// The blob folder: <data>/blobs/<vault id>/<file>, written through <data>/tmp. A blob becomes visible
// only complete: streamed into an owner-only temporary file, synced, renamed into place and the folder
// synced, so neither a crash nor an aborted upload leaves a partial blob where a reader could find it.
// Each upload gets its own file name (content id + part of its own SHA-256), so a new upload of a content
// never changes the bytes of the file the database currently points at.
//
// Blobs are checked against their recorded SHA-256 before they are served. The outcome is remembered for
// the life of the process by file identity (device, inode, size, modification and change times), which
// every write, replacement or truncation of the file changes: such a file is read through again, while
// repeated downloads of an untouched blob are not hashed each time. A restart forgets it all.
class FolderBlobStore final : public BlobStore {
public:
    explicit FolderBlobStore(std::filesystem::path dataDir);

    // URLs are the service's own, signed by `signer` (known once the service has its public URL).
    void setSigner(const UrlSigner* signer) { m_signer = signer; }

    bool direct() const override { return false; }
    UploadTarget uploadTarget(const ObjectKey& key, std::int64_t now) const override;
    std::string downloadUrl(
        const ObjectKey& key, const std::string& blobFile, std::int64_t now) const override;
    std::int64_t urlTtl() const override;
    std::optional<Facts> readBack(const std::string& vaultId, const std::string& file, std::int64_t maxBytes,
        bool* tooLarge = nullptr) const override;
    bool verify(const std::string& vaultId, const std::string& file, const std::string& sha256Hex,
        std::int64_t size) const override
    {
        return openVerified(vaultId, file, sha256Hex, size) != nullptr;
    }

    // Creates the folders and removes temporary files left by an earlier run.
    void prepare();

    struct Stored {
        std::string file;
        std::string sha256Hex;
        std::int64_t size = 0;
    };

    // A new upload whose pieces are written and hashed on `files`.
    std::shared_ptr<BlobUpload> beginUpload(WorkerPool& files) const;
    // Finishes the upload (written, synced, hashed) and renames it into the vault's folder, which is synced
    // too: from here the blob survives a crash. Throws when any step fails.
    Stored place(BlobUpload& upload, const ObjectKey& key) const;

    // Opens the blob and reads it through once: gives a reader only when its size and SHA-256 are the ones
    // recorded at upload, so damaged bytes are never served.
    std::shared_ptr<BlobReader> openVerified(const std::string& vaultId, const std::string& file,
        const std::string& sha256Hex, std::int64_t size) const;
    // Whether the file is there with the recorded size (cheap; no hashing).
    bool looksPresent(const std::string& vaultId, const std::string& file, std::int64_t size) const override;

    void remove(const std::string& vaultId, const std::string& file) const override;
    void removeVault(const std::string& vaultId) const override;
    // Deletes every blob file and vault folder the database does not know: the rest of uploads that
    // crashed between placing the file and recording it, and of vaults deleted during an upload.
    void sweep(const std::function<bool(const std::string& vaultId)>& vaultExists,
        const std::function<bool(const std::string& vaultId, const std::string& file)>& isReferenced) const;

private:
    struct Verified {
        dev_t device;
        ino_t inode;
        off_t size;
        timespec modified;
        timespec changed;
        std::string sha256Hex;
    };
    static bool sameFile(const Verified& verified, const struct stat& info);
    void remember(
        const std::filesystem::path& path, const struct stat& info, const std::string& sha256Hex) const;
    void forget(const std::filesystem::path& path) const;

    std::filesystem::path pathOf(const std::string& vaultId, const std::string& file) const;

    const UrlSigner* m_signer = nullptr;
    std::filesystem::path m_blobs;
    std::filesystem::path m_temp;
    mutable std::mutex m_verifiedMutex;
    mutable std::unordered_map<std::string, Verified> m_verified;
};

}  // namespace corvan::service
