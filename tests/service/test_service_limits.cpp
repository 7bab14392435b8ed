// Daily quotas, the upload size limit and the page size of corvan-sync-service, over real sockets.

#include "service_fixture.h"

#include <QDateTime>
#include <QTest>

#include <set>

using namespace corvan::service::test;
using namespace Qt::StringLiterals;

namespace {

// Finds the task by its content id, so callers do not depend on the order of the tasks. An answer
// without a task for that content gives an empty string.
std::string uploadUrlOf(const Reply& reply, const std::string& content)
{
    for (const Json& task : reply.body["republish_tasks"]) {
        if (task["content_sha256"] == content) {
            return task["upload_intent"]["upload_url"];
        }
    }
    return {};
}

}  // namespace

class TestServiceLimits : public QObject {
    Q_OBJECT

private:
    // The refusal of a used-up quota: 429, its code, the wait until the next UTC midnight and that midnight.
    static void verifyQuotaRefusal(const Reply& reply, const char* code)
    {
        // A failed QCOMPARE returns from this helper only. The calling test is marked as failed
        // but goes on with its next statement.
        QCOMPARE(reply.status, 429);
        QCOMPARE(q(reply.code()), QString::fromLatin1(code));
        QVERIFY(reply.body["error"].is_string());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime midnight(now.date().addDays(1), QTime(0, 0), Qt::UTC);
        COMPARE_JSON(reply.body["reset_at"],
            midnight.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toStdString());
        const long long wait = reply.body["retry_after_seconds"];
        // The service worked out the wait a moment before this clock was read, so it may exceed
        // the time now left; five seconds of slack cover that. With a refusal at 23:00:00 the wait
        // is 3600; read at 23:00:02, 3598 seconds are left and up to 3603 is accepted.
        QVERIFY(wait >= 1 && wait <= now.secsTo(midnight) + 5);
    }

    // Deriving the device id from the address gives each account a device of its own.
    std::pair<Tokens, std::string> account(const std::string& email) const
    {
        const Tokens tokens = signIn(*m_api, email, "device-" + email);
        return {tokens, createVault(*m_api, tokens.accessToken, "Limits")};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The port is read only after a successful start, so the client has to be created second.
        QVERIFY(m_service.start());
        m_api = std::make_unique<Api>(m_service.port());
    }

    void syncRequestsHaveADailyQuota()
    {
        const auto [tokens, vault] = account("busy@example.org");
        const Json probe {{"cursor", 0}};
        QCOMPARE(sync(*m_api, tokens.accessToken, vault, probe).status, 200);
        QCOMPARE(sync(*m_api, tokens.accessToken, vault, probe).status, 200);
        // The third request uses up the quota. It carries a key so that it can be repeated word
        // for word below.
        const Reply third = sync(*m_api, tokens.accessToken, vault, probe, "third");
        QCOMPARE(third.status, 200);

        const Json body {
            {"operations", {operation("track_upsert", trackUpsert("t1", contentId(1), 10, true))}}};
        verifyQuotaRefusal(sync(*m_api, tokens.accessToken, vault, body), "SYNC_DAILY_QUOTA_EXCEEDED");
        // A repeated request was answered before: it gets its answer again.
        QCOMPARE(q(sync(*m_api, tokens.accessToken, vault, probe, "third").text), q(third.text));
        // The quota is the account's: another account is not held back.
        const auto [other, otherVault] = account("idle@example.org");
        QCOMPARE(sync(*m_api, other.accessToken, otherVault, probe).status, 200);
    }

    void uploadsHaveADailyQuota()
    {
        const auto [tokens, vault] = account("uploader@example.org");
        const std::string first = contentId(11);
        const std::string second = contentId(12);
        const Reply offered = sync(*m_api, tokens.accessToken, vault,
            {{"operations",
                {operation("track_upsert", trackUpsert("t1", first, 1200, true)),
                    operation("track_upsert", trackUpsert("t2", second, 1200, true))}}});
        QCOMPARE(offered.body["republish_tasks"].size(), std::size_t(2));
        // A transfer may start while the day's total is below the quota; the one that crosses it completes.
        QCOMPARE(m_api->putUrl(uploadUrlOf(offered, first), randomBytes(1200)).status, 200);
        if (directBlobs()) {
            // The object store takes any upload of a valid URL; the service counts it when it is reported
            // and refuses what is reported once the day's total is reached.
            const Reply reported
                = sync(*m_api, tokens.accessToken, vault, {{"uploaded", {{{"content_sha256", first}}}}});
            COMPARE_JSON(reported.body["uploaded_ready"], Json::array({first}));
            QCOMPARE(m_api->putUrl(uploadUrlOf(offered, second), randomBytes(1200)).status, 200);
            verifyQuotaRefusal(sync(*m_api, tokens.accessToken, vault,
                                   {{"uploaded", {{{"content_sha256", second}}}},
                                       {"inventory_sha256_prefixes", {prefixOf(second)}}}),
                "UPLOAD_DAILY_QUOTA_EXCEEDED");
        } else {
            verifyQuotaRefusal(m_api->putUrl(uploadUrlOf(offered, second), randomBytes(1200)),
                "UPLOAD_DAILY_QUOTA_EXCEEDED");
        }
        // A sync that would ask this device to upload says so too.
        verifyQuotaRefusal(
            sync(*m_api, tokens.accessToken, vault, {{"inventory_sha256_prefixes", {prefixOf(second)}}}),
            "UPLOAD_DAILY_QUOTA_EXCEEDED");
    }

    void downloadsHaveADailyQuota()
    {
        const auto [tokens, vault] = account("reader@example.org");
        const std::string song = contentId(21);
        const Reply offered = sync(*m_api, tokens.accessToken, vault,
            {{"operations", {operation("track_upsert", trackUpsert("t1", song, 1200, true))}}});
        QCOMPARE(m_api->putUrl(uploadUrlOf(offered, song), randomBytes(1200)).status, 200);
        const Reply wanted = sync(*m_api, tokens.accessToken, vault,
            {{"uploaded", {{{"content_sha256", song}}}}, {"want_downloads", {song}}});
        QCOMPARE(wanted.body["download_urls"].size(), std::size_t(1));
        const std::string url = wanted.body["download_urls"][0]["download_url"];
        QCOMPARE(m_api->getUrl(url).status, 200);

        // Downloads from an object store pass the service by; it counts what it hands out.
        if (!directBlobs()) {
            verifyQuotaRefusal(m_api->getUrl(url), "EGRESS_DAILY_QUOTA_EXCEEDED");
        }
        verifyQuotaRefusal(m_api->get("/v1/vaults/" + vault + "/tracks/t1/download-url", tokens.accessToken),
            "EGRESS_DAILY_QUOTA_EXCEEDED");
        verifyQuotaRefusal(sync(*m_api, tokens.accessToken, vault, {{"want_downloads", {song}}}),
            "EGRESS_DAILY_QUOTA_EXCEEDED");
    }

    void tracksAboveTheUploadLimitAreRefused()
    {
        const auto [tokens, vault] = account("large@example.org");
        const Reply refused = sync(*m_api, tokens.accessToken, vault,
            {{"operations",
                {operation("track_upsert", trackUpsert("small", contentId(31), 100, true)),
                    operation("track_upsert", trackUpsert("huge", contentId(32), 5001, true))}}});
        QCOMPARE(refused.status, 400);
        QCOMPARE(q(refused.code()), QStringLiteral("TRACK_TOO_LARGE"));
        COMPARE_JSON(refused.body["max_size_bytes"], 5000);

        const std::string fits = contentId(33);
        const Reply accepted = sync(*m_api, tokens.accessToken, vault,
            {{"operations", {operation("track_upsert", trackUpsert("fits", fits, 5000, true))}}});
        QCOMPARE(accepted.status, 200);
        // Nothing of the refused request was applied.
        COMPARE_JSON(accepted.body["latest_cursor"], 1);
        const std::string url = uploadUrlOf(accepted, fits);
        if (directBlobs()) {
            // The object store takes what a URL's holder sends; the service reads a reported upload back
            // and keeps none over the limit (the track limit and 64 KiB for the blob's header).
            QCOMPARE(m_api->putUrl(url, randomBytes(5000 + 64 * 1024 + 1)).status, 200);
            QVERIFY(!m_service.blobFile(vault, fits).isEmpty());
            const Json report {
                {"uploaded", {{{"content_sha256", fits}}}}, {"inventory_sha256_prefixes", {prefixOf(fits)}}};
            const Reply tooLarge = sync(*m_api, tokens.accessToken, vault, report);
            COMPARE_JSON(tooLarge.body["uploaded_ready"], Json::array());
            QVERIFY(m_service.blobFile(vault, fits).isEmpty());
            // The blob of a track at the limit is a little larger than the track, and fits.
            QCOMPARE(m_api->putUrl(uploadUrlOf(tooLarge, fits), randomBytes(5000 + 35)).status, 200);
            COMPARE_JSON(
                sync(*m_api, tokens.accessToken, vault, report).body["uploaded_ready"], Json::array({fits}));
            return;
        }
        // The blob of a track at the limit is a little larger than the track, and fits.
        QCOMPARE(m_api->putUrl(url, randomBytes(5000 + 35)).status, 200);
        const std::string path = pathOf(url);
        QCOMPARE(statusLineOf(m_service.port(),
                     "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"),
            std::string("HTTP/1.1 413 Payload Too Large"));
        QCOMPARE(statusLineOf(m_service.port(), "PUT " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"),
            std::string("HTTP/1.1 411 Length Required"));
    }

    void pagesHaveAMaximumSize()
    {
        const auto [tokens, vault] = account("pages@example.org");
        Json operations = Json::array();
        for (int i = 0; i < 5; ++i) {
            // Deleting a playlist that was never created still records an event, so five
            // operations are enough to fill more than one page.
            operations.push_back(operation("playlist_delete", {{"playlist_uid", "p" + std::to_string(i)}}));
        }
        const Reply reply = sync(
            *m_api, tokens.accessToken, vault, {{"cursor", 0}, {"limit", 500}, {"operations", operations}});
        // The requested 500 is cut to the maximum of 3: events 1 to 3 are returned, the next page
        // starts after 3, and events 4 and 5 remain.
        QCOMPARE(reply.body["events"].size(), std::size_t(3));
        COMPARE_JSON(reply.body["next_cursor"], 3);
        COMPARE_JSON(reply.body["latest_cursor"], 5);
        COMPARE_JSON(reply.body["has_more_events"], true);
    }

    // Pages are bounded in bytes as well as in events: a page ends before the event that would take it over
    // --max-page-bytes (one event always goes), and "has_more_events" says that more follow.
    void pagesHaveAMaximumSizeInBytes()
    {
        ServiceProcess service({u"--max-page-bytes"_s, u"4K"_s});
        QVERIFY(service.start());
        const Api api(service.port());
        const Tokens tokens = signIn(api, "bytes@example.org", "device-bytes");
        const std::string vault = createVault(api, tokens.accessToken, "Bytes");
        Json operations = Json::array();
        for (int i = 0; i < 10; ++i) {
            operations.push_back(operation("playlist_upsert",
                {{"playlist_uid", "p" + std::to_string(i)},
                    {"name", std::string(i == 9 ? 6000 : 1000, 'n')}}));
        }
        QCOMPARE(
            sync(api, tokens.accessToken, vault, {{"operations", operations}, {"limit", 1}}).status, 200);
        std::vector<std::size_t> pageSizes;
        long long cursor = 0;
        for (bool more = true; more;) {
            const Reply page = sync(api, tokens.accessToken, vault, {{"cursor", cursor}});
            QCOMPARE(page.status, 200);
            pageSizes.push_back(page.body["events"].size());
            QVERIFY(page.body["events"].dump().size() <= 4096 || page.body["events"].size() == 1);
            cursor = page.body["next_cursor"];
            more = page.body["has_more_events"];
        }
        QCOMPARE(cursor, 10LL);
        // Three events of about 1 KiB fit into 4 KiB; the last, larger than a page, goes alone.
        QCOMPARE(pageSizes, (std::vector<std::size_t> {3, 3, 3, 1}));
    }

    // One answer asks for as many uploads as a device serves in a pass: bounded by count and by the track
    // sizes they name together, the longest waiting first; a first track larger than the byte bound still
    // goes alone. The rest follow in later answers.
    void uploadRequestsPerAnswerAreBoundedByCountAndBytes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("offered");
        QTest::addRow("default: far more than a few") << QStringList {} << QList<int>(40, 1000) << 40;
        QTest::addRow("count") << QStringList {u"--republish-tasks-per-sync"_s, u"7"_s} << QList<int>(20, 10)
                               << 7;
        QTest::addRow("bytes") << QStringList {u"--republish-bytes-per-sync"_s, u"2500"_s}
                               << QList<int> {1000, 1000, 1000, 1000} << 2;
        QTest::addRow("a first track above the bytes goes alone")
            << QStringList {u"--republish-bytes-per-sync"_s, u"2500"_s} << QList<int> {9000, 9000} << 1;
    }

    void uploadRequestsPerAnswerAreBoundedByCountAndBytes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QList<int>, sizes);
        QFETCH(int, offered);
        ServiceProcess service(arguments);
        QVERIFY(service.start());
        const Api api(service.port());
        const Tokens tokens = signIn(api, "many@example.org", "device-many");
        const std::string vault = createVault(api, tokens.accessToken, "Many");
        Json operations = Json::array();
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            const std::string uid = "t" + std::to_string(i);
            operations.push_back(
                operation("track_upsert", trackUpsert(uid, contentId(int(100 + i)), sizes.at(i), true)));
        }
        const Reply first = sync(api, tokens.accessToken, vault, {{"operations", operations}});
        QCOMPARE(first.status, 200);
        QCOMPARE(int(first.body["republish_tasks"].size()), offered);
        // Everything is asked for in the end, each content once (each request says what the device holds).
        Json held = Json::array();
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            held.push_back(prefixOf(contentId(int(100 + i))));
        }
        std::set<std::string> asked;
        Reply next = first;
        for (int round = 0; round < 50 && int(asked.size()) < sizes.size(); ++round) {
            Json uploaded = Json::array();
            for (const Json& task : next.body["republish_tasks"]) {
                const std::string content = task["content_sha256"];
                QVERIFY(asked.insert(content).second);
                QCOMPARE(api.putUrl(task["upload_intent"]["upload_url"], randomBytes(16)).status, 200);
                uploaded.push_back({{"content_sha256", content}});
            }
            next = sync(api, tokens.accessToken, vault,
                {{"uploaded", uploaded}, {"inventory_sha256_prefixes", held}});
            QCOMPARE(next.status, 200);
        }
        QCOMPARE(int(asked.size()), int(sizes.size()));
    }

private:
    // Declared before the client, so that the client is destroyed first and the process after it.
    ServiceProcess m_service {
        {QStringLiteral("--quota-sync-requests"), QStringLiteral("3"), QStringLiteral("--quota-upload-bytes"),
            QStringLiteral("1000"), QStringLiteral("--quota-download-bytes"), QStringLiteral("1000"),
            QStringLiteral("--max-upload-bytes"), QStringLiteral("5000"),
            QStringLiteral("--max-events-per-page"), QStringLiteral("3")}};
    std::unique_ptr<Api> m_api;
};

QTEST_GUILESS_MAIN(TestServiceLimits)
#include "test_service_limits.moc"
