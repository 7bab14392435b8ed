// Certificates for tests of TLS on loopback, made with OpenSSL.
#include "tls_fixtures.h"

#include <QSslKey>

#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvan::test {

namespace {

// A key and a certificate for 127.0.0.1 signed by itself, in PEM.
std::pair<QByteArray, QByteArray> selfSignedCertificate()
{
    // The named curve makes this an EC key, which is why selfSignedServer() reads the PEM back as
    // QSsl::Ec.
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* certificate = X509_new();
    // X.509 counts versions from zero, so 2 stands for version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago until an hour from now, so a recorder kept longer than that would
    // present an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, signed with the certificate's own key, is what makes it
    // self-signed. Signing comes last because the signature covers the fields set above.
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    const auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        // `data` points into memory the BIO owns, so the bytes are copied before BIO_free.
        const long size = BIO_get_mem_data(bio, &data);
        QByteArray bytes(data, qsizetype(size));
        BIO_free(bio);
        return bytes;
    };
    const QByteArray certificatePem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate); });
    const QByteArray keyPem
        = pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(certificate);
    EVP_PKEY_free(key);
    return {certificatePem, keyPem};
}

}  // namespace

SelfSignedServer selfSignedServer()
{
    const auto [certificatePem, keyPem] = selfSignedCertificate();
    SelfSignedServer server {QSslConfiguration::defaultConfiguration(), QSslCertificate(certificatePem)};
    server.configuration.setLocalCertificate(server.certificate);
    server.configuration.setPrivateKey(QSslKey(keyPem, QSsl::Ec));
    // Qt reports PEM it cannot parse as a null object, not as an error, so both results are
    // checked here.
    if (server.certificate.isNull() || server.configuration.privateKey().isNull()) {
        qFatal("cannot make a self-signed certificate");
    }
    return server;
}

TlsRecorder::TlsRecorder(bool answerUploads) : m_tls(selfSignedServer()), m_answerUploads(answerUploads)
{
    m_server.setSslConfiguration(m_tls.configuration);
    // Port 0 lets the system choose a free port, which port() then reports.
    if (!m_server.listen(QHostAddress::LocalHost, 0)) {
        qFatal("cannot listen on 127.0.0.1");
    }
    QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, &m_server, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onReadyRead(socket); });
        }
    });
}

void TlsRecorder::onReadyRead(QTcpSocket* socket)
{
    // Connections share this one buffer and nothing empties it, so the answer below counts on a
    // single request per recorder.
    m_received += socket->readAll();
    const qsizetype headEnd = m_received.indexOf("\r\n\r\n");
    const qsizetype lengthAt = m_received.indexOf("Content-Length: ");
    if (!m_answerUploads || headEnd < 0 || lengthAt < 0 || lengthAt > headEnd) {
        return;
    }
    const qsizetype lineEnd = m_received.indexOf("\r\n", lengthAt);
    // 16 is the length of "Content-Length: ", so the text between it and the line end is the
    // number alone.
    const qint64 length = m_received.mid(lengthAt + 16, lineEnd - lengthAt - 16).toLongLong();
    // What follows the head and its four-byte blank line is the body: with the head ending at 100
    // and 109 bytes received, 5 have arrived. A shorter body waits for the next readyRead.
    if (m_received.size() - headEnd - 4 == length) {
        socket->write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
    }
}

}  // namespace corvan::test
