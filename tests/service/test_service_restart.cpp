// corvan-sync-service across restarts and kills, and its TLS listener, over real sockets.

#include "service_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <thread>

using namespace corvan::service::test;

// Runs the service as a child process, ends it by kill or by SIGTERM, and checks what its data
// folder, its log and its next answers show. The class holds no members: each test starts its own
// process with its own data folder, so tests share no state and can run alone. Most follow one
// path: sign in, create a vault, offer a track through a sync, then PUT the blob to the URL the
// answer names. When blobs go straight to an object store, the checks that need the service to
// receive the upload are skipped.
class TestServiceRestart : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Records answers before the kill and compares them with answers after the restart. Starting
    // the same ServiceProcess again is what makes the second process find the first one's data.
    void stateAndBlobsSurviveAKill()
    {
        ServiceProcess service;
        QVERIFY(service.start());
        std::string vault;
        Tokens tokens;
        std::string salt;
        Json eventsBefore;
        std::string downloadUrlBefore;
        const std::string song = contentId(1);
        const std::string bytes = randomBytes(300 * 1024);
        {
            // This client lives only in the block. After the restart a new one is built from the
            // port the service has then.
            const Api api(service.port());
            tokens = signIn(api, "durable@example.org", "device-a");
            salt = api.get("/v1/crypto/context", tokens.accessToken).body["salt"];
            vault = createVault(api, tokens.accessToken, "Durable");
            const Reply offered = sync(api, tokens.accessToken, vault,
                {{"operations",
                    {operation("track_upsert", trackUpsert("t1", song, 10, true)),
                        operation("playlist_upsert", {{"playlist_uid", "p1"}, {"name", "sealed"}})}}});
            // The track is the only operation that asks for a blob, so its task is at index 0. The
            // track declares 10 bytes while 300 KiB are sent: the upload is expected to succeed
            // all the same.
            QCOMPARE(
                api.putUrl(offered.body["republish_tasks"][0]["upload_intent"]["upload_url"], bytes).status,
                200);
            // The upload is reported explicitly because with an object store the service does not
            // see the PUT. The two operations account for two events; the third comes from the
            // blob having arrived.
            const Reply before = sync(api, tokens.accessToken, vault,
                {{"cursor", 0}, {"uploaded", {{{"content_sha256", song}}}}, {"want_downloads", {song}}});
            eventsBefore = before.body["events"];
            QCOMPARE(eventsBefore.size(), std::size_t(3));
            downloadUrlBefore = before.body["download_urls"][0]["download_url"];
        }
        // Leftovers of a crash in the blob folder: a file the database never recorded, a folder of no vault,
        // a temporary file (an object store keeps no partial uploads).
        const QString data = service.dataDir() + QStringLiteral("/data/");
        // The content id in this name belongs to no track of the vault, so nothing in the database
        // can refer to the file.
        const QString stray = data + QStringLiteral("blobs/") + q(vault) + QStringLiteral("/")
            + q(contentId(2)) + QStringLiteral(".0123456789abcdef");
        const QString temporary = data + QStringLiteral("tmp/upload-0011");
        if (!directBlobs()) {
            QVERIFY(QDir().mkpath(data + QStringLiteral("blobs/3f1c2a64-8a6e-4c55-9a51-0c3e7f1d2b9a")));
            for (const QString& file : {stray, temporary}) {
                QFile leftover(file);
                QVERIFY(leftover.open(QIODevice::WriteOnly));
                leftover.write("partial");
            }
        }

        // The kill gives the service no chance to tidy up. The leftovers are looked for as soon as
        // start() returns, so they must be gone before the service reports that it is up.
        service.kill();
        QVERIFY(service.start());
        const Api api(service.port());
        QVERIFY(!QFile::exists(stray));
        QVERIFY(!QFile::exists(temporary));
        QVERIFY(!QFile::exists(data + QStringLiteral("blobs/3f1c2a64-8a6e-4c55-9a51-0c3e7f1d2b9a")));

        QCOMPARE(api.get("/v1/vaults", tokens.accessToken).body["vaults"].size(), std::size_t(1));
        COMPARE_JSON(api.get("/v1/crypto/context", tokens.accessToken).body["salt"], salt);
        // Reading from cursor 0 again returns the whole feed, so the comparison covers the order
        // and content of the events as well as their number.
        const Reply after = sync(api, tokens.accessToken, vault, {{"cursor", 0}, {"want_downloads", {song}}});
        COMPARE_JSON(after.body["events"], eventsBefore);
        const std::string url = after.body["download_urls"][0]["download_url"];
        QVERIFY(q(url).startsWith(q(service.blobOrigin())));
        QVERIFY(api.getUrl(url).text == bytes);
        // The server secret is kept: links handed out before the restart still work.
        QVERIFY(api.getUrl(downloadUrlBefore).text == bytes);
        // The feed goes on where it stopped; the session goes on too.
        const Reply next = sync(api, tokens.accessToken, vault,
            {{"cursor", 3}, {"operations", {operation("playlist_delete", {{"playlist_uid", "p1"}})}}});
        // The last event before the kill had id 3, so the first new one must be 4: ids neither
        // restart nor skip after a kill.
        COMPARE_JSON(next.body["events"][0]["id"], 4);
        QCOMPARE(api.post("/v1/auth/refresh", {{"refresh_token", tokens.refreshToken}}).status, 200);

        QCOMPARE(service.terminate(), 0);
        QVERIFY(service.log().contains(QStringLiteral("Stopping")));
    }

    // Kills the service from inside the client's own upload, then checks after a restart that the
    // content still counts as missing and can be uploaded afresh.
    void uploadCutByAKillLeavesNothingBehind()
    {
        if (directBlobs()) {
            QSKIP("Devices upload to the object store: the service receives no upload to cut");
        }
        ServiceProcess service;
        QVERIFY(service.start());
        const std::string song = contentId(5);
        std::string vault;
        Tokens tokens;
        {
            const Api api(service.port());
            tokens = signIn(api, "cut@example.org", "device-a");
            vault = createVault(api, tokens.accessToken, "Cut");
            const Reply offered = sync(api, tokens.accessToken, vault,
                {{"operations", {operation("track_upsert", trackUpsert("t1", song, 10, true))}}});
            const std::string url = offered.body["republish_tasks"][0]["upload_intent"]["upload_url"];

            // 64 MiB announced; the service is killed after 8 MiB arrived.
            constexpr std::size_t total = 64 * 1024 * 1024;
            constexpr std::size_t chunk = 1024 * 1024;
            const std::string piece(chunk, 'x');
            bool killed = false;
            // httplib calls this provider again and again until the announced total is sent or a
            // write fails. The offset is what was sent so far, so the kill comes on the ninth
            // call, at 8 MiB. The flag keeps later calls from killing again, as a write may still
            // succeed into socket buffers after the process is gone.
            const auto result = api.client()->Put(
                pathOf(url).c_str(), total,
                [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset >= 8 * chunk && !killed) {
                        killed = true;
                        service.kill();
                    }
                    return sink.write(piece.data(), piece.size());
                },
                "application/octet-stream");
            QVERIFY(killed);
            // The client may see a broken connection, which gives no result, or an error status;
            // only a 200 would be wrong.
            QVERIFY(!result || result->status != 200);
        }
        QVERIFY(service.start());
        const Api api(service.port());
        QVERIFY(QDir(service.dataDir() + QStringLiteral("/data/tmp")).isEmpty());
        QVERIFY(service.blobFile(vault, song).isEmpty());
        // Asking for the download shows the state of the content, and naming its prefix as held by
        // this device makes the service offer a new upload task in the same answer.
        const Reply waiting = sync(api, tokens.accessToken, vault,
            {{"want_downloads", {song}}, {"inventory_sha256_prefixes", {prefixOf(song)}}});
        COMPARE_JSON(waiting.body["download_statuses"][0]["status"], "pending_upload");
        QCOMPARE(
            api.putUrl(waiting.body["republish_tasks"][0]["upload_intent"]["upload_url"], "whole").status,
            200);
    }

    // SIGTERM: no new connections, requests in flight get the stop timeout; an upload still running then is
    // cut and its temporary file removed; the exit status is 0 and the log says what happened.
    void stopLetsRequestsFinishWithinItsTimeout_data()
    {
        QTest::addColumn<bool>("finishesInTime");
        QTest::newRow("upload that finishes in time") << true;
        QTest::newRow("upload still running at the timeout") << false;
    }

    // Holds one upload half sent while SIGTERM arrives, then either completes it or lets it
    // trickle past the stop timeout.
    void stopLetsRequestsFinishWithinItsTimeout()
    {
        QFETCH(bool, finishesInTime);
        if (directBlobs()) {
            QSKIP("Devices upload to the object store: the service receives no upload to wait for");
        }
        // The minimum body rate is set low so that the slow upload is ended by the stop timeout
        // and not for being slow.
        ServiceProcess service({QStringLiteral("--stop-timeout"), QStringLiteral("1500ms"),
            QStringLiteral("--body-min-rate"), QStringLiteral("1")});
        QVERIFY(service.start());
        const Api api(service.port());
        const Tokens tokens = signIn(api, "stopping@example.org", "device-s");
        const std::string vault = createVault(api, tokens.accessToken, "Stopping");
        const std::string song = contentId(21);
        const Reply offered = sync(api, tokens.accessToken, vault,
            {{"operations", {operation("track_upsert", trackUpsert("t1", song, 2000, true))}}});
        const std::string path = pathOf(offered.body["republish_tasks"][0]["upload_intent"]["upload_url"]);
        const std::string body = randomBytes(2000);

        // A raw socket lets the test stop after 1000 of the 2000 announced bytes, which a normal
        // client call would not.
        RawConnection upload(service.port());
        QVERIFY(upload.send(
            "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + body.substr(0, 1000)));
        // The temporary file proves that the service is already reading the body. Without this
        // wait the signal could come first, and the log would not count 1 request in flight.
        QTRY_VERIFY(!QDir(service.dataDir() + QStringLiteral("/data/tmp")).isEmpty(QDir::Files));
        // The signal goes to the pid directly because terminate() returns the exit status, and the
        // test still has to act while the service is stopping.
        const int pid = servicePid(service.dataDir());
        QVERIFY(pid > 0);
        ::kill(pid, SIGTERM);
        QTRY_VERIFY(
            service.log().contains(QStringLiteral("Stopping: no new connections; 1 request(s) in flight")));
        // Nobody new gets in.
        QVERIFY(!RawConnection(service.port()).connected());
        const auto start = std::chrono::steady_clock::now();
        if (finishesInTime) {
            // 300 ms leaves ample room within the 1500 ms timeout for the second half of the body.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            QVERIFY(upload.send(body.substr(1000)));
            const std::string answer = upload.readAnswer();
            QCOMPARE(statusOf(answer), 200);
            QVERIFY(answer.find("Connection: close") != std::string::npos);
        } else {
            // Up to 20 single bytes, 150 ms apart, keep the upload active for as long as 3 s,
            // twice the timeout. At most 1020 of 2000 bytes are sent, so the request can never
            // complete; the loop ends early once a send fails.
            for (std::size_t i = 1000; i < 1020 && upload.send(body.substr(i, 1)); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            QVERIFY(upload.closedWithin(3000));
        }
        QVERIFY(endedWithin(pid, 5000));
        // Counted from when the stop appeared in the log. The limit leaves one second beyond the
        // longest trickle of 3 s.
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(4));
        QCOMPARE(service.terminate(), 0);
        const QString log = service.log();
        QVERIFY(log.contains(finishesInTime ? QStringLiteral("Stopping: every request finished")
                                            : QStringLiteral("Stopping: cut 1 request(s) still running")));
        QVERIFY(log.contains(QStringLiteral("Stopped")));
        QVERIFY(QDir(service.dataDir() + QStringLiteral("/data/tmp")).isEmpty(QDir::Files));
        // What was answered is kept; what was cut left nothing.
        QCOMPARE(service.blobFile(vault, song).isEmpty(), !finishesInTime);
    }

    // Listening on IPv6 works as on IPv4.
    void listensOnIpv6()
    {
        QTemporaryDir data;
        QProcess process;
        // Port 0 lets the system pick a free port, so the real one has to be read from the first
        // line the service prints.
        process.start(QStringLiteral(CORVAN_SYNC_SERVICE_BINARY),
            {QStringLiteral("--listen"), QStringLiteral("[::1]:0"), QStringLiteral("--data"),
                data.filePath(QStringLiteral("d"))});
        QVERIFY(process.waitForStarted(5000));
        QVERIFY(process.waitForReadyRead(10000));
        const QString line = QString::fromUtf8(process.readLine()).trimmed();
        QVERIFY2(line.startsWith(QStringLiteral("listening on [::1]:")), qPrintable(line));
        // The address contains colons itself, so the port is what follows the last one: "listening
        // on [::1]:40123" gives 40123.
        const int port = line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).toInt();
        RawConnection connection(port, "::1");
        QVERIFY(connection.send("GET /v1/info HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
        QCOMPARE(statusOf(connection.readAnswer()), 200);
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 0);
    }

    // Makes a throwaway certificate with the openssl command, which must be installed, and then
    // takes a blob through sign-in, sync, upload and download over TLS.
    void servesHttpsWithTheGivenCertificateAndTellsItsPort()
    {
        QTemporaryDir keys;
        const QString certificate = keys.filePath(QStringLiteral("cert.pem"));
        const QString key = keys.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate});
        QVERIFY(openssl.waitForFinished(30000));
        QCOMPARE(openssl.exitCode(), 0);

        const QString portFile = keys.filePath(QStringLiteral("port"));
        ServiceProcess service({QStringLiteral("--tls-cert"), certificate, QStringLiteral("--tls-key"), key,
            QStringLiteral("--port-file"), portFile});
        QVERIFY(service.start());
        QFile port(portFile);
        QVERIFY(port.open(QIODevice::ReadOnly));
        QCOMPARE(port.readAll().trimmed().toInt(), service.port());
        httplib::SSLClient client("127.0.0.1", service.port());
        // The certificate is self-signed, so verification against known authorities would fail.
        client.enable_server_certificate_verification(false);
        const auto info = client.Get("/v1/info");
        QVERIFY(info);
        QCOMPARE(info->status, 200);

        QVERIFY(service.log().contains(QStringLiteral("at https://127.0.0.1:")));

        if (directBlobs()) {
            // Blob URLs are the object store's, of its own origin.
            return;
        }
        // A blob goes up and down over TLS too, at URLs of the TLS origin.
        const auto post = [&](const std::string& path, const Json& body, const std::string& token) {
            // Api speaks plain HTTP, so these requests need their own helper. The two sign-in
            // calls pass an empty token and go without the Authorization header.
            httplib::Headers headers;
            if (!token.empty()) {
                headers.emplace("Authorization", "Bearer " + token);
            }
            const auto result = client.Post(path.c_str(), headers, body.dump(), "application/json");
            // A failed connection gives null and a body that is not JSON gives a discarded value,
            // so neither throws here.
            return result ? Json::parse(result->body, nullptr, false) : Json();
        };
        QVERIFY(!post("/v1/auth/email/request", {{"email", "tls@example.org"}}, {}).is_discarded());
        const std::string token = post("/v1/auth/email/verify",
            {{"email", "tls@example.org"}, {"code", fixedCode}, {"device_uid", "d"}, {"platform", "linux"}},
            {})["access_token"];
        const std::string vault = post("/v1/vaults", {{"name", "Secure"}}, token)["id"];
        const std::string song = contentId(9);
        const Json offered = post("/v1/vaults/" + vault + "/sync",
            {{"operations", {operation("track_upsert", trackUpsert("t1", song, 10, true))}}}, token);
        const std::string uploadUrl = offered["republish_tasks"][0]["upload_intent"]["upload_url"];
        QVERIFY(q(uploadUrl).startsWith(QStringLiteral("https://127.0.0.1:")));
        // The 5 extra bytes make the length no multiple of a usual buffer size, so the last piece
        // is a short one.
        const std::string bytes = randomBytes(3 * 1024 * 1024 + 5);
        const auto put = client.Put(pathOf(uploadUrl).c_str(), bytes, "application/octet-stream");
        QVERIFY(put);
        QCOMPARE(put->status, 200);
        // No "uploaded" report is needed here: the service received the PUT itself.
        const Json wanted = post("/v1/vaults/" + vault + "/sync", {{"want_downloads", {song}}}, token);
        const auto got = client.Get(pathOf(wanted["download_urls"][0]["download_url"]).c_str());
        QVERIFY(got);
        QVERIFY(got->body == bytes);
        // Plain HTTP on the TLS port gets no answer.
        QCOMPARE(Api(service.port()).get("/v1/info").status, 0);
    }
};

// The guiless main runs the tests without a display. The .moc include below is needed because the
// Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServiceRestart)
#include "test_service_restart.moc"
