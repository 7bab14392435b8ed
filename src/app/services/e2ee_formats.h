#pragma once

#include "core/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QString>
#include <QStringView>

#include <optional>

namespace corvan::crypto {
class HmacSha256;
}

// The byte layouts of the encrypted formats, independent of files and keys' origin: Base64 forms, the
// "CRV2" blob header and the streamed sealing and opening of a blob between two devices.
namespace corvan::e2ee {

// Encrypted file blob: "CRV2", version 1, nonce length N, nonce, tag length T, tag, ciphertext.
inline constexpr char kBlobMagic[] = "CRV2";
inline constexpr quint8 kBlobVersion = 1;
// Header length with the lengths this program writes (N = 12, T = 16).
inline constexpr qsizetype kBlobHeaderLength = 4 + 1 + 1 + 12 + 1 + 16;
// A shorter blob cannot hold magic, version, nonce length and one more byte.
inline constexpr qsizetype kBlobMinimumLength = 8;
// The longest header the layout can describe (N = T = 255): how much to read before parsing.
inline constexpr qsizetype kBlobLongestHeader = 7 + 255 + 255;
// Files pass through sealing, opening and hashing in pieces of this many bytes (1 MiB).
inline constexpr qsizetype kStreamChunkLength = 1 << 20;

// Sealed playlist name: "enc:v1:" + base64url(nonce) + ":" + base64url(sealed box), padded.
inline constexpr QStringView kSealedNamePrefix = u"enc:v1:";

// Standard Base64 (RFC 4648 section 4) with "=" padding.
QString encodeBase64(QByteArrayView bytes);
// base64url (RFC 4648 section 5) with "=" padding.
QString encodeBase64Url(QByteArrayView bytes);
// Strict standard Base64: the standard alphabet, a length that is a multiple of four, padding only at the
// end. Nothing for anything else (whitespace included).
std::optional<QByteArray> decodeBase64(QStringView text);
// base64url; missing "=" padding is restored before decoding. Nothing for characters outside the url
// alphabet, misplaced padding or an impossible length.
std::optional<QByteArray> decodeBase64Url(QStringView text);

struct BlobHeader {
    QByteArray nonce;  // N bytes
    QByteArray tag;  // T bytes
    qint64 ciphertextOffset = 0;  // 7 + N + T; the ciphertext runs from here to the end of the blob
};

// The header written before a ciphertext: magic, version, lengths, nonce and tag.
QByteArray blobHeader(QByteArrayView nonce, QByteArrayView tag);

// Reads the header from the first bytes of a blob (`head`, at least min(blobSize, kBlobLongestHeader)
// bytes) of `blobSize` bytes in all. Nothing when the blob is shorter than 8 bytes, the magic is not
// "CRV2", the version is not 1, offset 6 + N is not inside the blob or 7 + N + T lies past its end (an
// empty ciphertext is allowed). N and T are taken as written; they are not compared with 12 and 16 here.
std::optional<BlobHeader> parseBlobHeader(QByteArrayView head, qint64 blobSize);

// Seals everything `plain` yields into `blob` as one AES-256-GCM message under `key` with `nonce`,
// streaming: memory use does not grow with the size of the input. `blob` must be seekable (the tag is
// known only at the end and goes into the header). Throws FileSystemError when a read or write fails.
// With `plainDigest`, every plaintext byte sealed is also fed to it, in order, so that the caller learns
// what exactly was sealed without reading the input a second time.
void sealBlobStream(QIODevice& plain, QIODevice& blob, const SecretBytes& key, QByteArrayView nonce,
    crypto::HmacSha256* plainDigest = nullptr);

enum class BlobOpenResult {
    Opened,  // authenticated: what went to `plain` is the whole plaintext
    Rejected,  // malformed, foreign, damaged or wrongly keyed: discard whatever went to `plain`
    ReadFailed,
    WriteFailed,
};

// Opens a blob read from `blob` (positioned at its start) into `plain`, streaming. The plaintext is
// unauthenticated until the end: unless the result is Opened, the caller must discard the output. A nonce
// other than 12 bytes or a tag other than 16 bytes is rejected: no blob this format writes has one, and a
// shortened tag would make forgeries easier. With `plainDigest`, every plaintext byte written to `plain`
// is also fed to it, in order; like the output, the digest means something only when the result is Opened.
BlobOpenResult openBlobStream(
    QIODevice& blob, const SecretBytes& key, QIODevice& plain, crypto::HmacSha256* plainDigest = nullptr);

}  // namespace corvan::e2ee
