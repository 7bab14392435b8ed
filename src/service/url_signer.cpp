#include "url_signer.h"

#include "crypto.h"

#include <charconv>

namespace corvan::service {

UrlSigner::UrlSigner(std::string secret, std::string publicBase, std::int64_t ttlSeconds)
    : m_secret(std::move(secret)),
      m_publicBase(std::move(publicBase)),
      m_ttl(ttlSeconds)
{
}

std::string UrlSigner::signature(
    std::string_view method, std::string_view objectKey, std::int64_t expires) const
{
    std::string message(method);
    message += '\n';
    message += objectKey;
    message += '\n';
    message += std::to_string(expires);
    return base64Url(hmacSha256(m_secret, message));
}

std::string UrlSigner::sign(std::string_view method, std::string_view objectKey, std::int64_t now) const
{
    const std::int64_t expires = now + m_ttl;
    return m_publicBase + "/v1/blobs/" + std::string(objectKey) + "?expires=" + std::to_string(expires)
        + "&signature=" + signature(method, objectKey, expires);
}

UrlSigner::Verdict UrlSigner::verify(std::string_view method, std::string_view objectKey,
    std::string_view expires, std::string_view signatureText, std::int64_t now) const
{
    std::int64_t expiresAt = 0;
    const auto [end, error] = std::from_chars(expires.data(), expires.data() + expires.size(), expiresAt);
    if (expires.empty() || error != std::errc() || end != expires.data() + expires.size()) {
        return Verdict::BadSignature;
    }
    // The signature is checked first: an expiry only means something when the service wrote it.
    if (!constantTimeEquals(signature(method, objectKey, expiresAt), signatureText)) {
        return Verdict::BadSignature;
    }
    return now <= expiresAt ? Verdict::Valid : Verdict::Expired;
}

}  // namespace corvan::service
