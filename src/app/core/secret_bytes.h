#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace corvan {

// Key material: bytes that are wiped when their holder goes away. Unlike QByteArray nothing is shared
// implicitly, so every copy owns (and wipes) its own buffer. There is deliberately no way to print one.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArrayView bytes);
    // `size` zero bytes, to be filled through data().
    static SecretBytes zeroed(qsizetype size);

    SecretBytes(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    const unsigned char* data() const { return m_bytes.data(); }
    unsigned char* data() { return m_bytes.data(); }
    qsizetype size() const { return static_cast<qsizetype>(m_bytes.size()); }
    bool isEmpty() const { return m_bytes.empty(); }
    QByteArrayView view() const { return QByteArrayView(m_bytes.data(), size()); }

    // Constant time for equal sizes, so a comparison does not leak where two keys differ.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b);

private:
    void wipe() noexcept;

    std::vector<unsigned char> m_bytes;
};

// Overwrites a byte array that held a secret (a password's UTF-8 form, a plaintext) before it is freed.
void wipeBytes(QByteArray& bytes) noexcept;

// The same for a text (a typed password): overwritten when no other holder shares its buffer, emptied
// in any case.
void wipeText(QString& text) noexcept;
// The UTF-8 form of a secret text, in the wiped type; the intermediate bytes are wiped.
SecretBytes secretFromText(const QString& text);
// The text of UTF-8 secret bytes, for an interface that only takes text; wipe it with wipeText once done.
QString textFromSecret(const SecretBytes& bytes);

}  // namespace corvan
