/*
 * Parses store endpoints and builds pre-signed S3 URLs with AWS Signature Version 4. presign()
 * gathers the host, path and sorted query into one canonical text, hashes it, and signs the hash
 * with a key derived from the secret, the day, the region and the service. The store rebuilds the
 * same text from the request it receives, so every piece must be encoded the same way in the URL
 * and in the signed text. No request is sent here, and presign() changes no member.
 */
#include "s3_signer.h"

#include "crypto.h"

#include <ctime>

namespace corvan::service {

std::string S3Endpoint::authority() const
{
    return port == 0 ? host : host + ":" + std::to_string(port);
}

// The endpoint is filled in along the way, so after false it may hold a scheme or host and must
// not be used. virtualHosted is left as the caller set it.
bool parseS3Endpoint(const std::string& url, S3Endpoint& endpoint)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return false;
    }
    endpoint.scheme = url.substr(0, scheme);
    if (endpoint.scheme != "http" && endpoint.scheme != "https") {
        return false;
    }
    std::string authority = url.substr(scheme + 3);
    if (!authority.empty() && authority.back() == '/') {
        authority.pop_back();
    }
    if (authority.empty() || authority.find_first_of("/?#@ ") != std::string::npos) {
        return false;
    }
    std::string host = authority;
    std::string port;
    // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
    // "[::1]:9000" gives host "[::1]" and port 9000. Without brackets the first colon splits, and
    // "::1" fails with an empty host.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return false;
            }
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") {
        return false;
    }
    endpoint.host = host;
    endpoint.port = 0;
    if (!port.empty()) {
        // At most five digits keeps std::stoi within range; the largest value it can meet is
        // 99999.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const int number = std::stoi(port);
        if (number < 1 || number > 65535) {
            return false;
        }
        const int standard = endpoint.scheme == "https" ? 443 : 80;
        // HTTP clients leave a default port out of the Host header, so it must be left out of the
        // signed host too. Port 443 becomes 0 under https but stays 443 under http.
        endpoint.port = number == standard ? 0 : number;
    }
    return true;
}

std::string awsUriEncode(std::string_view text, bool path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative for bytes above 127, which would index outside the hex
        // digits below. As unsigned, byte 195 gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' || byte == '~';
        if (unreserved || (path && byte == '/')) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 15];
        }
    }
    return encoded;
}

std::string amzDateTime(std::int64_t unixSeconds)
{
    const auto seconds = static_cast<std::time_t>(unixSeconds);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

S3Signer::S3Signer(std::string accessKeyId, std::string secretAccessKey, std::string region)
    : m_accessKeyId(std::move(accessKeyId)),
      m_secretAccessKey(std::move(secretAccessKey)),
      m_region(std::move(region))
{
}

std::string S3Signer::presign(const S3Endpoint& endpoint, std::string_view method, const std::string& bucket,
    const std::string& key, std::int64_t now, std::int64_t expiresSeconds,
    const std::map<std::string, std::string>& query) const
{
    const std::string dateTime = amzDateTime(now);
    const std::string date = dateTime.substr(0, 8);
    const std::string scope = date + "/" + m_region + "/s3/aws4_request";
    // Must equal the Host header the client will send, bucket included when it is part of the host
    // name.
    const std::string host
        = endpoint.virtualHosted ? bucket + "." + endpoint.authority() : endpoint.authority();
    std::string path = endpoint.virtualHosted ? "/" : "/" + bucket + "/";
    path += key;

    // Sorted by the encoded names; every name and value encoded once.
    std::map<std::string, std::string> parameters;
    for (const auto& [name, value] : query) {
        parameters[awsUriEncode(name, false)] = awsUriEncode(value, false);
    }
    // Set after the caller's parameters, so an entry of the same name in the query cannot replace
    // a signing field.
    parameters["X-Amz-Algorithm"] = "AWS4-HMAC-SHA256";
    parameters["X-Amz-Credential"] = awsUriEncode(m_accessKeyId + "/" + scope, false);
    parameters["X-Amz-Date"] = dateTime;
    parameters["X-Amz-Expires"] = std::to_string(expiresSeconds);
    parameters["X-Amz-SignedHeaders"] = "host";
    std::string canonicalQuery;
    // The map yields names in byte order, upper case before lower: "X-Amz-Date" comes before
    // "list-type".
    for (const auto& [name, value] : parameters) {
        canonicalQuery += (canonicalQuery.empty() ? "" : "&") + name + "=" + value;
    }
    const std::string canonicalPath = awsUriEncode(path, true);
    // The empty line closes the header block; after it come the list of signed headers and the
    // marker standing in for a payload hash.
    const std::string canonicalRequest = std::string(method) + "\n" + canonicalPath + "\n" + canonicalQuery
        + "\nhost:" + host + "\n\nhost\nUNSIGNED-PAYLOAD";
    const std::string toSign
        = "AWS4-HMAC-SHA256\n" + dateTime + "\n" + scope + "\n" + toHex(sha256(canonicalRequest));
    // Each HMAC result is the key of the next, in this fixed order. The derived key therefore
    // holds for one day, region and service only, and the day must be the one in the scope.
    std::string signingKey = hmacSha256("AWS4" + m_secretAccessKey, date);
    signingKey = hmacSha256(signingKey, m_region);
    signingKey = hmacSha256(signingKey, "s3");
    signingKey = hmacSha256(signingKey, "aws4_request");
    const std::string signature = toHex(hmacSha256(signingKey, toSign));
    // The signature is appended last because it cannot be part of the text it signs.
    return endpoint.scheme + "://" + host + canonicalPath + "?" + canonicalQuery
        + "&X-Amz-Signature=" + signature;
}

}  // namespace corvan::service
