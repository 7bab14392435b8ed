#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkReply;
class QSslSocket;

// Certificate rules of every connection to the sync service, for a service with a certificate that no
// system authority vouches for (a home server's own): the user compares its SHA-256 fingerprint with the
// one the service printed and trusts it; from then on that certificate is pinned for the server's address.
namespace corvan::network {

// Which certificates a connection accepts.
struct CertificatePin {
    // SHA-256 of the trusted certificate's DER form (32 bytes); none: only what the system trusts.
    std::optional<QByteArray> sha256;
    // With a pin: true for the service's own address, where exactly the pinned certificate is accepted
    // and any other is refused, even one an authority vouches for; false for other addresses (pre-signed
    // URLs of an object store), where the system's trust holds and the pinned certificate is accepted too.
    bool exclusive = true;
};

// What became of a connection's certificate, for the error that ends it.
struct CertificateCheck {
    enum class Outcome {
        accepted,  // nothing to say (also: no TLS, or no handshake yet)
        untrusted,  // no authority vouches for it and it is not pinned
        changed,  // another certificate than the pinned one
    };
    Outcome outcome = Outcome::accepted;
    // SHA-256 of the certificate the peer showed, when one was seen (32 bytes).
    QByteArray presentedSha256;
    // The TLS layer's description of what it found wrong.
    QString reason;
};

// SHA-256 of a certificate's DER form.
QByteArray certificateSha256(const QSslCertificate& certificate);
// 32 bytes as upper-case hex pairs joined by ":" (as the service prints it), and 64 lower-case hex
// characters (as it is stored).
QString fingerprintText(const QByteArray& sha256);
QString fingerprintHex(const QByteArray& sha256);
// The bytes of a stored or typed fingerprint: 64 hex characters, with or without ":" or blanks between
// pairs, any case; nothing for anything else.
std::optional<QByteArray> parseFingerprint(const QString& text);

// Applies the pin to a reply of a network access manager: TLS verification errors are ignored when the
// peer's certificate is the pinned one; with an exclusive pin, a handshake that succeeds with any other
// certificate is aborted before a byte of the request is sent. `check` records what happened; the
// reply's own error tells that it failed.
void applyCertificatePin(
    QNetworkReply* reply, const CertificatePin& pin, std::shared_ptr<CertificateCheck> check);

// The same for a socket used in blocking mode on its own thread: apply before the handshake, and ask
// `acceptsPeer` once it is through (false: the connection is closed and nothing may be sent).
void applyCertificatePin(
    QSslSocket& socket, const CertificatePin& pin, std::shared_ptr<CertificateCheck> check);
bool acceptsPeer(QSslSocket& socket, const CertificatePin& pin, CertificateCheck& check);

// Whether two URLs name the same origin: scheme, host (without case) and port (the scheme's default when
// none is written).
bool isSameOrigin(const QUrl& a, const QUrl& b);

// The pin that applies to a connection to `url` when the service is at `serviceUrl` with `sha256`
// trusted: exclusive there, an addition to the system's trust anywhere else.
CertificatePin pinFor(const QUrl& url, const QUrl& serviceUrl, const std::optional<QByteArray>& sha256);

}  // namespace corvan::network
