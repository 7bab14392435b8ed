// Sign-in, tokens and the small unauthenticated endpoints of corvan-sync-service, over real sockets.

#include "service_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace corvan::service::test;

namespace {

// Checks sign-in, token refresh, logout, configuration and log content of the service by sending
// it HTTP requests and comparing status, error code and JSON body. One instance, started in
// initTestCase, is shared through m_service and m_api by the slots that need no options of their
// own; they keep apart by signing in with e-mail addresses of their own. Slots that need other
// options start a ServiceProcess for themselves. The usual path is signIn, which yields a token
// pair, then requests that present, rotate or withdraw that pair. Refused configurations go round
// the fixture: exitCodeOf runs the binary directly and hands back its exit code and error output.
QStringList arguments(std::initializer_list<const char*> texts)
{
    QStringList list;
    for (const char* text : texts) {
        list.append(QString::fromUtf8(text));
    }
    return list;
}

// Returns -1 both when the program could not be started and when it was still running after ten
// seconds, since waitForFinished is false in either case; errorText is then left as it was. A
// service that took its options and went on serving therefore shows up as -1, which no caller can
// mistake for a refusal.
int exitCodeOf(const QStringList& arguments, QString* errorText)
{
    QProcess process;
    // Program and argument list go to the process without a shell, so values such as [::1]:0
    // arrive unchanged.
    process.start(QStringLiteral(CORVAN_SYNC_SERVICE_BINARY), arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        // Waits for the killed process to be gone, because a QProcess destroyed while its program
        // still runs warns and blocks in its destructor.
        process.waitForFinished();
        return -1;
    }
    *errorText = QString::fromUtf8(process.readAllStandardError());
    return process.exitCode();
}

}  // namespace

class TestServiceAuth : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // When this fails, Qt Test runs none of the test slots, so they may take m_api as set. The
        // port is read only after the start.
        QVERIFY(m_service.start());
        m_api = std::make_unique<Api>(m_service.port());
    }

    void firstVerifiedCodeCreatesTheAccount()
    {
        const Api& api = *m_api;
        // Blanks and capitals are sent on purpose. The 429 for the plain spelling below shows that
        // both are brought to one form before the rate limit looks the address up.
        const Reply requested = api.post("/v1/auth/email/request", {{"email", " New.User@Example.ORG "}});
        QCOMPARE(requested.status, 200);
        COMPARE_JSON(requested.body, Json({{"ok", true}}));

        const Reply again = api.post("/v1/auth/email/request", {{"email", "new.user@example.org"}});
        QCOMPARE(again.status, 429);
        QCOMPARE(q(again.code()), QStringLiteral("OTP_RATE_LIMITED"));
        // The type is checked apart from the range, as a fraction such as 59.5 would pass the
        // range check. The exact number depends on how long ago the first request was, so only 1
        // to 60 can be asked for.
        QVERIFY(again.body["retry_after_seconds"].is_number_integer());
        QVERIFY(again.body["retry_after_seconds"] >= 1 && again.body["retry_after_seconds"] <= 60);

        // The blanks around the code must not make it wrong. That it is accepted also shows that
        // the refused second request did not withdraw the code already issued.
        const Reply verified = api.post("/v1/auth/email/verify",
            {{"email", "new.user@example.org"}, {"code", " " + fixedCode + " "}, {"device_uid", "device-a"},
                {"platform", "linux"}});
        QCOMPARE(verified.status, 200);
        for (const char* member : {"access_token", "refresh_token"}) {
            // The order of the two conditions matters: get<std::string>() throws on a value that
            // is not text. The member name as message tells which of the two tokens failed.
            QVERIFY2(verified.body[member].is_string() && !verified.body[member].get<std::string>().empty(),
                member);
        }
        COMPARE_JSON(verified.body["access_expires_in"], Json(900));
        // Lifetimes are in seconds: 900 is a quarter of an hour, 30 * 86400 = 2592000 is thirty
        // days.
        COMPARE_JSON(verified.body["refresh_expires_in"], Json(30 * 86400));

        // The code works once.
        const Reply reused = api.post("/v1/auth/email/verify",
            {{"email", "new.user@example.org"}, {"code", fixedCode}, {"device_uid", "device-a"},
                {"platform", "linux"}});
        QCOMPARE(reused.status, 401);
        QCOMPARE(q(reused.code()), QStringLiteral("OTP_INVALID"));

        // Every device of the account derives its keys from the same salt.
        const Reply context = api.get("/v1/crypto/context", verified.body["access_token"]);
        QCOMPARE(context.status, 200);
        const std::string salt = context.body["salt"];
        // Standard base64 of 16 bytes.
        QCOMPARE(salt.size(), std::size_t(24));
        // Sixteen bytes make five groups of three and one byte over, so six groups of four
        // characters, 24 in all. Decoding skips characters outside the standard alphabet by
        // default; encoding again and comparing therefore catches the URL-safe alphabet and
        // missing padding, which the length alone would not.
        QCOMPARE(QByteArray::fromBase64(QByteArray::fromStdString(salt)).toBase64(),
            QByteArray::fromStdString(salt));
        // Another capitalisation and another device must still reach the same account, which the
        // equal salt proves.
        const Tokens second = signIn(api, "NEW.USER@example.org", "device-b");
        QVERIFY(!second.accessToken.empty());
        COMPARE_JSON(api.get("/v1/crypto/context", second.accessToken).body["salt"], Json(salt));

        const Tokens other = signIn(api, "someone.else@example.org", "device-c");
        // Without this check a salt that is the same for the whole service would pass the
        // comparison above.
        QVERIFY(api.get("/v1/crypto/context", other.accessToken).body["salt"] != Json(salt));
    }

    // The attempts are counted on the issued code: four wrong ones are answered with what is left,
    // the fifth closes the code for good, and after that the answer no longer depends on what is
    // entered.
    void fiveWrongCodesUseUpTheCode()
    {
        const Api& api = *m_api;
        const std::string email = "guesser@example.org";
        QCOMPARE(api.post("/v1/auth/email/request", {{"email", email}}).status, 200);
        const auto verify = [&](const std::string& code) {
            return api.post("/v1/auth/email/verify",
                {{"email", email}, {"code", code}, {"device_uid", "device-g"}, {"platform", "linux"}});
        };
        for (int attempt = 1; attempt <= 4; ++attempt) {
            // Builds 000001 to 000004, so the test needs a fixedCode that is none of these.
            const Reply wrong = verify("00000" + std::to_string(attempt));
            QCOMPARE(wrong.status, 401);
            QCOMPARE(q(wrong.code()), QStringLiteral("OTP_INVALID"));
            // The failed attempt is already counted in the answer: 4 left after the first, 1 left
            // after the fourth.
            COMPARE_JSON(wrong.body["attempts_left"], Json(5 - attempt));
        }
        // Text that cannot be a code still costs an attempt. Were it turned away before the
        // counting, this fifth try would get another error and the right code below would still be
        // accepted.
        QCOMPARE(q(verify("not a code").code()), QStringLiteral("OTP_ATTEMPTS_EXCEEDED"));
        // Even the right code is refused now, and a new code is not sent before the minute is over.
        const Reply right = verify(fixedCode);
        QCOMPARE(right.status, 401);
        QCOMPARE(q(right.code()), QStringLiteral("OTP_ATTEMPTS_EXCEEDED"));
        QCOMPARE(api.post("/v1/auth/email/request", {{"email", email}}).status, 429);
    }

    void refreshRotatesAndReuseEndsTheSession()
    {
        const Api& api = *m_api;
        const Tokens first = signIn(api, "rotate@example.org", "device-r");
        // A second sign-in of the same account under another device uid. It takes no part in the
        // rotation and shows at the end how far the withdrawal reaches.
        const Tokens bystander = signIn(api, "rotate@example.org", "device-s");
        QVERIFY(!first.refreshToken.empty() && !bystander.refreshToken.empty());

        const Reply rotated = api.post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}});
        QCOMPARE(rotated.status, 200);
        const std::string access2 = rotated.body["access_token"];
        const std::string refresh2 = rotated.body["refresh_token"];
        // Both halves of the pair must be new; a refresh that handed back the old refresh token
        // would leave reuse impossible to notice.
        QVERIFY(access2 != first.accessToken && refresh2 != first.refreshToken);
        COMPARE_JSON(rotated.body["access_expires_in"], Json(900));
        // Requests made with the previous access token before the refresh still go through.
        QCOMPARE(api.get("/v1/vaults", first.accessToken).status, 200);
        QCOMPARE(api.get("/v1/vaults", access2).status, 200);

        // The second pair is used: from now on the first refresh token is a stolen copy.
        const Reply rotatedAgain = api.post("/v1/auth/refresh", {{"refresh_token", refresh2}});
        // The pairs now form a chain: first, then access2 with refresh2, then access3 with
        // refresh3. The first refresh token is two steps behind, so the grace for a lost answer,
        // which lostRefreshAnswersAreReissued covers, cannot apply to it.
        QCOMPARE(rotatedAgain.status, 200);
        const std::string access3 = rotatedAgain.body["access_token"];
        const std::string refresh3 = rotatedAgain.body["refresh_token"];

        const Reply reused = api.post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}});
        QCOMPARE(reused.status, 401);
        QCOMPARE(q(reused.code()), QStringLiteral("REFRESH_TOKEN_REUSED"));
        // The whole session is over: every one of its token pairs.
        QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", refresh3}}).status, 401);
        // access3 has not been presented before, so its refusal comes from the end of the session
        // and not from any use of the token itself.
        QCOMPARE(q(api.get("/v1/vaults", access3).code()), QStringLiteral("TOKEN_INVALID"));
        QCOMPARE(api.get("/v1/vaults", access2).status, 401);
        QCOMPARE(api.get("/v1/vaults", first.accessToken).status, 401);
        // Another device of the account keeps its own session.
        QCOMPARE(api.get("/v1/vaults", bystander.accessToken).status, 200);
        QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", bystander.refreshToken}}).status, 200);
    }

    // A client stopped or cut off between the service rotating its token and storing the answer comes
    // back with the previous token, maybe several times. While nothing used the lost pair it gets a fresh
    // pair and the lost one stops working; once the latest pair has been used in any way, the old token is
    // reuse.
    void lostRefreshAnswersAreReissued()
    {
        const Api& api = *m_api;
        const Tokens first = signIn(api, "crashed@example.org", "device-c");
        // Both start empty, so the comparison with the pair before holds in the first round as
        // long as the service returns tokens that are not empty.
        std::string lostAccess;
        std::string lostRefresh;
        // Each round presents the same first token. Round 0 yields pair A, round 1 yields B and
        // withdraws A, round 2 yields C and withdraws B; C is what remains in lostAccess and
        // lostRefresh after the loop.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const Reply lost = api.post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}});
            QCOMPARE(lost.status, 200);
            const std::string access = lost.body["access_token"];
            const std::string refresh = lost.body["refresh_token"];
            QVERIFY(refresh != lostRefresh && access != lostAccess);
            if (attempt > 0) {
                // The pair before was withdrawn: neither of its tokens works.
                QCOMPARE(q(api.get("/v1/vaults", lostAccess).code()), QStringLiteral("TOKEN_INVALID"));
                // Presenting tokens of a withdrawn pair must not count as use of the latest pair,
                // nor end the session: round 2 presents the first token again after these two
                // checks of round 1 and still expects 200.
                QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", lostRefresh}}).status, 401);
            }
            lostAccess = access;
            lostRefresh = refresh;
        }
        // The answer finally arrives and is used: the token before it is from now on a copy in other hands.
        QCOMPARE(api.get("/v1/vaults", lostAccess).status, 200);
        QCOMPARE(q(api.post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}}).code()),
            QStringLiteral("REFRESH_TOKEN_REUSED"));
        QCOMPARE(api.get("/v1/vaults", lostAccess).status, 401);
        QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", lostRefresh}}).status, 401);
    }

    // A rotated token presented again once the pair that replaced it was used in any way (refreshed, or
    // its access token presented) ends the session for everybody: never does the copy take it over.
    void replayAfterTheSuccessorWasUsedEndsTheSession_data()
    {
        // Two ways of using the successor, run as separate rows because either one alone must be
        // enough to end the grace.
        QTest::addColumn<bool>("refreshSuccessor");
        QTest::newRow("successor's access token used") << false;
        QTest::newRow("successor refreshed") << true;
    }

    void replayAfterTheSuccessorWasUsedEndsTheSession()
    {
        QFETCH(bool, refreshSuccessor);
        const Api& api = *m_api;
        // Each row signs in with an account of its own, so a session ended by one row cannot
        // influence the other.
        const std::string email = refreshSuccessor ? "replay-r@example.org" : "replay-a@example.org";
        const Tokens first = signIn(api, email, "device-p");
        const Reply rotated = api.post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}});
        QCOMPARE(rotated.status, 200);
        std::string access = rotated.body["access_token"];
        std::string refresh = rotated.body["refresh_token"];
        // After this branch access and refresh hold the newest pair in both rows: the third pair
        // if the successor was refreshed, otherwise the second. The checks at the end thus hit the
        // pair that was valid just before the replay.
        if (refreshSuccessor) {
            const Reply again = api.post("/v1/auth/refresh", {{"refresh_token", refresh}});
            QCOMPARE(again.status, 200);
            access = again.body["access_token"];
            refresh = again.body["refresh_token"];
        } else {
            QCOMPARE(api.get("/v1/vaults", access).status, 200);
        }
        const Reply replayed = api.post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}});
        QCOMPARE(replayed.status, 401);
        QCOMPARE(q(replayed.code()), QStringLiteral("REFRESH_TOKEN_REUSED"));
        // The refusal must not carry a new pair along with its error.
        QVERIFY(!replayed.body.contains("access_token"));
        QCOMPARE(q(api.get("/v1/vaults", access).code()), QStringLiteral("TOKEN_INVALID"));
        QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", refresh}}).status, 401);
    }

    // The grace survives a restart of the service: what it decides on is in its database.
    void lostRefreshAnswerAfterRestart()
    {
        const Tokens first = signIn(*m_api, "restarted@example.org", "device-t");
        // Only the status is looked at and the new pair is dropped, which plays the lost answer.
        // Using that pair here would end the grace and turn the refresh after the restart into
        // reuse.
        QCOMPARE(m_api->post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}}).status, 200);
        // m_api keeps the port it was given in initTestCase, so the restarted service must be
        // reachable on that same port, here and in all later slots.
        QVERIFY(m_service.restart());
        const Reply again = m_api->post("/v1/auth/refresh", {{"refresh_token", first.refreshToken}});
        QCOMPARE(again.status, 200);
        const std::string refresh = again.body["refresh_token"];
        // The reissued pair must be a full one that can itself be rotated.
        QCOMPARE(m_api->post("/v1/auth/refresh", {{"refresh_token", refresh}}).status, 200);
    }

    void logoutEndsTheSession()
    {
        const Api& api = *m_api;
        const Tokens tokens = signIn(api, "leaver@example.org", "device-l");
        const Reply out = api.post("/v1/auth/logout", {{"refresh_token", tokens.refreshToken}});
        QCOMPARE(out.status, 200);
        COMPARE_JSON(out.body, Json({{"ok", true}}));
        // Only the refresh token was handed in, yet the access token of the same session must stop
        // at once instead of living on until it expires.
        QCOMPARE(api.get("/v1/vaults", tokens.accessToken).status, 401);
        QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", tokens.refreshToken}}).status, 401);
        // An unknown token is answered like a valid one, so logging out twice is no error and the
        // answer does not tell whether the token ever existed. Only a value of the wrong type, as
        // in the next line, is refused.
        QCOMPARE(api.post("/v1/auth/logout", {{"refresh_token", "never-issued"}}).status, 200);
        QCOMPARE(api.post("/v1/auth/logout", {{"refresh_token", 42}}).status, 400);
    }

    void authenticatedRoutesNeedAValidBearerToken_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("path");
        // Well formed, but no vault the test has created. The expected 401 instead of a 404 means
        // the token is judged before the vault is looked up.
        const QByteArray vault = "/v1/vaults/3f1c2a64-8a6e-4c55-9a51-0c3e7f1d2b9a";
        QTest::newRow("list vaults") << QByteArray("GET") << QByteArray("/v1/vaults");
        QTest::newRow("create vault") << QByteArray("POST") << QByteArray("/v1/vaults");
        QTest::newRow("delete vault") << QByteArray("DELETE") << vault;
        QTest::newRow("sync") << QByteArray("POST") << vault + "/sync";
        QTest::newRow("download url") << QByteArray("GET") << vault + "/tracks/t1/download-url";
        QTest::newRow("crypto context") << QByteArray("GET") << QByteArray("/v1/crypto/context");
    }

    void authenticatedRoutesNeedAValidBearerToken()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, path);
        // The single quotes are not replaced here as they are in badSignInInputIsRefused, so this
        // is not valid JSON. A 401 instead of a 400 shows that the token is judged before the body
        // is parsed.
        const std::string body = method == "POST" ? "{'name':'x'}" : "";
        // Four cases: no header at all for the empty text, the scheme without a token, a token the
        // service never issued, and another scheme.
        for (const char* authorization : {"", "Bearer ", "Bearer not-a-token", "Basic dXNlcjpwYXNz"}) {
            httplib::Headers headers;
            if (*authorization != '\0') {
                headers.emplace("Authorization", authorization);
            }
            if (!body.empty()) {
                headers.emplace("Content-Type", "application/json");
            }
            const Reply reply = m_api->raw(method.toStdString(), path.toStdString(), body, headers);
            QVERIFY2(reply.status == 401, authorization);
            // Both codes are accepted, as the slot fixes only that the request is refused as not
            // signed in. The message names the header, because the loop runs within a single data
            // row.
            QVERIFY2(reply.code() == "UNAUTHORIZED" || reply.code() == "TOKEN_INVALID", authorization);
            QVERIFY(reply.body["error"].is_string());
        }
    }

    void badSignInInputIsRefused_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("code");
        const QByteArray request = "/v1/auth/email/request";
        const QByteArray verify = "/v1/auth/email/verify";
        // The rows keep three refusals apart: a member that is missing or not text is
        // INVALID_REQUEST, text that is no usable address is INVALID_EMAIL, and a body that is not
        // a JSON object is INVALID_JSON.
        QTest::newRow("no e-mail") << request << QByteArray("{}") << QByteArray("INVALID_REQUEST");
        QTest::newRow("e-mail not text")
            << request << QByteArray("{'email': 7}") << QByteArray("INVALID_REQUEST");
        QTest::newRow("no at sign") << request << QByteArray("{'email': 'nobody'}")
                                    << QByteArray("INVALID_EMAIL");
        // The address is handed to the delivery program as an argument, as
        // codesGoToTheConfiguredProgramWithoutAShell shows, and a leading dash could make that
        // program read it as an option.
        QTest::newRow("looks like an option")
            << request << QByteArray("{'email': '-oQ/tmp/x@example.org'}") << QByteArray("INVALID_EMAIL");
        QTest::newRow("blank inside")
            << request << QByteArray("{'email': 'a b@example.org'}") << QByteArray("INVALID_EMAIL");
        // This is valid JSON, but an array; it shares its error code with text that cannot be
        // parsed.
        QTest::newRow("not an object")
            << request << QByteArray("['a@example.org']") << QByteArray("INVALID_JSON");
        QTest::newRow("broken JSON") << verify << QByteArray("{'email': ") << QByteArray("INVALID_JSON");
        // Only device_uid is missing. The 400 instead of a 401 means the members are checked
        // before the code is.
        QTest::newRow("verify without device")
            << verify << QByteArray("{'email': 'a@example.org', 'code': '123456', 'platform': 'linux'}")
            << QByteArray("INVALID_REQUEST");
        QTest::newRow("refresh token not text")
            << QByteArray("/v1/auth/refresh") << QByteArray("{'refresh_token': ['x']}")
            << QByteArray("INVALID_REQUEST");
    }

    void badSignInInputIsRefused()
    {
        QFETCH(QByteArray, path);
        // Each ' of the row becomes a ", so a body in the table cannot contain an apostrophe of
        // its own.
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, code);
        // Written with ' for " (moc cannot read raw strings).
        const Reply reply
            = m_api->postText(path.toStdString(), QByteArray(body).replace('\'', '"').toStdString());
        QCOMPARE(reply.status, 400);
        QCOMPARE(QByteArray::fromStdString(reply.code()), code);
    }

    void serviceNotices()
    {
        // The whole body is compared, so a new member of /v1/info makes this line fail. Without
        // --latest-version the member is present and null, not left out.
        COMPARE_JSON(m_api->get("/v1/info?device_uid=abc").body,
            Json({{"latest_version", nullptr}, {"changes_feed", {{"max_wait_seconds", 25}}}}));
        ServiceProcess announcing({QStringLiteral("--latest-version"), QStringLiteral("1.4.0")});
        QVERIFY(announcing.start());
        COMPARE_JSON(
            Api(announcing.port()).get("/v1/info?device_uid=abc").body["latest_version"], Json("1.4.0"));

        const Reply opened = m_api->post("/v1/app/events", {{"event", "first_open"}});
        QCOMPARE(opened.status, 200);
        COMPARE_JSON(opened.body, Json({{"ok", true}}));
        // Event names come from a fixed set; one outside it is refused, not ignored.
        QCOMPARE(m_api->post("/v1/app/events", {{"event", "anything else"}}).status, 400);

        // Sent without a token: a path that does not exist is a 404, not a 401.
        const Reply unknown = m_api->get("/v1/nothing/here");
        QCOMPARE(unknown.status, 404);
        QCOMPARE(q(unknown.code()), QStringLiteral("NOT_FOUND"));
    }

    void optionsComeFromAConfigFileAndFlagsWin()
    {
        QTemporaryDir scratch;
        const QString file = scratch.filePath(QStringLiteral("service.conf"));
        // The file mixes latest_version with max-events-per-page, so both underscores and hyphens
        // must be understood in names, as must the comment line and the blanks around the equals
        // sign. The secret has to be set here, since badConfigurationIsRefused expects it to be
        // refused as a flag.
        QVERIFY(writeFile(file,
            "# options of the test\n"
            "latest_version = 2.0.0\n"
            "max-events-per-page = 2\n"
            "server-secret = 0123456789abcdef0123456789abcdef-test\n"));
        ServiceProcess first({QStringLiteral("--config"), file});
        // The same file plus one flag: 3.1 must win over the 2.0.0 of the file, while the secret
        // still comes from the file.
        ServiceProcess second(
            {QStringLiteral("--config"), file, QStringLiteral("--latest-version"), QStringLiteral("3.1")});
        QVERIFY(first.start());
        QVERIFY(second.start());
        const Api api(first.port());
        COMPARE_JSON(api.get("/v1/info").body["latest_version"], "2.0.0");
        COMPARE_JSON(Api(second.port()).get("/v1/info").body["latest_version"], "3.1");

        const Tokens tokens = signIn(api, "configured@example.org", "device-c");
        const std::string vault = createVault(api, tokens.accessToken, "Configured");
        Json operations = Json::array();
        for (int i = 0; i < 3; ++i) {
            operations.push_back(operation("playlist_delete", {{"playlist_uid", "p" + std::to_string(i)}}));
        }
        // Three operations write more events than the configured page of two holds, so the answer
        // must stop at 2. This is how a number from the file is seen to take effect.
        const Reply page = sync(api, tokens.accessToken, vault, {{"operations", operations}});
        QCOMPARE(page.body["events"].size(), std::size_t(2));
        // Both instances sign with the configured secret: a link of one is accepted by the other (which
        // just does not know the blob).
        const Reply offered = sync(api, tokens.accessToken, vault,
            {{"operations", {operation("track_upsert", trackUpsert("t1", contentId(1), 10, true))}}});
        const std::string path = pathOf(offered.body["republish_tasks"][0]["upload_intent"]["upload_url"]);
        // BLOB_NOT_FOUND is the good outcome here: the request got past the signature check. The
        // shared instance in m_service does not use this file, so below it must refuse the very
        // same path by its signature.
        QCOMPARE(q(Api(second.port()).raw("PUT", path, "data", {{"Content-Type", "x"}}).code()),
            QStringLiteral("BLOB_NOT_FOUND"));
        // A service whose devices transfer with an object store has no blob routes of its own.
        QCOMPARE(q(m_api->raw("PUT", path, "data", {{"Content-Type", "x"}}).code()),
            directBlobs() ? QStringLiteral("NOT_FOUND") : QStringLiteral("SIGNATURE_INVALID"));
    }

    void tokensCodesAndLinksExpire()
    {
        // All three lifetimes are two seconds, so a single sleep lets the access token, the code
        // and the link run out together. Everything up to the sleep has to be done within two
        // seconds, because createVault and sync already use the access token.
        ServiceProcess service(
            {QStringLiteral("--access-token-ttl"), QStringLiteral("2"), QStringLiteral("--otp-ttl"),
                QStringLiteral("2"), QStringLiteral("--url-ttl"), QStringLiteral("2")});
        QVERIFY(service.start());
        const Api api(service.port());
        const Tokens tokens = signIn(api, "brief@example.org", "device-x");
        QVERIFY(!tokens.accessToken.empty());
        const std::string vault = createVault(api, tokens.accessToken, "Short-lived");
        const Reply synced = sync(api, tokens.accessToken, vault,
            {{"cursor", 0},
                {"operations", {operation("track_upsert", trackUpsert("t1", contentId(1), 10, true))}}});
        QCOMPARE(synced.status, 200);
        const std::string uploadUrl = synced.body["republish_tasks"][0]["upload_intent"]["upload_url"];
        QCOMPARE(api.post("/v1/auth/email/request", {{"email", "late@example.org"}}).status, 200);

        // 3100 ms is more than a full second beyond the two-second lifetimes, so they are over
        // even where times are kept in whole seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));

        QCOMPARE(q(api.get("/v1/vaults", tokens.accessToken).code()), QStringLiteral("TOKEN_INVALID"));
        // The refresh token has a lifetime of its own and outlives the access token; otherwise a
        // short access lifetime would force a new sign-in each time.
        const Reply refreshed = api.post("/v1/auth/refresh", {{"refresh_token", tokens.refreshToken}});
        QCOMPARE(refreshed.status, 200);
        QCOMPARE(api.get("/v1/vaults", refreshed.body["access_token"]).status, 200);
        const Reply late = api.post("/v1/auth/email/verify",
            {{"email", "late@example.org"}, {"code", fixedCode}, {"device_uid", "device-y"},
                {"platform", "linux"}});
        QCOMPARE(late.status, 401);
        // The code is the right one and was not tried before, so its age is the only reason left,
        // and it gets its own error instead of OTP_INVALID.
        QCOMPARE(q(late.code()), QStringLiteral("OTP_EXPIRED"));
        const Reply upload = api.putUrl(uploadUrl, "0123456789");
        QCOMPARE(upload.status, 403);
        if (directBlobs()) {
            // The object store's own refusal (S3's XML).
            QVERIFY2(q(upload.text).contains(QStringLiteral("Request has expired")), upload.text.c_str());
        } else {
            QCOMPARE(q(upload.code()), QStringLiteral("URL_EXPIRED"));
        }
    }

    void codesGoToTheConfiguredProgramWithoutAShell()
    {
        QTemporaryDir scratch;
        const QString script = scratch.filePath(QStringLiteral("deliver.sh"));
        // The script writes next to itself by way of $0, which puts its files into scratch. It
        // records the number of arguments and the first one, then copies its standard input. An
        // address starting with "fail" makes it exit with 3 before it writes anything.
        QVERIFY(writeFile(script,
            "#!/bin/sh\n"
            "case \"$1\" in fail*) exit 3;; esac\n"
            "dir=$(dirname \"$0\")\n"
            "printf '%s|%s\\n' \"$#\" \"$1\" > \"$dir/arguments\"\n"
            "cat > \"$dir/input\"\n",
            true));
        ServiceProcess service({QStringLiteral("--otp-delivery"), QStringLiteral("command"),
            QStringLiteral("--otp-command"), script});
        QVERIFY(service.start());
        const Api api(service.port());
        // Signs a shell would act on arrive as plain text.
        const std::string email = "o'neil$home&co|x@example.org";
        QCOMPARE(api.post("/v1/auth/email/request", {{"email", email}}).status, 200);
        // The files are read right after the 200, so the service may answer only once the program
        // has finished.
        QFile arguments(scratch.filePath(QStringLiteral("arguments")));
        QVERIFY(arguments.open(QIODevice::ReadOnly));
        // The leading "1|" proves that the address arrived as exactly one argument and that the
        // code is not among the arguments, which other users of a machine can often see in the
        // process list.
        QCOMPARE(arguments.readAll(), QByteArray("1|") + QByteArray::fromStdString(email) + '\n');
        QFile input(scratch.filePath(QStringLiteral("input")));
        QVERIFY(input.open(QIODevice::ReadOnly));
        QCOMPARE(input.readAll(), QByteArray::fromStdString(fixedCode + "\n"));

        // Matches fail* in the script, whose exit code 3 must turn into a 503 for the client.
        const Reply failed = api.post("/v1/auth/email/request", {{"email", "failing@example.org"}});
        QCOMPARE(failed.status, 503);
        QCOMPARE(q(failed.code()), QStringLiteral("OTP_DELIVERY_FAILED"));
        // A code that never went out neither works nor holds back the next request.
        QCOMPARE(api.post("/v1/auth/email/verify",
                        {{"email", "failing@example.org"}, {"code", fixedCode}, {"device_uid", "d"},
                            {"platform", "linux"}})
                     .status,
            401);
        QCOMPARE(api.post("/v1/auth/email/request", {{"email", "failing@example.org"}}).status, 503);
    }

    void theLogHoldsRequestsButNoSecrets()
    {
        const Api& api = *m_api;
        // The device uid is unusual enough that finding it in the log could have no other cause
        // than this sign-in.
        const Tokens tokens = signIn(api, "quiet@example.org", "device-quiet-7f3a");
        const Reply refreshed = api.post("/v1/auth/refresh", {{"refresh_token", tokens.refreshToken}});
        const std::string access = refreshed.body["access_token"];
        const std::string vault = createVault(api, access, "Log check");
        const Reply synced = sync(api, access, vault,
            {{"operations", {operation("track_upsert", trackUpsert("t-log", contentId(77), 10, true))}}});
        const std::string uploadUrl = synced.body["republish_tasks"][0]["upload_intent"]["upload_url"];
        QCOMPARE(api.putUrl(uploadUrl, "0123456789").status, 200);

        // A request's line is written once its answer has gone out (an upload to an object store never
        // reaches the service: its report in the next exchange does).
        if (directBlobs()) {
            // The report names the content just uploaded, and exactly one entry must come back as
            // ready.
            QCOMPARE(sync(api, access, vault, {{"uploaded", {{{"content_sha256", contentId(77)}}}}})
                         .body["uploaded_ready"]
                         .size(),
                std::size_t(1));
            // Both sync calls log a line with this path, the first offer and the report, so two
            // lines mean the report's line has arrived. Creating the vault does not count, as its
            // path does not contain the id.
            QTRY_VERIFY(m_service.log().count(QStringLiteral("POST /v1/vaults/") + q(vault)) >= 2);
        } else {
            QTRY_VERIFY(m_service.log().contains(QStringLiteral("PUT /v1/blobs/") + q(vault)));
        }
        // The copy is taken only after the last line has appeared. Taken earlier, the checks below
        // could pass merely because a line was not yet written.
        const QString log = m_service.log();
        QVERIFY(log.contains(QStringLiteral("POST /v1/auth/refresh 200 ")));
        // From the question mark on, the upload URL holds what entitles its bearer to upload, so
        // this part is treated like a token. The path before it may appear in the log.
        for (const std::string& secret : {tokens.accessToken, tokens.refreshToken, access,
                 refreshed.body["refresh_token"].get<std::string>(), uploadUrl.substr(uploadUrl.find('?'))}) {
            QVERIFY2(!log.contains(q(secret)), secret.c_str());
        }
        for (const char* text :
            {"signature=", "expires=", "device-quiet-7f3a", "metadata", "X-Amz-Signature"}) {
            QVERIFY2(!log.contains(QLatin1String(text)), text);
        }
    }

    void badConfigurationIsRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // The folder is not expected to exist, yet these rows want a message about their own
        // option, so the options must be judged before the folder is used.
        const QStringList data = arguments({"--data", "/nonexistent"});
        QTest::newRow("fixed code on a public address")
            << data + arguments({"--listen", "0.0.0.0:0", "--test-fixed-otp-code", "123456"})
            << QStringLiteral("needs a loopback");
        // Behind a proxy the listen address is loopback and the world comes in through the public URL.
        QTest::newRow("fixed code behind a public URL") << data
                + arguments({"--listen", "127.0.0.1:0", "--public-url", "https://sync.example.org",
                    "--test-fixed-otp-code", "123456"}) << QStringLiteral("needs a loopback");
        // The brackets and the port must be separated from the host before it can be judged: [::1]
        // is loopback, [2001:db8::1] is not.
        QTest::newRow("fixed code behind a public IPv6 URL") << data
                + arguments({"--listen", "[::1]:0", "--public-url", "http://[2001:db8::1]:8787",
                    "--test-fixed-otp-code", "123456"}) << QStringLiteral("needs a loopback");
        QTest::newRow("trusted proxy not an address")
            << data + arguments({"--trusted-proxy", "proxy.example.org"})
            << QStringLiteral("--trusted-proxy");
        // The value has a valid form with its unit; it is refused for being below the lower bound
        // the message names.
        QTest::newRow("head timeout too short")
            << data + arguments({"--request-head-timeout", "5ms"}) << QStringLiteral("at least 100ms");
        QTest::newRow("no data folder") << arguments({"--listen", "127.0.0.1:0"}) << QStringLiteral("--data");
        // The highest port is 65535, so 70000 must be refused and not cut down to 16 bits, which
        // would give 4464.
        QTest::newRow("port out of range")
            << data + arguments({"--listen", "127.0.0.1:70000"}) << QStringLiteral("--listen");
        // Command lines can be read in the process list, so the message points to the config file
        // instead.
        QTest::newRow("secret as a flag")
            << data + arguments({"--server-secret", "x"}) << QStringLiteral("config file");
        // The message has to name the option that is missing, not the one that was given.
        QTest::newRow("certificate without key")
            << data + arguments({"--tls-cert", "/c.pem"}) << QStringLiteral("--tls-key");
        QTest::newRow("unknown option")
            << data + arguments({"--colour", "blue"}) << QStringLiteral("unknown");
        // A relative name would depend on the working directory or the search path of the service.
        QTest::newRow("relative delivery program")
            << data + arguments({"--otp-delivery", "command", "--otp-command", "mailer"})
            << QStringLiteral("absolute path");
        QTest::newRow("size without number")
            << data + arguments({"--max-upload-bytes", "lots"}) << QStringLiteral("byte count");
    }

    void badConfigurationIsRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QString errorText;
        // Compared first, because after a timeout errorText is empty and would say nothing; -1
        // then shows that the program did not end by itself. Exit code 2 alone is not enough
        // either, as the message must fit the row.
        QCOMPARE(exitCodeOf(arguments, &errorText), 2);
        QVERIFY2(errorText.contains(message), qPrintable(errorText));
    }

private:
    ServiceProcess m_service;
    // Declared after m_service and therefore destroyed before it, so the client is gone before its
    // service.
    std::unique_ptr<Api> m_api;
};

// Provides a QCoreApplication without a GUI, so the tests also run where there is no display.
QTEST_GUILESS_MAIN(TestServiceAuth)
#include "test_service_auth.moc"
