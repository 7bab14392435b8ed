// HTTPS without a certificate authority: the service makes its own key pair and certificate at the first
// start, prints its fingerprint, keeps both owner-only and serves with them at every later start; and
// the rules that decide when it does so and which address it hands devices.
#include "service_fixture.h"

#include "config.h"
#include "listen_addresses.h"
#include "self_signed_tls.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTest>

#include <sys/stat.h>

using namespace corvan::service;
using namespace corvan::service::test;

namespace {

// The fingerprints the service printed, in order.
QStringList printedFingerprints(const ServiceProcess& service)
{
    static const QRegularExpression line(QStringLiteral("SHA-256 fingerprint ([0-9A-F:]{95})"));
    QStringList found;
    for (auto match = line.globalMatch(service.log()); match.hasNext();) {
        found.append(match.next().captured(1));
    }
    return found;
}

// The certificate the service shows in a TLS handshake (whoever vouches for it), as its fingerprint.
QString servedFingerprint(int port)
{
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(port));
    if (!socket.waitForEncrypted(10000)) {
        return {};
    }
    const QByteArray digest
        = QCryptographicHash::hash(socket.peerCertificate().toDer(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

Config configFor(const std::string& listen, const std::vector<std::string>& more = {})
{
    std::vector<std::string> arguments {"--data", "/tmp/unused", "--listen", listen};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return parseArguments(arguments).config;
}

}  // namespace

class TestServiceTls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void makesItsOwnCertificateOnceAndKeepsIt()
    {
        ServiceProcess service({QStringLiteral("--tls"), QStringLiteral("self-signed")});
        QVERIFY(service.start());
        const QStringList printed = printedFingerprints(service);
        // The first start says so at length: the notice, and the fingerprint on a line of its own.
        QVERIFY2(service.log().contains(
                     QStringLiteral("made a key pair and a self-signed certificate for 127.0.0.1")),
            qPrintable(service.log()));
        QCOMPARE(printed.size(), 1);
        QVERIFY(service.log().contains(QStringLiteral("TLS:     ") + printed.first()));
        QCOMPARE(servedFingerprint(service.port()), printed.first());
        QVERIFY(service.log().contains(QStringLiteral(" at https://127.0.0.1:")));

        const QString folder = service.dataDir() + QStringLiteral("/data/tls");
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(modeOf(folder + QStringLiteral("/key.pem")), mode_t(0600));
        QCOMPARE(modeOf(folder + QStringLiteral("/certificate.pem")), mode_t(0600));
        const QList<QSslCertificate> certificates
            = QSslCertificate::fromPath(folder + QStringLiteral("/certificate.pem"));
        QCOMPARE(certificates.size(), 1);
        QVERIFY(certificates.first()
                    .subjectAlternativeNames()
                    .values(QSsl::IpAddressEntry)
                    .contains(QStringLiteral("127.0.0.1")));
        QVERIFY(certificates.first().expiryDate() > QDateTime::currentDateTimeUtc().addYears(10));

        httplib::SSLClient client("127.0.0.1", service.port());
        client.enable_server_certificate_verification(false);
        const auto info = client.Get("/v1/info");
        QVERIFY(info);
        QCOMPARE(info->status, 200);

        // A later start serves the same certificate and names it again, without making a new one.
        QVERIFY(service.restart());
        QCOMPARE(printedFingerprints(service), (QStringList {printed.first(), printed.first()}));
        QCOMPARE(service.log().count(QStringLiteral("made a key pair")), 1);
        QCOMPARE(servedFingerprint(service.port()), printed.first());
    }

    // Files that do not belong together are never replaced (players that trusted the certificate would
    // refuse a new one): the start stops and says what to do.
    void refusesFilesThatDoNotBelongTogether()
    {
        ServiceProcess service({QStringLiteral("--tls"), QStringLiteral("self-signed")});
        QVERIFY(service.start());
        QCOMPARE(service.terminate(), 0);
        const QString folder = service.dataDir() + QStringLiteral("/data/tls");
        const QByteArray certificate = readAll(folder + QStringLiteral("/certificate.pem"));

        QVERIFY(QFile::remove(folder + QStringLiteral("/key.pem")));
        QVERIFY(!service.start());
        QVERIFY(service.log().contains(QStringLiteral("only one of")));

        // Another key beside the certificate.
        ServiceProcess other({QStringLiteral("--tls"), QStringLiteral("self-signed")});
        QVERIFY(other.start());
        QVERIFY(QFile::copy(
            other.dataDir() + QStringLiteral("/data/tls/key.pem"), folder + QStringLiteral("/key.pem")));
        QVERIFY(!service.start());
        QVERIFY(service.log().contains(QStringLiteral("is not the key of")));
        QCOMPARE(readAll(folder + QStringLiteral("/certificate.pem")), certificate);
    }

    void whenItMakesOne_data()
    {
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("selfSigned");
        QTest::newRow("loopback") << QStringLiteral("127.0.0.1:8787") << QStringList() << false;
        QTest::newRow("IPv6 loopback") << QStringLiteral("[::1]:8787") << QStringList() << false;
        QTest::newRow("every address") << QStringLiteral("0.0.0.0:8787") << QStringList() << true;
        QTest::newRow("one address of the network")
            << QStringLiteral("192.168.1.10:8787") << QStringList() << true;
        QTest::newRow("beyond loopback, off")
            << QStringLiteral("0.0.0.0:8787") << QStringList {QStringLiteral("--tls"), QStringLiteral("off")}
            << false;
        QTest::newRow("loopback, asked for")
            << QStringLiteral("127.0.0.1:8787")
            << QStringList {QStringLiteral("--tls"), QStringLiteral("self-signed")} << true;
        QTest::newRow("a certificate is configured")
            << QStringLiteral("0.0.0.0:8787")
            << QStringList {QStringLiteral("--tls-cert"), QStringLiteral("/c.pem"),
                   QStringLiteral("--tls-key"), QStringLiteral("/k.pem")}
            << false;
    }

    void whenItMakesOne()
    {
        QFETCH(QString, listen);
        QFETCH(QStringList, options);
        QFETCH(bool, selfSigned);
        std::vector<std::string> more;
        for (const QString& option : options) {
            more.push_back(option.toStdString());
        }
        QCOMPARE(wantsSelfSignedTls(configFor(listen.toStdString(), more)), selfSigned);
    }

    void tlsOptionIsChecked()
    {
        QVERIFY_THROWS_EXCEPTION(ConfigError, configFor("0.0.0.0:8787", {"--tls", "maybe"}));
        QVERIFY_THROWS_EXCEPTION(
            ConfigError, configFor("0.0.0.0:8787", {"--tls", "off", "--tls-cert", "/c", "--tls-key", "/k"}));
    }

    // Listening on every address with no public URL: pre-signed URLs name this machine's address, never
    // 0.0.0.0, which other machines cannot reach.
    void publicUrlOfAWildcardListen()
    {
        Config wildcard = configFor("0.0.0.0:8787");
        const std::optional<std::string> primary = primaryAddress();
        const std::optional<std::string> note = resolvePublicUrl(wildcard, true);
        QVERIFY(note);
        if (primary) {
            QCOMPARE(q(wildcard.publicUrl), q("https://" + *primary + ":8787"));
            QVERIFY(q(*note).contains(q(wildcard.publicUrl)));
            QVERIFY(q(*primary) != QStringLiteral("0.0.0.0"));
        } else {
            QVERIFY(wildcard.publicUrl.empty());
            QVERIFY(q(*note).startsWith(QStringLiteral("Warning:")));
        }

        Config given = configFor("0.0.0.0:8787", {"--public-url", "https://sync.example.org"});
        QVERIFY(!resolvePublicUrl(given, true));
        QCOMPARE(q(given.publicUrl), QStringLiteral("https://sync.example.org"));
        Config loopback = configFor("127.0.0.1:8787");
        QVERIFY(!resolvePublicUrl(loopback, false));
        QVERIFY(loopback.publicUrl.empty());
        Config anyPort = configFor("0.0.0.0:0");
        QVERIFY(!resolvePublicUrl(anyPort, false));
    }

    // What a new certificate names: the public URL's host, the listen address (every interface's when it
    // is a wildcard) and the loopback names; nothing that is not a host name or an address.
    void namesOfANewCertificate()
    {
        const std::vector<std::string> one = certificateNames(
            configFor("192.168.1.10:8787", {"--public-url", "https://sync.example.org:8443/corvan"}));
        QCOMPARE(q(one.at(0)), QStringLiteral("sync.example.org"));
        QCOMPARE(q(one.at(1)), QStringLiteral("192.168.1.10"));
        for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
            QVERIFY(std::find(one.begin(), one.end(), name) != one.end());
        }
        const std::vector<std::string> every = certificateNames(configFor("0.0.0.0:8787"));
        for (const std::string& address : interfaceAddresses()) {
            QVERIFY2(std::find(every.begin(), every.end(), address) != every.end(), address.c_str());
        }
        QVERIFY(std::find(every.begin(), every.end(), "0.0.0.0") == every.end());
        for (const std::string& name : every) {
            QVERIFY2(name.find_first_of(" ,/") == std::string::npos, name.c_str());
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceTls)
#include "test_service_tls.moc"
