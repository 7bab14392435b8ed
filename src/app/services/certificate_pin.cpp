/*
 * Compares the certificate a TLS peer presents with a pinned SHA-256 fingerprint and records the
 * verdict in a `CertificateCheck` shared with the caller. There are two points of decision: when
 * the TLS layer reports errors, a match overrides them; once the handshake is through, an
 * exclusive pin turns away another certificate even if the system trusts it. A network reply gets
 * both through signals. A socket gets only the first that way, so its pin must be applied before
 * the handshake and `acceptsPeer` asked after it.
 */
#include "services/certificate_pin.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>

using namespace Qt::StringLiterals;

namespace corvan::network {

namespace {

QString describeErrors(const QList<QSslError>& errors)
{
    // Several certificates of one chain can raise the same error; each text is kept once, in the
    // order first met.
    QStringList texts;
    for (const QSslError& error : errors) {
        if (!texts.contains(error.errorString())) {
            texts.append(error.errorString());
        }
    }
    return texts.join(u"; "_s);
}

// Decides on the TLS layer's complaints about the peer's certificate: true when they are to be ignored
// (the certificate is the pinned one).
bool forgivesErrors(const QSslCertificate& peer, const QList<QSslError>& errors, const CertificatePin& pin,
    CertificateCheck& check)
{
    check.presentedSha256 = peer.isNull() ? QByteArray() : certificateSha256(peer);
    if (pin.sha256 && !peer.isNull() && check.presentedSha256 == *pin.sha256) {
        // Both callers of `acceptsVerified` go on only from `accepted`, so a forgiven certificate
        // must leave that outcome behind.
        check.outcome = CertificateCheck::Outcome::accepted;
        return true;
    }
    // Another certificate where one is pinned reads as a change; elsewhere as simply untrusted.
    check.outcome = pin.sha256 && pin.exclusive ? CertificateCheck::Outcome::changed
                                                : CertificateCheck::Outcome::untrusted;
    check.reason = describeErrors(errors);
    return false;
}

// After a handshake the system's trust accepted: with an exclusive pin, only the pinned certificate.
bool acceptsVerified(const QSslCertificate& peer, const CertificatePin& pin, CertificateCheck& check)
{
    // Without a pin, or with one that only adds to the system's trust, the handshake's own verdict
    // stands and `check` stays untouched. `exclusive` is true by default, so the missing pin needs
    // its own test before it is dereferenced below.
    if (!pin.sha256 || !pin.exclusive) {
        return true;
    }
    // A peer without a certificate leaves the fingerprint empty and ends as `changed`, never as a
    // match.
    check.presentedSha256 = peer.isNull() ? QByteArray() : certificateSha256(peer);
    if (!peer.isNull() && check.presentedSha256 == *pin.sha256) {
        return true;
    }
    check.outcome = CertificateCheck::Outcome::changed;
    check.reason = u"another certificate than the trusted one"_s;
    return false;
}

}  // namespace

QByteArray certificateSha256(const QSslCertificate& certificate)
{
    return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256);
}

QString fingerprintText(const QByteArray& sha256)
{
    return QString::fromLatin1(sha256.toHex(':').toUpper());
}

QString fingerprintHex(const QByteArray& sha256)
{
    return QString::fromLatin1(sha256.toHex());
}

std::optional<QByteArray> parseFingerprint(const QString& text)
{
    QString hex = text.trimmed();
    hex.remove(QRegularExpression(u"[\\s:]"_s));
    static const QRegularExpression pattern(u"^[0-9a-fA-F]{64}$"_s);
    // `fromHex` skips characters that are not hex digits instead of failing, so the text is
    // checked first; 64 digits then give exactly 32 bytes.
    if (!pattern.match(hex).hasMatch()) {
        return std::nullopt;
    }
    return QByteArray::fromHex(hex.toLatin1());
}

void applyCertificatePin(
    QNetworkReply* reply, const CertificatePin& pin, std::shared_ptr<CertificateCheck> check)
{
    // Both signals reach their slots before the request goes out (the network layer waits for them), so a
    // refusal here sends nothing.
    QObject::connect(
        reply, &QNetworkReply::sslErrors, reply, [reply, pin, check](const QList<QSslError>& errors) {
            const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
            QSslCertificate shown = peer;
            // With no peer certificate in the configuration, the first error that carries one
            // supplies it for the comparison and the recorded fingerprint.
            if (shown.isNull()) {
                for (const QSslError& error : errors) {
                    if (!error.certificate().isNull()) {
                        shown = error.certificate();
                        break;
                    }
                }
            }
            if (forgivesErrors(shown, errors, pin, *check)) {
                reply->ignoreSslErrors(errors);
            }
        });
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [reply, pin, check] {
        // A refusal already recorded by the slot above keeps its outcome and reason.
        if (check->outcome == CertificateCheck::Outcome::accepted
            && !acceptsVerified(reply->sslConfiguration().peerCertificate(), pin, *check)) {
            reply->abort();
        }
    });
}

void applyCertificatePin(
    QSslSocket& socket, const CertificatePin& pin, std::shared_ptr<CertificateCheck> check)
{
    QSslSocket* target = &socket;
    QObject::connect(
        &socket, &QSslSocket::sslErrors, &socket, [target, pin, check](const QList<QSslError>& errors) {
            // This runs while the caller waits for the handshake; the errors have to be ignored
            // before the slot returns, or the handshake fails.
            if (forgivesErrors(target->peerCertificate(), errors, pin, *check)) {
                target->ignoreSslErrors();
            }
        });
}

bool acceptsPeer(QSslSocket& socket, const CertificatePin& pin, CertificateCheck& check)
{
    // `accepted` is also the initial value, so it says nothing about a handshake that has not
    // finished: ask only after encryption is up.
    if (check.outcome != CertificateCheck::Outcome::accepted) {
        return false;
    }
    if (acceptsVerified(socket.peerCertificate(), pin, check)) {
        return true;
    }
    socket.abort();
    return false;
}

bool isSameOrigin(const QUrl& a, const QUrl& b)
{
    const QString scheme = a.scheme().toLower();
    if (scheme != b.scheme().toLower() || a.host().compare(b.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    const int defaultPort = scheme == u"https"_s ? 443 : 80;
    return a.port(defaultPort) == b.port(defaultPort);
}

CertificatePin pinFor(const QUrl& url, const QUrl& serviceUrl, const std::optional<QByteArray>& sha256)
{
    // With no fingerprint the exclusive flag has no effect, since each check tests for the pin
    // first.
    return CertificatePin {sha256, isSameOrigin(url, serviceUrl)};
}

}  // namespace corvan::network
