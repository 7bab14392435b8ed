// The service client against a scripted HTTP service on loopback: headers, refusals before sending,
// the error model, bodies, transport failures and the retry policy.
#include "scripted_http_server.h"
#include "test_support.h"
#include "tls_fixtures.h"

#include "services/certificate_pin.h"
#include "services/sync_api_client.h"
#include "services/sync_retry.h"

#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTcpServer>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace corvan {

namespace {

using test::RecordedRequest;
using test::ScriptedAnswer;

struct Outcome {
    std::optional<Json> json;
    std::optional<SyncApiException> error;
};

Outcome run(QCoro::Task<Json> task)
{
    try {
        return {test::waitOrThrow(std::move(task)), std::nullopt};
    } catch (const SyncApiException& error) {
        return {std::nullopt, error};
    }
}

QCoro::Task<> recordWait(QList<std::chrono::milliseconds>* waits, std::chrono::milliseconds wait)
{
    waits->append(wait);
    co_await QCoro::sleepFor(1ms);
}

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        qFatal("cannot find a free port");
    }
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

}  // namespace

class TestSyncApiClient : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headers_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("token");  // empty: none held
        QTest::addColumn<bool>("requiresAuth");
        QTest::addColumn<QString>("authorization");  // expected header; empty: none sent

        QTest::newRow("get, signed out") << u"get"_s << QString() << false << QString();
        QTest::newRow("get, token held but not required") << u"get"_s << u"tok-1"_s << false << QString();
        QTest::newRow("get, authenticated") << u"get"_s << u"tok-1"_s << true << u"Bearer tok-1"_s;
        QTest::newRow("post, token held but not required") << u"post"_s << u"tok-2"_s << false << QString();
        QTest::newRow("post, authenticated") << u"post"_s << u"tok-2"_s << true << u"Bearer tok-2"_s;
        QTest::newRow("delete, always authenticated")
            << u"delete"_s << u"tok-3"_s << false << u"Bearer tok-3"_s;
    }

    void headers()
    {
        QFETCH(QString, verb);
        QFETCH(QString, token);
        QFETCH(bool, requiresAuth);
        QFETCH(QString, authorization);

        test::ScriptedHttpServer server;
        server.script("GET", u"/v1/x"_s, ScriptedAnswer::ok({{"ok", true}}));
        server.script("POST", u"/v1/x"_s, ScriptedAnswer::ok({{"ok", true}}));
        server.script("DELETE", u"/v1/x"_s, ScriptedAnswer::ok({{"ok", true}}));
        SyncApiClient client(server.baseUrl());
        if (!token.isEmpty()) {
            client.setAccessToken(token);
        }

        Outcome outcome;
        if (verb == u"get"_s) {
            outcome = run(client.getJson(u"/v1/x"_s, {}, requiresAuth));
        } else if (verb == u"post"_s) {
            outcome = run(client.postJson(
                u"/v1/x"_s, Json {{"n", 1}}, {{u"Idempotency-Key"_s, u"k-1"_s}}, requiresAuth));
        } else {
            outcome = run(client.deleteJson(u"/v1/x"_s));
        }
        QVERIFY2(outcome.json, outcome.error ? outcome.error->what() : "");
        QCOMPARE(test::dump(*outcome.json), u"{\"ok\":true}"_s);

        const QList<RecordedRequest> received = server.requests();
        QCOMPARE(received.size(), 1);
        const RecordedRequest& request = received.first();
        QCOMPARE(request.method, verb.toUpper().toLatin1());
        QCOMPARE(request.header("Accept"), std::optional<QByteArray>("application/json"));
        QCOMPARE(request.header("Authorization"),
            authorization.isEmpty() ? std::nullopt : std::optional(authorization.toLatin1()));
        if (verb == u"post"_s) {
            QCOMPARE(request.header("Idempotency-Key"), std::optional<QByteArray>("k-1"));
            QCOMPARE(request.header("Content-Type"), std::optional<QByteArray>("application/json"));
            QCOMPARE(test::dump(request.json()), u"{\"n\":1}"_s);
        }
    }

    void authenticatedCallsWithoutTokenSendNothing_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<std::optional<QString>>("token");
        QTest::newRow("delete, signed out") << u"delete"_s << std::optional<QString>();
        QTest::newRow("get, signed out") << u"get"_s << std::optional<QString>();
        QTest::newRow("post, empty token") << u"post"_s << std::optional<QString>(QString());
    }

    void authenticatedCallsWithoutTokenSendNothing()
    {
        QFETCH(QString, verb);
        QFETCH(std::optional<QString>, token);
        test::ScriptedHttpServer server;
        SyncApiClient client(server.baseUrl());
        client.setAccessToken(token);

        const Outcome outcome = verb == u"delete"_s ? run(client.deleteJson(u"/v1/vaults/v1"_s))
            : verb == u"get"_s                      ? run(client.getJson(u"/v1/vaults"_s, {}, true))
                               : run(client.postJson(u"/v1/vaults"_s, Json::object(), {}, true));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->statusCode(), std::optional(401));
        QCOMPARE(outcome.error->message(), u"Authorization required."_s);
        QCOMPARE(outcome.error->toString(), u"[401] Authorization required."_s);
        // Nothing reached the service, not even a connection that was dropped.
        QTest::qWait(50);
        QVERIFY(server.requests().isEmpty());
    }

    void tokenIsTakenWhenTheCallStarts()
    {
        test::ScriptedHttpServer server;
        server.script("GET", u"/v1/vaults"_s, ScriptedAnswer::ok().after(150ms));
        SyncApiClient client(server.baseUrl());
        client.setAccessToken(u"first"_s);
        QCoro::Task<Json> inFlight = client.getJson(u"/v1/vaults"_s, {}, true);
        client.setAccessToken(u"second"_s);
        QVERIFY(run(std::move(inFlight)).json);
        QCOMPARE(
            server.requests().first().header("Authorization"), std::optional<QByteArray>("Bearer first"));
    }

    void errorMapping_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<QString>("data");  // compact JSON of the kept body; empty: none

        const std::optional<QString> none;
        QTest::newRow("error beats message")
            << ScriptedAnswer::json(400, {{"error", "x"}, {"message", "y"}}) << 400 << u"x"_s << none
            << u"{\"error\":\"x\",\"message\":\"y\"}"_s;
        QTest::newRow("message with a numeric error_code")
            << ScriptedAnswer::json(403, {{"message", "y"}, {"error_code", 42}}) << 403 << u"y"_s
            << std::optional(u"42"_s) << u"{\"message\":\"y\",\"error_code\":42}"_s;
        QTest::newRow("code beats error_code")
            << ScriptedAnswer::json(429, {{"error", "Too many"}, {"code", "QUOTA"}, {"error_code", "OTHER"}})
            << 429 << u"Too many"_s << std::optional(u"QUOTA"_s)
            << u"{\"error\":\"Too many\",\"code\":\"QUOTA\",\"error_code\":\"OTHER\"}"_s;
        QTest::newRow("error that is not text")
            << ScriptedAnswer::json(422, {{"error", {{"field", "email"}}}, {"message", "m"}}) << 422 << u"m"_s
            << none << u"{\"error\":{\"field\":\"email\"},\"message\":\"m\"}"_s;
        QTest::newRow("object without a message")
            << ScriptedAnswer::json(404, Json::object()) << 404 << u"Not Found"_s << none << u"{}"_s;
        QTest::newRow("body that is not JSON")
            << ScriptedAnswer::raw(500, "upstream exploded") << 500 << u"Internal Server Error"_s << none
            << u"\"upstream exploded\""_s;
        QTest::newRow("JSON that is not an object") << ScriptedAnswer::json(502, Json::array({1, 2})) << 502
                                                    << u"Bad Gateway"_s << none << u"[1,2]"_s;
        QTest::newRow("empty body") << ScriptedAnswer::raw(503, QByteArray()) << 503
                                    << u"Service Unavailable"_s << none << QString();
        QTest::newRow("redirect is not followed")
            << ScriptedAnswer::json(302, Json::object()).withHeader("Location", "/v1/elsewhere") << 302
            << u"Found"_s << none << u"{}"_s;
    }

    void errorMapping()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(std::optional<QString>, code);
        QFETCH(QString, data);

        test::ScriptedHttpServer server;
        server.script("POST", u"/v1/auth/email/request"_s, answer);
        SyncApiClient client(server.baseUrl());
        const Outcome outcome = run(client.postJson(u"/v1/auth/email/request"_s, Json {{"email", "a@b.c"}}));

        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->statusCode(), std::optional(status));
        QCOMPARE(outcome.error->message(), message);
        QCOMPARE(outcome.error->code(), code);
        QCOMPARE(outcome.error->data() ? test::dump(*outcome.error->data()) : QString(), data);
        QCOMPARE(outcome.error->toString(), u'[' + QString::number(status) + u"] "_s + message);
        // One request: a redirect is reported, not followed.
        QCOMPARE(server.requests().size(), 1);
    }

    void successBodies_data()
    {
        QTest::addColumn<ScriptedAnswer>("answer");
        QTest::addColumn<QString>("json");  // expected result; empty: a failure without status

        QTest::newRow("object") << ScriptedAnswer::ok({{"latest_version", "1.2.0"}})
                                << u"{\"latest_version\":\"1.2.0\"}"_s;
        QTest::newRow("empty body") << ScriptedAnswer::raw(200, QByteArray(), "application/json") << u"{}"_s;
        QTest::newRow("no content") << ScriptedAnswer::raw(204, QByteArray(), "application/json") << u"{}"_s;
        QTest::newRow("blank body") << ScriptedAnswer::raw(200, " \n", "application/json") << u"{}"_s;
        QTest::newRow("array") << ScriptedAnswer::json(200, Json::array({1})) << QString();
        QTest::newRow("not JSON") << ScriptedAnswer::raw(200, "<html>", "text/html") << QString();
        // Large answers are parsed off the event loop, with the same outcomes.
        const std::string large(100 * 1024, 'x');
        QTest::newRow("large object") << ScriptedAnswer::ok({{"x", large}})
                                      << u"{\"x\":\""_s + QString::fromStdString(large) + u"\"}"_s;
        QTest::newRow("large, not JSON")
            << ScriptedAnswer::raw(200, "<html>" + QByteArray(100 * 1024, 'x'), "text/html") << QString();
        QTest::newRow("large array") << ScriptedAnswer::json(200, Json::array({large})) << QString();
    }

    void successBodies()
    {
        QFETCH(ScriptedAnswer, answer);
        QFETCH(QString, json);
        test::ScriptedHttpServer server;
        server.script("GET", u"/v1/info"_s, answer);
        SyncApiClient client(server.baseUrl());
        const Outcome outcome = run(client.getJson(u"/v1/info"_s));
        if (json.isEmpty()) {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->statusCode(), std::nullopt);
        } else {
            QVERIFY2(outcome.json, outcome.error ? outcome.error->what() : "");
            QCOMPARE(test::dump(*outcome.json), json);
        }
    }

    void pathAndQueryAreResolvedAgainstTheBase()
    {
        test::ScriptedHttpServer server;
        server.script("GET", u"/api/v1/info"_s, ScriptedAnswer::ok());
        SyncApiClient client(QUrl(server.baseUrl().toString() + u"/api/"_s));
        const QString awkward = u"a b+c&d=é/?#"_s;
        QVERIFY(run(client.getJson(u"/v1/info"_s, {{u"device_uid"_s, awkward}})).json);
        const QList<RecordedRequest> received = server.requests(u"GET"_s.toLatin1(), u"/api/v1/info"_s);
        QCOMPARE(received.size(), 1);
        QCOMPARE(received.first().queryValue(u"device_uid"_s), std::optional(awkward));
    }

    void transportFailuresCarryNoStatus_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("message");  // expected; empty: the network layer's own text

        QTest::newRow("connection closed without an answer") << u"close"_s << QString();
        QTest::newRow("connection refused") << u"refused"_s << QString();
        QTest::newRow("silence after the request")
            << u"silence"_s << u"The service did not respond in time."_s;
        QTest::newRow("handshake that never completes")
            << u"handshake"_s << u"Connecting to the service timed out."_s;
    }

    void transportFailuresCarryNoStatus()
    {
        QFETCH(QString, failure);
        QFETCH(QString, message);

        test::ScriptedHttpServer server;
        server.script("GET", u"/v1/info"_s,
            failure == u"close"_s ? ScriptedAnswer::closeWithoutAnswer() : ScriptedAnswer::neverAnswer());
        QUrl base = server.baseUrl();
        if (failure == u"refused"_s) {
            base.setPort(closedPort());
        } else if (failure == u"handshake"_s) {
            // TLS towards a server that only ever reads: the handshake never gets an answer.
            base.setScheme(u"https"_s);
        }
        SyncApiClient client(base, SyncApiTimeouts {300ms, failure == u"handshake"_s ? 5000ms : 300ms});
        const Outcome outcome = run(client.getJson(u"/v1/info"_s));

        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->statusCode(), std::nullopt);
        QCOMPARE(outcome.error->data(), std::nullopt);
        QCOMPARE(outcome.error->code(), std::nullopt);
        QVERIFY(outcome.error->isTransportFailure());
        QVERIFY(!outcome.error->message().isEmpty());
        if (!message.isEmpty()) {
            QCOMPARE(outcome.error->message(), message);
        }
        // No status, no brackets.
        QCOMPARE(outcome.error->toString(), outcome.error->message());
    }

    void untrustedCertificatesAreRefused()
    {
        // Records whatever reaches it once a handshake is through.
        test::TlsRecorder server;

        SyncApiClient client(QUrl(u"https://127.0.0.1:"_s + QString::number(server.port())));
        client.setAccessToken(u"secret-token"_s);
        const Outcome outcome = run(client.getJson(u"/v1/vaults"_s, {}, true));

        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->statusCode(), std::nullopt);
        QCOMPARE(outcome.error->code(), SyncApiClient::certificateUntrustedCode);
        QVERIFY(!outcome.error->isTransportFailure());
        // The certificate it showed, for the user to compare.
        const QString shown = network::fingerprintHex(network::certificateSha256(server.certificate()));
        QCOMPARE(test::dump((*outcome.error->data())["certificate_sha256"]), u'"' + shown + u'"');
        QVERIFY2(outcome.error->message().contains(
                     network::fingerprintText(network::certificateSha256(server.certificate()))),
            qPrintable(outcome.error->message()));
        QTest::qWait(50);
        QVERIFY(!server.received().contains("secret-token"));
        QVERIFY(server.received().isEmpty());
    }

    // A pinned certificate is the one accepted at the service's address: trusted by no authority, it is
    // accepted; another one is refused before a byte of the request is sent, even when the system trusts
    // it.
    void pinnedCertificatesAreTheOnlyOnesAccepted()
    {
        test::TlsRecorder server;
        const QUrl base(u"https://127.0.0.1:"_s + QString::number(server.port()));
        const QByteArray pinned = network::certificateSha256(server.certificate());
        {
            SyncApiClient client(base, SyncApiTimeouts {5000ms, 300ms});
            client.setServer(base, pinned);
            client.setAccessToken(u"secret-token"_s);
            QCOMPARE(client.pinnedCertificate(), pinned);
            const Outcome outcome = run(client.getJson(u"/v1/vaults"_s, {}, true));
            // The recorder never answers: the call ends by its timeout, after the request went out.
            QVERIFY(outcome.error);
            QVERIFY(server.received().contains("Authorization: Bearer secret-token"));
        }

        const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
        const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(original); });
        QSslConfiguration trusting = original;
        trusting.addCaCertificate(server.certificate());
        QSslConfiguration::setDefaultConfiguration(trusting);
        test::TlsRecorder other;
        const QUrl otherBase(u"https://127.0.0.1:"_s + QString::number(other.port()));
        SyncApiClient client(otherBase, SyncApiTimeouts {5000ms, 300ms});
        client.setServer(otherBase, pinned);
        client.setAccessToken(u"secret-token"_s);
        const Outcome outcome = run(client.getJson(u"/v1/vaults"_s, {}, true));
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->code(), SyncApiClient::certificateChangedCode);
        QVERIFY2(outcome.error->message().contains(
                     network::fingerprintText(network::certificateSha256(other.certificate()))),
            qPrintable(outcome.error->message()));
        QTest::qWait(50);
        QVERIFY(other.received().isEmpty());
    }

    void credentialsNeverTravelPlainHttpToAnotherHost()
    {
        test::ScriptedHttpServer server;
        server.script("GET", u"/v1/info"_s, ScriptedAnswer::ok());
        server.script("GET", u"/v1/vaults"_s, ScriptedAnswer::ok());
        server.script("POST", u"/v1/auth/refresh"_s, ScriptedAnswer::ok());
        // 0.0.0.0 is not a loopback address, yet a connection to it reaches this machine: a call that
        // slipped through would show up at the scripted server.
        QUrl base = server.baseUrl();
        base.setHost(u"0.0.0.0"_s);
        SyncApiClient client(base);
        client.setAccessToken(u"secret-token"_s);

        const Outcome authenticated = run(client.getJson(u"/v1/vaults"_s, {}, true));
        QVERIFY(authenticated.error);
        QCOMPARE(authenticated.error->statusCode(), std::nullopt);
        QVERIFY(authenticated.error->message().contains(u"https"_s));
        QVERIFY(!authenticated.error->message().contains(u"secret-token"_s));
        QVERIFY(run(client.postJson(u"/v1/auth/refresh"_s, Json {{"refresh_token", "r"}}, {}, false, true))
                    .error);
        QVERIFY(run(client.deleteJson(u"/v1/vaults/v1"_s)).error);

        // A call without credentials goes out; so the refusals above were decided before sending.
        QVERIFY(run(client.getJson(u"/v1/info"_s)).json);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().path, u"/v1/info"_s);
    }

    void retry_data()
    {
        QTest::addColumn<QList<ScriptedAnswer>>("answers");
        QTest::addColumn<int>("maxAttempts");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<std::optional<int>>("failedWith");  // status of the error raised; none: success

        const auto status = [](int code) { return ScriptedAnswer::json(code, {{"error", "e"}}); };
        QTest::newRow("500 four times") << QList {status(500)} << 4 << 4 << std::optional(500);
        QTest::newRow("409 once") << QList {status(409)} << 4 << 1 << std::optional(409);
        QTest::newRow("400 once") << QList {status(400)} << 4 << 1 << std::optional(400);
        QTest::newRow("401 once") << QList {status(401)} << 4 << 1 << std::optional(401);
        QTest::newRow("404 once") << QList {status(404)} << 4 << 1 << std::optional(404);
        QTest::newRow("429 once") << QList {status(429)} << 4 << 1 << std::optional(429);
        QTest::newRow("408 is retried") << QList {status(408)} << 4 << 4 << std::optional(408);
        QTest::newRow("503 twice with two attempts") << QList {status(503)} << 2 << 2 << std::optional(503);
        QTest::newRow("time-out, then an answer")
            << QList {ScriptedAnswer::neverAnswer(), ScriptedAnswer::ok()} << 4 << 2 << std::optional<int>();
        QTest::newRow("502, 500, then an answer")
            << QList {status(502), status(500), ScriptedAnswer::ok()} << 4 << 3 << std::optional<int>();
    }

    void retry()
    {
        QFETCH(QList<ScriptedAnswer>, answers);
        QFETCH(int, maxAttempts);
        QFETCH(int, attempts);
        QFETCH(std::optional<int>, failedWith);

        test::ScriptedHttpServer server;
        server.script("POST", u"/v1/vaults/v1/sync"_s, answers);
        // A short transfer limit only where a silence is scripted.
        const bool silence = answers.first().kind == ScriptedAnswer::Kind::neverAnswer;
        SyncApiClient client(server.baseUrl(), SyncApiTimeouts {10000ms, silence ? 1000ms : 20000ms});
        client.setAccessToken(u"t"_s);
        int calls = 0;
        QList<std::chrono::milliseconds> waits;
        std::function<QCoro::Task<Json>()> call = [&client, &calls] {
            ++calls;
            return client.postJson(u"/v1/vaults/v1/sync"_s, Json::object(), {}, true);
        };
        RetryJitter jitter(7);
        const Outcome outcome = run(_withRetry<Json>(call, jitter, maxAttempts,
            [&waits](std::chrono::milliseconds wait) { return recordWait(&waits, wait); }));

        QCOMPARE(calls, attempts);
        QCOMPARE(server.count("POST", u"/v1/vaults/v1/sync"_s), attempts);
        QCOMPARE(outcome.error ? outcome.error->statusCode() : std::nullopt, failedWith);
        QCOMPARE(bool(outcome.json), !failedWith.has_value());
        // Between attempts: about 1 s, 2 s, 4 s, each with up to 249 ms of jitter.
        QCOMPARE(waits.size(), attempts - 1);
        for (int i = 0; i < waits.size(); ++i) {
            const qint64 base = qint64(1000) << i;
            QVERIFY2(waits.at(i).count() >= base && waits.at(i).count() < base + 250,
                qPrintable(QString::number(waits.at(i).count())));
        }
    }
};

}  // namespace corvan

QTEST_GUILESS_MAIN(corvan::TestSyncApiClient)
#include "test_sync_api_client.moc"
