#include "core/secret_bytes.h"

#include <openssl/crypto.h>

#include <utility>

namespace corvan {

SecretBytes::SecretBytes(QByteArrayView bytes) : m_bytes(bytes.begin(), bytes.end())
{
}

SecretBytes SecretBytes::zeroed(qsizetype size)
{
    SecretBytes bytes;
    bytes.m_bytes.assign(static_cast<std::size_t>(size), 0);
    return bytes;
}

SecretBytes::SecretBytes(const SecretBytes& other) : m_bytes(other.m_bytes)
{
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other)
{
    if (this != &other) {
        wipe();
        m_bytes = other.m_bytes;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

void SecretBytes::wipe() noexcept
{
    if (!m_bytes.empty()) {
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    }
}

bool operator==(const SecretBytes& a, const SecretBytes& b)
{
    return a.m_bytes.size() == b.m_bytes.size()
        && (a.m_bytes.empty() || CRYPTO_memcmp(a.m_bytes.data(), b.m_bytes.data(), a.m_bytes.size()) == 0);
}

void wipeBytes(QByteArray& bytes) noexcept
{
    if (!bytes.isEmpty() && !bytes.isDetached()) {
        // Another holder shares the buffer; wiping it would change their copy. Dropping ours is all we can
        // do.
        bytes.clear();
        return;
    }
    if (!bytes.isEmpty()) {
        OPENSSL_cleanse(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes.clear();
}

void wipeText(QString& text) noexcept
{
    if (!text.isEmpty() && text.isDetached()) {
        OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text.clear();
}

SecretBytes secretFromText(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    SecretBytes secret(utf8);
    wipeBytes(utf8);
    return secret;
}

QString textFromSecret(const SecretBytes& bytes)
{
    return QString::fromUtf8(bytes.view());
}

}  // namespace corvan
