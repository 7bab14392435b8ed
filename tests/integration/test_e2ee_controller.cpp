// The encryption session against the project's sync service on loopback and the desktop's real Secret
// Service (run inside scripts/test-session): salt, unlock, remembered password, account changes, two
// devices of one account. Odd crypto-context answers come from a scripted service, since the real one
// always answers well.
#include "log_capture.h"
#include "scripted_http_server.h"
#include "sync_service_process.h"
#include "test_device.h"
#include "test_support.h"

#include "qtkeychain_secure_key_store.h"
#include "services/e2ee_formats.h"
#include "services/e2ee_session_store.h"
#include "state/auth_controller.h"
#include "state/e2ee_controller.h"

#include <QUuid>

Q_DECLARE_METATYPE(corvan::E2eeState)
Q_DECLARE_METATYPE(corvan::Json)

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

inline char* toString(const E2eeState& state)
{
    return qstrdup(describe(state).toUtf8().constData());
}

namespace {

using test::ScriptedAnswer;
using test::TestDevice;

// Every password of this test carries this mark, so the log check below finds any that leaks.
const QString kSecretMark = u"pw-secret-"_s;

QString uniqueEmail()
{
    return u"user-"_s + QUuid::createUuid().toString(QUuid::Id128).left(12) + u"@Example.org"_s;
}

E2eeController& sessionOf(TestDevice& device)
{
    return device.root().e2eeControllerProvider();
}

AuthController& auth(TestDevice& device)
{
    return device.root().authControllerProvider();
}

bool reaches(E2eeController& controller, E2eeStatus status)
{
    return QTest::qWaitFor([&] { return controller.state().status == status; }, 30000);
}

template <typename T>
T await(QCoro::Task<T> task)
{
    return test::waitOrThrow(std::move(task));
}

QCoro::Task<> withoutValue(QCoro::Task<bool> task)
{
    co_await std::move(task);
}

E2eeMetadataPlain sampleMetadata()
{
    return {u"Band/Album/01 Intro.mp3"_s, u"Intro ✓"_s, u"Band"_s, u"mp3"_s, 61000};
}

}  // namespace

class TestE2eeController : public QObject {
    Q_OBJECT

private:
    test::SyncServiceProcess m_service;
    // One key store per device of a test; their entries are removed after each test.
    std::vector<std::unique_ptr<QtKeychainSecureKeyStore>> m_keyStores;
    std::optional<test::LogCapture> m_logs;

    QtKeychainSecureKeyStore& newKeyStore()
    {
        m_keyStores.push_back(std::make_unique<QtKeychainSecureKeyStore>(
            u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces), 10s));
        return *m_keyStores.back();
    }

    std::unique_ptr<TestDevice> newDevice(const QUrl& serviceUrl = {})
    {
        return std::make_unique<TestDevice>(
            serviceUrl.isEmpty() ? m_service.baseUrl() : serviceUrl, newKeyStore());
    }

    // A device signed in to `email` whose session has fetched the salt.
    std::unique_ptr<TestDevice> signedInDevice(const QString& email)
    {
        auto device = newDevice();
        sessionOf(*device);  // held before the sign-in, as the root view holds it
        device->waitUntilRestored();
        device->signIn(email);
        if (!reaches(sessionOf(*device), E2eeStatus::locked)) {
            qFatal("the encryption session did not fetch the salt");
        }
        return device;
    }

    static std::optional<QString> stored(SecureKeyStore& keyStore, const QString& key)
    {
        return await(keyStore.read(key));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_logs.emplace();
    }

    void cleanupTestCase() { m_logs.reset(); }

    void init() { m_logs->take(); }

    void cleanup()
    {
        for (const auto& keyStore : m_keyStores) {
            test::removeProgramEntries(*keyStore);
        }
        m_keyStores.clear();
        // No line the program wrote holds a master password.
        for (const QString& line : m_logs->take()) {
            QVERIFY2(!line.contains(kSecretMark), qPrintable(line));
        }
    }

    // The salt is fetched at sign-in; the typed password unlocks and is remembered; the next start unlocks
    // by itself; a wrong password after that is refused by the stored probe.
    void aRememberedPasswordUnlocksTheNextStart()
    {
        const QString email = uniqueEmail();
        auto device = signedInDevice(email);
        E2eeController& session = sessionOf(*device);
        const QString salt = session.state().saltBase64.value_or(QString());
        QCOMPARE(e2ee::decodeBase64(salt).value_or(QByteArray()).size(), 16);
        QCOMPARE(session.state(), (E2eeState {E2eeStatus::locked, std::nullopt, salt, false}));
        QVERIFY(!session.isUnlocked());

        QVERIFY(await(session.unlockWithPassword(u"  "_s + kSecretMark + u"one  "_s)));
        QCOMPARE(session.state(), (E2eeState {E2eeStatus::unlocked, std::nullopt, salt, true}));
        QVERIFY(session.isUnlocked());
        SecureKeyStore& keys = *m_keyStores.back();
        QCOMPARE(stored(keys, E2eeSessionStore::emailKey), std::optional(email.toLower()));
        QCOMPARE(stored(keys, E2eeSessionStore::masterPasswordKey), std::optional(kSecretMark + u"one"_s));
        QVERIFY(!stored(keys, E2eeSessionStore::probeNonceKey).value_or(QString()).isEmpty());
        QVERIFY(!stored(keys, E2eeSessionStore::probeCiphertextKey).value_or(QString()).isEmpty());
        const auto sealed = await(session.encryptPlaylistName(u"Evening"_s, u"playlist-1"_s));
        QVERIFY(sealed);

        // The program starts again: signed in from the stored session, unlocked without the user.
        device->restart();
        E2eeController& restarted = sessionOf(*device);
        QVERIFY(reaches(restarted, E2eeStatus::unlocked));
        QCOMPARE(restarted.state(), (E2eeState {E2eeStatus::unlocked, std::nullopt, salt, true}));
        QCOMPARE(await(restarted.decryptPlaylistName(u"playlist-1"_s, *sealed)), std::optional(u"Evening"_s));
        QVERIFY(await(restarted.ensureReadyForSync()));

        // The stored probe now guards every unlock on this device.
        QVERIFY(!await(restarted.unlockWithPassword(kSecretMark + u"wrong"_s)));
        QCOMPARE(restarted.state().status, E2eeStatus::error);
        QCOMPARE(restarted.state().errorMessage, std::optional(u"Wrong master password."_s));
        QVERIFY(!restarted.isUnlocked());
        QCOMPARE(await(restarted.decryptPlaylistName(u"playlist-1"_s, *sealed)), std::nullopt);
        // The right one still opens it.
        QVERIFY(await(restarted.unlockWithPassword(kSecretMark + u"one"_s)));
        QCOMPARE(await(restarted.decryptPlaylistName(u"playlist-1"_s, *sealed)), std::optional(u"Evening"_s));
    }

    // Two devices of one account derive the same keys from the same password: what one seals, the other
    // opens, and both give a file the same content id. A device with no probe of its own accepts any
    // password, and a wrong one opens nothing.
    void twoDevicesOfOneAccountShareTheirKeys()
    {
        const QString email = uniqueEmail();
        auto first = signedInDevice(email);
        auto second = signedInDevice(email);
        QCOMPARE(sessionOf(*second).state().saltBase64, sessionOf(*first).state().saltBase64);
        QVERIFY(await(sessionOf(*first).unlockWithPassword(kSecretMark + u"shared"_s)));
        QVERIFY(await(sessionOf(*second).unlockWithPassword(kSecretMark + u"shared"_s, false)));
        QCOMPARE(sessionOf(*second).state().hasStoredPassword, false);
        QCOMPARE(stored(*m_keyStores.back(), E2eeSessionStore::masterPasswordKey), std::nullopt);

        E2eeController& a = sessionOf(*first);
        E2eeController& b = sessionOf(*second);
        const auto name = await(a.encryptPlaylistName(u"Road trip ✓"_s, u"p-1"_s));
        QVERIFY(name && name->startsWith(u"enc:v1:"_s));
        QCOMPARE(await(b.decryptPlaylistName(u"p-1"_s, *name)), std::optional(u"Road trip ✓"_s));
        const auto metadata = await(a.encryptTrackMetadata(sampleMetadata(), u"t-1"_s));
        QVERIFY(metadata);
        QCOMPARE(
            await(b.decryptTrackMetadata(metadata->metadataCiphertext, metadata->metadataNonce, u"t-1"_s)),
            std::optional(sampleMetadata()));

        const QString audio = first->dirs().path(u"song.mp3"_s);
        test::writeFile(audio, QByteArray(300000, 'a') + "tail");
        const auto contentId = await(a.computeContentIdForFilePath(audio));
        QVERIFY(contentId && contentId->size() == 64);
        QCOMPARE(await(b.computeContentIdForFilePath(audio)), contentId);
        const auto blob = await(a.encryptFileForUpload(*contentId, audio)).path;
        QVERIFY(blob);
        const QString copy = second->dirs().path(u"tracks/song.mp3"_s);
        QCOMPARE(await(b.decryptDownloadedBlobToPath(*contentId, *blob, copy)), BlobPlacement::placed);
        QCOMPARE(test::readFile(copy), test::readFile(audio));
        QFile::remove(*blob);

        // A third device never unlocked before: no probe, so a wrong password is taken, and its keys open
        // nothing of the others'.
        auto third = signedInDevice(email);
        QVERIFY(await(sessionOf(*third).unlockWithPassword(kSecretMark + u"mistyped"_s)));
        QCOMPARE(await(sessionOf(*third).decryptPlaylistName(u"p-1"_s, *name)), std::nullopt);
        QVERIFY(await(sessionOf(*third).computeContentIdForFilePath(audio)) != contentId);
    }

    void signingOutDropsTheKeys()
    {
        auto device = signedInDevice(uniqueEmail());
        E2eeController& session = sessionOf(*device);
        QVERIFY(await(session.unlockWithPassword(kSecretMark + u"out"_s)));
        const auto name = await(session.encryptPlaylistName(u"Mine"_s, u"p-9"_s));
        const QString audio = device->dirs().path(u"a.flac"_s);
        test::writeFile(audio, "flac bytes");
        const auto contentId = await(session.computeContentIdForFilePath(audio));
        QVERIFY(name && contentId);

        await(auth(*device).logout());
        QCOMPARE(session.state(), E2eeState {});
        QVERIFY(!session.isUnlocked());
        QCOMPARE(await(session.encryptPlaylistName(u"Mine"_s, u"p-9"_s)), std::nullopt);
        QCOMPARE(await(session.decryptPlaylistName(u"p-9"_s, *name)), std::nullopt);
        QCOMPARE(await(session.encryptTrackMetadata(sampleMetadata(), u"t"_s)), std::nullopt);
        QCOMPARE(await(session.decryptTrackMetadata(u"AAAA"_s, u"AAAA"_s, u"t"_s)), std::nullopt);
        QCOMPARE(await(session.computeContentIdForFilePath(audio)), std::nullopt);
        QCOMPARE(await(session.encryptFileForUpload(*contentId, audio)).path, std::nullopt);
        QCOMPARE(await(session.decryptDownloadedBlobToPath(*contentId, audio, audio + u".out"_s)),
            BlobPlacement::refused);
        QVERIFY(!await(session.ensureReadyForSync()));
        // Signed out, an unlock changes nothing.
        QVERIFY(!await(session.unlockWithPassword(kSecretMark + u"out"_s)));
        QCOMPARE(session.state(), E2eeState {});
    }

    // Signing in as another e-mail drops the keys and fetches that account's salt although one was held;
    // the first account's remembered password and probe are ignored, and overwritten by the next
    // remembered unlock.
    void anotherAccountStartsItsOwnSession()
    {
        const QString firstEmail = uniqueEmail();
        auto device = signedInDevice(firstEmail);
        E2eeController& session = sessionOf(*device);
        QVERIFY(await(session.unlockWithPassword(kSecretMark + u"first"_s)));
        const auto firstSalt = session.state().saltBase64;
        SecureKeyStore& keys = *m_keyStores.back();
        const auto firstProbe = stored(keys, E2eeSessionStore::probeCiphertextKey);

        const QString secondEmail = uniqueEmail();
        device->signIn(secondEmail);
        QVERIFY(!session.isUnlocked());
        QVERIFY(reaches(session, E2eeStatus::locked));
        QVERIFY(session.state().saltBase64 != firstSalt);
        QCOMPARE(session.state().hasStoredPassword, false);

        // The stored probe is the first account's: it does not judge this password.
        QVERIFY(await(session.unlockWithPassword(kSecretMark + u"second"_s)));
        QCOMPARE(stored(keys, E2eeSessionStore::emailKey), std::optional(secondEmail.toLower()));
        QCOMPARE(stored(keys, E2eeSessionStore::masterPasswordKey), std::optional(kSecretMark + u"second"_s));
        QVERIFY(stored(keys, E2eeSessionStore::probeCiphertextKey) != firstProbe);
    }

    void forgettingThePassword_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("with the salt held: locked, ready for the password") << true;
        QTest::newRow("without a salt: disabled") << false;
    }

    void forgettingThePassword()
    {
        QFETCH(bool, signedIn);
        auto device = signedIn ? signedInDevice(uniqueEmail()) : newDevice();
        device->waitUntilRestored();
        E2eeController& session = sessionOf(*device);
        SecureKeyStore& keys = *m_keyStores.back();
        if (signedIn) {
            QVERIFY(await(session.unlockWithPassword(kSecretMark + u"forget"_s)));
        } else {
            test::waitOrThrow(keys.write(E2eeSessionStore::masterPasswordKey, kSecretMark + u"old"_s));
        }
        const auto salt = session.state().saltBase64;

        await(session.forgetPassword());
        QCOMPARE(stored(keys, E2eeSessionStore::masterPasswordKey), std::nullopt);
        QCOMPARE(stored(keys, E2eeSessionStore::probeNonceKey), std::nullopt);
        QVERIFY(!session.isUnlocked());
        if (!signedIn) {
            QCOMPARE(session.state(), E2eeState {});
            return;
        }
        QCOMPARE(session.state(), (E2eeState {E2eeStatus::locked, std::nullopt, salt, false}));
        // Without a probe any password is taken again at once, with the salt still held.
        QVERIFY(await(session.unlockWithPassword(kSecretMark + u"new"_s, false)));
        QCOMPARE(session.state().hasStoredPassword, false);
    }

    // While the salt is fetched again, content ids are refused (the key material is still held and the
    // sealing entry points keep working).
    void contentIdsWaitForTheContext()
    {
        auto device = signedInDevice(uniqueEmail());
        E2eeController& session = sessionOf(*device);
        QVERIFY(await(session.unlockWithPassword(kSecretMark + u"ids"_s)));
        const QString audio = device->dirs().path(u"b.mp3"_s);
        test::writeFile(audio, "mp3 bytes");

        QCoro::Task<> refreshing = session.refreshContext(true);
        QCOMPARE(session.state().status, E2eeStatus::loadingContext);
        QCOMPARE(await(session.computeContentIdForFilePath(audio)), std::nullopt);
        QVERIFY(await(session.encryptPlaylistName(u"Still"_s, u"p-2"_s)));
        test::waitOrThrow(std::move(refreshing));
        // The remembered password unlocked the refreshed session again.
        QCOMPARE(session.state().status, E2eeStatus::unlocked);
        QVERIFY(await(session.computeContentIdForFilePath(audio)));
    }

    // The program may end while an unlock or a refresh is under way: nothing of the old session is
    // touched or stored afterwards.
    void endingWhileUnlockingStoresNothing()
    {
        auto device = signedInDevice(uniqueEmail());
        runDetached(
            withoutValue(sessionOf(*device).unlockWithPassword(kSecretMark + u"gone"_s)), u"Unlock: "_s);
        runDetached(sessionOf(*device).refreshContext(true), u"Refresh: "_s);
        device->restart();
        E2eeController& restarted = sessionOf(*device);
        QVERIFY(reaches(restarted, E2eeStatus::locked));
        // An unlock of the new run takes as long as the abandoned one, which has ended by now.
        QVERIFY(await(restarted.unlockWithPassword(kSecretMark + u"kept"_s, false)));
        QTest::qWait(50);
        QCOMPARE(stored(*m_keyStores.back(), E2eeSessionStore::masterPasswordKey), std::nullopt);
        QCOMPARE(restarted.state().hasStoredPassword, false);
    }

    void emptyPasswordIsRequired()
    {
        auto device = signedInDevice(uniqueEmail());
        E2eeController& session = sessionOf(*device);
        QVERIFY(!await(session.unlockWithPassword(u"   "_s)));
        QCOMPARE(session.state().status, E2eeStatus::error);
        QCOMPARE(session.state().errorMessage, std::optional(u"Master password is required."_s));
    }

    // The salt is taken from "salt", "user_salt" or "context"."salt", the first present and not null.
    void saltOfTheContext_data()
    {
        QTest::addColumn<Json>("answer");
        QTest::addColumn<E2eeState>("expected");
        const QString salt = u"c2FsdC1vZi0xNi1ieXRlcw=="_s;
        const QString other = u"b3RoZXItc2FsdC0xNi1i"_s;
        const auto locked = [](const QString& text) {
            return E2eeState {E2eeStatus::locked, std::nullopt, text, false};
        };
        const auto failed = [](const QString& reason) {
            return E2eeState {
                E2eeStatus::error, u"Failed to load crypto context: [500] "_s + reason, std::nullopt, false};
        };
        QTest::newRow("salt") << Json {{"salt", toStd(salt)}} << locked(salt);
        QTest::newRow("salt with blanks") << Json {{"salt", " " + toStd(salt) + "\n"}} << locked(salt);
        QTest::newRow("user_salt") << Json {{"user_salt", toStd(other)}} << locked(other);
        QTest::newRow("null salt, user_salt")
            << Json {{"salt", nullptr}, {"user_salt", toStd(other)}} << locked(other);
        QTest::newRow("salt before user_salt")
            << Json {{"user_salt", toStd(other)}, {"salt", toStd(salt)}} << locked(salt);
        QTest::newRow("under context") << Json {{"context", {{"salt", toStd(salt)}}}} << locked(salt);
        QTest::newRow("a number is text") << Json {{"salt", 1234}} << locked(u"1234"_s);
        QTest::newRow("empty salt, user_salt") << Json {{"salt", ""}, {"user_salt", toStd(other)}}
                                               << failed(u"Crypto context is missing salt."_s);
        QTest::newRow("none") << Json::object() << failed(u"Crypto context is missing salt."_s);
        QTest::newRow("not base64") << Json {{"salt", "not base64!"}}
                                    << failed(u"Crypto context salt has invalid format."_s);
        QTest::newRow("no bytes") << Json {{"salt", "===="}}
                                  << failed(u"Crypto context salt has invalid format."_s);
    }

    void saltOfTheContext()
    {
        QFETCH(Json, answer);
        QFETCH(E2eeState, expected);
        test::ScriptedHttpServer server;
        server.script("POST", u"/v1/auth/email/request"_s, ScriptedAnswer::ok({{"ok", true}}));
        server.script("POST", u"/v1/auth/email/verify"_s,
            ScriptedAnswer::ok({{"access_token", "a"}, {"refresh_token", "r"}, {"access_expires_in", 900}}));
        server.script("GET", u"/v1/crypto/context"_s, ScriptedAnswer::ok(answer));
        auto device = newDevice(server.baseUrl());
        E2eeController& session = sessionOf(*device);
        device->waitUntilRestored();
        device->signIn(uniqueEmail());
        QVERIFY(QTest::qWaitFor(
            [&] {
                return session.state().status != E2eeStatus::loadingContext
                    && session.state().status != E2eeStatus::disabled;
            },
            20000));
        QCOMPARE(session.state(), expected);
        QCOMPARE(server.requests("GET", u"/v1/crypto/context"_s).value(0).header("Authorization"),
            std::optional<QByteArray>("Bearer a"));
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestE2eeController)
#include "test_e2ee_controller.moc"
