// The "CRV2" blob opener. First byte even: the rest is opened as a blob, which must never authenticate
// unless it was sealed with the fuzzing key. Odd: the rest is sealed, must open to itself, and must be
// rejected once any one bit of the blob is flipped. Either way the digest taken on the way through is
// the HMAC of exactly the plaintext that went in or came out.
#include "fuzz_support.h"

#include "services/e2ee_formats.h"
#include "services/e2ee_primitives.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

using namespace corvan;

namespace {

const QByteArray kDigestKey(32, '\x49');

QByteArray digestOf(const QByteArray& bytes)
{
    crypto::HmacSha256 digest(kDigestKey);
    digest.update(bytes);
    return digest.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    const SecretBytes key = fuzz::blobKey();

    if (data[0] % 2 == 0) {
        QBuffer blob;
        blob.setData(input);
        blob.open(QIODevice::ReadOnly);
        QBuffer plain;
        plain.open(QIODevice::WriteOnly);
        crypto::HmacSha256 written(kDigestKey);
        const e2ee::BlobOpenResult result = e2ee::openBlobStream(blob, key, plain, &written);
        fuzz::require(result == e2ee::BlobOpenResult::Opened || result == e2ee::BlobOpenResult::Rejected,
            "an in-memory blob opens or is rejected");
        fuzz::require(written.finish() == digestOf(plain.data()), "the digest is of what was written");
        if (result == e2ee::BlobOpenResult::Opened) {
            fuzz::require(plain.data().size() == input.size() - e2ee::kBlobHeaderLength,
                "an opened blob has as many plain bytes as ciphertext bytes");
        }
        return 0;
    }

    QBuffer plain;
    plain.setData(input);
    plain.open(QIODevice::ReadOnly);
    QBuffer blob;
    blob.open(QIODevice::ReadWrite);
    crypto::HmacSha256 sealedDigest(kDigestKey);
    e2ee::sealBlobStream(plain, blob, key, QByteArray(12, '\x07'), &sealedDigest);
    const QByteArray sealed = blob.data();
    fuzz::require(sealed.size() == input.size() + e2ee::kBlobHeaderLength, "the blob is 35 bytes longer");
    fuzz::require(sealedDigest.finish() == digestOf(input), "the digest is of what was sealed");

    const auto open = [&](const QByteArray& bytes, QByteArray* out) {
        QBuffer in;
        in.setData(bytes);
        in.open(QIODevice::ReadOnly);
        QBuffer result;
        result.open(QIODevice::WriteOnly);
        const bool opened = e2ee::openBlobStream(in, key, result) == e2ee::BlobOpenResult::Opened;
        *out = result.data();
        return opened;
    };
    QByteArray opened;
    fuzz::require(open(sealed, &opened) && opened == input, "a sealed blob opens to its input");

    // Any single flipped bit, at a place chosen by the input itself.
    std::size_t seed = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) {
        seed = seed * 131 + data[i];
    }
    QByteArray damaged = sealed;
    const qsizetype bit = static_cast<qsizetype>(seed % (static_cast<std::size_t>(sealed.size()) * 8));
    damaged[bit / 8] = static_cast<char>(damaged.at(bit / 8) ^ (1 << (bit % 8)));
    fuzz::require(!open(damaged, &opened), "a blob with a flipped bit is rejected");
    return 0;
}
