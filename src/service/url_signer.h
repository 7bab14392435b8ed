#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvan::service {

// Pre-signed blob URLs: "<public base>/v1/blobs/<object key>?expires=<unix seconds>&signature=<sig>",
// where sig is the unpadded base64url HMAC-SHA256, under the server secret, of
// "<METHOD>\n<object key>\n<expires>". Whoever holds such a URL may do that one method on that one object
// until it expires; nothing else is needed (no Authorization header).
class UrlSigner {
public:
    UrlSigner(std::string secret, std::string publicBase, std::int64_t ttlSeconds);

    std::string sign(std::string_view method, std::string_view objectKey, std::int64_t now) const;
    std::int64_t ttlSeconds() const { return m_ttl; }

    enum class Verdict { Valid, BadSignature, Expired };
    Verdict verify(std::string_view method, std::string_view objectKey, std::string_view expires,
        std::string_view signature, std::int64_t now) const;

private:
    std::string signature(std::string_view method, std::string_view objectKey, std::int64_t expires) const;

    std::string m_secret;
    std::string m_publicBase;
    std::int64_t m_ttl;
};

}  // namespace corvan::service
