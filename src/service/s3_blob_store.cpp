/*
 * Stores blobs as objects in an S3 bucket, handing devices pre-signed URLs and making its own
 * signed HTTP requests for checks, read-backs, deletions and listings. Those requests go through
 * request(), which repeats requestOnce() on passing failures and returns the last answer; it does
 * not throw for a bad status, so each caller decides what a status means. Names of single blobs
 * pass through objectKey(), while a vault's removal works on the keys a listing returned. Settings
 * and signer are set at construction and only read afterwards.
 */
#include "s3_blob_store.h"

#include "clock.h"
#include "crypto.h"
#include "json_input.h"
#include "log.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace corvan::service {

namespace {

// The service's own requests are signed for this long: they are sent at once.
constexpr std::int64_t ownRequestTtl = 60;
constexpr int timeoutSeconds = 30;

std::string xmlText(std::string text)
{
    // The ampersand is decoded last: "&amp;lt;" stands for the text "&lt;", and decoding "&amp;"
    // first would turn it into "<".
    const std::pair<const char*, const char*> entities[]
        = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
            text.replace(at, std::string_view(entity).size(), plain);
        }
    }
    return text;
}

// The texts of every <tag>…</tag> in a listing (flat elements only, which is what a listing's Key,
// IsTruncated and NextContinuationToken are).
std::vector<std::string> elements(const std::string& xml, const std::string& tag)
{
    std::vector<std::string> found;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    for (auto at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        const auto end = xml.find(close, at);
        // An element without its closing tag ends the search; the texts found before it are still
        // returned.
        if (end == std::string::npos) {
            break;
        }
        found.push_back(xmlText(xml.substr(at, end - at)));
        at = end + close.size();
    }
    return found;
}

[[noreturn]] void storeFailed(const std::string& what, int status)
{
    throw std::runtime_error("the object store "
        + (status == 0 ? std::string("did not answer") : "answered " + std::to_string(status)) + " to "
        + what);
}

}  // namespace

S3BlobStore::S3BlobStore(S3Settings settings)
    : m_settings(std::move(settings)),
      m_signer(m_settings.accessKeyId, m_settings.secretAccessKey, m_settings.region)
{
}

std::string S3BlobStore::objectKey(const std::string& vaultId, const std::string& file) const
{
    // A malformed name throws here, before a URL is signed or a request sent for it.
    if (!isUuid(vaultId) || !isBlobFileName(file)) {
        throw std::runtime_error("invalid blob name");
    }
    return m_settings.prefix + vaultId + "/" + file;
}

S3BlobStore::Answer S3BlobStore::request(const std::string& method, const std::string& key,
    const std::map<std::string, std::string>& query,
    const std::function<bool(const char*, std::size_t)>& sink) const
{
    // S3 asks clients to retry a 500 or 503 (and a lost connection) after a short wait; a body that began
    // to arrive is never retried (its bytes went to the sink).
    Answer answer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            // Waits 200, 800 and 3200 ms before the second, third and fourth attempts: 50 shifted
            // left by 2, 4 and 6 bits.
            std::this_thread::sleep_for(std::chrono::milliseconds(50 << (2 * attempt)));
        }
        bool bodyStarted = false;
        answer = requestOnce(method, key, query, sink, bodyStarted);
        if (bodyStarted || (answer.status != 0 && answer.status != 500 && answer.status != 503)) {
            break;
        }
    }
    return answer;
}

S3BlobStore::Answer S3BlobStore::requestOnce(const std::string& method, const std::string& key,
    const std::map<std::string, std::string>& query,
    const std::function<bool(const char*, std::size_t)>& sink, bool& bodyStarted) const
{
    const S3Endpoint& endpoint = m_settings.endpoint;
    // Signed anew for each attempt, so the waits between attempts do not eat into the URL's 60
    // seconds.
    const std::string url
        = m_signer.presign(endpoint, method, m_settings.bucket, key, nowSeconds(), ownRequestTtl, query);
    const std::string origin = endpoint.scheme + "://" + endpoint.authority();
    const auto pathStart = url.find('/', url.find("://") + 3);
    const std::string target = url.substr(pathStart);
    httplib::Client client(endpoint.scheme + "://"
        + (endpoint.virtualHosted ? m_settings.bucket + "." : std::string()) + endpoint.authority());
    // The target is already percent-encoded exactly as it was signed; encoding it again would turn
    // "%2F" into "%252F" and the signature would no longer match.
    client.set_url_encode(false);
    client.set_connection_timeout(timeoutSeconds);
    client.set_read_timeout(timeoutSeconds);
    client.set_write_timeout(timeoutSeconds);
    client.set_keep_alive(false);
    if (endpoint.scheme == "https") {
        client.enable_server_certificate_verification(true);
        if (!m_settings.caFile.empty()) {
            client.set_ca_cert_path(m_settings.caFile.c_str());
        }
    }
    Answer answer;
    httplib::Result result = [&] {
        if (method == "GET" && sink) {
            return client.Get(
                target,
                [&](const httplib::Response& response) {
                    // The status comes before the body, which lets the next callback tell an
                    // object from an error text.
                    answer.status = response.status;
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    // Only a 200's body is the object.
                    if (answer.status != 200) {
                        // Dropping the bytes of a 503 leaves bodyStarted false, so request() may
                        // still try again.
                        return true;
                    }
                    bodyStarted = true;
                    return sink(data, length);
                });
        }
        if (method == "GET") {
            return client.Get(target);
        }
        if (method == "HEAD") {
            return client.Head(target);
        }
        if (method == "DELETE") {
            return client.Delete(target);
        }
        throw std::logic_error("unsupported object store request");
    }();
    if (!result) {
        // Stopped by the sink (a body larger than wanted) or no answer at all.
        if (answer.status == 200) {
            return answer;
        }
        // Without a complete result, a status such as 404 seen earlier is not relied on; 0 makes
        // request() try again.
        answer.status = 0;
        return answer;
    }
    answer.status = result->status;
    if (result->has_header("Content-Length")) {
        answer.length = std::atoll(result->get_header_value("Content-Length").c_str());
    }
    if (!sink) {
        answer.body = std::move(result->body);
    }
    return answer;
}

void S3BlobStore::check() const
{
    // The empty key addresses the bucket itself, which is where S3 takes a listing. The configured
    // prefix is used because a key may be allowed to list only that part.
    const Answer answer
        = request("GET", "", {{"list-type", "2"}, {"max-keys", "1"}, {"prefix", m_settings.prefix}});
    if (answer.status != 200) {
        std::string detail;
        if (const auto code = elements(answer.body, "Code"); !code.empty()) {
            detail = " (" + code.front() + ")";
        }
        throw std::runtime_error("the object store answered " + std::to_string(answer.status)
            + " to a listing of bucket " + m_settings.bucket + detail);
    }
}

BlobStore::UploadTarget S3BlobStore::uploadTarget(const ObjectKey& key, std::int64_t now) const
{
    // The random part cannot be worked out again from the content id, so the name is handed back
    // along with the URL.
    const std::string name = key.contentId + "." + toHex(randomBytes(8));
    // The host is part of the signature, so the URL must be signed for the endpoint devices use;
    // swapping the host afterwards would invalidate it.
    return UploadTarget {m_signer.presign(m_settings.publicEndpoint, "PUT", m_settings.bucket,
                             objectKey(key.vaultId, name), now, m_settings.urlTtl),
        name};
}

std::string S3BlobStore::downloadUrl(
    const ObjectKey& key, const std::string& blobFile, std::int64_t now) const
{
    return m_signer.presign(m_settings.publicEndpoint, "GET", m_settings.bucket,
        objectKey(key.vaultId, blobFile), now, m_settings.urlTtl);
}

std::optional<BlobStore::Facts> S3BlobStore::readBack(
    const std::string& vaultId, const std::string& file, std::int64_t maxBytes, bool* tooLarge) const
{
    const std::string key = objectKey(vaultId, file);
    // Asking for the headers first settles a missing or oversized object without transferring its
    // body.
    const Answer head = request("HEAD", key, {});
    if (head.status == 404) {
        return std::nullopt;
    }
    if (head.status != 200) {
        storeFailed("a HEAD of a blob", head.status);
    }
    if (maxBytes > 0 && head.length > maxBytes) {
        if (tooLarge != nullptr) {
            *tooLarge = true;
        }
        return std::nullopt;
    }
    // Size and hash start once, outside the retries of request(). That works because an attempt is
    // not repeated after a byte has reached the sink; otherwise bytes would be counted and hashed
    // twice.
    Sha256Stream hash;
    std::int64_t size = 0;
    bool over = false;
    const Answer got = request("GET", key, {}, [&](const char* data, std::size_t length) {
        size += static_cast<std::int64_t>(length);
        // The length from the HEAD may be absent (-1, which passes the check above), so the limit
        // is applied again to the bytes as they arrive. A limit of 0 or less means none.
        if (maxBytes > 0 && size > maxBytes) {
            over = true;
            return false;
        }
        hash.update(data, length);
        return true;
    });
    if (over) {
        if (tooLarge != nullptr) {
            *tooLarge = true;
        }
        return std::nullopt;
    }
    // The object can vanish between the HEAD and the GET; that counts as missing, not as a failure
    // of the store.
    if (got.status == 404) {
        return std::nullopt;
    }
    if (got.status != 200 || (got.length >= 0 && got.length != size)) {
        storeFailed("a GET of a blob", got.status);
    }
    return Facts {size, hash.finishHex()};
}

void S3BlobStore::remove(const std::string& vaultId, const std::string& file) const
{
    const Answer answer = request("DELETE", objectKey(vaultId, file), {});
    // An object already gone is as good as removed. Other statuses, 0 included, are only logged,
    // so the caller does not learn of them; removeVault throws instead.
    if (answer.status != 204 && answer.status != 200 && answer.status != 404) {
        logLine("Blob not removed from the object store (status " + std::to_string(answer.status) + ")");
    }
}

void S3BlobStore::list(const std::string& prefix, const std::function<void(const std::string&)>& each) const
{
    std::string token;
    for (;;) {
        std::map<std::string, std::string> query {
            {"list-type", "2"}, {"prefix", prefix}, {"max-keys", "1000"}};
        if (!token.empty()) {
            query["continuation-token"] = token;
        }
        const Answer answer = request("GET", "", query);
        if (answer.status != 200) {
            storeFailed("a listing", answer.status);
        }
        for (const std::string& key : elements(answer.body, "Key")) {
            each(key);
        }
        const auto truncated = elements(answer.body, "IsTruncated");
        const auto next = elements(answer.body, "NextContinuationToken");
        // Another page is fetched only when the store says the list is cut off and gives a token
        // for the rest. 2500 keys come as pages of 1000, 1000 and 500.
        if (truncated.empty() || truncated.front() != "true" || next.empty() || next.front().empty()) {
            return;
        }
        token = next.front();
    }
}

void S3BlobStore::removeVault(const std::string& vaultId) const
{
    // The id becomes part of a prefix under which everything is deleted, so anything but a UUID
    // deletes nothing.
    if (!isUuid(vaultId)) {
        return;
    }
    // All keys are gathered before the first deletion, so no object disappears while pages are
    // still being fetched.
    std::vector<std::string> keys;
    list(m_settings.prefix + vaultId + "/", [&keys](const std::string& key) { keys.push_back(key); });
    for (const std::string& key : keys) {
        const Answer answer = request("DELETE", key, {});
        if (answer.status != 204 && answer.status != 200 && answer.status != 404) {
            // Stops at the first object that cannot be deleted. Those before it stay deleted, and
            // another call lists only what is left.
            storeFailed("a DELETE of a blob", answer.status);
        }
    }
}

}  // namespace corvan::service
