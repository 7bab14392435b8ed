#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace corvan::service {

// Byte strings are std::string holding raw bytes; the *Hex/*Base64 forms are text.

// Bytes from the operating system's secure random source (OpenSSL's DRBG). Throws on failure.
std::string randomBytes(std::size_t count);
// 32 random bytes as unpadded base64url: the opaque access and refresh tokens.
std::string randomToken();
// A random UUID version 4 in its lower-case text form.
std::string newUuidV4();

std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);

std::string toHex(std::string_view bytes);
std::string base64(std::string_view bytes);  // standard alphabet, padded
std::string base64Url(std::string_view bytes);  // URL alphabet, unpadded

// Compares in time that depends only on the lengths, never on where the texts differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// SHA-256 over data that arrives in pieces (uploads, blob verification).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(const char* data, std::size_t length);
    // The digest as 64 lower-case hex characters; the stream cannot be used afterwards.
    std::string finishHex();

private:
    evp_md_ctx_st* m_context;
};

}  // namespace corvan::service
