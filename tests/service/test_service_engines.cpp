// The pieces of corvan-sync-service that talk to PostgreSQL and to an S3-compatible object store, from its
// library: Signature Version 4 against AWS's published example, the parameters PostgreSQL is sent, and
// the options that choose the engines.

#include "config.h"
#include "postgres_db.h"
#include "s3_signer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace corvan::service;

class TestServiceEngines : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The pre-signed GET of AWS's Signature Version 4 documentation ("Authenticating Requests: Using Query
    // Parameters"), signature and all.
    void presignedUrlMatchesAwsExample()
    {
        const S3Signer signer(
            "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1");
        S3Endpoint endpoint;
        QVERIFY(parseS3Endpoint("https://s3.amazonaws.com", endpoint));
        endpoint.virtualHosted = true;
        const std::int64_t may24of2013 = 1369353600;
        const std::string url
            = signer.presign(endpoint, "GET", "examplebucket", "test.txt", may24of2013, 86400);
        QCOMPARE(QString::fromStdString(url),
            QStringLiteral(
                "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
                "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
                "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
                "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"));
    }

    void endpointsAreParsedStrictly_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("authority");
        QTest::newRow("loopback with port") << "http://127.0.0.1:9000" << true << "127.0.0.1:9000";
        QTest::newRow("default port left out") << "https://s3.example.org:443/" << true << "s3.example.org";
        QTest::newRow("IPv6") << "http://[::1]:9000" << true << "[::1]:9000";
        QTest::newRow("a path") << "http://127.0.0.1:9000/bucket" << false << "";
        QTest::newRow("credentials in it") << "http://key:secret@127.0.0.1" << false << "";
        QTest::newRow("another scheme") << "ftp://127.0.0.1" << false << "";
        QTest::newRow("port out of range") << "http://127.0.0.1:70000" << false << "";
    }

    void endpointsAreParsedStrictly()
    {
        QFETCH(QString, url);
        QFETCH(bool, valid);
        QFETCH(QString, authority);
        S3Endpoint endpoint;
        QCOMPARE(parseS3Endpoint(url.toStdString(), endpoint), valid);
        if (valid) {
            QCOMPARE(QString::fromStdString(endpoint.authority()), authority);
        }
    }

    void parametersBecomePostgresParameters()
    {
        QCOMPARE(
            QString::fromStdString(postgresParameters("SELECT a FROM t WHERE b = ? AND c = '?' AND d = ?")),
            QStringLiteral("SELECT a FROM t WHERE b = $1 AND c = '?' AND d = $2"));
        QCOMPARE(QString::fromStdString(postgresParameters("WHERE v = ?1 AND w = ?2 LIMIT ?3")),
            QStringLiteral("WHERE v = $1 AND w = $2 LIMIT $3"));
        QCOMPARE(QString::fromStdString(redactedDatabaseUrl("postgresql://corvan:secret@db:5432/sync")),
            QStringLiteral("postgresql://corvan:***@db:5432/sync"));
        QCOMPARE(QString::fromStdString(redactedDatabaseUrl("postgresql://corvan@db/sync")),
            QStringLiteral("postgresql://corvan@db/sync"));
    }

    void engineOptionsAreChecked_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("fileText");
        QTest::addColumn<QString>("refusal");  // empty: accepted
        const QString store = QStringLiteral("s3-endpoint = http://127.0.0.1:9000\ns3-access-key-id = k\n"
                                             "s3-secret-access-key = s\n");
        const QString secret = QStringLiteral("server-secret = 0123456789abcdef0123456789abcdef\n");
        QTest::newRow("password on the command line")
            << QStringList {QStringLiteral("--database"), QStringLiteral("postgresql://u:pw@127.0.0.1/db")}
            << secret << QStringLiteral("password on the command line");
        QTest::newRow("password in the config file")
            << QStringList {} << secret + QStringLiteral("database = postgresql://u:pw@127.0.0.1/db\n")
            << QString();
        QTest::newRow("PostgreSQL without a shared secret")
            << QStringList {QStringLiteral("--database"), QStringLiteral("postgresql://u@127.0.0.1/db")}
            << QString() << QStringLiteral("server-secret");
        QTest::newRow("another database")
            << QStringList {QStringLiteral("--database"), QStringLiteral("mysql://x")} << secret
            << QStringLiteral("--database");
        QTest::newRow("object store")
            << QStringList {QStringLiteral("--blob-store"), QStringLiteral("s3://corvan-blobs/a/b")} << store
            << QString();
        QTest::newRow("object store credentials as a flag")
            << QStringList {QStringLiteral("--s3-secret-access-key"), QStringLiteral("s")} << store
            << QStringLiteral("only be set in the config file");
        QTest::newRow("object store without its endpoint")
            << QStringList {QStringLiteral("--blob-store"), QStringLiteral("s3://corvan-blobs")}
            << QStringLiteral("s3-access-key-id = k\ns3-secret-access-key = s\n")
            << QStringLiteral("s3-endpoint");
        QTest::newRow("bucket name") << QStringList {QStringLiteral("--blob-store"),
            QStringLiteral("s3://Bad_Bucket")}
                                     << store << QStringLiteral("bucket name");
        QTest::newRow("prefix leaving its folder")
            << QStringList {QStringLiteral("--blob-store"), QStringLiteral("s3://corvan-blobs/a/../b")}
            << store << QStringLiteral("prefix");
        QTest::newRow("URLs longer than a week") << QStringList {QStringLiteral("--blob-store"),
            QStringLiteral("s3://corvan-blobs"), QStringLiteral("--url-ttl"), QStringLiteral("8d")}
                                                 << store << QStringLiteral("7 days");
    }

    void engineOptionsAreChecked()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, fileText);
        QFETCH(QString, refusal);
        QTemporaryDir scratch;
        const QString file = scratch.filePath(QStringLiteral("config"));
        QFile config(file);
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(fileText.toUtf8());
        config.close();
        std::vector<std::string> argv {
            "--data", scratch.filePath(QStringLiteral("d")).toStdString(), "--config", file.toStdString()};
        for (const QString& argument : arguments) {
            argv.push_back(argument.toStdString());
        }
        QString message;
        try {
            parseArguments(argv);
        } catch (const ConfigError& error) {
            message = QString::fromUtf8(error.what());
        }
        if (refusal.isEmpty()) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
        } else {
            QVERIFY2(message.contains(refusal), qPrintable(message));
        }
    }
};

QTEST_GUILESS_MAIN(TestServiceEngines)
#include "test_service_engines.moc"
