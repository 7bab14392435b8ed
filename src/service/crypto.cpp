/*
 * Wraps OpenSSL to make random values, SHA-256 digests and HMACs, to compare texts in constant
 * time, and to write raw bytes as hex or base64. The free functions keep no state and can be
 * chained: randomToken and newUuidV4 encode what randomBytes returns. Sha256Stream owns an OpenSSL
 * context instead, fed by update in data order and read once by finishHex. A failed random, digest
 * or HMAC call throws std::runtime_error.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace corvan::service {

namespace {

const unsigned char* bytesOf(std::string_view data)
{
    return reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

std::string randomBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    // RAND_bytes reports failure as 0 or -1, so anything but 1 counts. A count of 0 gives an empty
    // string without a call.
    if (count > 0
        && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return bytes;
}

std::string randomToken()
{
    // 32 bytes encode to 44 characters, one of them padding, so a token has 43.
    return base64Url(randomBytes(32));
}

std::string newUuidV4()
{
    std::string bytes = randomBytes(16);
    // The high half of byte 6 becomes the version digit: 0xb7 turns into 0x47.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    // The top two bits become 10, so 0xff turns into 0xbf.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = toHex(bytes);
    // Two digits per byte put byte 6 at offset 12 and byte 8 at 16, the starts of the third and
    // fourth groups.
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-'
        + hex.substr(20);
}

std::string sha256(std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string hmacSha256(std::string_view key, std::string_view data)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytesOf(data), data.size(),
            digest.data(), &length)
        == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::string toHex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // A negative char would index before the table, hence unsigned: 0xa7 gives "a7".
        const auto byte = static_cast<unsigned char>(c);
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string base64(std::string_view bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    // A terminating zero is written too but not counted; it lands on the string's own terminator.
    const int written = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()), bytesOf(bytes), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::string base64Url(std::string_view bytes)
{
    std::string text = base64(bytes);
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '+') {
            c = '-';
        } else if (c == '/') {
            c = '_';
        }
    }
    return text;
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp reads a.size() bytes from both, so the sizes must match first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Stream::Sha256Stream() : m_context(EVP_MD_CTX_new())
{
    if (m_context == nullptr || EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // null is accepted.
        EVP_MD_CTX_free(m_context);
        throw std::runtime_error("SHA-256 failed");
    }
}

Sha256Stream::~Sha256Stream()
{
    EVP_MD_CTX_free(m_context);
}

void Sha256Stream::update(const char* data, std::size_t length)
{
    if (EVP_DigestUpdate(m_context, data, length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
}

std::string Sha256Stream::finishHex()
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context, digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace corvan::service
