/*
 * Stores blobs as files, one folder per vault, and checks their content by SHA-256 when they are
 * opened. An upload is written to a temporary file and then renamed into its vault folder by
 * place, so a partly written blob does not appear under its final name. A full hash is costly, so
 * m_verified remembers the file facts under which a hash was confirmed, shared between threads
 * under m_verifiedMutex. prepare must run before the first upload, and sweep later removes what
 * the database no longer knows.
 */
#include "blob_store.h"

#include "blob_upload.h"
#include "crypto.h"
#include "json_input.h"
#include "log.h"
#include "url_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace corvan::service {

namespace {

constexpr std::size_t ioChunk = 1024 * 1024;

// Reports whatever errno holds now, so the failed call's value must still be there.
[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Syncing a file does not make its directory entry durable; without this, a power loss could undo
// a rename that was already reported as done.
void syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("open folder");
    }
    const int result = ::fsync(fd);
    ::close(fd);
    if (result != 0) {
        throwErrno("sync folder");
    }
}

// An existing folder is accepted, so two uploads to a new vault can both call this. Parent folders
// are not created.
void makeOwnerOnlyFolder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throwErrno("create " + folder.string());
    }
}

}  // namespace

// Checked again on the way from the database to a path or an object key, so no stored text can point
// outside the vault.
bool isBlobFileName(std::string_view name)
{
    // 64 hex digits, a dot and 16 hex digits make 81 characters. The length is tested first, which
    // keeps name[64] in range.
    return name.size() == 64 + 1 + 16 && name[64] == '.' && isHex(name.substr(0, 64))
        && isHex(name.substr(65));
}

// Reads the whole blob each time, the 0 meaning no size limit. The hash is compared as text, so it
// must use the same letter case as finishHex.
bool BlobStore::verify(const std::string& vaultId, const std::string& file, const std::string& sha256Hex,
    std::int64_t size) const
{
    const auto facts = readBack(vaultId, file, 0);
    return facts && facts->size == size && facts->sha256Hex == sha256Hex;
}

std::optional<ObjectKey> parseObjectKey(std::string_view text)
{
    // The total is 101 characters: the vault id at 0 to 35, the slash at 36 and the content id
    // from 37 to 100.
    if (text.size() != 36 + 1 + 64 || text[36] != '/') {
        return std::nullopt;
    }
    const std::string_view vault = text.substr(0, 36);
    const std::string_view content = text.substr(37);
    if (!isUuid(vault) || !isHex(content)) {
        return std::nullopt;
    }
    return ObjectKey {std::string(vault), std::string(content)};
}

// The reader owns the descriptor, so the early returns in openVerified and readBack need no close
// of their own.
BlobReader::~BlobReader()
{
    ::close(m_fd);
}

// Uses its own offset and no shared file position, so overlapping reads do not disturb each other.
// Returns 0 at the end of the file, -1 on failure, and may return fewer bytes than asked.
long long BlobReader::readAt(std::uint64_t offset, char* buffer, std::size_t length) const
{
    ssize_t count = -1;
    do {
        count = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    return count;
}

FolderBlobStore::FolderBlobStore(std::filesystem::path dataDir)
    : m_blobs(dataDir / "blobs"),
      m_temp(dataDir / "tmp")
{
}

void FolderBlobStore::prepare()
{
    makeOwnerOnlyFolder(m_blobs);
    makeOwnerOnlyFolder(m_temp);
    // Removes uploads left by an earlier run. It would also delete uploads in progress, so call it
    // only before any begin.
    for (const auto& entry : std::filesystem::directory_iterator(m_temp)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

FolderBlobStore::Stored FolderBlobStore::place(BlobUpload& upload, const ObjectKey& key) const
{
    const auto sha256Hex = upload.finish();
    if (!sha256Hex) {
        throwErrno("write blob");
    }
    Stored stored;
    stored.sha256Hex = *sha256Hex;
    stored.size = upload.size();
    // The name includes the start of the hash, so new bytes for the same content id normally get a
    // new file beside the old one instead of replacing it.
    stored.file = key.contentId + "." + stored.sha256Hex.substr(0, 16);
    const std::filesystem::path folder = m_blobs / key.vaultId;
    makeOwnerOnlyFolder(folder);
    if (::rename(upload.tempFile().c_str(), (folder / stored.file).c_str()) != 0) {
        throwErrno("place blob");
    }
    // Only after the rename has worked, because from then on the temporary name is gone.
    upload.placed();
    syncFolder(folder);
    // The vault folder may be new, and its own entry lives in m_blobs.
    syncFolder(m_blobs);
    struct stat info { };
    // Taken after the rename, which can change the file's ctime. If stat fails, the only cost is a
    // full hash at the next open.
    if (::stat((folder / stored.file).c_str(), &info) == 0) {
        remember(folder / stored.file, info, stored.sha256Hex);
    }
    return stored;
}

std::shared_ptr<BlobUpload> FolderBlobStore::beginUpload(WorkerPool& files) const
{
    const std::filesystem::path file = m_temp / ("upload-" + toHex(randomBytes(12)));
    // O_EXCL makes an existing name an error, so two uploads never share a temporary file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throwErrno("create temporary blob");
    }
    return std::make_shared<BlobUpload>(file, fd, files);
}

// Throws on malformed names, where a missing file gives the callers below an ordinary negative
// result.
std::filesystem::path FolderBlobStore::pathOf(const std::string& vaultId, const std::string& file) const
{
    if (!isUuid(vaultId) || !isBlobFileName(file)) {
        throw std::runtime_error("invalid blob file name");
    }
    return m_blobs / vaultId / file;
}

// Returns null when the file is missing, unreadable, of another size or of another hash. The facts
// come from the open descriptor, so they describe the very file that is read, even if the path is
// replaced meanwhile.
std::shared_ptr<BlobReader> FolderBlobStore::openVerified(const std::string& vaultId, const std::string& file,
    const std::string& sha256Hex, std::int64_t size) const
{
    const std::filesystem::path path = pathOf(vaultId, file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    auto reader = std::make_shared<BlobReader>(fd, size);
    struct stat info { };
    if (::fstat(fd, &info) != 0 || info.st_size != size) {
        return nullptr;
    }
    {
        // Held for the lookup only. Two callers may hash the same file at once, but neither blocks
        // the other.
        const std::lock_guard lock(m_verifiedMutex);
        const auto known = m_verified.find(path.string());
        if (known != m_verified.end() && known->second.sha256Hex == sha256Hex
            && sameFile(known->second, info)) {
            return reader;
        }
    }
    Sha256Stream hash;
    std::vector<char> buffer(ioChunk);
    std::uint64_t offset = 0;
    for (;;) {
        const long long count = reader->readAt(offset, buffer.data(), buffer.size());
        if (count < 0) {
            return nullptr;
        }
        if (count == 0) {
            break;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    if (static_cast<std::int64_t>(offset) != size || hash.finishHex() != sha256Hex) {
        forget(path);
        return nullptr;
    }
    // These facts were read before hashing, so a later write changes the times and forces a new
    // check.
    remember(path, info, sha256Hex);
    return reader;
}

// ctime is compared too, because mtime can be set back by a program while ctime then moves on.
bool FolderBlobStore::sameFile(const Verified& verified, const struct stat& info)
{
    return verified.device == info.st_dev && verified.inode == info.st_ino && verified.size == info.st_size
        && verified.modified.tv_sec == info.st_mtim.tv_sec
        && verified.modified.tv_nsec == info.st_mtim.tv_nsec && verified.changed.tv_sec == info.st_ctim.tv_sec
        && verified.changed.tv_nsec == info.st_ctim.tv_nsec;
}

void FolderBlobStore::remember(
    const std::filesystem::path& path, const struct stat& info, const std::string& sha256Hex) const
{
    const std::lock_guard lock(m_verifiedMutex);
    m_verified[path.string()]
        = Verified {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, sha256Hex};
}

void FolderBlobStore::forget(const std::filesystem::path& path) const
{
    const std::lock_guard lock(m_verifiedMutex);
    m_verified.erase(path.string());
}

// The constructor takes no signer, so m_signer must be set before any URL or its lifetime is asked
// for.
BlobStore::UploadTarget FolderBlobStore::uploadTarget(const ObjectKey& key, std::int64_t now) const
{
    return UploadTarget {m_signer->sign("PUT", key.text(), now), {}};
}

std::string FolderBlobStore::downloadUrl(const ObjectKey& key, const std::string&, std::int64_t now) const
{
    // The service finds the current file itself when the URL is used.
    return m_signer->sign("GET", key.text(), now);
}

std::int64_t FolderBlobStore::urlTtl() const
{
    return m_signer->ttlSeconds();
}

// maxBytes 0 or less means no limit. With a limit of 100, a file of 101 bytes is refused unread
// and sets tooLarge. That flag is never set to false here, so the caller must initialise it.
std::optional<BlobStore::Facts> FolderBlobStore::readBack(
    const std::string& vaultId, const std::string& file, std::int64_t maxBytes, bool* tooLarge) const
{
    const std::filesystem::path path = pathOf(vaultId, file);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // The size given is 0 because readAt does not use it.
    const BlobReader reader(fd, 0);
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    if (maxBytes > 0 && info.st_size > maxBytes) {
        if (tooLarge != nullptr) {
            *tooLarge = true;
        }
        return std::nullopt;
    }
    Sha256Stream hash;
    std::vector<char> buffer(ioChunk);
    std::uint64_t offset = 0;
    for (;;) {
        const long long count = reader.readAt(offset, buffer.data(), buffer.size());
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    return Facts {static_cast<std::int64_t>(offset), hash.finishHex()};
}

// Compares only type and size, which is cheap enough for each request; changed bytes of equal
// length are left to openVerified.
bool FolderBlobStore::looksPresent(
    const std::string& vaultId, const std::string& file, std::int64_t size) const
{
    struct stat info { };
    return ::stat(pathOf(vaultId, file).c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == size;
}

void FolderBlobStore::remove(const std::string& vaultId, const std::string& file) const
{
    const std::filesystem::path path = pathOf(vaultId, file);
    forget(path);
    ::unlink(path.c_str());
}

void FolderBlobStore::removeVault(const std::string& vaultId) const
{
    // An empty id would name the blobs folder itself and delete every vault.
    if (!isUuid(vaultId)) {
        return;
    }
    {
        const std::lock_guard lock(m_verifiedMutex);
        // The closing slash limits the prefix match to this folder's own entries.
        const std::string folder = (m_blobs / vaultId).string() + "/";
        std::erase_if(m_verified, [&folder](const auto& entry) { return entry.first.rfind(folder, 0) == 0; });
    }
    std::error_code error;
    std::filesystem::remove_all(m_blobs / vaultId, error);
    if (error) {
        logLine("Blob folder of a deleted vault not removed: " + error.message());
    }
}

// Deletes whatever the two callbacks do not claim, so isReferenced must already answer yes for a
// blob that place has just moved in.
void FolderBlobStore::sweep(const std::function<bool(const std::string&)>& vaultExists,
    const std::function<bool(const std::string&, const std::string&)>& isReferenced) const
{
    for (const auto& vaultEntry : std::filesystem::directory_iterator(m_blobs)) {
        const std::string vaultId = vaultEntry.path().filename().string();
        std::error_code ignored;
        // The format test comes first, so vaultExists is asked only about well-formed ids.
        if (!isUuid(vaultId) || !vaultExists(vaultId)) {
            std::filesystem::remove_all(vaultEntry.path(), ignored);
            continue;
        }
        for (const auto& fileEntry : std::filesystem::directory_iterator(vaultEntry.path())) {
            const std::string file = fileEntry.path().filename().string();
            if (!isBlobFileName(file) || !isReferenced(vaultId, file)) {
                std::filesystem::remove_all(fileEntry.path(), ignored);
            }
        }
    }
}

}  // namespace corvan::service
