#include "services/e2ee_formats.h"

#include "core/errors.h"
#include "services/e2ee_primitives.h"

#include <QFileDevice>

#include <algorithm>
#include <cstring>

using namespace Qt::StringLiterals;

namespace corvan::e2ee {

namespace {

bool isAlphanumeric(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

// Splits off "=" padding and checks the characters before it. `c62`/`c63` are the alphabet's last two
// characters. Returns the number of data characters, or -1 when a character is outside the alphabet or a
// "=" is followed by anything but "=".
qsizetype dataLength(QStringView text, char16_t c62, char16_t c63)
{
    qsizetype data = text.size();
    while (data > 0 && text.at(data - 1) == u'=') {
        --data;
    }
    for (qsizetype i = 0; i < data; ++i) {
        const QChar c = text.at(i);
        if (!isAlphanumeric(c) && c != c62 && c != c63) {
            return -1;
        }
    }
    return data;
}

QByteArray decodeChecked(QStringView text, QByteArray::Base64Options options)
{
    return QByteArray::fromBase64(text.toLatin1(), options);
}

QString deviceName(const QIODevice& device)
{
    const auto* file = qobject_cast<const QFileDevice*>(&device);
    return file != nullptr ? file->fileName() : u"stream"_s;
}

}  // namespace

QString encodeBase64(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64(QByteArray::Base64Encoding));
}

QString encodeBase64Url(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toBase64(QByteArray::Base64UrlEncoding));
}

std::optional<QByteArray> decodeBase64(QStringView text)
{
    const qsizetype data = dataLength(text, u'+', u'/');
    const qsizetype padding = text.size() - data;
    if (data < 0 || text.size() % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return decodeChecked(text, QByteArray::Base64Encoding);
}

std::optional<QByteArray> decodeBase64Url(QStringView text)
{
    const qsizetype data = dataLength(text, u'-', u'_');
    if (data < 0 || data % 4 == 1) {
        return std::nullopt;
    }
    const qsizetype padding = text.size() - data;
    const qsizetype expectedPadding = (4 - data % 4) % 4;
    // Padding is optional, but when present it must be complete.
    if (padding != 0 && padding != expectedPadding) {
        return std::nullopt;
    }
    return decodeChecked(text.first(data), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray blobHeader(QByteArrayView nonce, QByteArrayView tag)
{
    QByteArray header;
    header.reserve(7 + nonce.size() + tag.size());
    header.append(kBlobMagic, 4);
    header.append(static_cast<char>(kBlobVersion));
    header.append(static_cast<char>(nonce.size()));
    header.append(nonce);
    header.append(static_cast<char>(tag.size()));
    header.append(tag);
    return header;
}

std::optional<BlobHeader> parseBlobHeader(QByteArrayView head, qint64 blobSize)
{
    const auto byteAt
        = [&](qint64 offset) { return static_cast<quint8>(head.at(static_cast<qsizetype>(offset))); };
    if (blobSize < kBlobMinimumLength || head.size() < std::min<qint64>(blobSize, kBlobLongestHeader)) {
        return std::nullopt;
    }
    // The magic is compared as bytes: decoding four bytes as UTF-8 gives "CRV2" exactly when they are
    // these four ASCII bytes.
    if (std::memcmp(head.data(), kBlobMagic, 4) != 0 || byteAt(4) != kBlobVersion) {
        return std::nullopt;
    }
    const qint64 nonceLength = byteAt(5);
    const qint64 tagLengthOffset = 6 + nonceLength;
    if (tagLengthOffset >= blobSize) {
        return std::nullopt;
    }
    const qint64 tagLength = byteAt(tagLengthOffset);
    const qint64 ciphertextOffset = tagLengthOffset + 1 + tagLength;
    if (ciphertextOffset > blobSize) {
        return std::nullopt;
    }
    BlobHeader header;
    header.nonce = head.sliced(6, nonceLength).toByteArray();
    header.tag = head.sliced(tagLengthOffset + 1, tagLength).toByteArray();
    header.ciphertextOffset = ciphertextOffset;
    return header;
}

void sealBlobStream(QIODevice& plain, QIODevice& blob, const SecretBytes& key, QByteArrayView nonce,
    crypto::HmacSha256* plainDigest)
{
    const qint64 start = blob.pos();
    // The tag is known only once everything is sealed: reserve its place and fill it in at the end.
    const QByteArray placeholder = blobHeader(nonce, QByteArray(crypto::kGcmTagLength, '\0'));
    const auto writeAll = [&](const char* data, qint64 length) {
        if (blob.write(data, length) != length) {
            throw FileSystemError(u"Cannot write "_s + deviceName(blob) + u": "_s + blob.errorString());
        }
    };
    writeAll(placeholder.constData(), placeholder.size());

    crypto::AesGcmStream cipher(crypto::AesGcmStream::Direction::Encrypt, key, nonce);
    QByteArray input(kStreamChunkLength, Qt::Uninitialized);
    QByteArray output(kStreamChunkLength, Qt::Uninitialized);
    for (;;) {
        const qint64 got = plain.read(input.data(), input.size());
        if (got < 0) {
            throw FileSystemError(u"Cannot read "_s + deviceName(plain) + u": "_s + plain.errorString());
        }
        if (got == 0) {
            break;
        }
        const QByteArrayView piece(input.constData(), got);
        if (plainDigest != nullptr) {
            plainDigest->update(piece);
        }
        cipher.update(piece, output.data());
        writeAll(output.constData(), got);
    }
    const QByteArray tag = cipher.finishEncrypt();
    const qint64 end = blob.pos();
    if (!blob.seek(start + placeholder.size() - crypto::kGcmTagLength)) {
        throw FileSystemError(u"Cannot write "_s + deviceName(blob) + u": "_s + blob.errorString());
    }
    writeAll(tag.constData(), tag.size());
    if (!blob.seek(end)) {
        throw FileSystemError(u"Cannot write "_s + deviceName(blob) + u": "_s + blob.errorString());
    }
}

BlobOpenResult openBlobStream(
    QIODevice& blob, const SecretBytes& key, QIODevice& plain, crypto::HmacSha256* plainDigest)
{
    const qint64 blobSize = blob.size() - blob.pos();
    const QByteArray head = blob.read(std::min<qint64>(blobSize, kBlobLongestHeader));
    if (head.size() < std::min<qint64>(blobSize, kBlobLongestHeader)) {
        return BlobOpenResult::ReadFailed;
    }
    const std::optional<BlobHeader> header = parseBlobHeader(head, blobSize);
    if (!header || header->nonce.size() != crypto::kGcmNonceLength
        || header->tag.size() != crypto::kGcmTagLength || key.size() != crypto::kAes256KeyLength) {
        return BlobOpenResult::Rejected;
    }

    crypto::AesGcmStream cipher(crypto::AesGcmStream::Direction::Decrypt, key, header->nonce);
    // The part of the header read ahead may already hold the first ciphertext bytes.
    qint64 remaining = blobSize - header->ciphertextOffset;
    QByteArray input(
        static_cast<qsizetype>(std::min<qint64>(remaining, kStreamChunkLength)), Qt::Uninitialized);
    QByteArray output(input.size(), Qt::Uninitialized);
    const QByteArrayView readAhead = QByteArrayView(head).sliced(header->ciphertextOffset);
    const auto decrypt = [&](QByteArrayView piece) {
        cipher.update(piece, output.data());
        if (plainDigest != nullptr) {
            plainDigest->update(QByteArrayView(output.constData(), piece.size()));
        }
        return plain.write(output.constData(), piece.size()) == piece.size();
    };
    if (!readAhead.isEmpty()) {
        if (!decrypt(readAhead)) {
            return BlobOpenResult::WriteFailed;
        }
        remaining -= readAhead.size();
    }
    while (remaining > 0) {
        const qint64 got = blob.read(input.data(), std::min<qint64>(remaining, input.size()));
        if (got <= 0) {
            return BlobOpenResult::ReadFailed;
        }
        if (!decrypt(QByteArrayView(input.constData(), got))) {
            return BlobOpenResult::WriteFailed;
        }
        remaining -= got;
    }
    return cipher.finishDecrypt(header->tag) ? BlobOpenResult::Opened : BlobOpenResult::Rejected;
}

}  // namespace corvan::e2ee
