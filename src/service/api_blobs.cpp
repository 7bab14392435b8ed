#include "api.h"

#include "blob_store.h"
#include "blob_upload.h"
#include "clock.h"
#include "config.h"
#include "content_store.h"
#include "log.h"
#include "quotas.h"
#include "sqlite_db.h"
#include "url_signer.h"
#include "vault_store.h"

#include <dirent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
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

std::string numericHost(const sockaddr_storage& address, socklen_t length, int& port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
            sizeof service, NI_NUMERICHOST | NI_NUMERICSERV)
        != 0) {
        return {};
    }
    port = std::atoi(service);
    return host;
}

// The plain TCP socket of the request's connection, found among the process's descriptors by its two
// addresses; -1 when there is none (TLS connections are read through the library).
int connectionSocket(const httplib::Request& request)
{
    if (request.ssl != nullptr || request.local_port <= 0 || request.remote_port <= 0) {
        return -1;
    }
    DIR* descriptors = ::opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return -1;
    }
    int found = -1;
    while (const dirent* entry = ::readdir(descriptors)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_storage local {};
        sockaddr_storage peer {};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9'
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        int localPort = 0;
        int peerPort = 0;
        const std::string localHost = numericHost(local, localLength, localPort);
        const std::string peerHost = numericHost(peer, peerLength, peerPort);
        if (localPort == request.local_port && peerPort == request.remote_port
            && peerHost == request.remote_addr && localHost == request.local_addr) {
            found = fd;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

// Streams the request body into the upload. cpp-httplib 0.11 hands a body over in 4 KiB pieces, each
// after a readiness wait: several times slower than the network on loopback. So the library delivers only
// what it has already buffered with the headers (its first piece), and the rest is read from the
// connection's socket directly, in large reads. The socket keeps the library's receive timeout.
bool receiveBody(const httplib::Request& request, const httplib::ContentReader& reader, BlobUpload& upload,
    std::int64_t length)
{
    const int socket = connectionSocket(request);
    bool writeFailed = false;
    bool tookFirstPiece = false;
    const bool whole = reader([&](const char* data, std::size_t size) {
        if (!upload.write(data, size)) {
            writeFailed = true;
            return false;
        }
        tookFirstPiece = true;
        return socket < 0 || upload.size() >= length;
    });
    if (writeFailed || (!whole && !tookFirstPiece)) {
        return false;
    }
    if (whole || socket < 0) {
        return whole && upload.size() == length;
    }
    while (upload.size() < length) {
        std::size_t available = 0;
        char* target = upload.space(available);
        const auto wanted
            = static_cast<std::size_t>(std::min<std::int64_t>(length - upload.size(), available));
        const ssize_t count = ::recv(socket, target, wanted, 0);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || !upload.advance(static_cast<std::size_t>(count))) {
            return false;
        }
    }
    return true;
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
    if (!receiveBody(request, reader, *upload, length)) {
        throw ApiError(400, "The upload did not arrive complete.", "UPLOAD_INCOMPLETE");
    }
    const BlobStore::Stored stored = m_blobs.place(*upload, key);

    std::optional<std::string> replaced;
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
        if (!vaultOwner(writer, key.vaultId) || !findContent(writer, key.vaultId, key.contentId)) {
            m_blobs.remove(key.vaultId, stored.file);
            throw blobNotFound();
        }
        replaced = markContentReady(
            writer, key.vaultId, key.contentId, stored.file, stored.sha256Hex, stored.size, now);
        EventWriter events(writer, key.vaultId);
        announceContentReady(writer, events, key.vaultId, key.contentId, now);
        events.finish();
        addUsage(writer, *owner, now, Usage {0, stored.size, 0});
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
    auto content = owner ? findContent(db, key.vaultId, key.contentId) : std::nullopt;
    if (!content || !content->ready()) {
        throw blobNotFound();
    }
    requireDownloadQuota(db, m_config, *owner, now);
    // Served only when its bytes are the ones uploaded. A missing or altered blob is dropped and its
    // content asked for again from the devices that hold it. A new upload of the content may have replaced
    // the file between reading the record and opening it: then the new record is tried once.
    std::shared_ptr<BlobReader> blob
        = m_blobs.openVerified(key.vaultId, *content->blobFile, *content->blobSha256, *content->sizeBytes);
    if (!blob) {
        const auto current = findContent(db, key.vaultId, key.contentId);
        if (current && current->ready() && current->blobFile != content->blobFile) {
            content = current;
            blob = m_blobs.openVerified(
                key.vaultId, *content->blobFile, *content->blobSha256, *content->sizeBytes);
        }
    }
    {
        WriteTransaction transaction(m_database);
        Connection& writer = transaction.db();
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
