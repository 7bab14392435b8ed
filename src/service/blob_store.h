#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::service {

class Sha256Stream;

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

// The blob folder: <data>/blobs/<vault id>/<file>, written through <data>/tmp. A blob becomes visible
// only complete: streamed into an owner-only temporary file, synced, renamed into place and the folder
// synced, so neither a crash nor an aborted upload leaves a partial blob where a reader could find it.
// Each upload gets its own file name (content id + part of its own SHA-256), so a new upload of a content
// never changes the bytes of the file the database currently points at.
class BlobStore {
public:
    explicit BlobStore(std::filesystem::path dataDir);

    // Creates the folders and removes temporary files left by an earlier run.
    void prepare();

    struct Stored {
        std::string file;
        std::string sha256Hex;
        std::int64_t size = 0;
    };

    // One upload in progress; the temporary file is removed unless `commit` placed it.
    class Upload {
    public:
        Upload(std::filesystem::path tempFile, int fd);
        ~Upload();
        Upload(const Upload&) = delete;
        Upload& operator=(const Upload&) = delete;

        bool write(const char* data, std::size_t length);
        std::int64_t size() const { return m_size; }
        Stored commit(const BlobStore& store, const ObjectKey& key);

    private:
        bool flush();

        std::filesystem::path m_tempFile;
        int m_fd;
        std::vector<char> m_buffer;
        std::int64_t m_size = 0;
        std::unique_ptr<Sha256Stream> m_hash;
        bool m_committed = false;
    };
    std::unique_ptr<Upload> beginUpload() const;

    // Opens the blob and reads it through once: gives a reader only when its size and SHA-256 are the ones
    // recorded at upload, so damaged bytes are never served.
    std::shared_ptr<BlobReader> openVerified(const std::string& vaultId, const std::string& file,
        const std::string& sha256Hex, std::int64_t size) const;
    // Whether the file is there with the recorded size (cheap; no hashing).
    bool looksPresent(const std::string& vaultId, const std::string& file, std::int64_t size) const;

    void remove(const std::string& vaultId, const std::string& file) const;
    void removeVault(const std::string& vaultId) const;
    // Deletes every blob file and vault folder the database does not know: the rest of uploads that
    // crashed between placing the file and recording it, and of vaults deleted during an upload.
    void sweep(const std::function<bool(const std::string& vaultId)>& vaultExists,
        const std::function<bool(const std::string& vaultId, const std::string& file)>& isReferenced) const;

private:
    std::filesystem::path pathOf(const std::string& vaultId, const std::string& file) const;

    std::filesystem::path m_blobs;
    std::filesystem::path m_temp;
};

}  // namespace corvan::service
