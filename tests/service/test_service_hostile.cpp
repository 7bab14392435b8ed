// corvan-sync-service against hostile clients, over real sockets on loopback: malformed and oversized
// requests, clients that are slow on purpose, floods of connections, and sign-in abuse. Deadlines are short
// here (1 s) so that slow clients are cut within the test.

#include "service_fixture.h"

#include <QDir>
#include <QTest>

#include <thread>

using namespace corvan::service::test;
using namespace Qt::StringLiterals;

namespace {

std::string repeated(const std::string& text, std::size_t count)
{
    std::string all;
    for (std::size_t i = 0; i < count; ++i) {
        all += text;
    }
    return all;
}

std::string post(const std::string& path, const std::string& body, const std::string& extra = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + extra
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What a slow client does in one row.
enum class Slow { Idle, HeadTrickle, BodyTrickle, UploadTrickle, IdleAfterAnswer, AnswerNotRead };

}  // namespace

Q_DECLARE_METATYPE(Slow)

class TestServiceHostile : public QObject {
    Q_OBJECT

private:
    // /v1/info answers quickly (from its own address) whatever else is going on.
    bool serviceAnswers(int port) const
    {
        const auto start = std::chrono::steady_clock::now();
        const Reply info = Api(port).get("/v1/info");
        return info.status == 200
            && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000);
    }

    // An upload URL for a new content of the shared account.
    std::string uploadPath(int content, std::size_t size)
    {
        const Reply offered = sync(*m_api, m_tokens.accessToken, m_vault,
            {{"operations",
                {operation("track_upsert",
                    trackUpsert("t" + std::to_string(content), contentId(content),
                        static_cast<long long>(size), true))}}});
        for (const Json& task : offered.body["republish_tasks"]) {
            if (task["content_sha256"] == contentId(content)) {
                return pathOf(task["upload_intent"]["upload_url"]);
            }
        }
        return {};
    }

    std::string downloadPath(int content)
    {
        const Reply wanted
            = sync(*m_api, m_tokens.accessToken, m_vault, {{"want_downloads", {contentId(content)}}});
        return wanted.body["download_urls"].empty() ? std::string()
                                                    : pathOf(wanted.body["download_urls"][0]["download_url"]);
    }

    bool tmpIsEmpty() const
    {
        return QDir(m_service.dataDir() + u"/data/tmp"_s).isEmpty(QDir::Files | QDir::NoDotAndDotDot);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_service.start());
        m_api = std::make_unique<Api>(m_service.port());
        m_tokens = signIn(*m_api, "hostile@example.org", "device-hostile");
        QVERIFY(!m_tokens.accessToken.empty());
        m_vault = createVault(*m_api, m_tokens.accessToken, "Hostile");
        QVERIFY(!m_vault.empty());
    }

    // Every row is refused with its status before anything is applied; the service goes on serving.
    // TOKEN stands for a valid access token, VAULT for a vault of its account, UPLOAD for a valid upload
    // path.
    void hostileRequestsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("code");
        const auto row = [](const char* name, const std::string& request, int status, const char* code = "") {
            QTest::newRow(name) << QByteArray::fromStdString(request) << status << QByteArray(code);
        };
        const std::string info = "GET /v1/info HTTP/1.1\r\nHost: x\r\n";
        row("a 48 KiB header line", info + "X-Long: " + std::string(48 * 1024, 'a') + "\r\n\r\n", 431,
            "HEADERS_TOO_LARGE");
        row("300 header lines", info + repeated("X-Many: 1\r\n", 300) + "\r\n", 431, "HEADERS_TOO_LARGE");
        row("percent-encoded Content-Length",
            "POST /v1/app/events HTTP/1.1\r\nHost: x\r\nContent-Length: "
            "%32%32\r\n\r\n{\"event\":\"first_open\"}",
            400, "INVALID_REQUEST");
        row("two Content-Length fields",
            "POST /v1/app/events HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\nContent-Length: 22\r\n\r\n"
            "{\"event\":\"first_open\"}",
            400, "INVALID_REQUEST");
        row("Content-Length with a sign",
            "POST /v1/app/events HTTP/1.1\r\nHost: x\r\nContent-Length: "
            "+22\r\n\r\n{\"event\":\"first_open\"}",
            400, "INVALID_REQUEST");
        row("chunked body",
            "POST /v1/app/events HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
            "chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
            411, "LENGTH_REQUIRED");
        row("Transfer-Encoding beside Content-Length",
            "POST /v1/app/events HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\nTransfer-Encoding: "
            "identity\r\n\r\n"
            "{\"event\":\"first_open\"}",
            411, "LENGTH_REQUIRED");
        row("folded header line", info + "X-A: one\r\n two\r\n\r\n", 400, "INVALID_REQUEST");
        row("bare line feeds", "GET /v1/info HTTP/1.1\nHost: x\n\n", 400, "INVALID_REQUEST");
        row("control character in a value", info + "X-A: a\x01z\r\n\r\n", 400, "INVALID_REQUEST");
        row("blank before the colon", "GET /v1/info HTTP/1.1\r\nHost : x\r\n\r\n", 400, "INVALID_REQUEST");
        row("another HTTP version", "GET /v1/info HTTP/2.0\r\nHost: x\r\n\r\n", 505,
            "HTTP_VERSION_NOT_SUPPORTED");
        row("no Host", "GET /v1/info HTTP/1.1\r\n\r\n", 400, "INVALID_REQUEST");
        row("unknown expectation", info + "Expect: 200-ok\r\n\r\n", 417, "EXPECTATION_FAILED");
        row("undecodable path", "GET /v1/in%zzfo HTTP/1.1\r\nHost: x\r\n\r\n", 400, "INVALID_REQUEST");
        row("valid token (control)",
            "GET /v1/vaults HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer TOKEN\r\n\r\n", 200);
        row("percent-encoded junk after the token",
            "GET /v1/vaults HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer TOKEN%00junk\r\n\r\n", 401,
            "TOKEN_INVALID");
        row("percent-encoded token",
            "GET /v1/vaults HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %54OKEN\r\n\r\n", 401,
            "TOKEN_INVALID");
        row("body ending in NUL and garbage",
            post("/v1/auth/refresh", std::string("{\"refresh_token\":\"x\"}\0garbage", 30)), 400,
            "INVALID_JSON");
        row("8 MiB refresh body, refused unread",
            "POST /v1/auth/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n[", 413,
            "PAYLOAD_TOO_LARGE");
        row("thousands of values in a small body",
            post("/v1/auth/refresh", "{\"refresh_token\":\"x\",\"a\":[" + repeated("0,", 1500) + "0]}"), 400,
            "INVALID_JSON");
        row("deep nesting in a small body",
            post("/v1/auth/logout", std::string(40, '[') + std::string(40, ']')), 400, "INVALID_JSON");
        row("upload of 89 PB", "PUT UPLOAD HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000000000\r\n\r\n",
            413, "PAYLOAD_TOO_LARGE");
        row("upload above the default size cap",
            "PUT UPLOAD HTTP/1.1\r\nHost: x\r\nContent-Length: 2147483648\r\n\r\n", 413, "PAYLOAD_TOO_LARGE");
        row("unauthenticated sync, body refused unread",
            "POST /v1/vaults/VAULT/sync HTTP/1.1\r\nHost: x\r\nContent-Length: 8000000\r\n\r\n{", 401,
            "UNAUTHORIZED");
        row("oversized unknown payload member",
            post("/v1/vaults/VAULT/sync",
                "{\"operations\":[{\"type\":\"track_upsert\",\"payload\":{\"track_uid\":\"t\",\"junk\":\""
                    + std::string(2000, 'j') + "\"}}]}",
                "Authorization: Bearer TOKEN\r\n"),
            400, "INVALID_REQUEST");
        row("payload over its size",
            post("/v1/vaults/VAULT/sync",
                "{\"operations\":[{\"type\":\"track_upsert\",\"payload\":{\"track_uid\":\"t\",\"metadata_"
                "ciphertext\":\""
                    + std::string(60000, 'm') + "\",\"title\":\"" + std::string(30000, 't') + "\"}}]}",
                "Authorization: Bearer TOKEN\r\n"),
            400, "INVALID_REQUEST");
        row("sync body with too many values",
            post("/v1/vaults/VAULT/sync", "{\"x\":[" + repeated("0,", 40000) + "0]}",
                "Authorization: Bearer TOKEN\r\n"),
            400, "INVALID_JSON");
    }

    void hostileRequestsAreRefused()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(QByteArray, code);
        std::string text = request.toStdString();
        const auto replace = [&text](const std::string& mark, const std::string& value) {
            for (auto at = text.find(mark); at != std::string::npos;
                 at = text.find(mark, at + value.size())) {
                text.replace(at, mark.size(), value);
            }
        };
        replace("TOKEN", m_tokens.accessToken);
        replace("VAULT", m_vault);
        if (text.find("UPLOAD") != std::string::npos) {
            replace("UPLOAD", uploadPath(++m_contents, 100));
        }
        const long long before
            = sync(*m_api, m_tokens.accessToken, m_vault, Json::object()).body["latest_cursor"];

        RawConnection connection(m_service.port());
        QVERIFY(connection.send(text));
        const std::string answer = connection.readAnswer();
        QCOMPARE(statusOf(answer), status);
        if (!code.isEmpty()) {
            QCOMPARE(q(bodyOf(answer).value("code", std::string())), QString::fromLatin1(code));
        }
        // Nothing was applied.
        QCOMPARE(sync(*m_api, m_tokens.accessToken, m_vault, Json::object())
                     .body["latest_cursor"]
                     .get<long long>(),
            before);
        QVERIFY(serviceAnswers(m_service.port()));
    }

    // A client that is slow on purpose is cut when its deadline passes (1 s here), holding no thread
    // meanwhile: the service keeps answering others at once.
    void slowClientsAreCut_data()
    {
        QTest::addColumn<Slow>("kind");
        QTest::newRow("connection that never sends") << Slow::Idle;
        QTest::newRow("head, a byte every 200 ms") << Slow::HeadTrickle;
        QTest::newRow("body, a byte every 200 ms") << Slow::BodyTrickle;
        QTest::newRow("upload, a byte every 200 ms") << Slow::UploadTrickle;
        QTest::newRow("kept alive and idle after an answer") << Slow::IdleAfterAnswer;
        QTest::newRow("answer never read") << Slow::AnswerNotRead;
    }

    void slowClientsAreCut()
    {
        QFETCH(Slow, kind);
        const int port = m_service.port();
        std::string request;
        std::size_t sendAtOnce = 0;
        std::string uploadContent;
        switch (kind) {
        case Slow::Idle:
            break;
        case Slow::HeadTrickle:
            request = "GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
            break;
        case Slow::BodyTrickle:
            request = post("/v1/app/events", "{\"event\":\"first_open\"" + std::string(200, ' ') + "}");
            sendAtOnce = request.find("\r\n\r\n") + 4;
            break;
        case Slow::UploadTrickle: {
            const int content = ++m_contents;
            uploadContent = contentId(content);
            request = "PUT " + uploadPath(content, 1000)
                + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'u');
            sendAtOnce = request.find("\r\n\r\n") + 4 + 10;
            break;
        }
        case Slow::IdleAfterAnswer:
            request = "GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
            sendAtOnce = request.size();
            break;
        case Slow::AnswerNotRead: {
            // A blob far larger than the socket buffers, asked for and never read.
            const int content = ++m_contents;
            const std::string blob = randomBytes(32 * 1024 * 1024);
            QCOMPARE(m_api->putUrl(uploadPath(content, blob.size()), blob).status, 200);
            request = "GET " + downloadPath(content) + " HTTP/1.1\r\nHost: x\r\n\r\n";
            sendAtOnce = request.size();
            break;
        }
        }
        RawConnection slow(port, "127.0.0.1", kind == Slow::AnswerNotRead ? 4096 : 0);
        QVERIFY(slow.connected());
        QVERIFY(slow.send(request.substr(0, sendAtOnce)));
        if (kind == Slow::IdleAfterAnswer) {
            QCOMPARE(statusOf(slow.readAnswer()), 200);
        }
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        for (std::size_t next = sendAtOnce;
             !closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(6); ++next) {
            if (kind != Slow::AnswerNotRead) {
                if (next < request.size() && !slow.send(request.substr(next, 1))) {
                    closed = true;
                    break;
                }
                closed = slow.closedWithin(200);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                closed = m_service.log().count(u"(cut: too slow)"_s) > m_cutsSeen;
            }
            QVERIFY(serviceAnswers(port));
        }
        QVERIFY2(closed, "the slow client was not cut");
        const auto took = std::chrono::steady_clock::now() - start;
        QVERIFY(took < std::chrono::seconds(4));
        m_cutsSeen = m_service.log().count(u"(cut: too slow)"_s);
        if (kind == Slow::UploadTrickle) {
            // Nothing of the cut upload is kept.
            QTRY_VERIFY(tmpIsEmpty());
            QVERIFY(m_service.blobFile(m_vault, uploadContent).isEmpty());
        }
    }

    // Many slow connections from many addresses, and more than the cap from one: the service answers
    // every probe, and refuses the connections over the cap of their address at once.
    void floodsOfSlowConnectionsDoNotStopTheService()
    {
        const int port = m_service.port();
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int source = 2; source < 12; ++source) {
            for (int i = 0; i < 8; ++i) {
                held.push_back(std::make_unique<RawConnection>(port, "127.0.1." + std::to_string(source)));
                QVERIFY(held.back()->connected());
                QVERIFY(held.back()->send(i % 2 == 0 ? "G" : ""));
            }
        }
        // The ninth connection of an address is closed at once.
        RawConnection overCap(port, "127.0.1.2");
        QVERIFY(overCap.closedWithin(1000));
        int answered = 0;
        for (int probe = 0; probe < 6; ++probe) {
            answered += serviceAnswers(port) ? 1 : 0;
            for (auto& connection : held) {
                connection->send("E");
            }
        }
        QCOMPARE(answered, 6);
        // The head deadline ends them all.
        for (auto& connection : held) {
            QVERIFY(connection->closedWithin(3000));
        }
        RawConnection again(port, "127.0.1.2");
        QVERIFY(again.send("GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n"));
        QCOMPARE(statusOf(again.readAnswer()), 200);
    }

    // Past the cap on connections in total a new connection is closed at once; one that frees a place
    // lets the next one in.
    void theTotalCapClosesNewConnections()
    {
        ServiceProcess service({u"--max-connections"_s, u"6"_s});
        QVERIFY(service.start());
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 6; ++i) {
            held.push_back(
                std::make_unique<RawConnection>(service.port(), "127.0.6." + std::to_string(i + 1)));
            QVERIFY(held.back()->connected());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        RawConnection refused(service.port(), "127.0.6.20");
        QVERIFY(refused.closedWithin(1000));
        held.pop_back();
        QTRY_VERIFY_WITH_TIMEOUT(serviceAnswers(service.port()), 3000);
    }

    // Behind a trusted proxy the cap counts the address the proxy names, per request in flight; and the
    // sign-in code belongs to that address too.
    void aTrustedProxyNamesTheClient()
    {
        ServiceProcess service(
            {u"--trusted-proxy"_s, u"127.0.0.1"_s, u"--max-connections-per-source"_s, u"2"_s});
        QVERIFY(service.start());
        const int port = service.port();
        const auto slowPost = [](const std::string& client) {
            return "POST /v1/app/events HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1, " + client
                + "\r\nContent-Length: 22\r\n\r\n{";
        };
        RawConnection first(port);
        RawConnection second(port);
        RawConnection third(port);
        RawConnection other(port);
        QVERIFY(first.send(slowPost("203.0.113.5")));
        QVERIFY(second.send(slowPost("203.0.113.5")));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        QVERIFY(third.send(slowPost("203.0.113.5")));
        const std::string refused = third.readAnswer();
        QCOMPARE(statusOf(refused), 503);
        QCOMPARE(q(bodyOf(refused).value("code", std::string())), u"TOO_MANY_CONNECTIONS"_s);
        QVERIFY(other.send(
            post("/v1/app/events", "{\"event\":\"first_open\"}", "X-Forwarded-For: 203.0.113.6\r\n")));
        QCOMPARE(statusOf(other.readAnswer()), 200);
        QVERIFY(first.send("\"event\":\"first_open\"}"));
        QCOMPARE(statusOf(first.readAnswer()), 200);

        const auto signInStep = [port](const std::string& client, const std::string& path, const Json& body) {
            RawConnection connection(port);
            connection.send(post(path, body.dump(), "X-Forwarded-For: " + client + "\r\n"));
            return connection.readAnswer();
        };
        const Json verify {{"email", "proxied@example.org"}, {"code", fixedCode}, {"device_uid", "d"},
            {"platform", "linux"}};
        QCOMPARE(
            statusOf(signInStep("203.0.113.7", "/v1/auth/email/request", {{"email", "proxied@example.org"}})),
            200);
        const std::string elsewhere = signInStep("203.0.113.8", "/v1/auth/email/verify", verify);
        QCOMPARE(statusOf(elsewhere), 401);
        QCOMPARE(q(bodyOf(elsewhere).value("code", std::string())), u"OTP_INVALID"_s);
        QCOMPARE(statusOf(signInStep("203.0.113.7", "/v1/auth/email/verify", verify)), 200);
        // A peer that is no trusted proxy cannot name another client.
        RawConnection direct(port, "127.0.0.9");
        QVERIFY(direct.send(
            post("/v1/app/events", "{\"event\":\"first_open\"}", "X-Forwarded-For: nonsense\r\n")));
        QCOMPARE(statusOf(direct.readAnswer()), 200);
    }

    // 40 e-mail addresses, each asked for and guessed five times, from one address: code requests and
    // wrong codes run out for that address, not for others; wrong codes of all addresses together run out
    // too, and then every try waits.
    void codeRequestsAndWrongCodesAreLimited()
    {
        ServiceProcess service({u"--code-requests-per-source"_s, u"10"_s, u"--code-failures-per-source"_s,
            u"12"_s, u"--code-failures-per-hour"_s, u"30"_s});
        QVERIFY(service.start());
        const int port = service.port();
        const auto step = [port](const std::string& source, const std::string& path, const Json& body) {
            RawConnection connection(port, source);
            connection.send(post(path, body.dump()));
            const std::string answer = connection.readAnswer();
            return std::pair(statusOf(answer), bodyOf(answer).value("code", std::string()));
        };
        const auto guess = [](const std::string& email, const std::string& code) {
            return Json {{"email", email}, {"code", code}, {"device_uid", "d"}, {"platform", "linux"}};
        };
        int requested = 0;
        int requestsRefused = 0;
        int guesses = 0;
        int guessesRefused = 0;
        for (int i = 0; i < 40; ++i) {
            const std::string email = "victim" + std::to_string(i) + "@example.org";
            const auto [status, code] = step("127.0.2.1", "/v1/auth/email/request", {{"email", email}});
            requested += status == 200 ? 1 : 0;
            requestsRefused += status == 429 && code == "OTP_RATE_LIMITED" ? 1 : 0;
            for (int g = 0; g < 5; ++g) {
                const auto [guessStatus, guessCode]
                    = step("127.0.2.1", "/v1/auth/email/verify", guess(email, "000000"));
                guesses += guessStatus == 401 ? 1 : 0;
                guessesRefused += guessStatus == 429 && guessCode == "OTP_ATTEMPTS_RATE_LIMITED" ? 1 : 0;
            }
        }
        QCOMPARE(requested, 10);
        QCOMPARE(requestsRefused, 30);
        QCOMPARE(guesses, 12);
        QCOMPARE(guessesRefused, 200 - 12);
        // Another address signs in as usual.
        QCOMPARE(step("127.0.2.2", "/v1/auth/email/request", {{"email", "someone@example.org"}}).first, 200);
        QCOMPARE(
            step("127.0.2.2", "/v1/auth/email/verify", guess("someone@example.org", fixedCode)).first, 200);
        // Wrong codes from many addresses: the whole service's budget (30, 12 used) runs out.
        int spread = 0;
        for (int source = 3; source < 10; ++source) {
            const std::string address = "127.0.2." + std::to_string(source);
            const std::string email = "spread" + std::to_string(source) + "@example.org";
            step(address, "/v1/auth/email/request", {{"email", email}});
            for (int g = 0; g < 5; ++g) {
                spread += step(address, "/v1/auth/email/verify", guess(email, "000000")).first == 401 ? 1 : 0;
            }
        }
        QCOMPARE(spread, 30 - 12);
        step("127.0.2.20", "/v1/auth/email/request", {{"email", "late@example.org"}});
        QCOMPARE(step("127.0.2.20", "/v1/auth/email/verify", guess("late@example.org", fixedCode)),
            std::pair(429, std::string("OTP_ATTEMPTS_RATE_LIMITED")));
    }

    void codesSentPerHourAreCapped()
    {
        ServiceProcess service({u"--codes-per-hour"_s, u"3"_s});
        QVERIFY(service.start());
        int sent = 0;
        int refused = 0;
        for (int i = 0; i < 5; ++i) {
            RawConnection connection(service.port(), "127.0.3." + std::to_string(i + 1));
            connection.send(post(
                "/v1/auth/email/request", Json {{"email", "m" + std::to_string(i) + "@example.org"}}.dump()));
            const int status = statusOf(connection.readAnswer());
            sent += status == 200 ? 1 : 0;
            refused += status == 429 ? 1 : 0;
        }
        QCOMPARE(sent, 3);
        QCOMPARE(refused, 2);
        QCOMPARE(service.log().count(u"One-time code for"_s), 3);
    }

    // Somebody else asking for codes of an address and guessing them wrong changes nothing for the owner:
    // the owner's code is the owner's, with its own tries.
    void aCodeRequestCannotLockOutTheOwner()
    {
        const int port = m_service.port();
        const std::string email = "owner@example.org";
        const auto step = [port](const std::string& source, const std::string& path, const Json& body) {
            RawConnection connection(port, source);
            connection.send(post(path, body.dump()));
            const std::string answer = connection.readAnswer();
            return std::pair(statusOf(answer), bodyOf(answer).value("code", std::string()));
        };
        const auto guess = [&email](const std::string& code) {
            return Json {{"email", email}, {"code", code}, {"device_uid", "d"}, {"platform", "linux"}};
        };
        QCOMPARE(step("127.0.4.66", "/v1/auth/email/request", {{"email", email}}).first, 200);
        for (int g = 0; g < 5; ++g) {
            step("127.0.4.66", "/v1/auth/email/verify", guess("000000"));
        }
        QCOMPARE(step("127.0.4.66", "/v1/auth/email/verify", guess(fixedCode)),
            std::pair(401, std::string("OTP_ATTEMPTS_EXCEEDED")));
        // The owner asks at once (no minute to wait for someone else's request) and signs in.
        QCOMPARE(step("127.0.4.1", "/v1/auth/email/request", {{"email", email}}).first, 200);
        QCOMPARE(step("127.0.4.66", "/v1/auth/email/request", {{"email", email}}).first, 429);
        for (int g = 0; g < 5; ++g) {
            step("127.0.4.66", "/v1/auth/email/verify", guess("000000"));
        }
        QCOMPARE(step("127.0.4.1", "/v1/auth/email/verify", guess(fixedCode)).first, 200);
    }

private:
    ServiceProcess m_service {{u"--request-head-timeout"_s, u"1s"_s, u"--keep-alive-timeout"_s, u"1s"_s,
        u"--body-timeout"_s, u"1s"_s, u"--body-min-rate"_s, u"1K"_s, u"--max-connections-per-source"_s,
        u"8"_s, u"--threads"_s, u"2"_s}};
    std::unique_ptr<Api> m_api;
    Tokens m_tokens;
    std::string m_vault;
    int m_contents = 0;
    qsizetype m_cutsSeen = 0;
};

QTEST_GUILESS_MAIN(TestServiceHostile)
#include "test_service_hostile.moc"
