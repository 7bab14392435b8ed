#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace corvan::service {

// Where an S3-compatible store is reached: "http[s]://host[:port]" (a default port is left out, since
// the host as sent is signed) and how its objects are addressed.
struct S3Endpoint {
    std::string scheme;  // "http" or "https"
    std::string host;  // as in the URL ("[::1]" for IPv6)
    int port = 0;  // 0: the scheme's default
    bool virtualHosted = false;  // bucket.host/key instead of host/bucket/key

    // "host[:port]", the Host header a client sends.
    std::string authority() const;
};
// Parses "http[s]://host[:port]" (nothing after it but an optional "/"); false when it is not one.
bool parseS3Endpoint(const std::string& url, S3Endpoint& endpoint);

// AWS Signature Version 4 in its query form (pre-signed URLs), for the S3 service: what a URL may do is
// fixed by the method, the object, the extra query parameters and the expiry, signed with the secret key;
// only the Host header is signed, and the payload is UNSIGNED-PAYLOAD, so any client that sends the
// URL's host can use it with whatever other headers it sends (a Content-Type, its own framing).
class S3Signer {
public:
    S3Signer(std::string accessKeyId, std::string secretAccessKey, std::string region);

    // The pre-signed URL of `method` on `key` in `bucket` at `endpoint`, valid for `expiresSeconds` (1 to
    // 604800) from `now` (Unix seconds). `query` holds extra parameters (a listing's prefix, ...).
    std::string presign(const S3Endpoint& endpoint, std::string_view method, const std::string& bucket,
        const std::string& key, std::int64_t now, std::int64_t expiresSeconds,
        const std::map<std::string, std::string>& query = {}) const;

    const std::string& region() const { return m_region; }

private:
    std::string m_accessKeyId;
    std::string m_secretAccessKey;
    std::string m_region;
};

// AWS's UriEncode: every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex); "/" kept when `path`.
std::string awsUriEncode(std::string_view text, bool path);
// "20130524T000000Z" and "20130524" of a Unix time.
std::string amzDateTime(std::int64_t unixSeconds);

}  // namespace corvan::service
