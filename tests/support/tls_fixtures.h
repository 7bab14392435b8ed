#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslServer>

namespace corvan::test {

// A TLS server's configuration with a fresh self-signed certificate for 127.0.0.1 (nobody trusts it
// until a test adds `certificate` to the trusted ones).
struct SelfSignedServer {
    QSslConfiguration configuration;
    QSslCertificate certificate;
};
SelfSignedServer selfSignedServer();

// A TLS server on 127.0.0.1 (a free port) with such a certificate, served by the test's event loop. It
// records every byte it receives once a handshake is through; with `answerUploads`, it answers 201 to
// a request once the body its Content-Length announces has arrived.
class TlsRecorder {
public:
    explicit TlsRecorder(bool answerUploads = false);
    TlsRecorder(const TlsRecorder&) = delete;
    TlsRecorder& operator=(const TlsRecorder&) = delete;

    quint16 port() const { return m_server.serverPort(); }
    const QSslCertificate& certificate() const { return m_tls.certificate; }
    const QByteArray& received() const { return m_received; }

private:
    void onReadyRead(QTcpSocket* socket);

    SelfSignedServer m_tls;
    QSslServer m_server;
    QByteArray m_received;
    bool m_answerUploads;
};

}  // namespace corvan::test
