#include "blob_store.h"

#include "crypto.h"
#include "json_input.h"
#include "log.h"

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

[[noreturn]] void throwErrno(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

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

void makeOwnerOnlyFolder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throwErrno("create " + folder.string());
    }
}

// File names inside a vault folder: "<content id>.<16 hex>". Checked again on the way from the database
// to a path, so no stored text can point outside the blob folder.
bool isBlobFileName(std::string_view name)
{
    return name.size() == 64 + 1 + 16 && name[64] == '.' && isHex(name.substr(0, 64))
        && isHex(name.substr(65));
}

}  // namespace

std::optional<ObjectKey> parseObjectKey(std::string_view text)
{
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

BlobReader::~BlobReader()
{
    ::close(m_fd);
}

long long BlobReader::readAt(std::uint64_t offset, char* buffer, std::size_t length) const
{
    ssize_t count = -1;
    do {
        count = ::pread(m_fd, buffer, length, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    return count;
}

BlobStore::BlobStore(std::filesystem::path dataDir) : m_blobs(dataDir / "blobs"), m_temp(dataDir / "tmp")
{
}

void BlobStore::prepare()
{
    makeOwnerOnlyFolder(m_blobs);
    makeOwnerOnlyFolder(m_temp);
    for (const auto& entry : std::filesystem::directory_iterator(m_temp)) {
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

BlobStore::Upload::Upload(std::filesystem::path tempFile, int fd)
    : m_tempFile(std::move(tempFile)),
      m_fd(fd),
      m_hash(std::make_unique<Sha256Stream>())
{
    m_buffer.reserve(ioChunk);
}

BlobStore::Upload::~Upload()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_committed) {
        ::unlink(m_tempFile.c_str());
    }
}

bool BlobStore::Upload::flush()
{
    std::size_t done = 0;
    while (done < m_buffer.size()) {
        const ssize_t written = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    m_buffer.clear();
    return true;
}

bool BlobStore::Upload::write(const char* data, std::size_t length)
{
    m_hash->update(data, length);
    m_size += static_cast<std::int64_t>(length);
    while (length > 0) {
        const std::size_t take = std::min(length, ioChunk - m_buffer.size());
        m_buffer.insert(m_buffer.end(), data, data + take);
        data += take;
        length -= take;
        if (m_buffer.size() == ioChunk && !flush()) {
            return false;
        }
    }
    return true;
}

BlobStore::Stored BlobStore::Upload::commit(const BlobStore& store, const ObjectKey& key)
{
    if (!flush() || ::fsync(m_fd) != 0) {
        throwErrno("write blob");
    }
    ::close(m_fd);
    m_fd = -1;
    Stored stored;
    stored.sha256Hex = m_hash->finishHex();
    stored.size = m_size;
    stored.file = key.contentId + "." + stored.sha256Hex.substr(0, 16);
    const std::filesystem::path folder = store.m_blobs / key.vaultId;
    makeOwnerOnlyFolder(folder);
    if (::rename(m_tempFile.c_str(), (folder / stored.file).c_str()) != 0) {
        throwErrno("place blob");
    }
    m_committed = true;
    syncFolder(folder);
    syncFolder(store.m_blobs);
    return stored;
}

std::unique_ptr<BlobStore::Upload> BlobStore::beginUpload() const
{
    const std::filesystem::path file = m_temp / ("upload-" + toHex(randomBytes(12)));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throwErrno("create temporary blob");
    }
    return std::make_unique<Upload>(file, fd);
}

std::filesystem::path BlobStore::pathOf(const std::string& vaultId, const std::string& file) const
{
    if (!isUuid(vaultId) || !isBlobFileName(file)) {
        throw std::runtime_error("invalid blob file name");
    }
    return m_blobs / vaultId / file;
}

std::shared_ptr<BlobReader> BlobStore::openVerified(const std::string& vaultId, const std::string& file,
    const std::string& sha256Hex, std::int64_t size) const
{
    const int fd = ::open(pathOf(vaultId, file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    auto reader = std::make_shared<BlobReader>(fd, size);
    struct stat info { };
    if (::fstat(fd, &info) != 0 || info.st_size != size) {
        return nullptr;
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
        return nullptr;
    }
    return reader;
}

bool BlobStore::looksPresent(const std::string& vaultId, const std::string& file, std::int64_t size) const
{
    struct stat info { };
    return ::stat(pathOf(vaultId, file).c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == size;
}

void BlobStore::remove(const std::string& vaultId, const std::string& file) const
{
    ::unlink(pathOf(vaultId, file).c_str());
}

void BlobStore::removeVault(const std::string& vaultId) const
{
    if (!isUuid(vaultId)) {
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(m_blobs / vaultId, error);
    if (error) {
        logLine("Blob folder of a deleted vault not removed: " + error.message());
    }
}

void BlobStore::sweep(const std::function<bool(const std::string&)>& vaultExists,
    const std::function<bool(const std::string&, const std::string&)>& isReferenced) const
{
    for (const auto& vaultEntry : std::filesystem::directory_iterator(m_blobs)) {
        const std::string vaultId = vaultEntry.path().filename().string();
        std::error_code ignored;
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
