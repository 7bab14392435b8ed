// The account session against a scripted service on loopback and the desktop's real Secret Service
// (run inside scripts/test-session, which provides a private session bus and a throwaway keyring).
#include "fake_secure_key_store.h"
#include "log_capture.h"
#include "scripted_http_server.h"
#include "test_support.h"

#include "qtkeychain_secure_key_store.h"
#include "services/auth_repository.h"
#include "services/auth_session_store.h"
#include "services/sync_api_client.h"
#include "state/auth_controller.h"

#include <QUuid>

#include <atomic>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Drives the account controller through code request, sign-in, refresh, restore and sign-out,
// checking three places against each other: the controller's state, the entries in the key store
// and the requests the service recorded. Most tests build an AuthService first and then a Session
// on its URL, and wait for the stored session to be read before acting. Sessions built on the same
// key store behave like successive runs of the program, because the keyring is all they share on
// the client side. Time is a plain value in Session that stands still until a test moves it, so
// cooldowns and expiry can be checked exactly without sleeping. The last two tests use a fake key
// store instead, to force failures and to count calls.
Q_DECLARE_METATYPE(corvan::test::ScriptedAnswer)

namespace corvan {

// QCOMPARE calls this to print both states when they differ. It releases the returned text with
// delete[], so the text must come from new[], as qstrdup provides.
inline char* toString(const AuthState& state)
{
    // The temporary UTF-8 buffer dies at the end of this statement, so the text has to be copied
    // out of it here.
    return qstrdup(describe(state).toUtf8().constData());
}

namespace {

using test::ScriptedAnswer;

// The scripted verify endpoint ignores the request and would accept any code. The value matters
// where a test checks the body that was sent, and in cleanup(), which searches the log for it.
const QString kCode = u"318604"_s;

// The service's sign-in endpoints: verify and refresh hand out fresh, recognisable tokens that live
// `lifetime` seconds (no "access_expires_in" at all when negative).
struct AuthService {
    test::ScriptedHttpServer server;
    // The request handler holds its own copies of these two pointers. Members are destroyed in
    // reverse order, so both go before the server, and the copies keep the numbers alive for as
    // long as the handler exists. Being atomic, they can be changed by a test whichever thread
    // runs the handler.
    std::shared_ptr<std::atomic<int>> issued = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> lifetime = std::make_shared<std::atomic<int>>(900);

    AuthService()
    {
        // One scripted answer serves repeated requests: codeRequestCooldown sends two and both
        // succeed. A test that scripts the same path again replaces this answer.
        server.script("POST", u"/v1/auth/email/request"_s, ScriptedAnswer::ok({{"sent", true}}));
        server.script("POST", u"/v1/auth/logout"_s, ScriptedAnswer::ok());
        // The init-captures copy the shared pointers instead of capturing `this`, so the handler
        // doesn't depend on the struct itself.
        const auto tokens = [issued = issued, lifetime = lifetime](const test::RecordedRequest&) {
            // Verify and refresh count together: a sign-in gets number 1 and the first refresh
            // after it number 2, so a token's number tells which answer it came from.
            const int n = ++*issued;
            // The "secret-" part is what cleanup() looks for in the log. A test token without it
            // would slip past that check.
            Json body = {{"access_token", "access-secret-" + std::to_string(n)},
                {"refresh_token", "refresh-secret-" + std::to_string(n)}, {"refresh_expires_in", 2592000}};
            if (*lifetime >= 0) {
                // Read at each request, so a test can sign in with one lifetime and have later
                // tokens carry another.
                body["access_expires_in"] = int(*lifetime);
            }
            return ScriptedAnswer::ok(body);
        };
        server.handle("POST", u"/v1/auth/email/verify"_s, tokens);
        server.handle("POST", u"/v1/auth/refresh"_s, tokens);
    }
};

// One run of the program's account session: a client, the repository, the store over the real key
// store and the controller, with a clock the test moves.
struct Session {
    // Borrowed, not owned: a second Session on the same store finds what the first one left there.
    QtKeychainSecureKeyStore& keyStore;
    // The order of these members matters. The repository is built from `api` and the store from
    // `keyStore`, so both must be declared ahead of them.
    SyncApiClient api;
    AuthRepository repository {api};
    AuthSessionStore store {&keyStore};
    // Taken once at construction. A token issued for 900 s therefore expires at exactly `now` +
    // 900 s, however long the test really takes.
    QDateTime now = QDateTime::currentDateTime();
    // Declared last so that it is destroyed first, while the client, repository and store it was
    // given still exist.
    std::unique_ptr<AuthController> controller;

    Session(QtKeychainSecureKeyStore& keys, const QUrl& baseUrl) : keyStore(keys), api(baseUrl)
    {
        // The ready future lets the restore begin without waiting for a start signal. The clock
        // captures `this`, so a Session must stay at its address; a test that needs to replace one
        // holds it by pointer.
        controller = std::make_unique<AuthController>(
            repository, store, api, QtFuture::makeReadyFuture(), [this] { return now; });
    }

    // Refers to the live state, which changes as the controller works. Tests that compare before
    // and after take a copy.
    const AuthState& state() const { return controller->state(); }

    // Waits until the stored session has been read (and refreshed, when one was stored).
    bool restored(AuthStatus expected = AuthStatus::loggedOut)
    {
        // Runs the event loop while waiting. With a stored session, pass loggedIn: the state is
        // loggedOut for a while before the refresh succeeds, so the default could return too
        // early.
        return QTest::qWaitFor([&] { return state().status == expected; }, 15000);
    }

    // Goes through both steps as a user would. A failure in either one throws, so a test doesn't
    // carry on half signed in.
    void signIn(const QString& email = u"user@example.org"_s)
    {
        test::waitOrThrow(controller->requestOtp(email));
        test::waitOrThrow(controller->verifyOtp(kCode, email));
    }
};

// Reads the keyring directly instead of asking the controller, so it shows what a later run would
// find. An empty optional means there is no such entry.
std::optional<QString> stored(QtKeychainSecureKeyStore& keyStore, const QString& key)
{
    return test::waitOrThrow(keyStore.read(key));
}

}  // namespace

// Qt Test runs init() and cleanup() around each test, and around each data row of a test with a
// `_data` function, so rows don't see each other's keyring entries.
class TestAuthController : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QtKeychainSecureKeyStore> m_keyStore;
    // Kept so that a test can derive a second, different service name from it.
    QString m_service;
    // Every line the program logs, to prove that no secret ever reaches one.
    // Installed once Qt Test has installed its own handler, which it forwards to.
    std::optional<test::LogCapture> m_logs;

private Q_SLOTS:
    void initTestCase() { m_logs.emplace(); }
    void cleanupTestCase() { m_logs.reset(); }

    void init()
    {
        // Each test has its own entries in the keyring.
        m_service = u"corvan-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_keyStore = std::make_unique<QtKeychainSecureKeyStore>(m_service, 10s);
        // Drops lines logged before this test, so that cleanup() judges only the test's own.
        m_logs->take();
    }

    void cleanup()
    {
        // A test that never signed in may have left none of these. Removing a missing entry
        // succeeds, as theKeyStoreKeepsValuesByKey checks, so nothing needs to be tested first.
        for (const QString& key :
            {AuthSessionStore::emailKey, AuthSessionStore::refreshTokenKey, AuthSessionStore::deviceUidKey}) {
            test::waitOrThrow(m_keyStore->remove(key));
        }
        // No line the program wrote holds a token or the code.
        for (const QString& line : m_logs->take()) {
            QVERIFY2(!line.contains(u"secret-"_s) && !line.contains(kCode), qPrintable(line));
        }
    }

    void theKeyStoreKeepsValuesByKey()
    {
        QtKeychainSecureKeyStore& keys = *m_keyStore;
        QCOMPARE(stored(keys, u"sync.email"_s), std::nullopt);
        test::waitOrThrow(keys.write(u"sync.email"_s, u"ü@example.org"_s));
        test::waitOrThrow(keys.write(u"sync.email"_s, u"second@example.org"_s));
        // The second write replaces the first value under the same key.
        QCOMPARE(stored(keys, u"sync.email"_s), std::optional(u"second@example.org"_s));
        // Another service name is another set of entries.
        QtKeychainSecureKeyStore other(m_service + u"-other"_s, 10s);
        QCOMPARE(stored(other, u"sync.email"_s), std::nullopt);
        test::waitOrThrow(keys.remove(u"sync.email"_s));
        QCOMPARE(stored(keys, u"sync.email"_s), std::nullopt);
        // Deleting what is not there is not an error.
        test::waitOrThrow(keys.remove(u"sync.email"_s));
    }

    void codeRequestCooldown_data()
    {
        QTest::addColumn<QString>("secondEmail");
        QTest::addColumn<int>("msLater");
        QTest::addColumn<QString>("refusal");  // empty: the second request is sent

        // The cooldown is 60 s for an address: 60 - 10 leaves 50.
        QTest::newRow("same e-mail 10 s later")
            << u"user@example.org"_s << 10000 << u"You can request a new code in 50s."_s;
        // Surrounding spaces and capitals don't make it another address, so the same 50 s remain.
        QTest::newRow("same e-mail written differently")
            << u"  USER@Example.org "_s << 10000 << u"You can request a new code in 50s."_s;
        // 0.1 s is left and is rounded up, so the message never offers a wait of 0 s while the
        // request is still refused.
        QTest::newRow("59.9 s later")
            << u"user@example.org"_s << 59900 << u"You can request a new code in 1s."_s;
        // At exactly 60 s the cooldown is over.
        QTest::newRow("60 s later") << u"user@example.org"_s << 60000 << QString();
        // The cooldown belongs to the address, not to the session, so another address needs no
        // wait.
        QTest::newRow("another e-mail at once") << u"other@example.org"_s << 0 << QString();
    }

    void codeRequestCooldown()
    {
        QFETCH(QString, secondEmail);
        QFETCH(int, msLater);
        QFETCH(QString, refusal);
        AuthService service;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());

        test::waitOrThrow(session.controller->requestOtp(u"user@example.org"_s));
        // The clock hasn't moved since the request, so the full 60 s remain.
        QCOMPARE(session.controller->otpCooldownRemainingSeconds(u"user@example.org"_s), 60);
        QVERIFY(session.controller->hasPendingOtpForEmail(u" User@Example.org"_s));
        QVERIFY(!session.controller->hasPendingOtpForEmail(u"other@example.org"_s));

        session.now = session.now.addMSecs(msLater);
        if (refusal.isEmpty()) {
            test::waitOrThrow(session.controller->requestOtp(secondEmail));
            QCOMPARE(service.server.count("POST", u"/v1/auth/email/request"_s), 2);
            // The newest request decides which address the pending code belongs to.
            QCOMPARE(session.state().otpEmail, std::optional(AuthController::normalizeEmail(secondEmail)));
            return;
        }
        try {
            test::waitOrThrow(session.controller->requestOtp(secondEmail));
            // QFAIL returns from the test instead of throwing, so the handler below sees nothing
            // but the refusal.
            QFAIL("the request was not refused");
        } catch (const SyncApiException& error) {
            // The controller raises this 429 itself, in the same form as a refusal by the service.
            // The count of 1 at the end shows that the second request was never sent.
            QCOMPARE(error.statusCode(), std::optional(429));
            QCOMPARE(error.message(), refusal);
        }
        QCOMPARE(service.server.count("POST", u"/v1/auth/email/request"_s), 1);
    }

    void aFailedCodeRequestChangesNothing()
    {
        AuthService service;
        // Takes the place of the success that AuthService scripted for this path.
        service.server.script("POST", u"/v1/auth/email/request"_s,
            ScriptedAnswer::json(429, {{"error", "Daily limit reached"}, {"code", "OTP_LIMIT"}}));
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        // Has to be a copy: a reference would follow the live state and make the later comparison
        // meaningless.
        const AuthState before = session.state();
        try {
            test::waitOrThrow(session.controller->requestOtp(u"user@example.org"_s));
            QFAIL("no failure");
        } catch (const SyncApiException& error) {
            // The text comes from the answer's "error" field with the HTTP status in front; "code"
            // is kept apart for callers to test.
            QCOMPARE(error.toString(), u"[429] Daily limit reached"_s);
            QCOMPARE(error.code(), std::optional(u"OTP_LIMIT"_s));
        }
        QCOMPARE(session.state(), before);
        // A failed request starts no cooldown, so the user can try again at once.
        QCOMPARE(session.controller->otpCooldownRemainingSeconds(u"user@example.org"_s), 0);
    }

    void signInNormalisesTheEmailAndStoresTheSession()
    {
        AuthService service;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        const QString deviceUid = session.state().deviceUid;
        // The keyring was empty, so the restore had to make up a device id. Text that isn't a UUID
        // parses to the null UUID and would fail here.
        QVERIFY(!QUuid::fromString(deviceUid).isNull());

        test::waitOrThrow(session.controller->requestOtp(u"  Foo.Bar@Example.COM "_s));
        test::waitOrThrow(session.controller->verifyOtp(u" "_s + kCode + u" "_s, u"FOO.BAR@example.com"_s));

        QCOMPARE(test::dump(service.server.requests("POST", u"/v1/auth/email/request"_s).first().json()),
            u"{\"email\":\"foo.bar@example.com\"}"_s);
        QCOMPARE(test::dump(service.server.requests("POST", u"/v1/auth/email/verify"_s).first().json()),
            u"{\"email\":\"foo.bar@example.com\",\"code\":\""_s + kCode + u"\",\"device_uid\":\""_s
                + deviceUid + u"\",\"platform\":\"linux\"}"_s);

        const AuthState& state = session.state();
        QCOMPARE(state.status, AuthStatus::loggedIn);
        QCOMPARE(state.email, std::optional(u"foo.bar@example.com"_s));
        QCOMPARE(state.deviceUid, deviceUid);
        QCOMPARE(state.accessToken, std::optional(u"access-secret-1"_s));
        QCOMPARE(state.refreshToken, std::optional(u"refresh-secret-1"_s));
        // Exact equality works because the session's clock stands still during the sign-in.
        QCOMPARE(state.accessExpiresAt, std::optional(session.now.addSecs(900)));
        // A successful sign-in uses up the pending code request, so both of its fields are
        // cleared.
        QCOMPARE(state.otpEmail, std::nullopt);
        QCOMPARE(state.otpRequestedAt, std::nullopt);
        // The client must get the token too, since state and client each hold their own.
        QCOMPARE(session.api.accessToken(), std::optional(u"access-secret-1"_s));
        QCOMPARE(stored(*m_keyStore, u"sync.email"_s), std::optional(u"foo.bar@example.com"_s));
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::optional(u"refresh-secret-1"_s));
        QCOMPARE(stored(*m_keyStore, u"sync.device_uid"_s), std::optional(deviceUid));
    }

    void aRejectedCodeChangesNothing()
    {
        AuthService service;
        service.server.script("POST", u"/v1/auth/email/verify"_s,
            ScriptedAnswer::json(400, {{"error", "Invalid or expired code"}}));
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        test::waitOrThrow(session.controller->requestOtp(u"user@example.org"_s));
        // Includes the pending code request, so the comparison below also shows that the user can
        // correct a mistyped code without asking for a new one.
        const AuthState before = session.state();
        QVERIFY_THROWS_EXCEPTION(
            SyncApiException, test::waitOrThrow(session.controller->verifyOtp(kCode, u"user@example.org"_s)));
        QCOMPARE(session.state(), before);
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::nullopt);
    }

    void simultaneousCallersShareOneRefresh()
    {
        AuthService service;
        *service.lifetime = 0;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        // With a lifetime of 0 the access token has expired as soon as it arrives, so the next
        // ensureAuthorized() has to refresh.
        session.signIn();
        *service.lifetime = 900;
        // Slow enough that all three callers arrive while it runs.
        service.server.handle("POST", u"/v1/auth/refresh"_s, [](const test::RecordedRequest&) {
            // This handler replaces the counting one, so its tokens are spelled out. They are
            // numbered 2 to tell them from those of the sign-in.
            return ScriptedAnswer::ok({{"access_token", "access-secret-2"},
                                          {"refresh_token", "refresh-secret-2"}, {"access_expires_in", 900}})
                .after(200ms);
        });

        // A QCoro task starts running when it is called, not when it is awaited. All three calls
        // are therefore made before the first wait below lets the event loop deliver the answer.
        QCoro::Task<bool> first = session.controller->ensureAuthorized();
        QCoro::Task<bool> second = session.controller->ensureAuthorized();
        QCoro::Task<bool> third = session.controller->ensureAuthorized();
        QVERIFY(test::waitOrThrow(std::move(first)));
        QVERIFY(test::waitOrThrow(std::move(second)));
        QVERIFY(test::waitOrThrow(std::move(third)));

        const auto refreshes = service.server.requests("POST", u"/v1/auth/refresh"_s);
        // One exchange serves all three callers. Separate ones would have sent the same refresh
        // token again after the service had rotated it.
        QCOMPARE(refreshes.size(), 1);
        QCOMPARE(test::dump(refreshes.first().json()), u"{\"refresh_token\":\"refresh-secret-1\"}"_s);
        QCOMPARE(session.state().accessToken, std::optional(u"access-secret-2"_s));
        // Tokens rotate: the new refresh token is the one kept.
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::optional(u"refresh-secret-2"_s));
        QCOMPARE(session.api.accessToken(), std::optional(u"access-secret-2"_s));
    }

    void expiryMargin_data()
    {
        QTest::addColumn<int>("lifetime");  // seconds; negative: "access_expires_in" missing
        QTest::addColumn<int>("secondsLater");
        QTest::addColumn<int>("refreshes");  // after two ensureAuthorized calls

        // The refreshed token again lives only 30 s, which is too short to keep, so both calls
        // refresh.
        QTest::newRow("expires in 30 s") << 30 << 0 << 2;
        QTest::newRow("expires in 50 s") << 50 << 0 << 0;
        // 50 - 10 leaves 40 s, which is too little, so the first call refreshes. The new token has
        // 50 s counted from the moved clock, so the second call keeps it.
        QTest::newRow("expires in 50 s, asked 10 s later") << 50 << 10 << 1;
        // Together with the row above this brackets the margin: 40 s left causes a refresh and 46
        // s does not.
        QTest::newRow("expires in 46 s") << 46 << 0 << 0;
        // Without a known expiry the token isn't relied on, so each call refreshes.
        QTest::newRow("no lifetime in the answer") << -1 << 0 << 2;
    }

    void expiryMargin()
    {
        QFETCH(int, lifetime);
        QFETCH(int, secondsLater);
        QFETCH(int, refreshes);
        AuthService service;
        *service.lifetime = lifetime;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        session.signIn();
        // Moved after the sign-in, so the expiry already recorded comes closer by this much.
        session.now = session.now.addSecs(secondsLater);

        // True in all rows: a new token that is itself inside the margin still counts as
        // authorised.
        QVERIFY(test::waitOrThrow(session.controller->ensureAuthorized()));
        QVERIFY(test::waitOrThrow(session.controller->ensureAuthorized()));
        QCOMPARE(service.server.count("POST", u"/v1/auth/refresh"_s), refreshes);
    }

    void signOutKeepsTheDeviceId()
    {
        AuthService service;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        session.signIn();
        const QString deviceUid = session.state().deviceUid;

        test::waitOrThrow(session.controller->logout());
        // The refresh token has to be sent before it is cleared locally, because it tells the
        // service which session to end.
        QCOMPARE(test::dump(service.server.requests("POST", u"/v1/auth/logout"_s).first().json()),
            u"{\"refresh_token\":\"refresh-secret-1\"}"_s);
        QCOMPARE(session.state().status, AuthStatus::loggedOut);
        QCOMPARE(session.state().accessToken, std::nullopt);
        QCOMPARE(session.state().refreshToken, std::nullopt);
        QCOMPARE(session.state().accessExpiresAt, std::nullopt);
        // The address stays in the running program's state, although the keyring entry is removed,
        // as checked below.
        QCOMPARE(session.state().email, std::optional(u"user@example.org"_s));
        QCOMPARE(session.api.accessToken(), std::nullopt);
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::nullopt);
        QCOMPARE(stored(*m_keyStore, u"sync.email"_s), std::nullopt);
        QCOMPARE(stored(*m_keyStore, u"sync.device_uid"_s), std::optional(deviceUid));

        // The next sign-in, in this run and in the next one, is the same device.
        session.now = session.now.addSecs(61);
        // 61 s is past the 60 s cooldown started by the first code request for this address.
        session.signIn();
        Session nextRun(*m_keyStore, service.server.baseUrl());
        // The second sign-in left a refresh token in the keyring, so this run starts by exchanging
        // it and ends up signed in.
        QVERIFY(nextRun.restored(AuthStatus::loggedIn));
        test::waitOrThrow(nextRun.controller->logout());
        nextRun.signIn();
        const auto verifies = service.server.requests("POST", u"/v1/auth/email/verify"_s);
        // Two sign-ins by the first session and one by the next run. Restoring a session uses the
        // refresh endpoint and adds none.
        QCOMPARE(verifies.size(), 3);
        for (const auto& verify : verifies) {
            QCOMPARE(fromStd(verify.json().value("device_uid", std::string())), deviceUid);
        }
    }

    void signOutWithoutTheService()
    {
        // Held by pointer so that the service can be destroyed while the session lives on.
        auto service = std::make_unique<AuthService>();
        Session session(*m_keyStore, service->server.baseUrl());
        QVERIFY(session.restored());
        session.signIn();
        service.reset();  // nothing listens any more

        // Must finish without throwing: the local sign-out doesn't depend on the service having
        // heard of it.
        test::waitOrThrow(session.controller->logout());
        QCOMPARE(session.state().status, AuthStatus::loggedOut);
        QCOMPARE(session.state().refreshToken, std::nullopt);
        QCOMPARE(session.api.accessToken(), std::nullopt);
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::nullopt);
    }

    void aRestartRestoresTheSession()
    {
        AuthService service;
        {
            // The inner block ends this run before the next one begins, leaving just the keyring
            // entries to carry the session over.
            Session firstRun(*m_keyStore, service.server.baseUrl());
            QVERIFY(firstRun.restored());
            firstRun.signIn(u"User@Example.org"_s);
        }
        Session secondRun(*m_keyStore, service.server.baseUrl());
        // Signed out while the stored refresh token is being exchanged, signed in once it was.
        QVERIFY(secondRun.restored(AuthStatus::loggedIn));
        QCOMPARE(test::dump(service.server.requests("POST", u"/v1/auth/refresh"_s).first().json()),
            u"{\"refresh_token\":\"refresh-secret-1\"}"_s);
        // The refresh answer holds no address, so this one was read back from the keyring, in the
        // normalised form stored at sign-in.
        QCOMPARE(secondRun.state().email, std::optional(u"user@example.org"_s));
        // Number 1 went to the sign-in and number 2 to the exchange at restart.
        QCOMPARE(secondRun.state().accessToken, std::optional(u"access-secret-2"_s));
        QCOMPARE(secondRun.api.accessToken(), std::optional(u"access-secret-2"_s));
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::optional(u"refresh-secret-2"_s));
    }

    void aRejectedRefreshSignsOutSilently_data()
    {
        QTest::addColumn<bool>("atRestart");
        QTest::newRow("while running") << false;
        QTest::newRow("at restart") << true;
    }

    void aRejectedRefreshSignsOutSilently()
    {
        QFETCH(bool, atRestart);
        AuthService service;
        *service.lifetime = 0;
        auto session = std::make_unique<Session>(*m_keyStore, service.server.baseUrl());
        QVERIFY(session->restored());
        session->signIn();
        const QString deviceUid = session->state().deviceUid;
        // Scripted after the sign-in, so from here on a refresh is answered with 401 instead of
        // new tokens.
        service.server.script(
            "POST", u"/v1/auth/refresh"_s, ScriptedAnswer::json(401, {{"error", "Refresh token revoked"}}));

        if (atRestart) {
            // The new session is built before the assignment destroys the old one, so both exist
            // for a moment on the same key store.
            session = std::make_unique<Session>(*m_keyStore, service.server.baseUrl());
            QVERIFY(service.server.waitForRequests("POST", u"/v1/auth/refresh"_s, 1));
            // Restored (signed out, with the stored refresh token), then cleared by the rejection.
            QVERIFY(QTest::qWaitFor([&] {
                const AuthState& state = session->state();
                return state.status == AuthStatus::loggedOut && !state.deviceUid.isEmpty()
                    && !state.refreshToken;
            }));
        } else {
            // A rejected refresh is reported as false, not as an exception, so callers have one
            // result to check.
            QCOMPARE(test::waitOrThrow(session->controller->ensureAuthorized()), false);
        }
        const AuthState& state = session->state();
        QCOMPARE(state.status, AuthStatus::loggedOut);
        // The rejection leaves no message behind, unlike the failures in
        // aFailedRefreshKeepsTheSession.
        QCOMPARE(state.errorMessage, std::nullopt);
        QCOMPARE(state.deviceUid, deviceUid);
        QCOMPARE(session->api.accessToken(), std::nullopt);
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::nullopt);
        QCOMPARE(stored(*m_keyStore, u"sync.email"_s), std::nullopt);
        // With the refresh token gone there is nothing to exchange, so later calls also answer
        // false.
        QCOMPARE(test::waitOrThrow(session->controller->ensureAuthorized()), false);
    }

    void aFailedRefreshKeepsTheSession_data()
    {
        // ScriptedAnswer can be a column type because it is registered with Q_DECLARE_METATYPE at
        // the top.
        QTest::addColumn<ScriptedAnswer>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("service unavailable")
            << ScriptedAnswer::json(503, {{"message", "Maintenance"}}) << u"Maintenance"_s;
        // A success status without the pair (an answer cut off after its head reads as an empty body).
        QTest::newRow("empty success answer")
            << ScriptedAnswer::raw(200, QByteArray()) << u"The service's answer holds no session tokens."_s;
        QTest::newRow("success answer without tokens") << ScriptedAnswer::ok({{"access_expires_in", 900}})
                                                       << u"The service's answer holds no session tokens."_s;
    }

    void aFailedRefreshKeepsTheSession()
    {
        QFETCH(ScriptedAnswer, failure);
        QFETCH(QString, message);
        AuthService service;
        *service.lifetime = 0;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        session.signIn();
        // The answers are given in order: the failure to the first refresh, the tokens to the
        // second.
        service.server.script("POST", u"/v1/auth/refresh"_s,
            {failure,
                ScriptedAnswer::ok(
                    {{"access_token", "a"}, {"refresh_token", "r"}, {"access_expires_in", 900}})});

        // False here means "not now": unlike after a 401, the user stays signed in and the stored
        // refresh token is kept for the next attempt.
        QCOMPARE(test::waitOrThrow(session.controller->ensureAuthorized()), false);
        QCOMPARE(session.state().status, AuthStatus::loggedIn);
        QCOMPARE(session.state().errorMessage, std::optional(message));
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::optional(u"refresh-secret-1"_s));
        // The next caller tries again.
        QCOMPARE(test::waitOrThrow(session.controller->ensureAuthorized()), true);
        // A later success clears the message of the earlier failure.
        QCOMPARE(session.state().errorMessage, std::nullopt);
        // Two calls, two requests: a failed refresh isn't repeated within the same call.
        QCOMPARE(service.server.count("POST", u"/v1/auth/refresh"_s), 2);
    }

    void aSignOutDuringARefreshStaysSignedOut()
    {
        AuthService service;
        *service.lifetime = 0;
        Session session(*m_keyStore, service.server.baseUrl());
        QVERIFY(session.restored());
        session.signIn();
        // The service answers the refresh only after the user has signed out.
        auto signedOut = std::make_shared<std::atomic<bool>>(false);
        service.server.script("POST", u"/v1/auth/refresh"_s,
            ScriptedAnswer::ok({{"access_token", "access-secret-9"}, {"refresh_token", "refresh-secret-9"},
                                   {"access_expires_in", 900}})
                .heldUntil(signedOut));
        QCoro::Task<bool> refreshing = session.controller->ensureAuthorized();
        // Without this wait the sign-out could run before the refresh had reached the service, and
        // the overlap would not be tested.
        QVERIFY(service.server.waitForRequests("POST", u"/v1/auth/refresh"_s, 1));
        test::waitOrThrow(session.controller->logout());
        *signedOut = true;
        // The service did answer with valid tokens, but they belong to a session that has ended,
        // so the caller gets false and nothing is stored.
        QCOMPARE(test::waitOrThrow(std::move(refreshing)), false);
        QCOMPARE(session.state().status, AuthStatus::loggedOut);
        QCOMPARE(stored(*m_keyStore, u"sync.refresh_token"_s), std::nullopt);
    }

    void withoutAKeyStoreTheRestoreFailsOnce()
    {
        test::ScriptedHttpServer server;
        SyncApiClient api(server.baseUrl());
        AuthRepository repository(api);
        test::FakeSecureKeyStore broken;
        broken.failing = true;
        // Covers both having no key store at all and having one whose operations fail.
        for (AuthSessionStore store : {AuthSessionStore(nullptr), AuthSessionStore(&broken)}) {
            // Drops the previous round's lines, so that the count below covers one controller.
            m_logs->take();
            AuthController controller(repository, store, api);
            // The restore must still leave the loading state, or the program would wait for it
            // forever.
            QVERIFY(QTest::qWaitFor([&] { return controller.state().status == AuthStatus::loggedOut; }));
            // No id could be read or saved, so it stays empty.
            QCOMPARE(controller.state().deviceUid, QString());
            const QStringList logs = m_logs->take().filter(u"Account session restore failed: "_s);
            QCOMPARE(logs.size(), 1);
        }
    }

    void theRestoreWaitsForItsStart()
    {
        test::ScriptedHttpServer server;
        SyncApiClient api(server.baseUrl());
        AuthRepository repository(api);
        test::FakeSecureKeyStore keys;
        AuthSessionStore store(&keys);
        // Stands for the start signal: the controller gets its future and the test decides when it
        // finishes.
        QPromise<void> firstFrame;
        firstFrame.start();
        AuthController controller(repository, store, api, firstFrame.future());
        // Runs the event loop for a while, giving a restore that didn't wait the chance to show
        // itself in the call count.
        QTest::qWait(100);
        QCOMPARE(keys.calls, 0);
        QCOMPARE(controller.state().status, AuthStatus::loading);
        firstFrame.finish();
        QVERIFY(QTest::qWaitFor([&] { return controller.state().status == AuthStatus::loggedOut; }));
        QVERIFY(keys.values.contains(AuthSessionStore::deviceUidKey));
        // The id created on the first start is written to the store and is the same one the state
        // reports.
        QCOMPARE(controller.state().deviceUid, keys.values.value(AuthSessionStore::deviceUidKey));
    }
};

}  // namespace corvan

// Provides a QCoreApplication, whose event loop the waits and the networking need, without
// requiring a display. The moc output is included below because the Q_OBJECT class is declared in
// a .cpp file.
QTEST_GUILESS_MAIN(corvan::TestAuthController)
#include "test_auth_controller.moc"
