// The sync server setting: how a typed address is read, how the choice is kept in app_settings.json
// beside the storages (each writer keeps the other's members), and that a new start uses it.
#include "fake_secure_key_store.h"
#include "scripted_http_server.h"
#include "sync_service_process.h"
#include "test_support.h"

#include "composition_root.h"
#include "config/build_config.h"
#include "services/app_settings_store.h"
#include "services/sync_api_client.h"
#include "state/auth_controller.h"
#include "state/server_address_controller.h"
#include "state/storage_controller.h"

#include <QScopeGuard>
#include <QSslCertificate>
#include <QSslConfiguration>

using namespace Qt::StringLiterals;

namespace corvan {

class TestServerAddress : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parseAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("address");  // empty: refused
        QTest::addColumn<int>("refusal");
        const int none = -1;
        const int invalid = int(ServerCheck::Kind::invalidAddress);
        const int plain = int(ServerCheck::Kind::plainHttpElsewhere);
        QTest::newRow("https origin")
            << u"https://sync.example.org"_s << u"https://sync.example.org"_s << none;
        QTest::newRow("no scheme: https")
            << u" 192.168.1.10:8787 "_s << u"https://192.168.1.10:8787"_s << none;
        QTest::newRow("capitals, default port, trailing slash")
            << u"HTTPS://Sync.Example.ORG:443/"_s << u"https://sync.example.org"_s << none;
        QTest::newRow("path prefix kept")
            << u"https://example.org/corvan/sync/"_s << u"https://example.org/corvan/sync"_s << none;
        QTest::newRow("IPv6") << u"https://[fd00::10]:8787"_s << u"https://[fd00::10]:8787"_s << none;
        QTest::newRow("plain http to loopback")
            << u"http://127.0.0.1:8787"_s << u"http://127.0.0.1:8787"_s << none;
        QTest::newRow("plain http to localhost")
            << u"http://localhost:8787"_s << u"http://localhost:8787"_s << none;
        QTest::newRow("plain http elsewhere") << u"http://192.168.1.10:8787"_s << QString() << plain;
        QTest::newRow("empty") << u"  "_s << QString() << invalid;
        QTest::newRow("other scheme") << u"ftp://example.org"_s << QString() << invalid;
        QTest::newRow("a query") << u"https://example.org/?x=1"_s << QString() << invalid;
        QTest::newRow("a fragment") << u"https://example.org/#top"_s << QString() << invalid;
        QTest::newRow("a user") << u"https://me:secret@example.org"_s << QString() << invalid;
        QTest::newRow("no host") << u"https:///v1"_s << QString() << invalid;
        QTest::newRow("a blank inside") << u"https://my host"_s << QString() << invalid;
    }

    void parseAddress()
    {
        QFETCH(QString, typed);
        QFETCH(QString, address);
        QFETCH(int, refusal);
        const std::variant<QUrl, ServerCheck::Kind> parsed = ServerAddressController::_parseAddress(typed);
        if (refusal < 0) {
            QVERIFY(std::holds_alternative<QUrl>(parsed));
            QCOMPARE(std::get<QUrl>(parsed).toString(), address);
        } else {
            QVERIFY(std::holds_alternative<ServerCheck::Kind>(parsed));
            QCOMPARE(int(std::get<ServerCheck::Kind>(parsed)), refusal);
        }
    }

    // The storage holder and the server setting write the same file: neither loses the other's part.
    void eachWriterKeepsTheOthersMembers()
    {
        test::TestDirs dirs;
        const AppSettingsStore store(dirs.appSupportDirs());
        const QString file = dirs.appSupportDirs().current + u"/app_settings.json"_s;
        const QString music = dirs.makeFolder(u"music"_s);
        const SyncServerSetting server {QUrl(u"https://192.168.1.10:8787"_s), QString(64, u'a')};

        store.save(AppSettings {{test::storage(u"S"_s, music)}, music});
        store.saveSyncServer(server);
        QCOMPARE(store.load(), (AppSettings {{test::storage(u"S"_s, music)}, music}));
        QCOMPARE(store.loadSyncServer(), server);

        store.save(AppSettings {{}, std::nullopt});
        QCOMPARE(store.loadSyncServer(), server);
        QCOMPARE(test::dump(test::readJson(file)),
            test::dump(Json {{"lastStoragePath", nullptr}, {"storages", Json::array()},
                {"syncServer",
                    {{"url", "https://192.168.1.10:8787"},
                        {"certificateSha256", toStd(QString(64, u'a'))}}}}));

        store.saveSyncServer(std::nullopt);
        QCOMPARE(store.loadSyncServer(), std::nullopt);
        QCOMPARE(test::dump(test::readJson(file)),
            test::dump(Json {{"lastStoragePath", nullptr}, {"storages", Json::array()}}));
    }

    void unusableSettingsAreIgnored_data()
    {
        QTest::addColumn<QByteArray>("member");
        QTest::newRow("not an object") << QByteArray("\"https://example.org\"");
        QTest::newRow("no url") << QByteArray("{\"certificateSha256\": null}");
        QTest::newRow("not http") << QByteArray("{\"url\": \"file:///etc/passwd\"}");
        QTest::newRow("a query") << QByteArray("{\"url\": \"https://example.org/?a=b\"}");
        QTest::newRow("a short fingerprint") << QByteArray("{\"url\": \"https://example.org\", "
                                                           "\"certificateSha256\": \"abcd\"}");
    }

    // A setting that cannot be used is not used: the build's address holds, and the storages still load.
    void unusableSettingsAreIgnored()
    {
        QFETCH(QByteArray, member);
        test::TestDirs dirs;
        const QString music = dirs.makeFolder(u"music"_s);
        test::writeFile(dirs.appSupportDirs().current + u"/app_settings.json"_s,
            "{\"lastStoragePath\": \"" + music.toUtf8() + "\", \"storages\": [{\"id\": \"S\", \"path\": \""
                + music.toUtf8() + "\", \"name\": \"music\"}], \"syncServer\": " + member + "}");
        test::FakeTagReader tags;
        CompositionOverrides overrides;
        overrides.apiBaseUrl = QUrl(u"http://127.0.0.1:9"_s);
        CompositionRoot root(test::platformWith(tags), dirs.appSupportDirs(), overrides);
        QCOMPARE(root.syncApiClientProvider().baseUrl(), QUrl(u"http://127.0.0.1:9"_s));
        QVERIFY(!root.serverAddressControllerProvider().state().isChosen);
        test::waitUntilLoaded(root.storageControllerProvider());
        QCOMPARE(root.storageControllerProvider().state().storages.size(), 1);
    }

    // A certificate the system trusts is taken without a question and without a pin, as before.
    void aTrustedCertificateNeedsNoQuestion()
    {
        test::SyncServiceProcess secure({u"--tls"_s, u"self-signed"_s});
        QVERIFY(secure.start());
        const QList<QSslCertificate> own
            = QSslCertificate::fromPath(secure.dataDir() + u"/data/tls/certificate.pem"_s);
        QCOMPARE(own.size(), 1);
        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(original); });
        QSslConfiguration trusting = original;
        trusting.addCaCertificate(own.first());
        QSslConfiguration::setDefaultConfiguration(trusting);

        test::TestDirs dirs;
        test::FakeTagReader tags;
        test::FakeSecureKeyStore keys;
        PlatformServices platform = test::platformWith(tags);
        platform.secureKeyStore = &keys;
        CompositionOverrides overrides;
        overrides.apiBaseUrl = QUrl(u"http://127.0.0.1:9"_s);
        CompositionRoot root(platform, dirs.appSupportDirs(), overrides);
        root.markFirstFramePainted();
        QTRY_VERIFY(root.authControllerProvider().state().status == AuthStatus::loggedOut);
        const ServerCheck check = test::waitOrThrow(
            root.serverAddressControllerProvider().checkAndSave(secure.baseUrl().toString()));
        QCOMPARE(int(check.kind), int(ServerCheck::Kind::saved));
        QCOMPARE(root.serverAddressControllerProvider().state().certificateSha256, std::nullopt);
        QCOMPARE(root.syncApiClientProvider().pinnedCertificate(), std::nullopt);
        QCOMPARE(root.syncApiClientProvider().baseUrl(), secure.baseUrl());
    }

    // Saved once, the server (and its pinned certificate) is what the next start talks to; the pages of
    // the consent line follow it.
    void theChoiceHoldsAtTheNextStart()
    {
        test::ScriptedHttpServer chosen;
        chosen.script("GET", u"/v1/info"_s, test::ScriptedAnswer::ok(Json {{"latest_version", nullptr}}));
        test::TestDirs dirs;
        test::FakeTagReader tags;
        test::FakeSecureKeyStore keys;
        PlatformServices platform = test::platformWith(tags);
        platform.secureKeyStore = &keys;
        CompositionOverrides overrides;
        overrides.apiBaseUrl = QUrl(u"http://127.0.0.1:9"_s);
        {
            CompositionRoot root(platform, dirs.appSupportDirs(), overrides);
            root.markFirstFramePainted();
            QTRY_VERIFY(root.authControllerProvider().state().status == AuthStatus::loggedOut);
            const ServerCheck check = test::waitOrThrow(
                root.serverAddressControllerProvider().checkAndSave(chosen.baseUrl().toString()));
            QCOMPARE(int(check.kind), int(ServerCheck::Kind::saved));
            QCOMPARE(check.latestVersion, std::nullopt);
            QCOMPARE(root.syncApiClientProvider().baseUrl(), chosen.baseUrl());
        }
        CompositionRoot again(platform, dirs.appSupportDirs(), overrides);
        QCOMPARE(again.syncApiClientProvider().baseUrl(), chosen.baseUrl());
        QVERIFY(again.serverAddressControllerProvider().state().isChosen);
        if (BuildConfig::webBaseUrl().isEmpty()) {
            QCOMPARE(again.webBaseUrl(), QUrl(chosen.baseUrl().toString() + u'/'));
        }
        // The probe asked for /v1/info without a device id: nothing identifies this installation.
        QCOMPARE(chosen.requests("GET", u"/v1/info"_s).first().query, QString());
    }
};

}  // namespace corvan

QTEST_MAIN(corvan::TestServerAddress)
#include "test_server_address.moc"
