// The blob route's URL parts on arbitrary bytes: the object key parser and the signature check. A key
// that parses is a vault uuid and a canonical content id and prints back to the text it came from; only
// the signature the service made itself, for that method, key and expiry, is ever valid.
#include "blob_store.h"
#include "fuzz_require.h"
#include "json_input.h"
#include "url_signer.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace corvan;
using namespace corvan::service;

namespace {

// Splits the input at its first two newlines: key, expires, signature.
std::string part(const std::string& text, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string::npos) {
            return {};
        }
        start = newline + 1;
    }
    const std::size_t end = index < 2 ? text.find('\n', start) : std::string::npos;
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string keyText = part(text, 0);
    const std::string expires = part(text, 1);
    const std::string signature = part(text, 2);
    constexpr std::int64_t now = 1'700'000'000;
    const UrlSigner signer(std::string(32, 's'), "http://127.0.0.1:8787", 900);

    if (const auto key = parseObjectKey(keyText)) {
        fuzz::require(key->text() == keyText, "a parsed key prints back to its text");
        fuzz::require(isUuid(key->vaultId), "the vault part is a uuid");
        fuzz::require(normalizeContentId(key->contentId) == key->contentId, "the content part is canonical");
        const std::string url = signer.sign("GET", key->text(), now);
        fuzz::require(url.find(key->text()) != std::string::npos, "a signed URL names its key");
    }
    for (const char* method : {"GET", "PUT"}) {
        const UrlSigner::Verdict verdict = signer.verify(method, keyText, expires, signature, now);
        if (verdict == UrlSigner::Verdict::Valid) {
            // Only possible with the real signature: sign the same expiry and compare.
            const std::string url = signer.sign(method, keyText, std::stoll(expires) - 900);
            fuzz::require(
                url.find("signature=" + signature) != std::string::npos, "only our own signature is valid");
        }
    }
    return 0;
}
